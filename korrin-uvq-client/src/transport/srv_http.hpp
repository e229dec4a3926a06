// The default transport: the telemetry service found through a DNS SRV lookup (with a
// fixed fallback URL), request bodies compressed with zstd while the service accepts it;
// an answer 415 drops zstd for the rest of the run until a check-in says otherwise.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "base/url.hpp"
#include "http_client/http_client.hpp"
#include "json/value.hpp"
#include "korrin_srv/client/client.hpp"
#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/compression_set.hpp"
#include "korrin_uvq_client/transport/errors.hpp"
#include "runtime/rwlock.hpp"

namespace quorveld::korrin_uvq_client {

using SharedCompressions = std::shared_ptr<runtime::AsyncRwLock<CompressionSet>>;

class SrvHttpTransport {
 public:
  SrvHttpTransport(std::shared_ptr<korrin_srv::SrvClient> srv,
                   std::shared_ptr<http::HttpClient> client, std::chrono::milliseconds timeout);

  korrin_srv::SrvClient& srv_client() noexcept { return *srv_; }
  const SharedCompressions& compressions() const noexcept { return compressions_; }

  // Accepts any answer from a candidate; only 2xx counts as delivered.
  boost::asio::awaitable<boost::system::result<void, SrvHttpTransportError>> submit(std::string body);
  // Any answer is read as a check-in answer; its server options replace the accepted
  // compressions.
  boost::asio::awaitable<boost::system::result<Checkin, SrvHttpTransportError>> checkin(
      json::Value::Object session_properties);

 private:
  std::shared_ptr<korrin_srv::SrvClient> srv_;
  std::shared_ptr<http::HttpClient> client_;
  std::chrono::milliseconds timeout_;
  SharedCompressions compressions_;
};

using RequestResult = boost::system::result<http::Response, SrvHttpTransportError>;

// One POST of `body` to `url`: zstd first while accepted, then uncompressed; a 415
// removes the refused algorithm from the shared set. Any other status is returned.
boost::asio::awaitable<RequestResult> perform_request(std::shared_ptr<http::HttpClient> client,
                                                      SharedCompressions compressions, Url url,
                                                      std::string body,
                                                      std::chrono::milliseconds timeout);

// The SRV name, the fallback URL and the allowed target hosts of the default transport.
struct DefaultBackend {
  std::string srv_name;
  Url fallback;
  std::vector<std::string> allowed_hosts;
};
DefaultBackend default_transport_backend();

}  // namespace quorveld::korrin_uvq_client
