#include "nix_conf/effective.hpp"

#include <optional>

#include "process/process.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::nix_conf");

namespace quorveld::nix_conf {

namespace {

// One entry of the printed object: {"value": ...} (other members ignored) or [value].
void read_setting(const json::Reader& r, json::Value& out) {
  json::read_struct(r, "Setting", json::field("value", out));
}

}  // namespace

boost::asio::awaitable<json::Value> get_configuration_value(std::filesystem::path nix_bin,
                                                            std::string key) {
  auto span = QV_INFO_SPAN("get_configuration_key", debug_field("nix_bin", nix_bin.native()),
                           debug_field("key", key));
  process::Command command(nix_bin / "nix", {"config", "show", "--json"});
  command.new_process_group = true;
  command.stdin_mode = process::Stdio::null;
  // An abandoned read lets the child finish on its own; it is reaped in the background.
  command.kill_on_drop = false;

  process::Captured captured;
  std::optional<std::string> spawn_failure;
  try {
    captured = co_await process::run_captured(std::move(command));
  } catch (const process::SpawnError& e) {
    spawn_failure = errno_text(e.error());
  } catch (const Report& e) {
    spawn_failure = e.one_line();
  }
  if (spawn_failure)
    throw ConfigError(ConfigError::Kind::Spawn,
                      fmt::format("nix config show --json failed to spawn: {}", *spawn_failure));
  if (!captured.status.success())
    throw ConfigError(ConfigError::Kind::CommandFailed,
                      fmt::format("nix config show --json failed: {}", process::describe(captured)));

  std::optional<json::Value> found;
  std::optional<std::string> json_failure;
  try {
    json::Parsed parsed(captured.stdout_text);
    parsed.root().for_each_member("a map", [&](const json::Member& m) {
      json::Value value;
      read_setting(m.value, value);  // every entry must be a valid setting
      if (m.key == key) found = std::move(value);  // a later entry of the same name counts
    });
    parsed.finish();
  } catch (const json::Error& e) {
    json_failure = e.message();
  }
  if (json_failure) throw ConfigError(ConfigError::Kind::Json, std::move(*json_failure));
  if (!found)
    throw ConfigError(ConfigError::Kind::MissingKey,
                      fmt::format("No configuration setting named `{}` exists", key));
  co_return std::move(*found);
}

}  // namespace quorveld::nix_conf
