// An HttpClient that sends each request through another one without the request's own
// time-out, noting the time-out each asked for. For tests of what answers mean, run against
// real servers: a loaded machine may take longer than a time-out of a few seconds meant
// for a remote service, and the test would then see a time-out instead of the answer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http_client/http_client.hpp"

namespace quorveld::testing {

class UntimedHttpClient final : public http::HttpClient {
 public:
  explicit UntimedHttpClient(std::shared_ptr<http::HttpClient> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<http::Result> send(http::Request request) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.timeout);
    }
    request.timeout.reset();
    co_return co_await inner_->send(std::move(request));
  }

  // The time-out of each request, in the order they were sent.
  std::vector<std::optional<std::chrono::milliseconds>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::shared_ptr<http::HttpClient> inner_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::chrono::milliseconds>> asked_;
};

}  // namespace quorveld::testing
