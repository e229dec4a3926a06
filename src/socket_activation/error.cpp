/*
 * Builds the listener errors, each with its kind, its fixed or formatted text and the caller's
 * source location; only io() carries an errno, the others store 0.
 */
#include "socket_activation/error.hpp"

#include "base/format.hpp"

namespace quorveld::socket_activation {

std::string_view to_string(SystemdError) noexcept {
  // SystemdError has a single enumerator, so the argument does not affect the text.
  return "There was no socket of the specified name owned by the caller.";
}

Error Error::io(std::string step, int os_error, std::source_location where) {
  return Error(Kind::Io,
               fmt::format("Listener acquisition Io error in {}: {} (os error {})", step,
                           errno_text(os_error), os_error),
               os_error, where);
}

Error Error::no_parent(std::source_location where) {
  return Error(Kind::NoParent, "Path is the root, with no parent.", 0, where);
}

Error Error::systemd(SystemdError error, std::source_location where) {
  return Error(Kind::Systemd, std::string(to_string(error)), 0, where);
}

}  // namespace quorveld::socket_activation
