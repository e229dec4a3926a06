/*
 * Posts telemetry to candidate URLs supplied by the SRV client, choosing the body's encoding from
 * a set shared by the transport's calls. submit and checkin give srv_->execute an attempt
 * callback; it goes through attempt_at, which sets the path and span, to perform_request, which
 * tries the accepted encodings in turn. A 415 answer to zstd takes it out of the shared set, and a
 * decoded check-in answer replaces the whole set.
 */
#include "korrin_uvq_client/transport/srv_http.hpp"

#include "base/compress.hpp"
#include "base/format.hpp"
#include "base/report.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "korrin_uvq_client/settings.hpp"
#include "korrin_uvq_client/transport/http.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::transport::srv_http");

namespace quorveld::korrin_uvq_client {

DefaultBackend default_transport_backend() {
  // For a host h.example the SRV name is _korrin_uvq._tcp.h.example. and the first allowed entry
  // .h.example. with a dot at both ends; the final dot marks a fully qualified DNS name.
  return DefaultBackend{
      fmt::format("_korrin_uvq._tcp.{}.", settings::kInstallerHost),
      Url::parse(fmt::format("https://{}", settings::kInstallerHost)),
      {fmt::format(".{}.", settings::kInstallerHost), fmt::format(".{}.", settings::kTelemetryDomain)}};
}

SrvHttpTransport::SrvHttpTransport(std::shared_ptr<korrin_srv::SrvClient> srv,
                                   std::shared_ptr<http::HttpClient> client,
                                   std::chrono::milliseconds timeout)
    : srv_(std::move(srv)),
      client_(std::move(client)),
      timeout_(timeout),
      compressions_(std::make_shared<runtime::AsyncRwLock<CompressionSet>>(CompressionSet{})) {}

boost::asio::awaitable<RequestResult> perform_request(std::shared_ptr<http::HttpClient> client,
                                                      SharedCompressions compressions, Url url,
                                                      std::string body,
                                                      std::chrono::milliseconds timeout) {
  auto span = QV_INFO_SPAN("perform_request", field("url", url.str()));
  std::vector<CompressionAlgorithm> algorithms;
  {
    // The list is copied in its own scope so that the read lock is gone before the network wait,
    // and before the write lock below, which would otherwise wait for this call's own reader.
    auto accepted = co_await compressions->read();
    algorithms = accepted->algorithms();
  }
  for (CompressionAlgorithm algorithm : algorithms) {
    auto requesting = QV_DEBUG_SPAN("requesting", field("compression_algo", debug_name(algorithm)));
    std::string payload;
    if (algorithm == CompressionAlgorithm::Zstd) {
      try {
        payload = zstd_compress(body, 3);
      } catch (const Report& e) {
        co_return SrvHttpTransportError{SrvHttpTransportError::Kind::Io, e.message()};
      }
    } else {
      payload = body;
    }
    http::Request request = json_post(url, std::move(payload), timeout);
    if (auto encoding = content_encoding(algorithm))
      request.headers.set("Content-Encoding", std::string(*encoding));
    QV_TRACE("Requesting");
    http::Result result = co_await client->send(std::move(request));
    // A failed request ends the loop; another encoding is tried only after a 415.
    if (!result)
      co_return SrvHttpTransportError{SrvHttpTransportError::Kind::Http, result.error().message};
    // With zstd and plain both accepted, a 415 to zstd leads to a plain POST of the same body; if
    // that gets 500, the 500 is returned as a response for the caller to judge.
    if (result->status != 415) co_return std::move(*result);
    QV_DEBUG("Disabling compression algorithm because it is unsupported",
             field("compression_algo", debug_name(algorithm)));
    if (algorithm == CompressionAlgorithm::Zstd) {
      // Calls that read the shared set after this skip zstd. A refusal of the uncompressed form
      // removes nothing.
      auto accepted = co_await compressions->write();
      accepted->zstd = false;
    }
  }
  // Reached when the last encoding was refused, or when the set gave no algorithm to try.
  co_return SrvHttpTransportError{SrvHttpTransportError::Kind::NoCompressionMode,
                                  "The server has rejected all of our compression modes"};
}

namespace {

// Parameters are taken by value because a coroutine keeps only its own copies across a suspension;
// a reference to the candidate URL could dangle.
boost::asio::awaitable<RequestResult> attempt_at(std::shared_ptr<http::HttpClient> client,
                                                 SharedCompressions compressions, Url url,
                                                 std::string path, std::string body,
                                                 std::chrono::milliseconds timeout,
                                                 bool checkin) {
  url.set_path(path);
  tracing::Span span = checkin
                           ? QV_SPAN(tracing::Level::Trace, "check-in attempt", field("url", url.str()))
                           : QV_SPAN(tracing::Level::Debug, "submission", field("url", url.str()));
  tracing::Entered entered(span);
  RequestResult result = co_await perform_request(std::move(client), std::move(compressions),
                                                  std::move(url), std::move(body), timeout);
  co_return result;
}

// Puts the SRV client's own failure into the same result type that the attempts return.
RequestResult unreachable(const korrin_srv::SrvClientError& e) {
  return RequestResult(boost::system::in_place_error,
                       SrvHttpTransportError{SrvHttpTransportError::Kind::SrvError, e.display()});
}

}  // namespace

boost::asio::awaitable<boost::system::result<void, SrvHttpTransportError>> SrvHttpTransport::submit(
    std::string body) {
  // The callback owns what it needs and passes copies on, so it can be called again for another
  // candidate with the body intact.
  auto attempt = [client = client_, compressions = compressions_, body, timeout = timeout_](
                     const Url& url) {
    return attempt_at(client, compressions, url, "/events/batch", body, timeout, false);
  };
  RequestResult result = co_await srv_->execute(attempt, unreachable);
  if (!result) co_return result.error();
  if (result->status < 200 || result->status > 299)
    co_return SrvHttpTransportError{SrvHttpTransportError::Kind::Response,
                                    request_error_text(*result), result->status};
  co_return boost::system::result<void, SrvHttpTransportError>();
}

boost::asio::awaitable<boost::system::result<Checkin, SrvHttpTransportError>>
SrvHttpTransport::checkin(json::Value::Object session_properties) {
  std::string body = json::to_string(json::Value(std::move(session_properties)));
  auto attempt = [client = client_, compressions = compressions_, body, timeout = timeout_](
                     const Url& url) {
    return attempt_at(client, compressions, url, "/check-in", body, timeout, true);
  };
  RequestResult result = co_await srv_->execute(attempt, unreachable);
  if (!result) co_return result.error();
  Checkin answer;
  try {
    answer = json::from_str<Checkin>(result->body);
  } catch (const json::Error& e) {
    co_return SrvHttpTransportError{SrvHttpTransportError::Kind::Http,
                                    fmt::format("error decoding response body: {}", e.message())};
  }
  {
    // Reached only when the body decoded; a failed check-in does not replace the set. The
    // replacement may bring zstd back, even if this very check-in had just dropped it on a 415.
    auto accepted = co_await compressions_->write();
    *accepted = answer.server_options.compression_algorithms;
  }
  co_return answer;
}

}  // namespace quorveld::korrin_uvq_client
