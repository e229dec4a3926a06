// The daemon API's connection handling: the input is everything a peer sends on one
// connection of the API socket (HTTP/1.1, or HTTP/2 after its preface) before it closes
// its sending side. The server runs over a socket pair on a single-threaded io_context
// with routes of every shape the daemon's table has (plain, query options, JSON bodies,
// root only, failing, streamed), which read their input with the daemon's own extractors.
// The connection ends by itself (a hang is a time-out finding) in success or a
// boost::system::system_error; an HTTP/1.1 peer gets only HTTP/1 answers. The same peer,
// refused, is told why in its protocol: a 503, or SETTINGS and GOAWAY.
#include <sys/socket.h>

#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "api/http/connection.hpp"
#include "api/http/router.hpp"
#include "api/http/routes.hpp"
#include "api_bodies/bodies.hpp"
#include "fuzz.hpp"
#include "korrin_uvq_client/recorder.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorveld;
using namespace quorveld::api::http;

asio::awaitable<Response> plain(Call&) { co_return Response::text(200, "hello"); }

asio::awaitable<Response> info(Call&, InfoOptions options) {
  co_return Response::json(options.fresh ? "{\"fresh\":true}" : "{}");
}

// An answer of shared pieces, as the recent events are.
asio::awaitable<Response> recent(Call&, RecentEvents query) {
  static const auto text = std::make_shared<const std::string>("[{\"a\":1},{\"b\":2}]");
  Response r = Response::json(std::string());
  r.shared.append(SharedPiece{text, text->size(), std::string_view(*text).substr(0, 9)});
  r.shared.append(SharedPiece{text, text->size(), std::string_view(*text).substr(9)});
  if (query.since) r.shared.append(SharedPiece{nullptr, 0, "\n"});
  co_return r;
}

asio::awaitable<Response> setup(Call&, SetupNLBRequest request) {
  co_return Response::text(200, request.system);
}

asio::awaitable<Response> login(Call&, NetrcTokenAddRequestWithBackwardsCompat body) {
  const auto* tagged = std::get_if<NetrcTokenAddRequest>(&body);
  co_return Response::text(200, std::string(tagged ? mechanism_name(*tagged) : "legacy"));
}

asio::awaitable<Response> fail(Call&) {
  throw Report("inner").context("outer");
  co_return Response::empty();
}

class Pieces final : public BodyStream {
 public:
  asio::awaitable<bool> next(std::string& piece) override {
    if (n_ == 3) co_return false;
    piece.assign(1, static_cast<char>('a' + n_++));
    co_return true;
  }

 private:
  int n_ = 0;
};

asio::awaitable<Response> pieces(Call&) {
  Response r;
  r.stream = std::make_unique<Pieces>();
  co_return r;
}

const Route routes[] = {
    {"GET", "/plain", serve<plain>, std::nullopt},
    {"GET", "/info", serve<query_input<parse_info_options>, info>, std::nullopt},
    {"GET", "/events/recent", serve<query_input<parse_recent_events>, recent>, std::nullopt},
    {"POST", "/admin/experimental/nlb/setup", serve<json_input<read_setup_nlb_request>, setup>, std::nullopt},
    {"POST", "/login", serve<json_input<read_login_body>, login>, RootOnly{"Only root may log in.", ""}},
    {"PUT", "/login", serve<json_input<read_login_body>, login>, std::nullopt},
    {"GET", "/fail", serve<fail>, std::nullopt},
    {"GET", "/pieces", serve<pieces>, std::nullopt},
};

asio::awaitable<void> send_all(Socket& client, std::string_view input) {
  // The server may close first (after a malformed request): the peer's write then fails.
  (void)co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  client.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> read_all(Socket& client, std::string& out) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return;
  }
}

// Rethrows what a task ended with, except the errors it is allowed to end with.
struct Rethrow {
  bool connection = false;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error&) {
      if (!connection) throw;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No route here reaches the state: it only has to exist.
  static const auto router = std::make_shared<const Router>(
      UdsServerState{.event_sender = {}, .auth_context = nullptr, .recorder = korrin_uvq_client::Recorder({}, {}),
                     .daemon_state = nullptr, .cancellation_token = {}, .log_memory = nullptr, .version_check = nullptr,
                     .token_checks = nullptr},
      routes);
  const std::string_view input = fuzz::text(data, size);
  asio::io_context io;
  Socket server(io), client(io);
  asio::local::connect_pair(server, client);
  const UdsConnectInfo peer{PeerCred{.pid = 7, .uid = 1000, .gid = 1000}};
  std::string out;
  // No watchdog runs: the connection ends with its input.
  auto watchdog = std::make_shared<Watchdog>(RouterOptions{}, runtime::CancelToken{});
  asio::co_spawn(io, serve_connection(std::move(server), router, peer, std::move(watchdog)),
                 Rethrow{.connection = true});
  asio::co_spawn(io, send_all(client, input), Rethrow{});
  asio::co_spawn(io, read_all(client, out), Rethrow{});
  io.run();
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!input.starts_with(preface) && !out.empty()) QV_FUZZ_CHECK(out.starts_with("HTTP/1."));

  asio::io_context refusing;
  Socket refused(refusing), peer_side(refusing);
  asio::local::connect_pair(refused, peer_side);
  std::string told;
  asio::co_spawn(refusing, tell_refused(std::move(refused), "refused"), Rethrow{});
  asio::co_spawn(refusing, send_all(peer_side, input), Rethrow{});
  asio::co_spawn(refusing, read_all(peer_side, told), Rethrow{});
  refusing.run();
  if (!told.empty())
    QV_FUZZ_CHECK(input.starts_with(preface) ? told.starts_with(std::string_view("\0\0\0\x04", 4))
                                             : told.starts_with("HTTP/1.1 503 "));
  return 0;
}
