/*
 * Turns build results into events, events into JSON text and JSON text back into events. On the
 * way out, share renders an event once through to_json and write_json. On the way in,
 * event_from_json reaches read_json, which resolves the version tag "v", then the variant tag "c",
 * and hands the remaining fields to read_variant. Both directions use the same table of variant
 * names, whose order has to match the alternatives of ResponseEventsV1.
 */
#include "build_events/events.hpp"

#include <array>
#include <limits>

#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld::build_events {

SignedDuration SignedDuration::between(SystemTime from, SystemTime to) {
  // 128 bits, since the difference of two extreme time points overflows 64-bit nanoseconds.
  static_assert(std::is_same_v<SystemTime::period, std::nano>);
  // Integer division truncates toward zero and the remainder takes the sign of the dividend, so
  // -1.5 s becomes -1 second and -500'000'000 nanoseconds.
  __int128 ns = static_cast<__int128>(to.time_since_epoch().count()) -
                static_cast<__int128>(from.time_since_epoch().count());
  return SignedDuration{static_cast<std::int64_t>(ns / 1'000'000'000),
                        static_cast<std::int32_t>(ns % 1'000'000'000)};
}

// A stop time before the start gives a negative duration, which is kept here; it is write_timing
// that later leaves such a timing out.
Timing Timing::from_build(const nix_proto::Timing& t) {
  return Timing{t.start_time, t.stop_time, SignedDuration::between(t.start_time, t.stop_time)};
}

HashMismatchResponseEventV1 HashMismatchResponseEventV1::from_mismatch(
    const nix_proto::HashMismatch& mismatch) {
  // The declared hash is given in four encodings and the produced one just as SRI. The order hex,
  // Nix base32, base64, SRI is part of the event, since the list carries no labels.
  const auto& wanted = mismatch.wanted;
  return HashMismatchResponseEventV1{
      mismatch.store_path,
      {wanted.as_base16(), wanted.as_nix32(), wanted.as_base64(), wanted.as_sri()},
      mismatch.got.as_sri()};
}

// ---- Writing -------------------------------------------------------------------------

namespace {

// Indexed by event.v1.index() when writing and matched to the switch cases when reading. A new
// alternative needs its name at the same position here and a case in read_json, or events get the
// wrong tag.
constexpr std::array<std::string_view, 3> kVariants = {
    "BuiltPathResponseEventV1", "BuildFailureResponseEventV1", "HashMismatchResponseEventV1"};

// Whether a timing can be written: a whole-second duration from 0 to 2^32 - 1.
bool writable(const std::optional<Timing>& timing) {
  // Looks at whole seconds alone: 4'294'967'295 passes and 4'294'967'296 does not, while -0.5 s
  // has seconds equal to 0 and passes. The test for a present timing comes first because the rest
  // dereferences it.
  return timing && timing->duration.seconds >= 0 &&
         timing->duration.seconds <= std::numeric_limits<std::uint32_t>::max();
}

void write_timing(json::Writer& w, const std::optional<Timing>& timing) {
  // Returns before the key is written, so the object never holds a "timing" key without a value.
  // It also makes the cast to 32 bits below lossless.
  if (!writable(timing)) return;
  w.key("timing");
  w.begin_object();
  w.member("startTime", format_rfc3339_utc(timing->start_time));
  w.member("stopTime", format_rfc3339_utc(timing->stop_time));
  w.member("durationSeconds", static_cast<std::uint32_t>(timing->duration.seconds));
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const ResponseEvents& event) {
  w.begin_object();
  w.member("v", "1");
  w.member("c", kVariants[event.v1.index()]);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        w.member("drv", e.drv);
        if constexpr (std::is_same_v<E, HashMismatchResponseEventV1>) {
          w.member("bad", e.bad);
          w.member("good", e.good);
        } else {
          if constexpr (std::is_same_v<E, BuiltPathResponseEventV1>) w.member("outputs", e.outputs);
          write_timing(w, e.timing);
          w.member("provenance", e.provenance);
          w.member("status", e.status);
        }
      },
      event.v1);
  w.end_object();
}

std::string to_json(const ResponseEvents& event) { return json::to_string(event); }

SharedEvent share(const ResponseEvents& event) { return std::make_shared<const RenderedEvent>(event); }

// ---- Reading -------------------------------------------------------------------------

namespace {

// Callers of the JSON readers expect json::Error, so a Report from the time parser is converted
// with its message kept. A json::Error goes on unchanged because its handler is tried first.
SystemTime read_time(const json::Reader& r) {
  std::string_view text = r.read_str();
  try {
    return parse_rfc3339(text);
  } catch (const json::Error&) {
    throw;
  } catch (const Report& e) {
    throw json::custom_error(e.message());
  }
}

}  // namespace

void read_json(const json::Reader& r, Timing& out) {
  std::uint32_t seconds = 0;
  auto start = [&](const json::Reader& v) { out.start_time = read_time(v); };
  auto stop = [&](const json::Reader& v) { out.stop_time = read_time(v); };
  json::read_struct(r, "Timing", json::field_with("startTime", json::Presence::Required, start),
                    json::field_with("stopTime", json::Presence::Required, stop),
                    json::field("durationSeconds", seconds));
  // The duration comes from the JSON number and is not recomputed from the two times. Fractions of
  // a second were dropped when writing, so a timing of 2.5 s reads back as 2 s and no longer
  // compares equal.
  out.duration = SignedDuration{seconds, 0};
}

namespace {

template <class E>
void read_variant(const json::Reader& content, std::string_view name, E& e) {
  if constexpr (std::is_same_v<E, BuiltPathResponseEventV1>) {
    // Status is marked Required because the struct starts out as Built; otherwise an event without
    // a status could pass for a successful build.
    auto status = [&](const json::Reader& v) { read_json(v, e.status); };
    json::read_struct(content, name, json::field("drv", e.drv), json::field("outputs", e.outputs),
                      json::field("timing", e.timing), json::field("provenance", e.provenance),
                      json::field_with("status", json::Presence::Required, status));
  } else if constexpr (std::is_same_v<E, BuildFailureResponseEventV1>) {
    auto status = [&](const json::Reader& v) { read_json(v, e.status); };
    json::read_struct(content, name, json::field("drv", e.drv), json::field("timing", e.timing),
                      json::field("provenance", e.provenance),
                      json::field_with("status", json::Presence::Required, status));
  } else {
    json::read_struct(content, name, json::field("drv", e.drv), json::field("bad", e.bad),
                      json::field("good", e.good));
  }
}

constexpr std::array<std::string_view, 1> kVersions = {"1"};

}  // namespace

void read_json(const json::Reader& r, ResponseEvents& out) {
  // The version index is ignored since kVersions has a single entry. A second version would need a
  // branch on it here.
  json::read_internally_tagged(
      r, "ResponseEvents", "v", std::span<const std::string_view>(kVersions),
      [&](std::size_t, const json::Reader& versioned) {
        json::read_internally_tagged(
            versioned, "ResponseEventsV1", "c", std::span<const std::string_view>(kVariants),
            [&](std::size_t variant, const json::Reader& content) {
              switch (variant) {
                case 0: {
                  // Each case reads into a local and moves it into out once complete, so an error
                  // halfway leaves the previous value of out.v1 in place.
                  BuiltPathResponseEventV1 e;
                  read_variant(content, kVariants[0], e);
                  out.v1 = std::move(e);
                  break;
                }
                case 1: {
                  BuildFailureResponseEventV1 e;
                  read_variant(content, kVariants[1], e);
                  out.v1 = std::move(e);
                  break;
                }
                default: {
                  HashMismatchResponseEventV1 e;
                  read_variant(content, kVariants[2], e);
                  out.v1 = std::move(e);
                  break;
                }
              }
            });
      });
}

ResponseEvents event_from_json(std::string_view text) {
  return json::from_str<ResponseEvents>(text);
}

std::vector<ResponseEvents> events_from_json(std::string_view text) {
  return json::from_str<std::vector<ResponseEvents>>(text);
}

}  // namespace quorveld::build_events
