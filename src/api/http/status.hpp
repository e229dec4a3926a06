// The token checks behind GET /status. Any local user may ask for the status as often as it
// likes, and with a token stored each answer rests on a call to the token service that may
// take its whole time-out: requests that arrive while a check of the same token at the same
// address is in flight share its result, and one for another token waits for that check to
// end, so one check runs at a time. The check writes its lines once, for all who asked; its
// result is dropped as it ends, so the next request asks again.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "base/url.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::http {
class HttpClient;
}

namespace quorveld::api::http {

class TokenChecks {
 public:
  // `http` carries every check, keeping its connection to the service between them.
  explicit TokenChecks(std::shared_ptr<quorveld::http::HttpClient> http);

  // The result of a check of `token` at `zephlar_api_addr`, shared with whoever else asked
  // while it ran. A caller that leaves (is cancelled) leaves the check running for the
  // others: it keeps the token service's time-out, whoever waits.
  boost::asio::awaitable<std::shared_ptr<const zephlar_client::token::StatusResult>> check(Url zephlar_api_addr,
                                                                                          SecretString token);
  // The callers waiting in check() now.
  std::size_t waiting() const;

 private:
  struct Flight;
  struct Shared;
  // The check itself, a task of its own.
  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, std::shared_ptr<Flight> flight);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorveld::api::http
