// Error values: expected failures returned in a boost::system::result rather than thrown,
// each with a display() text for users. A type E that derives from ErrorValue<E> is printed
// by fmt as that text, and result<T, E>::value() and to_report() raise it as a Report.
//
//   struct Error : ErrorValue<Error> {
//     std::string display() const;
//   };
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/assert/source_location.hpp>

#include "base/format.hpp"
#include "base/report.hpp"

namespace quorveld {

template <class E>
class ErrorValue {
 public:
  // The display text as a Report made at the caller.
  Report to_report(std::source_location where = std::source_location::current()) const {
    return Report(std::string(static_cast<const E&>(*this).display()), where);
  }

  // Found by argument-dependent lookup from result<T, E>::value().
  [[noreturn]] friend void throw_exception_from_error(const E& error, const boost::source_location&) {
    throw error.to_report();
  }

  // Lets E default its own comparison.
  friend bool operator==(const ErrorValue&, const ErrorValue&) = default;
};

}  // namespace quorveld

template <class E>
  requires std::is_base_of_v<quorveld::ErrorValue<E>, E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const E& error, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
