// `quorveld bug`: files a bug report as one telemetry event carrying a title, an optional
// description and attached files (gzip, then base64), and prints the report's identifier.
// Delivery is the telemetry client's work; the command needs neither daemon nor network.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/args.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace quorveld::command::bug {

// Always attached, ahead of the user's files.
inline constexpr std::string_view config_attachment = "/etc/quorvel/config.json";
inline constexpr std::string_view receipt_attachment = "/nix/receipt.json";

// The whole of what `fd` gives until its end, gzip-compressed at level 9 and base64-encoded.
// A read error is thrown as a Report naming `what`.
std::string gzip_b64_fd(int fd, std::string_view what);
std::string gzip_b64(std::string_view bytes);

// The properties of the event and its name; separate from `bug` for tests.
struct BugReport {
  std::string uuid;
  std::string event;  // "bug", or "log" for an advisory
  json::Value::Object properties;
};
BugReport build_report(const cli::Bug& args, int stdin_fd = 0);

boost::asio::awaitable<void> bug(cli::Bug args, korrin_uvq_client::Recorder recorder);

}  // namespace quorveld::command::bug
