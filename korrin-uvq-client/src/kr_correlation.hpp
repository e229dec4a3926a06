// Correlation: the identity and session a host was told to use from outside (another
// tool, a CI action), read from KORRIN_CORRELATION or else from
// /var/lib/quorvel/identity.json, in its plain form or the CI action's form.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quorveld::json {
class Reader;
}

namespace quorveld::korrin_uvq_client {

inline constexpr std::string_view kCorrelationFile = "/var/lib/quorvel/identity.json";

struct Correlation {
  std::optional<std::string> distinct_id;       // "distinct_id"
  std::optional<std::string> anon_distinct_id;  // "$anon_distinct_id"
  std::optional<std::string> session_id;        // "$session_id"
  std::optional<std::string> window_id;         // "$window_id"
  std::optional<std::string> device_id;         // "$device_id"
  std::map<std::string, std::optional<std::string>> groups;  // "$groups"
  // Every other key with its value.
  std::map<std::string, json::Value> extra;

  // From the environment variable, else the file, else the default; never fails.
  static Correlation import();
  // The same with the sources given: the variable's value (nullopt: unset) and the file.
  static Correlation import_from(const std::optional<std::string>& env_value,
                                 const std::filesystem::path& file);

  // The groups whose identifier is a string.
  std::map<std::string, std::string> groups_as_hashmap() const;

  friend bool operator==(const Correlation&, const Correlation&) = default;
};

// The document of the maker's CI action.
struct KorrinTsGitHubAction {
  std::string repository;
  std::optional<std::string> run;
  std::optional<std::string> run_differentiator;
  std::optional<std::string> workflow;
  std::map<std::string, std::optional<std::string>> groups;
  Correlation correlation;  // the remaining keys

  Correlation into_correlation() &&;
};

// Reads either form (the action's first) into a Correlation; throws json::Error with
// "data did not match any variant of untagged enum CorrelationInputs".
Correlation parse_correlation(std::string_view text);

}  // namespace quorveld::korrin_uvq_client
