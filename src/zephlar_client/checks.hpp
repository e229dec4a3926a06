// The daemon's checks of its stored token, shared by all who ask. Any local user may ask
// for the status or a binding as often as it likes, and each answer rests on a request to
// the token service that may take its whole time-out: those who ask while a check of the
// same token at the same address is in flight share it, and checks of other tokens run
// beside it, a few at most. A check is the daemon's own work: it writes no line and spends
// no one's allowance of lines; each asker writes what its own request met from the shared
// outcome (token::log_failure), in its own spans and charge. An outcome is dropped as its
// check ends, so the next request asks again.
//
//   std::shared_ptr<const token::Asked> checked = co_await checks->check(addr, token);
//   if (!checked->result) token::log_failure(*checked, addr, token);
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "base/url.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::zephlar_client {

struct TokenChecksOptions {
  // Checks of different tokens or addresses in flight at once, each holding a connection to
  // the service for up to its time-out. The stored token changes only with a log-in: a few
  // cover the token stored now beside those it replaced whose checks still run, and keep
  // what log-ins in a row make the daemon hold small. Past it a check of another token
  // waits for one to land.
  std::size_t flights = 4;
};

class TokenChecks {
 public:
  // `http` carries every check, keeping its connection to the service between them.
  explicit TokenChecks(std::shared_ptr<http::HttpClient> http, TokenChecksOptions options = {});

  // The outcome of a check of `token` at `zephlar_api_addr`, shared with whoever else asked
  // for the same while it ran. A caller that leaves (is cancelled) leaves the check running
  // for the others: it keeps the token service's time-out, whoever waits.
  boost::asio::awaitable<std::shared_ptr<const token::Asked>> check(Url zephlar_api_addr, SecretString token);
  // The callers waiting in check() now.
  std::size_t waiting() const;
  // The checks in flight now.
  std::size_t flights() const;

 private:
  struct Flight;
  struct Shared;
  // The check itself, a task of its own.
  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, std::shared_ptr<Flight> flight);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorveld::zephlar_client
