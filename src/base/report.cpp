/*
 * Keeps a chain of messages with the original at the front and the newest context at the back, and
 * renders it from back to front. Both constructors put one message in, which back() and rbegin() +
 * 1 rely on. The free functions turn errno values and caught exceptions into text or a yes-or-no
 * answer.
 */
#include "base/report.hpp"

#include <cerrno>
#include <cstring>

namespace quorveld {

// what_ copies from chain_, so chain_ has to stay declared before it.
Report::Report(std::string message, std::source_location where)
    : chain_{std::move(message)}, where_(where), what_(chain_.back()) {}

Report::Report(std::string message, int os_error, std::source_location where) : Report(std::move(message), where) {
  os_error_ = os_error;
}

Report& Report::context(std::string message) & {
  chain_.push_back(std::move(message));
  // what() hands out a pointer into what_, so this rebuild can invalidate one taken earlier.
  what_ = one_line();
  return *this;
}

Report&& Report::context(std::string message) && { return std::move(context(std::move(message))); }

std::vector<std::string> Report::causes() const {
  std::vector<std::string> out;
  // Skips the outermost message: "a" wrapped in "b" and then in "c" gives b, a.
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) out.push_back(*it);
  return out;
}

std::string Report::one_line() const {
  std::string out = chain_.back();
  for (auto it = chain_.rbegin() + 1; it != chain_.rend(); ++it) {
    out += ": ";
    out += *it;
  }
  return out;
}

std::string Report::multi_line() const {
  std::string out = chain_.back();
  auto causes = this->causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      if (causes.size() == 1)
        out += fmt::format("\n    {}", causes[i]);
      else
        out += fmt::format("\n{:>4}: {}", i, causes[i]);
    }
  }
  out += fmt::format("\n\nLocation:\n    {}:{}:{}", where_.file_name(), where_.line(),
                     where_.column());
  return out;
}

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(err, buffer, sizeof buffer);
}

bool out_of_resources(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const Report& r) {
    return r.one_line();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quorveld
