// The daemon's checks of its stored token, shared by all who ask. Any local user may ask
// for the status or a binding as often as it likes, and each answer rests on a request to
// the token service that may take its whole time-out: those who ask while a check of the
// same token at the same address is in flight share it, and checks of other tokens run
// beside it, a few at most. A check is the daemon's own work: it writes no line and spends
// no one's allowance of lines; each asker writes what its own request met from the shared
// outcome (token::log_failure), in its own spans and charge. An outcome is dropped as its
// check ends, so the next request asks again.
//
// Any local user may also log in, which replaces the stored token: the answer about a token
// no longer stored is of use to nobody, so checks of the token stored now never wait behind
// such checks. An asker that must wait reads the stored token again as it wakes and checks
// that one; the stored token's check always has room, taken from the oldest check of a
// replaced token, whose askers move to the stored token's check.
//
// No asker waits longer than a check may take from its request's start. One who joins or
// starts a check that ends by then (the service's time-out bounds it) waits for it, with no
// timer of its own, and gets its outcome. One whose wait could outlast it (in line for room,
// or on a check begun later, which it moved to after a log-in) is answered at its time as a
// check that timed out, with the same lines: log-ins in a row keep nobody waiting.
//
//   std::shared_ptr<const Checked> checked = co_await checks->check(addr, token, stored);
//   if (!checked->asked.result) token::log_failure(checked->asked, addr, checked->token);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/secret.hpp"
#include "base/url.hpp"
#include "runtime/clock.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::zephlar_client {

struct TokenChecksOptions {
  // Checks of different tokens or addresses in flight at once, each holding a connection to
  // the service for up to its time-out. A few cover the token stored now beside those it
  // replaced whose checks still run, and keep what log-ins in a row make the daemon hold
  // small. Past it a check of the stored token takes the room of the oldest check of a
  // replaced token; any other check waits for room, in the order it was asked for.
  std::size_t flights = 4;
  // How long an asker waits in all, from its request's start: a check's own time-out (the
  // token service's request's).
  runtime::Clock::duration patience = std::chrono::seconds(10);
  std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock();
};

// What a check found, and for which token: the asker's own, or the one stored now when a
// log-in replaced the asker's own while it waited.
struct Checked {
  SecretString token;
  token::Asked asked;
};

// The token stored now, or none when none is stored (or it cannot be read).
using StoredToken = std::function<std::optional<SecretString>()>;

class TokenChecks {
 public:
  // `http` carries every check, keeping its connection to the service between them.
  explicit TokenChecks(std::shared_ptr<http::HttpClient> http, TokenChecksOptions options = {});

  // The time by which a request that begins now is to be answered, on clock().
  runtime::Clock::time_point deadline() const;
  const std::shared_ptr<const runtime::Clock>& clock() const;
  // The outcome of a check of `token` at `zephlar_api_addr`, shared with whoever else asked
  // for the same while it ran; of the token `stored` reads instead, once that is another
  // (read when no check of `token` is in flight as the call begins, and again whenever it
  // waits or its check is dropped). It returns by `until` or, having joined or started a
  // check that ends by then, with that check's outcome. A caller that leaves (is cancelled)
  // leaves the check running for the others: it keeps the token service's time-out,
  // whoever waits.
  boost::asio::awaitable<std::shared_ptr<const Checked>> check(Url zephlar_api_addr, SecretString token,
                                                               StoredToken stored, runtime::Clock::time_point until);
  // The same by a check's time from the call.
  boost::asio::awaitable<std::shared_ptr<const Checked>> check(Url zephlar_api_addr, SecretString token,
                                                               StoredToken stored);
  // The callers waiting in check() now.
  std::size_t waiting() const;
  // Those of them in line for room now.
  std::size_t queued() const;
  // Those of them waiting on a check in flight now.
  std::size_t joined() const;
  // The checks in flight now.
  std::size_t flights() const;

 private:
  struct Flight;
  struct Shared;
  // The check itself, a task of its own.
  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, std::shared_ptr<Flight> flight);
  // check(), by `until` when given, else by a check's time from its first look.
  boost::asio::awaitable<std::shared_ptr<const Checked>> ask(Url zephlar_api_addr, SecretString token,
                                                             StoredToken stored,
                                                             std::optional<runtime::Clock::time_point> until);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorveld::zephlar_client
