// Results shared by the runtime's channels.
#pragma once

#include <optional>
#include <utility>

namespace quorveld::runtime {

enum class SendStatus {
  sent,
  closed,  // the receiving side is gone
  full,    // try_send only: no room now
};

// The outcome of a send. When the value was not sent it comes back in `unsent`.
// Converts to true exactly when the value was sent.
template <class T>
struct [[nodiscard]] SendResult {
  SendStatus status = SendStatus::sent;
  std::optional<T> unsent;

  static SendResult ok() { return SendResult{}; }
  static SendResult refused(SendStatus status, T value) {
    return SendResult{status, std::optional<T>(std::move(value))};
  }
  explicit operator bool() const noexcept { return status == SendStatus::sent; }
};

}  // namespace quorveld::runtime
