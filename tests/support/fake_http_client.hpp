// An HttpClient for unit tests of its callers: records each request and answers it with
// the scripted handler, without any network.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "http_client/http_client.hpp"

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

}  // namespace quorveld::testing
