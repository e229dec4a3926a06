/*
 * Builds the errors of the profile operations. Each factory formats two texts, a message for
 * people and a debug form, and hands them to the private constructor with the caller's source
 * location. Failures that carry command output render it through debug_output, which rebuilds a
 * numeric wait status and prints each stream. The two factories for general nix commands also
 * store the command's description afterwards.
 */
#include "profile/error.hpp"

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"
#include "json/error.hpp"

namespace quorveld::profile {

namespace {

// Packs the status in the usual Unix layout: the exit code in the second byte, or the signal in
// the low bits with 0x80 added for a core dump. Exit code 1 gives 256; signal 11 with a core dump
// gives 11 | 128 = 139. Without a signal the code is dereferenced unchecked, so a status must hold
// one of the two.
int raw_wait_status(const process::ExitStatus& status) {
  if (auto signal = status.signal()) return *signal | (status.core_dumped() ? 0x80 : 0);
  return (*status.code() & 0xff) << 8;
}

std::string debug_stream(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return debug_quoted(bytes);
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // The cast matters where char is signed: byte 0xff must print as 255, not -1. The bytes ff 0a
    // become [255, 10].
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

std::string quoted_form(std::string_view text) { return debug_quoted(text); }

std::string debug_output(const process::Captured& output) {
  return fmt::format("Output {{ status: ExitStatus(unix_wait_status({})), stdout: {}, stderr: {} }}",
                     raw_wait_status(output.status), debug_stream(output.stdout_text),
                     debug_stream(output.stderr_text));
}

Error Error::no_root_home(std::source_location where) {
  return Error(Kind::NoRootHome, "Could not identify a home directory for root", "NoRootHome", where);
}

// Takes the errno value as an argument, so the caller must read it before another call can change
// it.
Error Error::create_temp_dir(int error, std::source_location where) {
  return Error(Kind::CreateTempDir, fmt::format("Failed to create a temp dir: {}", errno_text(error)),
               fmt::format("CreateTempDir({})", os_error_debug(error)),
               where);
}

Error Error::path_conflict(std::string_view path, const std::vector<std::string>& conflicts,
                           std::source_location where) {
  std::string list = "[";
  for (std::size_t i = 0; i < conflicts.size(); ++i) {
    if (i > 0) list += ", ";
    list += quoted_form(conflicts[i]);
  }
  list += "]";
  return Error(Kind::PathConflict,
               fmt::format("The following package has paths that intersect with other paths in other packages "
                           "you want to install: {}. Paths: {}",
                           path, list),
               fmt::format("PathConflict({}, {})", quoted_form(path), list), where);
}

Error Error::start_nix_command(std::string description, std::string_view os_error, std::source_location where) {
  Error e(Kind::StartNixCommand, fmt::format("Failed to start the nix command `{}`: {}", description, os_error),
          fmt::format("StartNixCommand({}, {})", debug_quoted(description), debug_quoted(os_error)), where);
  // Moved only now because both texts above are still formatted from it.
  e.description_ = std::move(description);
  return e;
}

Error Error::nix_command(std::string description, const process::Captured& output, std::source_location where) {
  Error e(Kind::NixCommand, fmt::format("Failed to run the nix command `{}`: {}", description, debug_output(output)),
          fmt::format("NixCommand({}, {})", debug_quoted(description), debug_output(output)), where);
  e.description_ = std::move(description);
  return e;
}

Error Error::add_package(std::string_view path, const process::Captured& output, std::source_location where) {
  return Error(Kind::AddPackage,
               fmt::format("Failed to add the package {} to the profile: {}", path, debug_output(output)),
               fmt::format("AddPackage({}, {})", quoted_form(path), debug_output(output)), where);
}

Error Error::deserialization(const json::Error& error, std::source_location where) {
  // The reader's error stays the cause beneath the message.
  std::string position;
  // The position is optional: without one the debug text ends after the quoted error, with one it
  // gains a suffix such as `, line: 1, column: 2`.
  if (error.position())
    position = fmt::format(", line: {}, column: {}", error.position()->line, error.position()->column);
  Error e(Kind::Deserialization, error.message(),
          fmt::format("Deserialization(Error({}{}))", debug_quoted(error.text()), position), where);
  e.context(fmt::format("Deserializing the list of installed packages for the profile: {}", error.message()));
  return e;
}

Error Error::cache_fetch(std::string_view path, std::source_location where) {
  return Error(Kind::CacheFetch, fmt::format("Could not fetch {} from Zephlar Cache", path),
               fmt::format("CacheFetch({})", quoted_form(path)), where);
}

}  // namespace quorveld::profile
