/*
 * Sends JSON bodies by POST and turns the answers into results. submit and checkin share one
 * pattern: copy the endpoint, set the path, build the request with json_post, await the client,
 * then judge the answer. Once an answer has arrived, submit decides by its status and checkin by
 * its body.
 */
#include "korrin_uvq_client/transport/http.hpp"

#include "json/read.hpp"
#include "json/write.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::transport::http");

namespace quorveld::korrin_uvq_client {

http::Request json_post(const Url& url, std::string body, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url.str();
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = timeout;
  // Connecting may use up the whole allowance; it has no shorter limit of its own.
  request.connect_timeout = timeout;
  return request;
}

boost::asio::awaitable<boost::system::result<void, HttpTransportError>> HttpTransport::submit(
    std::string body) {
  // A copy, because set_path changes the URL and later calls need the endpoint as it was.
  Url url = endpoint_;
  url.set_path("/events/batch");
  http::Request request = json_post(url, std::move(body), timeout_);
  http::Result result = co_await client_->send(std::move(request));
  if (!result)
    co_return HttpTransportError{HttpTransportError::Kind::Http, result.error().message};
  // 204 passes; 302 and 500 become Response errors whose text holds the URL and status.
  if (result->status < 200 || result->status > 299)
    co_return HttpTransportError{HttpTransportError::Kind::Response, request_error_text(*result)};
  co_return boost::system::result<void, HttpTransportError>();
}

boost::asio::awaitable<boost::system::result<Checkin, HttpTransportError>> HttpTransport::checkin(
    json::Value::Object session_properties) {
  Url url = endpoint_;
  url.set_path("/check-in");
  http::Request request =
      json_post(url, json::to_string(json::Value(std::move(session_properties))), timeout_);
  http::Result result = co_await client_->send(std::move(request));
  if (!result) {
    QV_DEBUG(fmt::format("Failed to check in with `{}`, continuing", url.str()));
    co_return HttpTransportError{HttpTransportError::Kind::Http, result.error().message};
  }
  try {
    co_return json::from_str<Checkin>(result->body);
  } catch (const json::Error& e) {
    // An undecodable body ends here with kind Http; the prefix tells it from a failed request.
    co_return HttpTransportError{HttpTransportError::Kind::Http,
                                 fmt::format("error decoding response body: {}", e.message())};
  }
}

}  // namespace quorveld::korrin_uvq_client
