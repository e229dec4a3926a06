// Listening for a POSIX signal (SIGINT, SIGTERM) from a task, e.g. as a branch of
// the daemon's main wait.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace quorveld::runtime {

// From construction until destruction the process handles `signal_number` itself
// (through Asio's signal_set); deliveries are counted, so one that arrives while
// nobody waits is returned by the next recv().
class SignalListener {
 public:
  // Throws a Report (the operating-system error) when the handler cannot be installed.
  SignalListener(const Executor& executor, int signal_number);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // Completes at the next delivery of the signal. Safe to abandon.
  boost::asio::awaitable<void> recv();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorveld::runtime
