/*
 * Converts config.json text into the model and the model into a single log string. The two parse
 * functions start json::from_str, which reaches the read_json overload of the wanted type; that
 * overload binds keys to members, and nested sections are read by their own overloads. The readers
 * fill an object that already holds its defaults, so an absent optional key leaves the default
 * standing. debug_form is separate, handwritten code, so a new setting has to be added both there
 * and in its reader.
 */
#include "config/model.hpp"

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "base/report.hpp"
#include "json/read.hpp"
#include "tracing/log.hpp"

namespace quorveld::config {

// Readers, found by argument-dependent lookup from the json module's templates.

void read_json(const json::Reader& r, GarbageCollectionStrategy& out) {
  // Null is refused here by name, so it cannot pass for an absent key and silently select the
  // default.
  if (r.is_null()) r.invalid_type("enum GarbageCollectionStrategy");
  out = json::read_unit_variant(r, {"disabled", "automatic"}) == 0
            ? GarbageCollectionStrategy::Disabled
            : GarbageCollectionStrategy::Automatic;
}

void read_json(const json::Reader& r, BuilderConfigState& out) {
  if (r.is_null()) r.invalid_type("enum BuilderConfigState");
  // The result is the index of the matched name, so "disabled" gives 0 and "enabled" gives 1. The
  // list order and the comparison must change together.
  out = json::read_unit_variant(r, {"disabled", "enabled"}) == 0 ? BuilderConfigState::Disabled
                                                                 : BuilderConfigState::Enabled;
}

void read_json(const json::Reader& r, GarbageCollectorConfig& out) {
  json::read_struct(r, "GarbageCollectorConfig", json::field_or_default("strategy", out.strategy));
}

void read_json(const json::Reader& r, AuthenticationConfig& out) {
  json::read_struct(r, "AuthenticationConfig",
                    json::field("additionalNetrcSources", out.additional_netrc_sources));
}

void read_json(const json::Reader& r, BuilderConfig& out) {
  // The order of the fields matters as well as their names, because a section may be written as an
  // array: ["enabled", 1024, 4] sets the state, then memory_bytes to 1024, then cpu_count to 4.
  json::read_struct(r, "BuilderConfig", json::field_or_default("state", out.state),
                    json::field_or_default("memoryBytes", out.memory_bytes),
                    json::field_or_default("cpuCount", out.cpu_count));
}

void read_json(const json::Reader& r, SentryConfig& out) {
  // Null is kept apart from absence: it turns the endpoint off.
  auto endpoint = [&out](const json::Reader& v) {
    // emplace fills the outer optional in both branches. Assigning std::nullopt instead would
    // clear the outer one and make {"endpoint": null} look the same as {}.
    if (v.is_null())
      out.endpoint.emplace(std::nullopt);
    else
      out.endpoint.emplace(v.read_string());
  };
  json::read_struct(r, "SentryConfig",
                    json::field_with("endpoint", json::Presence::Default, endpoint));
}

void read_json(const json::Reader& r, TelemetryConfig& out) {
  json::read_struct(r, "TelemetryConfig", json::field_or_default("sentry", out.sentry));
}

namespace {

// An absolute URL, as the service endpoints hold it.
Url read_url(const json::Reader& r) {
  std::string_view text = r.read_str();
  // A Report from the URL parser is turned into a reader error. It then counts as a parse failure,
  // which load_no_side_effects answers with defaults, and it gains the position in the text.
  try {
    return Url::parse(text);
  } catch (const Report& e) {
    r.fail(fmt::format("invalid value: {}, expected an absolute URL ({})", r.unexpected(),
                       e.one_line()));
  }
}

}  // namespace

void read_json(const json::Reader& r, DaemonInnerConfig& out) {
  auto root = [&out](const json::Reader& v) {
    // Unlike the Sentry endpoint, a null root means the same as no root.
    if (v.is_null())
      out.root.reset();
    else
      out.root = read_url(v);
  };
  auto edge_caches = [&out](const json::Reader& v) {
    // Collected in a local list and assigned at the end, so a bad element leaves the output list
    // untouched, and a given list replaces the old one instead of extending it.
    std::vector<Url> urls;
    v.for_each_element("a sequence", [&](const json::Reader& e) { urls.push_back(read_url(e)); });
    out.edge_cache_substituters = std::move(urls);
  };
  json::read_struct(r, "DaemonInnerConfig",
                    json::field_with("root", json::Presence::Default, root),
                    json::field_or_default("garbageCollector", out.garbage_collector),
                    json::field_or_default("authentication", out.authentication),
                    json::field_or_default("builder", out.builder),
                    json::field_or_default("telemetry", out.telemetry),
                    json::field_with("edgeCacheSubstituters", json::Presence::Default, edge_caches));
}

DaemonInnerConfig parse_daemon_inner_config(std::string_view text) {
  return json::from_str<DaemonInnerConfig>(text);
}

// Takes the bare object, such as {"endpoint": null}, without an enclosing "sentry" key.
SentryConfig parse_sentry_config(std::string_view text) {
  return json::from_str<SentryConfig>(text);
}

namespace {

std::string url_form(const Url& url) { return debug(url); }

// Joins the formatted elements with ", " inside brackets; an empty list gives "[]".
template <class T, class F>
std::string list_form(const std::vector<T>& values, F&& form) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += form(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string debug_form(const DaemonInnerConfig& c) {
  auto quote = [](const std::string& s) { return debug_quoted(s); };
  // Two nested optional_form calls keep an absent endpoint distinct from one set to null.
  std::string sentry_form = optional_form(c.telemetry.sentry, [&](const SentryConfig& sentry) {
    std::string endpoint = optional_form(sentry.endpoint, [&](const std::optional<std::string>& e) {
      return optional_form(e, quote);
    });
    return fmt::format("SentryConfig {{ endpoint: {} }}", endpoint);
  });
  // Doubled braces print as single ones, and the placeholders are filled by position, so the
  // arguments below must keep the order of the text.
  return fmt::format(
      "DaemonInnerConfig {{ root: {}, garbage_collector: GarbageCollectorConfig {{ strategy: {} "
      "}}, authentication: AuthenticationConfig {{ additional_netrc_sources: {} }}, builder: "
      "BuilderConfig {{ state: {}, memory_bytes: {}, cpu_count: {} }}, telemetry: "
      "TelemetryConfig {{ sentry: {} }}, edge_cache_substituters: {} }}",
      optional_form(c.root, url_form),
      c.garbage_collector.strategy == GarbageCollectionStrategy::Disabled ? "Disabled"
                                                                          : "Automatic",
      list_form(c.authentication.additional_netrc_sources, quote),
      c.builder.state == BuilderConfigState::Disabled ? "Disabled" : "Enabled",
      optional_form(c.builder.memory_bytes), optional_form(c.builder.cpu_count),
      sentry_form, list_form(c.edge_cache_substituters, url_form));
}

}  // namespace quorveld::config
