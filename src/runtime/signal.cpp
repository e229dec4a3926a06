/*
 * Registers one signal with an Asio signal_set on construction; each recv() then awaits one
 * delivery.
 */
#include "runtime/signal.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/report.hpp"

namespace quorveld::runtime {

struct SignalListener::Impl {
  explicit Impl(const Executor& executor) : set(executor) {}
  boost::asio::signal_set set;
};

SignalListener::SignalListener(const Executor& executor, int signal_number)
    : impl_(std::make_unique<Impl>(executor)) {
  boost::system::error_code ec;
  impl_->set.add(signal_number, ec);
  if (ec) throw Report(ec.message());
}

// Defaulted here because unique_ptr can delete Impl only where it is a complete type.
SignalListener::~SignalListener() = default;

boost::asio::awaitable<void> SignalListener::recv() {
  // A cancelled wait throws system_error with operation_aborted rather than returning normally.
  co_await impl_->set.async_wait(boost::asio::use_awaitable);
}

}  // namespace quorveld::runtime
