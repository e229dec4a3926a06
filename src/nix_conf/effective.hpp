// Reading one setting as Nix has it in effect: runs `nix config show --json` from the Nix
// bin directory and converts the setting's value to the caller's type.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/report.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

namespace quorveld::nix_conf {

// Why a setting could not be read; message() is the display text.
class ConfigError : public Report {
 public:
  enum class Kind {
    Spawn,          // "nix config show --json failed to spawn: {io error}"
    CommandFailed,  // "nix config show --json failed: {status and both streams}"
    MissingKey,     // "No configuration setting named `{key}` exists"
    Json,           // the JSON reader's own text
  };
  ConfigError(Kind kind, std::string message,
              std::source_location where = std::source_location::current())
      : Report(std::move(message), where), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The JSON value of `key` in the output of `{nix_bin}/nix config show --json`. The child
// runs in a process group of its own with standard input from /dev/null and both output
// streams captured; there is no time limit. Throws ConfigError.
boost::asio::awaitable<json::Value> get_configuration_value(std::filesystem::path nix_bin,
                                                            std::string key);

// The value converted to T: a list of strings, a path (from a JSON string), an unsigned
// integer, or anything else the JSON reader reads. Throws ConfigError.
template <class T>
boost::asio::awaitable<T> get_configuration_key(std::filesystem::path nix_bin, std::string key) {
  json::Value value = co_await get_configuration_value(std::move(nix_bin), std::move(key));
  std::optional<std::string> failure;
  try {
    if constexpr (std::is_same_v<T, std::filesystem::path>)
      co_return std::filesystem::path(json::from_value<std::string>(value));
    else
      co_return json::from_value<T>(value);
  } catch (const json::Error& e) {
    failure = e.message();
  }
  throw ConfigError(ConfigError::Kind::Json, std::move(*failure));
}

}  // namespace quorveld::nix_conf
