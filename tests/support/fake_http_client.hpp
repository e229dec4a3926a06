// An HttpClient for unit tests of its callers: records each request and answers it with
// the scripted handler, without any network.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

// A token service that answers GET /token/status for each token it knows with its owner's
// status (200), and any other with 401; the answers about gated tokens wait until the test
// opens their gate.
class TokenOwners final : public http::HttpClient {
 public:
  // Token to the status body the service answers it with.
  TokenOwners(std::map<std::string, std::string> owners, const std::set<std::string>& gated)
      : owners_(std::move(owners)) {
    for (const auto& token : gated) gates_.emplace(token, runtime::CancelToken());
  }

  boost::asio::awaitable<http::Result> send(http::Request request) override {
    std::string token(request.headers.get("Authorization").value_or(""));
    if (token.starts_with("Bearer ")) token.erase(0, std::string_view("Bearer ").size());
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(token);
    }
    if (auto gate = gates_.find(token); gate != gates_.end()) co_await gate->second.cancelled();
    auto owner = owners_.find(token);
    if (owner == owners_.end()) co_return FakeHttpClient::answer(401, "invalid token");
    co_return FakeHttpClient::answer(200, owner->second);
  }

  void open(const std::string& token) const { gates_.at(token).trip(); }
  // The tokens asked about, oldest first.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const std::map<std::string, std::string> owners_;
  std::map<std::string, runtime::CancelToken> gates_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace quorveld::testing
