/*
 * Runs the nix command, waits for its output and picks one setting out of the printed JSON. A
 * failed start, a bad exit status and unreadable JSON each leave as a Report with a text of its
 * own.
 */
#include "snapshotter/nix_setting.hpp"

#include <optional>
#include <string>

#include "base/report.hpp"
#include "json/read.hpp"
#include "process/process.hpp"

namespace quorveld::snapshotter {

namespace {

// One entry of the printed object: its "value", or an array holding only the value.
void read_setting(const json::Reader& r, json::Value& out) {
  json::read_struct(r, "Setting", json::field("value", out));
}

}  // namespace

boost::asio::awaitable<std::uint64_t> read_eval_cores(std::filesystem::path nix_bin) {
  static constexpr std::string_view kKey = "eval-cores";
  process::Spec spec(nix_bin / "nix", {"config", "show", "--json"});
  process::Captured captured;
  std::optional<std::string> spawn_failure;
  try {
    captured = co_await process::run_captured(std::move(spec));
  } catch (const process::SpawnError& e) {
    spawn_failure = errno_text(e.error());
  }
  if (spawn_failure) throw report("nix config show --json failed to spawn: {}", *spawn_failure);
  // The status is checked before the output is parsed, so partial output of a failed run is not
  // taken for settings.
  if (!captured.status.success())
    throw report("nix config show --json failed: {}", process::describe(captured));

  std::optional<json::Value> value;
  try {
    json::Parsed parsed(captured.stdout_text);
    parsed.root().for_each_member("a map", [&](const json::Member& m) {
      json::Value v;
      read_setting(m.value, v);
      if (m.key == kKey) value = std::move(v);  // a later entry of the same name counts
    });
    parsed.finish();
    // Empty only when no entry had this name; a value of the wrong type fails in from_value()
    // below instead.
    if (!value) throw report("No configuration setting named `{}` exists", kKey);
    co_return json::from_value<std::uint64_t>(*value);
  } catch (const json::Error& e) {
    throw Report(e.message());
  }
}

}  // namespace quorveld::snapshotter
