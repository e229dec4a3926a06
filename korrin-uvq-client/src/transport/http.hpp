// The HTTP transport: batches POSTed to the endpoint's "/events/batch" and check-ins to
// its "/check-in", uncompressed, each request bounded by the transport's time-out.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/url.hpp"
#include "http_client/http_client.hpp"
#include "json/value.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/transport/errors.hpp"

namespace quorveld::korrin_uvq_client {

class HttpTransport {
 public:
  HttpTransport(Url endpoint, std::chrono::milliseconds timeout,
                std::shared_ptr<http::HttpClient> client)
      : endpoint_(std::move(endpoint)), timeout_(timeout), client_(std::move(client)) {}

  const Url& endpoint() const noexcept { return endpoint_; }

  boost::asio::awaitable<boost::system::result<void, HttpTransportError>> submit(std::string body);
  // Reads the answer's body as a check-in answer whatever its status.
  boost::asio::awaitable<boost::system::result<Checkin, HttpTransportError>> checkin(
      json::Value::Object session_properties);

 private:
  Url endpoint_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<http::HttpClient> client_;
};

// A POST of a JSON body to `url` with a total time-out.
http::Request json_post(const Url& url, std::string body, std::chrono::milliseconds timeout);

}  // namespace quorveld::korrin_uvq_client
