// Why the daemon could not get one of its listening sockets: a failed step with the
// operating-system error, a socket path without a parent, or a socket that the service
// manager did not pass.
#pragma once

#include <source_location>
#include <string>

#include "base/report.hpp"

namespace quorveld::socket_activation {

// A named socket that was not among the descriptors from init.
enum class SystemdError { UnknownSocket };

// "There was no socket of the specified name owned by the caller."
std::string_view to_string(SystemdError error) noexcept;

class Error : public Report {
 public:
  enum class Kind { Io, NoParent, Systemd };

  // "Listener acquisition Io error in {step}: {strerror} (os error {code})".
  static Error io(std::string step, int os_error,
                  std::source_location where = std::source_location::current());
  // "Path is the root, with no parent."
  static Error no_parent(std::source_location where = std::source_location::current());
  static Error systemd(SystemdError error,
                       std::source_location where = std::source_location::current());

  Kind kind() const noexcept { return kind_; }
  // The errno of an Io error, else 0.
  int os_error() const noexcept { return os_error_; }

 private:
  Error(Kind kind, std::string message, int os_error, std::source_location where)
      : Report(std::move(message), where), kind_(kind), os_error_(os_error) {}
  Kind kind_;
  int os_error_;
};

}  // namespace quorveld::socket_activation
