// Error reports: a message, the chain of causes beneath it and where it was made.
// Every failure that a caller cannot handle locally travels as a thrown Report.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.hpp"

namespace quorveld {

class Report : public std::exception {
 public:
  explicit Report(std::string message,
                  std::source_location where = std::source_location::current());
  // A report of a failed system call whose errno was `os_error` (see sys_error).
  Report(std::string message, int os_error, std::source_location where);

  // Wraps the report in one more message: the current message becomes the first cause.
  Report& context(std::string message) &;
  Report&& context(std::string message) &&;
  template <class... Args>
  Report& context(fmt::format_string<Args...> format, Args&&... args) & {
    return context(fmt::format(format, std::forward<Args>(args)...));
  }

  // The outermost message.
  const std::string& message() const noexcept { return chain_.back(); }
  // The causes, outermost first (the innermost cause is the original message).
  std::vector<std::string> causes() const;
  const std::source_location& location() const noexcept { return where_; }
  // The errno of the failed system call the report began with, else 0: callers tell a
  // failure that passes (out_of_resources) without reading the text.
  int os_error() const noexcept { return os_error_; }

  // "m\n\nCaused by:\n    c\n\nLocation:\n    file:line:col", the form printed after "Error: ".
  std::string multi_line() const;
  // "m: c1: c2", for API answers and log fields.
  std::string one_line() const;

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  // Innermost first, so context() is a push.
  std::vector<std::string> chain_;
  std::source_location where_;
  std::string what_;
  int os_error_ = 0;
};

// A message with a format string checked at compile time and the caller's location.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;
  template <class S>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
};

template <class... Args>
[[nodiscard]] Report report(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return Report(fmt::format(f.format, std::forward<Args>(args)...), f.where);
}

std::string errno_text(int err);

// Whether a system call failed because the process or the system ran out of descriptors or
// memory (EMFILE, ENFILE, ENOMEM, ENOBUFS). Any local user can bring that about (through
// connections, or requests that open files), and it passes once other work lets go: a
// long-lived task says so, pauses and goes on instead of ending the daemon.
bool out_of_resources(int err) noexcept;

// A report for a failed system call: the message with ": " and strerror(err) appended.
template <class... Args>
[[nodiscard]] Report sys_error(int err, FormatAt<std::type_identity_t<Args>...> f,
                               Args&&... args) {
  return Report(fmt::format("{}: {}", fmt::format(f.format, std::forward<Args>(args)...),
                            errno_text(err)),
                err, f.where);
}

// The one-line form of any exception: a Report's chain, else what().
std::string describe(const std::exception_ptr& error);

}  // namespace quorveld
