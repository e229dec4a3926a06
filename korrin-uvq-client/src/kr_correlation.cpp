/*
 * Builds one Correlation from a JSON document, taken from an environment variable or, when that is
 * unset or malformed, from a file. Both sources go through parse_correlation, which offers the
 * text to two readers sharing read_members: the CI action's form, then the plain form. An action
 * document is folded into the plain shape by into_correlation, so callers see a single type.
 * Malformed or unreadable input is traced and ends as a default Correlation. The two sources are
 * never merged.
 */
#include "korrin_uvq_client/kr_correlation.hpp"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "json/read.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::kr_correlation");

namespace quorveld::korrin_uvq_client {

namespace {

// A null becomes nullopt, the same state as an absent key, so into_correlation fills both cases
// alike.
std::optional<std::string> read_optional_text(const json::Reader& r) {
  if (r.is_null()) return std::nullopt;
  return r.read_string();
}

// A group named twice keeps its last value, unlike the known top-level keys, which go through
// `once`. Null identifiers are kept here and dropped later.
std::map<std::string, std::optional<std::string>> read_groups(const json::Reader& r) {
  std::map<std::string, std::optional<std::string>> out;
  r.for_each_member("a map", [&](const json::Member& m) {
    out.insert_or_assign(std::string(m.key), read_optional_text(m.value));
  });
  return out;
}

// One pass over the members: the correlation's own keys, the action's keys when
// `action` is given, everything else kept as extra keys.
void read_members(const json::Reader& r, Correlation& c, KorrinTsGitHubAction* action) {
  std::set<std::string_view> seen;
  bool repository = false;
  r.for_each_member(action ? "struct KorrinTsGitHubAction" : "struct Correlation",
                    [&](const json::Member& m) {
    // Called left of the comma, so a repeated key is reported before its second value is read over
    // the first.
    auto once = [&] {
      if (!seen.insert(m.key).second) m.duplicate_field();
    };
    if (m.key == "distinct_id") {
      once(), c.distinct_id = read_optional_text(m.value);
    } else if (m.key == "$anon_distinct_id") {
      once(), c.anon_distinct_id = read_optional_text(m.value);
    } else if (m.key == "$session_id") {
      once(), c.session_id = read_optional_text(m.value);
    } else if (m.key == "$window_id") {
      once(), c.window_id = read_optional_text(m.value);
    } else if (m.key == "$device_id") {
      once(), c.device_id = read_optional_text(m.value);
    } else if (m.key == "$groups") {
      once(), c.groups = read_groups(m.value);
    } else if (action && m.key == "repository") {
      // The flag records presence apart from the value, so an empty "repository" string still
      // counts as given.
      once(), action->repository = m.value.read_string(), repository = true;
    } else if (action && m.key == "run") {
      once(), action->run = read_optional_text(m.value);
    } else if (action && m.key == "run_differentiator") {
      once(), action->run_differentiator = read_optional_text(m.value);
    } else if (action && m.key == "workflow") {
      once(), action->workflow = read_optional_text(m.value);
    } else if (action && m.key == "groups") {
      once(), action->groups = read_groups(m.value);
    } else {
      // Unknown keys skip `once`: a repeat replaces the earlier value. In the plain pass the
      // action's keys land here too, so {"run": "7"}, which lacks "repository", ends with "run"
      // among the extra keys.
      json::Value v;
      json::read_json(m.value, v);
      c.extra.insert_or_assign(std::string(m.key), std::move(v));
    }
  });
  if (action && !repository) r.missing_field("repository");
}

// Success is told by `error` staying empty, not by the returned text, since an empty file also
// returns an empty string.
std::string read_file(const std::filesystem::path& path, std::string& error) {
  auto result = read_regular_file(path);
  if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
  const auto& failure = std::get<FileReadError>(result);
  error = fmt::format("failed to {} {}: {}", failure.step == FileReadError::Step::Open ? "open" : "read",
                      path.native(), failure.reason);
  return {};
}

}  // namespace

// Explicit "$" keys and "distinct_id" win; the action's own fields only fill gaps. As `repository`
// is required, distinct_id is set afterwards. anon_distinct_id has no fallback, and the extra keys
// travel along in the moved correlation.
Correlation KorrinTsGitHubAction::into_correlation() && {
  Correlation out = std::move(correlation);
  if (!out.distinct_id) out.distinct_id = repository;
  if (!out.session_id) out.session_id = run;
  if (!out.window_id) out.window_id = run_differentiator;
  if (!out.device_id) out.device_id = workflow;
  // The "$groups" entries go in second and so win, but nulls are skipped and cannot erase. From
  // groups {team: a, org: x} and $groups {team: b, org: null} comes {team: b, org: x}.
  std::map<std::string, std::optional<std::string>> merged;
  for (auto& [k, v] : groups)
    if (v) merged.insert_or_assign(k, v);
  for (auto& [k, v] : out.groups)
    if (v) merged.insert_or_assign(k, v);
  out.groups = std::move(merged);
  return out;
}

// Each reader fills its own local and assigns `result` last, so an action attempt that throws
// midway leaves nothing behind for the plain one.
Correlation parse_correlation(std::string_view text) {
  json::Parsed parsed(text);
  Correlation result;
  json::read_untagged(
      parsed.root(), "CorrelationInputs",
      [&](const json::Reader& r) {
        KorrinTsGitHubAction action;
        read_members(r, action.correlation, &action);
        result = std::move(action).into_correlation();
      },
      [&](const json::Reader& r) {
        Correlation plain;
        read_members(r, plain, nullptr);
        result = std::move(plain);
      });
  parsed.finish();
  return result;
}

// The plain form can still hold null identifiers, which have no place in a map of plain strings.
std::map<std::string, std::string> Correlation::groups_as_hashmap() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : groups)
    if (v) out.emplace(k, *v);
  return out;
}

Correlation Correlation::import_from(const std::optional<std::string>& env_value,
                                     const std::filesystem::path& file) {
  auto span = QV_INFO_SPAN("import");
  {
    auto env_span = QV_INFO_SPAN("import_from_env");
    if (env_value) {
      try {
        return parse_correlation(*env_value);
      } catch (const json::Error& e) {
        QV_TRACE("KORRIN_CORRELATION contained a malformed document", field("e", e.message()),
                 field("IDENTITY_FILE", file.native()));
      }
    }
  }
  auto file_span = QV_INFO_SPAN("import_from_file");
  std::string error;
  std::string text = read_file(file, error);
  if (!error.empty()) {
    QV_TRACE("Error loading the identity file", field("e", error),
             field("IDENTITY_FILE", file.native()));
    return {};
  }
  try {
    return parse_correlation(text);
  } catch (const json::Error& e) {
    QV_TRACE("Identity file contained a malformed document", field("e", e.message()),
             field("IDENTITY_FILE", file.native()));
  }
  return {};
}

Correlation Correlation::import() {
  const char* value = std::getenv("KORRIN_CORRELATION");
  std::optional<std::string> env;
  // Copied only when set: building a std::string from a null pointer is undefined, and nullopt
  // sends import_from straight to the file.
  if (value) env = std::string(value);
  return import_from(env, std::filesystem::path(kCorrelationFile));
}

}  // namespace quorveld::korrin_uvq_client
