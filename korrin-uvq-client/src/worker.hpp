// The join handles of the telemetry client's three tasks; the program waits on them at
// the end of a run so that no run ends before its events were handed to the transport.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace quorveld::korrin_uvq_client {

class Worker {
 public:
  Worker(runtime::JoinHandle<void> collator, runtime::JoinHandle<void> submitter,
         runtime::JoinHandle<void> configuration_proxy)
      : collator_(std::move(collator)),
        submitter_(std::move(submitter)),
        configuration_proxy_(std::move(configuration_proxy)) {}

  // Waits for the configuration proxy, the collator and the submitter, in this order.
  // The tasks end once every Recorder is gone.
  static boost::asio::awaitable<void> wait(Worker worker);

 private:
  runtime::JoinHandle<void> collator_;
  runtime::JoinHandle<void> submitter_;
  runtime::JoinHandle<void> configuration_proxy_;
};

}  // namespace quorveld::korrin_uvq_client
