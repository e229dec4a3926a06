/*
 * Reads and writes the telemetry identity as JSON, with file access moved off the coroutine's
 * thread. `load` has `read_identity_file` run through `spawn_blocking`, then passes the text to
 * `parse_to_properties`, which tries one layout after another. `store` goes the other way: it
 * serializes first, then has `write_identity_file` run as the blocking job. The file helpers hand
 * expected failures back as `StorageError` values, and `load` turns `json::Error` into one as
 * well. The two methods share only `location_`, which neither changes.
 */
#include "identity/json_file_store.hpp"

#include <variant>  // before runtime.hpp, which uses std::monostate
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "base/uuid.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::identity::jsonfile");

namespace quorveld::identity {

using korrin_uvq_client::StorageError;
using korrin_uvq_client::StoredProperties;

namespace {

// The layout of earlier versions: who the actor is, and the device.
struct Identity {
  enum class Actor { Anonymous, Zephlar };
  Actor actor = Actor::Anonymous;
  std::string actor_id;
  std::string device_id;
};

// The oldest layout.
struct License {
  // Becomes `anonymous_distinct_id` in the current form; this layout has nothing to fill
  // `distinct_id` with.
  std::string anon_distinct_id;
  std::string device_id;
  std::string customer_id;  // required, but not carried over
};

// An externally tagged enumeration: an object with exactly one key naming the variant.
void read_actor(const json::Reader& r, Identity& out) {
  static constexpr std::string_view variants[] = {"Anonymous", "Zephlar"};
  if (r.kind() != json::Kind::Object) r.invalid_type("enum ActorId");
  // With exactly one key the callback below runs once, so `actor` and `actor_id` always come from
  // the same member. For example, {"Zephlar": "u1"} gives Actor::Zephlar with the id "u1", while
  // {} and an object with both keys are rejected.
  if (r.size() != 1) r.invalid_value("map with a single key");
  r.for_each_member("enum ActorId", [&](const json::Member& m) {
    if (m.key == "Anonymous")
      out.actor = Identity::Actor::Anonymous;
    else if (m.key == "Zephlar")
      out.actor = Identity::Actor::Zephlar;
    else
      m.value.fail(json::unknown_variant_text(m.key, variants));
    out.actor_id = m.value.read_string();
  });
}

void read_json(const json::Reader& r, Identity& out) {
  auto actor = [&out](const json::Reader& v) { read_actor(v, out); };
  // One JSON member fills two fields here, the variant and its id, which is why `actor_id` goes
  // through `read_actor` instead of a plain `json::field`.
  json::read_struct(r, "Identity", json::field_with("actor_id", json::Presence::Required, actor),
                    json::field("$device_id", out.device_id));
}

void read_json(const json::Reader& r, License& out) {
  // `customer_id` is read although nobody uses it: its absence marks the text as not this layout,
  // so that `parse_to_properties` moves on to the current form.
  json::read_struct(r, "License", json::field("$anon_distinct_id", out.anon_distinct_id),
                    json::field("$device_id", out.device_id),
                    json::field("customer_id", out.customer_id));
}

std::string lossy_text(std::string_view bytes) {
  // Shown in a log line only: invalid UTF-8 becomes U+FFFD through the JSON writer.
  std::string out;
  json::append_escaped(out, bytes);
  return out;
}

}  // namespace

StoredProperties parse_to_properties(std::string_view bytes) {
  try {
    auto identity = json::from_str<Identity>(bytes);
    StoredProperties p;
    p.device_id = std::move(identity.device_id);
    if (identity.actor == Identity::Actor::Anonymous) {
      p.anonymous_distinct_id = std::move(identity.actor_id);
    } else {
      // This variant carries no anonymous id, so one is generated on every parse: loading the same
      // old file twice gives two different ids until the result is stored in the current form. An
      // old file with {"Zephlar": "u1"} yields `distinct_id` "u1" beside the new UUID.
      p.anonymous_distinct_id = Uuid::v7().str();
      p.distinct_id = std::move(identity.actor_id);
    }
    return p;
  } catch (const json::Error&) {
  }
  // The error from the first attempt is dropped, so a damaged file in an older layout is reported
  // in terms of the current form.
  try {
    auto license = json::from_str<License>(bytes);
    StoredProperties p;
    p.anonymous_distinct_id = std::move(license.anon_distinct_id);
    p.device_id = std::move(license.device_id);
    return p;
  } catch (const json::Error&) {
  }
  return json::from_str<StoredProperties>(bytes);
}

JsonFileStore::JsonFileStore(std::filesystem::path location) : location_(std::move(location)) {
  // Reads the member, not the parameter, which has already been moved from.
  auto span = QV_INFO_SPAN("new", field("location", location_.native()));
}

namespace {

// Outcome of the blocking read: when `error` is set, `text` is left empty and must not be parsed.
struct Loaded {
  std::string text;
  std::optional<StorageError> error;
};

Loaded read_identity_file(const std::filesystem::path& path) {
  Loaded loaded;
  // Anything but a regular file (a FIFO, a device) is refused like an unreadable one.
  auto result = read_regular_file(path, O_RDWR);
  // A failure to open gets its own message; a failure at any other step is reported as a reading
  // error.
  if (auto* text = std::get_if<std::string>(&result)) {
    loaded.text = std::move(*text);
  } else if (const auto& failure = std::get<FileReadError>(result); failure.step == FileReadError::Step::Open) {
    loaded.error = StorageError{fmt::format("Loading the identity failed when opening the file `{}`: {}",
                                            path.native(), failure.reason)};
  } else {
    loaded.error =
        StorageError{fmt::format("Reading the identity file `{}` failed: {}", path.native(), failure.reason)};
  }
  return loaded;
}

// Returns nullopt on success. Only `ReplaceError` becomes a `StorageError`; any other exception
// passes through to the caller.
std::optional<StorageError> write_identity_file(const std::filesystem::path& path,
                                                const std::string& text) {
  try {
    // An empty sibling name asks for a fresh unique one: the daemon and any number of
    // commands may store at the same moment.
    replace_file(path, text, ReplaceOptions{.sibling = {}, .mode = 0644, .sync = true});
    return std::nullopt;
  } catch (const ReplaceError& e) {
    switch (e.step()) {
      case ReplaceStep::Create:
        return StorageError{fmt::format("Creating the identity file `{}` failed: {}",
                                        path.native(), e.one_line())};
      case ReplaceStep::Rename:
        // Names the sibling as well as the target, since a failed rename involves both paths.
        return StorageError{fmt::format("Persisting the identity from `{}` to `{}` failed: {}",
                                        e.sibling().native(), path.native(), errno_text(e.error()))};
      default:
        return StorageError{fmt::format("Writing the identity to `{}` failed: {}", path.native(),
                                        e.one_line())};
    }
  }
}

}  // namespace

boost::asio::awaitable<boost::system::result<std::optional<StoredProperties>, StorageError>>
JsonFileStore::load() {
  auto span = QV_INFO_SPAN("load");
  // The job owns a copy of the path, so it doesn't refer to the store while it runs elsewhere.
  auto read = [path = location_] { return read_identity_file(path); };
  Loaded loaded = co_await runtime::spawn_blocking(std::move(read));
  if (loaded.error) co_return std::move(*loaded.error);
  QV_TRACE("Read identity", field("identity", lossy_text(loaded.text)));
  std::optional<StorageError> failed;
  std::optional<StoredProperties> properties;
  try {
    // An empty file fails here too, because empty text is not valid JSON in any of the layouts.
    properties = parse_to_properties(loaded.text);
  } catch (const json::Error& e) {
    failed = StorageError{fmt::format("Serializing / deserializing failure: {}", e.message())};
  }
  if (failed) co_return std::move(*failed);
  co_return std::move(properties);
}

// g++ 12 with optimisation (seen at -O1) reports a false maybe-uninitialized for the
// string inside the result this coroutine returns (clang knows no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
boost::asio::awaitable<boost::system::result<void, StorageError>> JsonFileStore::store(
    StoredProperties properties) {
  auto span = QV_INFO_SPAN("store");
  std::string text;
  json::Writer writer(text, json::Style::Pretty);
  // The writer appends to `text`, so the text is complete only after this call, and the trace and
  // the job below must follow it.
  write_json(writer, properties);
  QV_TRACE("Storing identity", field("identity", text));
  auto write = [path = location_, text] { return write_identity_file(path, text); };
  // Writing, syncing and renaming can all block, so the coroutine waits here without holding up
  // its executor. When stores overlap, the last rename decides the contents.
  std::optional<StorageError> failed = co_await runtime::spawn_blocking(std::move(write));
  if (failed) co_return std::move(*failed);
  QV_TRACE("Identity saved", field("location", fmt::format("\"{}\"", location_.native())));
  co_return boost::system::result<void, StorageError>();
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

JsonFileStore json_store() {
  auto span = QV_INFO_SPAN("json_store");
  return JsonFileStore(std::filesystem::path(kDefaultIdentityPath));
}

std::shared_ptr<JsonFileStore> default_store() {
  auto span = QV_INFO_SPAN("default_store");
  // Each call creates a separate store object; such stores have only the file in common.
  return std::make_shared<JsonFileStore>(json_store());
}

}  // namespace quorveld::identity
