// An HttpClient for unit tests of its callers: records each request and answers it with
// the scripted handler, without any network.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "http_client/http_client.hpp"
#include "runtime/cancel.hpp"

namespace quorveld::testing {

class FakeHttpClient : public http::HttpClient {
 public:
  using Handler = std::function<http::Result(const http::Request&)>;

  explicit FakeHttpClient(Handler handler) : handler_(std::move(handler)) {}

  boost::asio::awaitable<http::Result> send(http::Request request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    http::Result result = handler_(request);
    co_return result;
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Helpers for handlers.
  static http::Result answer(int status, std::string body = {}, http::Headers headers = {}) {
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers = std::move(headers);
    return response;
  }
  static http::Result fail(http::TransportErrorKind kind, std::string message = "fake failure") {
    return http::Result(boost::system::in_place_error,
                        http::TransportError{{}, kind, std::move(message), 0});
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
};

// An HttpClient whose requests all wait until the test opens its gate, then get `answer`;
// it counts how many waited at once. Their time-outs are not kept: the test decides when
// they end, so what waits for them is known.
class GatedHttpClient : public http::HttpClient {
 public:
  explicit GatedHttpClient(http::Result answer) : answer_(std::move(answer)) {}

  boost::asio::awaitable<http::Result> send(http::Request request) override {
    runtime::CancelToken gate;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      most_ = std::max(most_, ++waiting_);
      gate = gate_;
    }
    // Also when the caller gives up.
    struct Leave {
      GatedHttpClient& client;
      ~Leave() {
        std::lock_guard lock(client.mutex_);
        --client.waiting_;
      }
    } leave{*this};
    co_await gate.cancelled();
    co_return answer_;
  }

  void open() const { gate_.trip(); }
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  const http::Result answer_;
  runtime::CancelToken gate_;
  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
  std::size_t waiting_ = 0;
  std::size_t most_ = 0;
};

}  // namespace quorveld::testing
