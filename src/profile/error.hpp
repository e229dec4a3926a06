// The error of every profile operation (installing store paths into a profile, fetching
// them, switching and listing profiles): one kind per failure, each with its fixed text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.hpp"
#include "process/process.hpp"

namespace quorveld::json {
class Error;
}

namespace quorveld::profile {

class Error : public Report {
 public:
  enum class Kind {
    NoRootHome,
    EnumeratingStorePathContent,
    PathConflict,
    CreateTempDir,
    StartNixCommand,
    NixCommand,
    AddPackage,
    Deserialization,
    CacheFetch,
  };

  static Error no_root_home(std::source_location where = std::source_location::current());
  static Error create_temp_dir(int error, std::source_location where = std::source_location::current());
  static Error path_conflict(std::string_view path, const std::vector<std::string>& conflicts,
                             std::source_location where = std::source_location::current());
  static Error start_nix_command(std::string description, std::string_view os_error,
                                 std::source_location where = std::source_location::current());
  static Error nix_command(std::string description, const process::Captured& output,
                           std::source_location where = std::source_location::current());
  static Error add_package(std::string_view path, const process::Captured& output,
                           std::source_location where = std::source_location::current());
  static Error deserialization(const json::Error& error,
                               std::source_location where = std::source_location::current());
  static Error cache_fetch(std::string_view path, std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  // The command description of StartNixCommand and NixCommand, else empty.
  const std::string& description() const noexcept { return description_; }
  // The kind and its payload in debug form: `NoRootHome`, `CacheFetch("/nix/store/…")`,
  // `PathConflict("/nix/store/…", ["/nix/store/…/bin/x"])`, `CreateTempDir(Os { code: 28,
  // message: "No space left on device" })`, `NixCommand("nix …", Output { … })`,
  // `Deserialization(Error("missing field `elements`", line: 1, column: 2))`…
  const std::string& debug() const noexcept { return debug_; }

 private:
  Error(Kind kind, std::string message, std::string debug, std::source_location where)
      : Report(std::move(message), where), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string description_;
  std::string debug_;
};

// `Output { status: ExitStatus(unix_wait_status(N)), stdout: "...", stderr: "..." }`: each
// stream quoted when it is UTF-8, else its bytes as a list of numbers.
std::string debug_output(const process::Captured& output);

// A name or path between double quotes, with the escapes of a string literal.
std::string quoted_form(std::string_view text);

}  // namespace quorveld::profile
