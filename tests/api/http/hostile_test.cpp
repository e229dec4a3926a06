// Hostile and slow clients of the API socket, each run as an ordinary user (the socket is
// open to every local user): what one connection can make the daemon hold stays bounded,
// an event stream that cannot keep up lags whatever its protocol, and a connection that
// failed is closed without waiting for its peer.
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <signal.h>

#include "api/http/answer_budget.hpp"
#include "api/http/auth_harness.hpp"
#include "api/http/harness.hpp"
#include "api/http/routes.hpp"
#include "auth/worker.hpp"
#include "process/process.hpp"
#include "quorveld_client/client.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_client.hpp"
#include "support/log_capture.hpp"
#include "support/untimed_http_client.hpp"
#include "tracing/log.hpp"

namespace quorveld::api::http::testing {
namespace {

using namespace std::chrono_literals;
using quorveld::testing::eventually;
// tests/api/http/hostile_client.py as an ordinary user and group (65534 unless said),
// talking over its standard streams.
class Client {
 public:
  Client(std::string_view mode, const std::filesystem::path& socket, const std::vector<std::string>& args = {},
         uid_t uid = 65534) {
    // Passed as text: the source tree need not be readable by that user.
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv{"--reuid", id,   "--regid", id, "--clear-groups", "/usr/bin/python3",
                                  "-c",      read_file(QV_HOSTILE_CLIENT), std::string(mode), socket.native()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command command("/usr/bin/setpriv", std::move(argv));
    command.stdin_mode = process::Stdio::pipe;
    command.stdout_mode = process::Stdio::pipe;
    child_.emplace(process::spawn(command));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }

  void say(std::string_view line) { ASSERT_TRUE(write_all(in_.get(), std::string(line) + "\n")); }

  // The next line it reports, or "" when it reported nothing within the limit.
  std::string line(std::chrono::milliseconds limit = 90s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<process::Child> child_;
  UniqueFd in_;
  UniqueFd out_;
  std::string buffer_;
};

struct Hostile : ::testing::Test, Harness {
  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  static constexpr auto kStall = 30s;
  runtime::JoinHandle<void> task;

  void SetUp() override {
    // The tests count their clients' lines: none is left out.
    task = start_uds_worker(rt.executor(), listen(), state(),
                            RouterOptions{.log_allowance = {.burst = 1'000'000},
                                          .keep_alive = 15s,
                                          .output_stall = kStall,
                                          .clock = clock});
  }
  void TearDown() override {
    token.trip();
    rt.block_on(task.join());
  }

};

TEST_F(Hostile, PeerThatSendsWithoutReadingIsNoLongerReadThenClosed) {
  Client client("h2-flood", socket_path);
  // Its answers and refusals fill the socket; the server stops reading from it and waits
  // for its output to drain for at most the stall limit, which the clock then passes. (A
  // pause may also end by itself while the socket still drains: wait for the next.)
  std::string got;
  eventually([&] {
    if (clock->sleepers() > 0) clock->advance(kStall);
    got = client.line(20ms);
    return !got.empty();
  }, 120s);
  EXPECT_EQ(got, "closed");
  eventually([&] { return log->count("Closing an HTTP/2 connection whose peer reads none") == 1; });
}

TEST_F(Hostile, EventStreamThatCannotSendLagsOverEitherProtocol) {
  struct Case {
    std::string mode;
    int events;  // well beyond what the channel and the socket's buffers hold
    // At most the channel's 1000 and the pieces of up to 64 KiB (100 bytes or more an
    // event) held for the stream: the one framed, one handed over, one being made. Over
    // HTTP/1.1 the socket's buffers hold more.
    int most_received;
    // Sent in small bursts, which a stream that can send keeps up with; else all at once,
    // which outruns any stream again and again.
    bool paced;
  };
  for (const Case& c : {Case{"h2-events", 20000, 1000 + 3 * 656, true}, Case{"h1-events", 20000, 20000, true},
                        Case{"h1-events", 20000, 20000, false}}) {
    SCOPED_TRACE(fmt::format("{}{}", c.mode, c.paced ? "" : ", all at once"));
    // The last case's stream ends once a write finds its client gone.
    eventually([&] {
      (void)sender.send(event(-1));
      return sender.receiver_count() == 0;
    });
    log->clear();
    Client client(c.mode, socket_path);
    ASSERT_EQ(client.line(), "subscribed");
    for (int i = 0; i < c.events; ++i) {
      (void)sender.send(event(i));
      if (c.paced && i % 200 == 199) std::this_thread::sleep_for(2ms);
    }
    client.say(fmt::format("read /nix/store/{}", c.events - 1));
    std::string got = client.line();
    ASSERT_TRUE(got.starts_with("events ")) << got;
    int received = std::stoi(got.substr(7));
    EXPECT_LE(received, c.most_received);
    // Told when it has caught up, with the count of all it missed meanwhile: once per
    // episode (the stream may catch up between the sends), never once per event.
    eventually([&] { return log->count("Client missed fifo messages") > 0; });
    auto warnings = log->events();
    std::erase_if(warnings, [](const std::string& e) { return e.find("Client missed fifo messages") == std::string::npos; });
    EXPECT_LT(warnings.size(), 10u);
    int missed = 0;
    for (const auto& warning : warnings) {
      auto at = warning.find("missed_messages: ");
      ASSERT_NE(at, std::string::npos) << warning;
      missed += std::stoi(warning.substr(at + 17));
    }
    EXPECT_EQ(received + missed, c.events);
  }
}

TEST_F(Hostile, ConnectionErrorIsAnsweredWithGoawayAndClosed) {
  Client client("h2-goaway", socket_path);
  EXPECT_EQ(client.line(), "goaway eof");
}

TEST_F(Hostile, EndlessChunkSizeLineIsRefusedWithinTheBuffersBound) {
  // A body the route reads is refused; one it does not is given up after the answer. Either
  // way the connection closes after at most a buffer's worth, not at 64 MiB.
  struct Case {
    std::vector<std::string> request;
    std::string answered;
  };
  const Case cases[] = {{{"GET", "/info"}, "answered 200"}, {{"POST", "/auth/bind"}, "answered 400"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request[1]);
    Client client("h1-chunk-ext", socket_path, c.request);
    EXPECT_EQ(client.line(), c.answered);
  }
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Hostile, ClientsThatLeaveAreNoErrorsAndTheirStreamsEndAtOnce) {
  struct Case {
    std::string protocol;
    std::string path;
    std::string manner;
  };
  std::vector<Case> cases;
  for (const char* protocol : {"h1", "h2"})
    for (const char* path : {"/info", "/events"})
      for (const char* manner : {"read", "unread"}) cases.push_back(Case{protocol, path, manner});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.protocol, c.path, c.manner));
    Client client("leave", socket_path, {c.protocol, c.path, c.manner});
    EXPECT_EQ(client.line(), "left");
    // No event is sent and the clock stands still (no keep-alive is due): an event stream
    // notices that its client left from the reading side alone.
    eventually([&] { return sender.receiver_count() == 0; });
  }
  eventually([&] { return log->count("Task finished, task: uds-client-worker/conn: ") == cases.size(); });
  EXPECT_EQ(log->count("failed to serve connection"), 0u);
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Hostile, FloodsPastTheHttp2BoundsEndTheConnectionCalmly) {
  // Our own bounds, whatever the library's patch level; the resets' bucket is never refilled
  // here, the clock standing still.
  for (const char* kind : {"continuations", "block", "list", "resets"}) {
    SCOPED_TRACE(kind);
    Client client("h2-calm", socket_path, {kind});
    EXPECT_EQ(client.line(), fmt::format("goaway {}", static_cast<int>(NGHTTP2_ENHANCE_YOUR_CALM)));
  }
  EXPECT_EQ(log->count("Ending an HTTP/2 connection past a limit"), 4u);
  EXPECT_EQ(log->count("ERROR"), 0u);
}

// The API's own routes behind a router whose budget the test looks into, and clients of
// user 65534 that ask for the recent events and leave the answers unread.
struct Answers : ::testing::Test, Harness {
  static constexpr std::uint32_t kUser = 65534;
  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  std::shared_ptr<const Router> router;
  runtime::JoinHandle<void> task;

  void start(RouterOptions options) {
    router = std::make_shared<const Router>(state(), api_routes(), std::move(options));
    task = runtime::spawn(rt.executor(), "uds-client-worker", serve_uds(listen(), router, token, AcceptOptions{}));
  }
  void TearDown() override {
    token.trip();
    rt.block_on(task.join());
  }
  AnswerBudget::Usage held() const { return router->answers().held(kUser); }

  // 10000 events of about 200 bytes: an answer of about 2 MB. What the memory's chunks
  // take, each once.
  std::size_t remember(int first) {
    for (int i = first; i < first + 10000; ++i) memory->push(event(i, 100));
    std::size_t bytes = 0;
    for (const auto& slice : memory->all().slices) bytes += slice.chunk->capacity();
    return bytes;
  }
};

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Answers, ManyUnreadRecentAnswersHoldTheMemoryOnce) {
  start({});
  const std::size_t once = remember(0);
  const std::size_t chunks = memory->all().slices.size();
  constexpr int kAnswers = 64;
  for (const char* proto : {"h1", "h2"}) {
    SCOPED_TRACE(proto);
    const long before = resident_kb();
    Client client("recent", socket_path, {proto, std::to_string(kAnswers)});
    ASSERT_EQ(client.line(), fmt::format("sent {}", kAnswers));
    // Every answer refers to the memory's chunks: its user holds them once, not 64 copies
    // (about 128 MB), whether the socket or flow control holds the answers back.
    eventually([&] { return held().answers == kAnswers; });
    EXPECT_EQ(held().bytes, once);
    const long grown = resident_kb() - before;
    EXPECT_LT(grown * 1024, static_cast<long>(kAnswers * once / 8)) << grown << " kB for " << chunks << " chunks";
    client.say("quit");
    eventually([&] { return held().answers == 0; });
  }
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Answers, AnswersLeftUnreadAreClosedAfterTheSendTimeoutAndSlowReadersAreNot) {
  const auto timeout = 4s;
  start(RouterOptions{.send_timeout = timeout});
  const std::size_t once = remember(0);
  const auto t0 = std::chrono::steady_clock::now();
  Client http1("recent", socket_path, {"h1", "4"});
  Client http2("recent", socket_path, {"h2", "4"});
  for (Client* client : {&http1, &http2}) ASSERT_EQ(client->line(), "sent 4");
  // Readers that take a piece every eighth of the time-out (a loaded machine may hold one
  // back a while), longer than it in all.
  const std::string piece = std::to_string(once / 12 / 1024 * 1024);
  for (Client* client : {&http1, &http2}) {
    client->say(fmt::format("open {}", client == &http1 ? "h1" : "h2"));
    EXPECT_EQ(client->line(), "opened 4");
    client->say("read-slowly 4 " + piece + " 0.5");
  }
  for (Client* client : {&http1, &http2}) {
    std::string got = client->line();
    EXPECT_TRUE(got.starts_with("answer 4 ") && got != "answer 4 -1") << got;
    client->say("close 4");
    EXPECT_EQ(client->line(), "ok");
  }
  // The others read nothing: closed once the time-out has passed, HTTP/2 with a GOAWAY.
  http1.say("until-closed");
  http2.say("until-closed");
  EXPECT_EQ(http1.line(), "closed 4 goaway 0");
  EXPECT_EQ(http2.line(), "closed 4 goaway 4");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, timeout);
  eventually([&] { return held().answers == 0; });
  EXPECT_EQ(log->count("Ending an HTTP/2 connection whose peer reads nothing of its answers"), 4u);
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Answers, AUserPastItsBudgetWaitsForItsOwnAnswersToDrain) {
  const std::size_t once = remember(0);
  start(RouterOptions{.answer_budget = once * 3 / 2});
  Client client("recent", socket_path, {"h1", "1"});
  ASSERT_EQ(client.line(), "sent 1");
  eventually([&] { return held().answers == 1; });
  // The memory turns over: a further answer would hold a second generation of texts.
  remember(10000);
  client.say("open h2");
  ASSERT_EQ(client.line(), "opened 1");
  eventually([&] { return log->count("An answer waits for its user's unsent answers to drain") == 1; });
  EXPECT_EQ(held().answers, 1u);
  EXPECT_EQ(held().bytes, once);
  // Root's account is its own: answered meanwhile.
  auto root = curl(socket_path, dir.path(), {"http://l/events/recent"});
  EXPECT_EQ(root.status, 200);
  EXPECT_TRUE(root.body.ends_with(std::string(event(19999, 100)->json()) + "]"))
      << root.body.substr(root.body.size() - 200);
  // Once the first answer's connection is closed, the waiting one is answered, whole.
  client.say("close 0");
  ASSERT_EQ(client.line(), "ok");
  client.say("read 1");
  EXPECT_EQ(client.line(), fmt::format("answer 1 {}", root.body.size()));
  eventually([&] { return held().answers == 0; });
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Answers, AUserPastItsBudgetIsRefusedOnceTheSendTimeoutHasPassed) {
  // The wait's time runs on the manual clock, the unread answer's send time-out on the real one.
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto timeout = 60s;
  const std::size_t once = remember(0);
  start(RouterOptions{.send_timeout = timeout, .answer_budget = once * 3 / 2, .clock = clock});
  Client client("recent", socket_path, {"h1", "1"});
  ASSERT_EQ(client.line(), "sent 1");
  eventually([&] { return held().answers == 1; });
  remember(10000);
  ClientAs waiting = client_as(socket_path, "GET /events/recent HTTP/1.1\r\nHost: l\r\n\r\n", kUser, kUser, false);
  eventually([&] { return held().waiting == 1; });
  clock->advance(timeout);
  ASSERT_TRUE(waiting.got_within("read or close them and try again.", 30s)) << waiting.got;
  EXPECT_EQ(status_of(waiting.got), 503);
  EXPECT_TRUE(waiting.got.ends_with(
      "\r\n\r\nThis user's unread answers hold as much of the quorveld daemon's memory as one user may; read or close "
      "them and try again."))
      << waiting.got;
  // It held nothing while it waited, and holds nothing now.
  EXPECT_EQ(held().answers, 1u);
  EXPECT_EQ(held().bytes, once);
  EXPECT_EQ(held().waiting, 0u);
  client.say("quit");
  ::kill(waiting.pid, SIGKILL);
  (void)waiting.finish();
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Answers, EachHttp2StreamsUnsentAnswerIsTimedOnItsOwn) {
  // A window-0 answer beside small answers read every eighth of the time-out on other
  // streams of its connection: their progress does not keep it.
  const auto timeout = 4s;
  start(RouterOptions{.send_timeout = timeout});
  remember(0);
  const auto t0 = std::chrono::steady_clock::now();
  Client client("h2-starved", socket_path, {"0.5", "60"});
  std::string got = client.line();
  ASSERT_TRUE(got.starts_with("goaway 0 after ")) << got;
  // The other streams' answers came meanwhile: it was timed beside their progress.
  EXPECT_GE(std::stoi(got.substr(std::string_view("goaway 0 after ").size())), 1) << got;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, timeout);
  EXPECT_EQ(log->count("Ending an HTTP/2 connection whose peer reads nothing of its answers"), 1u);
  eventually([&] { return held().answers == 0; });
  EXPECT_EQ(log->count("ERROR"), 0u);
}

std::atomic<int> big_answers{0};
boost::asio::awaitable<Response> big(Call&) {
  ++big_answers;
  co_return Response::text(200, std::string(2 << 20, 'x'));
}

boost::asio::awaitable<Response> echo_customer(Call&, BindRequest request) {
  co_return Response::text(200, request.customer_name);
}

// A change of state that runs until the test lets it end (held().release).
std::atomic<int> changes_begun{0};
std::atomic<int> changes_done{0};
boost::asio::awaitable<Response> gated_change() {
  ++changes_begun;
  runtime::CancelToken release = held().release;
  co_await release.cancelled();
  ++changes_done;
  co_return Response::text(200, "changed");
}
boost::asio::awaitable<Response> change(Call& call) { co_return co_await carry_out(call, gated_change()); }

const Route bounded_routes[] = {
    {"GET", "/hold", serve<hold>, std::nullopt},
    {"POST", "/echo", serve<json_input<read_bind_request>, echo_customer>, std::nullopt},
    {"GET", "/events", serve<stream_events>, std::nullopt},
    {"GET", "/big", serve<big>, std::nullopt},
    {"POST", "/change", serve<change>, std::nullopt},
};

// A server whose limits each test sets, over the routes above.
struct Bounded : ::testing::Test, Harness {
  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  runtime::JoinHandle<void> task;

  void start(RouterOptions options, AcceptOptions accept = {}) {
    // The tests count their clients' lines (the connections' ends among them): none is left out.
    options.log_allowance.burst = 1'000'000;
    task = serve(bounded_routes, std::move(options), std::move(accept));
  }
  void TearDown() override {
    token.trip();
    held().release.trip();
    rt.block_on(task.join());
  }
};

TEST_F(Bounded, ABodyMustKeepArrivingOverEitherProtocolHoweverLongItTakes) {
  // Each gap well within the body's limit, the whole longer than it and than the header's,
  // which leaves a loaded machine time to start the client and send the headers.
  const auto body = 3s;
  start(RouterOptions{.header_timeout = 2s, .body_timeout = body});
  struct Case {
    std::string protocol;
    std::string gap;
    std::string pieces;  // of 8
    std::string outcome;
  };
  const Case cases[] = {
      {"h1", "0.4", "8", "status 200"},
      {"h2", "0.4", "8", "status 200"},
      {"h1", "0.1", "4", "closed"},
      {"h2", "0.1", "4", fmt::format("reset {}", static_cast<int>(NGHTTP2_CANCEL))},
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) clients.push_back(std::make_unique<Client>("body", socket_path, std::vector{c.protocol, c.gap, c.pieces}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(fmt::format("{} {} pieces", cases[i].protocol, cases[i].pieces));
    EXPECT_EQ(clients[i]->line(), cases[i].outcome);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, body);
  }
  EXPECT_EQ(log->count("ERROR"), 0u);
}

TEST_F(Bounded, UnreadAnswersOfTheirOwnHoldBackFurtherRequests) {
  // 2 MB answers of the connection's own: past its budget at once.
  start({});
  big_answers = 0;
  Client client("h2-recent", socket_path, {"/big"});
  ASSERT_EQ(client.line(), "pinged");
  eventually([] { return big_answers >= 1; });
  // A second PING is answered only after the handlers queued with the first answer ran.
  client.say("ping");
  ASSERT_EQ(client.line(), "pinged");
  EXPECT_EQ(big_answers, 1);
  client.say("quit");
}

TEST_F(Bounded, AHandlerEndsWithItsStreamOrItsClient) {
  // One connection at a time: a client that left must give its place back.
  start({}, AcceptOptions{.max_connections = 1});
  // HTTP/1.1: the client goes while its handler waits.
  constexpr uid_t kOrdinaryUser = 65534;
  ClientAs gone = client_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", kOrdinaryUser, kOrdinaryUser, false);
  eventually([] { return held().started == 1; });
  ::kill(gone.pid, SIGKILL);
  (void)gone.finish();
  eventually([] { return held().ended == 1; });
  // HTTP/2: a reset stream's handler ends, and the connection's end ends the rest.
  Client client("h2-commands", socket_path);
  for (const char* command : {"get 1 /hold", "get 3 /hold"}) {
    client.say(command);
    EXPECT_EQ(client.line(), "ok");
  }
  eventually([] { return held().started == 3; });
  client.say("reset 1");
  EXPECT_EQ(client.line(), "ok");
  eventually([] { return held().ended == 2; });
  client.say("quit");
  eventually([] { return held().ended == 3; });
  EXPECT_EQ(log->count("Request handler failed"), 0u);
}

TEST_F(Bounded, APausedSubscriberLagsPastTheSendTimeoutAndGoesOn) {
  const auto timeout = 1s;
  start(RouterOptions{.send_timeout = timeout, .clock = clock});
  for (const char* mode : {"h1-events", "h2-events"}) {
    SCOPED_TRACE(mode);
    eventually([&] { return sender.receiver_count() == 0; });
    log->clear();
    Client client(mode, socket_path);
    ASSERT_EQ(client.line(), "subscribed");
    // Beyond what the socket's buffers (HTTP/1.1) or a window of 0 (HTTP/2) let out, and
    // than the channel holds; then the client reads nothing for thrice the time-out.
    for (int i = 0; i < 3000; ++i) (void)sender.send(event(i, 100));
    std::this_thread::sleep_for(3 * timeout);
    // Still there: what comes after the pause reaches it.
    for (int i = 3000; i < 3010; ++i) (void)sender.send(event(i, 100));
    client.say("read x3009");
    std::string got = client.line();
    EXPECT_TRUE(got.starts_with("events ") && !got.ends_with("closed")) << got;
    eventually([&] { return log->count("Client missed fifo messages") > 0; });
    EXPECT_EQ(log->count("reads nothing of its answers"), 0u);
    EXPECT_EQ(log->count("ERROR"), 0u);
  }
}

TEST_F(Bounded, AUsersHandlersAreBoundedOverAllItsConnectionsAndBothProtocols) {
  start(RouterOptions{.user_handlers = 4});
  // Six requests of one user on two HTTP/2 connections: four run, two are refused.
  Client first("h2-count", socket_path, {"/hold", "3"});
  Client second("h2-count", socket_path, {"/hold", "3"});
  eventually([] { return held().started == 4; });
  // Its HTTP/1.1 request is refused too, at once and in one line.
  constexpr uid_t kUser = 65534;
  std::string out = exchange_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", kUser, kUser);
  EXPECT_EQ(status_of(out), 503) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nThis user has 4 requests in the quorveld daemon's handlers, as many as one user "
                            "may; wait for their answers and try again."))
      << out;
  // Another user's and root's are served meanwhile.
  ClientAs other = client_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", 60001, 60001);
  eventually([] { return held().started == 5; });
  ClientAs root = client_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", 0, 0);
  eventually([] { return held().started == 6; });
  held().release.trip();
  int answered = 0;
  int refused = 0;
  for (Client* client : {&first, &second}) {
    std::string got = client->line();
    int a = 0;
    int r = 0;
    ASSERT_EQ(std::sscanf(got.c_str(), "answered %d refused %d", &a, &r), 2) << got;
    EXPECT_FALSE(got.find("reset") != std::string::npos) << got;
    answered += a;
    refused += r;
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(refused, 2);
  for (ClientAs* client : {&other, &root}) EXPECT_EQ(status_of(client->finish()), 200);
  EXPECT_EQ(held().started, 6);
  EXPECT_EQ(log->count("Refused a request past its user's share of the handlers"), 3u);
}

TEST_F(Bounded, ShutdownEndsEventStreamsAtOnceEvenWhenTheirClientsDoNotRead) {
  // A grace far beyond the test's waits: only ending the streams at once closes them.
  start(RouterOptions{.shutdown_grace = 3600s, .clock = clock});
  Client http1("h1-events", socket_path);
  Client http2("h2-events", socket_path);
  for (Client* client : {&http1, &http2}) ASSERT_EQ(client->line(), "subscribed");
  // Enough that the HTTP/1.1 stream waits on its unread socket; the HTTP/2 one's window is 0.
  eventually([&] { return sender.receiver_count() == 2; });
  for (int i = 0; i < 20000; ++i) (void)sender.send(event(i, 100));
  token.trip();
  for (Client* client : {&http1, &http2}) {
    client->say("until-closed");
    EXPECT_EQ(client->line(), "closed");
  }
}

TEST_F(Bounded, OverHttp2AnEvictedConnectionSeesGoawayAndARefusedOneIsToldWhy) {
  // 8 connections, 2 kept for root: a pool of 6, which one user may fill.
  start({}, AcceptOptions{.max_connections = 8, .root_reserve = 2, .user_share = 1.0});
  constexpr uid_t kBiggest = 65534;
  // The biggest holder has an idle HTTP/2 connection, an HTTP/2 event stream and two
  // requests in their handlers; user 1000 two requests: the pool is full.
  Client idle("h2-evicted", socket_path, {"idle"});
  ASSERT_EQ(idle.line(), "ready");
  Client stream("h2-evicted", socket_path, {"events"});
  ASSERT_EQ(stream.line(), "ready");
  std::vector<ClientAs> clients;
  for (uid_t uid : {kBiggest, kBiggest, uid_t{1000}, uid_t{1000}})
    clients.push_back(client_as(socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n", uid, uid, false));
  eventually([] { return held().started == 4; });
  // A third user is served in place of the biggest holder's idle connection, then of its
  // event stream, which ends with its last frame; each is told with GOAWAY.
  for (Client* evicted : {&idle, &stream}) {
    clients.push_back(client_as(socket_path, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n", 1001, 1001, false));
    ASSERT_TRUE(clients.back().got_within("\r\n\r\n", 30s));
    EXPECT_EQ(status_of(clients.back().got), 200);
    EXPECT_EQ(evicted->line(), evicted == &idle ? "goaway 0" : "goaway 0 ended");
  }
  // A third connection of that user is past its part (2 of the 6 among 3 users): an HTTP/2
  // client is told why in the GOAWAY that refuses it.
  Client refused("h2-refused", socket_path, {}, 1001);
  EXPECT_EQ(refused.line(),
            "settings, goaway 7 This user holds 2 of the quorveld daemon's connections, its share of them; close some "
            "of them and try again.");
  EXPECT_EQ(log->count("ERROR"), 0u);
  token.trip();
  held().release.trip();
  for (auto& client : clients) (void)client.finish();
}

TEST_F(Bounded, BusyConnectionsOfTheBiggestHolderEndOldestFirstForUsersBelowTheirPart) {
  // 8 connections, 2 kept for root: a pool of 6, which user 65534 fills but for one of
  // user 1000's, with connections each serving a request: one whose handler waits, one
  // whose handler carries out a change, over HTTP/2 one whose handler waits and one whose
  // answer the client leaves unread (a stream window of 0), then another that waits.
  start({}, AcceptOptions{.max_connections = 8, .root_reserve = 2, .user_share = 1.0});
  changes_begun = 0;
  changes_done = 0;
  big_answers = 0;
  constexpr uid_t kBiggest = 65534;
  const std::string hold_request = "GET /hold HTTP/1.1\r\nHost: l\r\n\r\n";
  ClientAs h1_hold = client_as(socket_path, hold_request, kBiggest, kBiggest, false);
  eventually([] { return held().started == 1; });
  ClientAs h1_change =
      client_as(socket_path, "POST /change HTTP/1.1\r\nHost: l\r\nContent-Length: 0\r\n\r\n", kBiggest, kBiggest, false);
  eventually([] { return changes_begun == 1; });
  Client h2_hold("h2-evicted", socket_path, {"busy", "/hold"});
  ASSERT_EQ(h2_hold.line(), "ready");
  eventually([] { return held().started == 2; });
  Client h2_unread("h2-evicted", socket_path, {"busy", "/big"});
  ASSERT_EQ(h2_unread.line(), "ready");
  eventually([] { return big_answers == 1; });
  ClientAs last = client_as(socket_path, hold_request, kBiggest, kBiggest, false);
  eventually([] { return held().started == 3; });
  ClientAs other = client_as(socket_path, hold_request, 1000, 1000, false);
  eventually([] { return held().started == 4; });

  // Each further user is served in place of the oldest of them.
  std::vector<ClientAs> newcomers;
  auto newcomer = [&] {
    const auto uid = static_cast<uid_t>(1001 + newcomers.size());
    newcomers.push_back(client_as(socket_path, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n", uid, uid, false));
    ASSERT_TRUE(newcomers.back().got_within("\r\n\r\n", 30s));
    EXPECT_EQ(status_of(newcomers.back().got), 200);
  };
  // HTTP/1.1: the connection closes as if its client had left, and the handler stops.
  newcomer();
  ASSERT_TRUE(h1_hold.closed_within(30s));
  EXPECT_EQ(h1_hold.finish(), "");
  eventually([] { return held().ended == 1; });
  // A change it began runs on to its end, after the client has been let go.
  newcomer();
  ASSERT_TRUE(h1_change.closed_within(30s));
  EXPECT_EQ(h1_change.finish(), "");
  EXPECT_EQ(changes_done, 0);
  // HTTP/2: GOAWAY, and the stream is reset: its handler stops, or its answer is dropped.
  for (Client* evicted : {&h2_hold, &h2_unread}) {
    newcomer();
    EXPECT_EQ(evicted->line(), fmt::format("goaway 0 reset {}", static_cast<int>(NGHTTP2_CANCEL)));
  }
  eventually([] { return held().ended == 2; });
  EXPECT_EQ(held().started, 4);
  EXPECT_FALSE(last.closed_within(0ms));
  EXPECT_FALSE(other.closed_within(0ms));
  held().release.trip();
  eventually([] { return changes_done == 1; });
  EXPECT_EQ(log->count("Ended connections on uds socket of the users holding the most"), 1u);
  EXPECT_EQ(log->count("users: uid 65534 (1)"), 1u);
  EXPECT_EQ(log->count("Request handler failed"), 0u);
  EXPECT_EQ(log->count("ERROR"), 0u);
  token.trip();
  for (ClientAs* c : {&last, &other}) (void)c->finish();
  for (auto& c : newcomers) (void)c.finish();
}

TEST_F(Bounded, AnEvictionRacingAnEventStreamsHandlerEndsItsConnectionCleanly) {
  // A pool of 3, which user 65534 fills with two connections for GET /events beside user
  // 1001's one; user 1000's connection then ends one of the two wherever its handler is:
  // not begun, running, just answered, or streaming (once both heads have come). The other
  // stays.
  start({}, AcceptOptions{.max_connections = 4, .root_reserve = 1, .user_share = 1.0});
  ClientAs filler = client_as(socket_path, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n", 1001, 1001, false);
  ASSERT_TRUE(filler.got_within("\r\n\r\n", 30s));
  std::size_t connections = 0;
  for (std::string proto : {"h1", "h2"}) {
    for (std::string when : {"at-once", "heads"}) {
      // More rounds where the window is narrowest: an HTTP/2 handler still running.
      const int rounds = proto == "h2" && when == "at-once" ? 8 : 4;
      for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("{} {} round {}", proto, when, round));
        Client racing("racing-events", socket_path, {proto, when});
        ASSERT_EQ(racing.line(), "connected");
        racing.say("go");
        auto start_newcomer = [&] {
          return client_as(socket_path, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n", 1000, 1000, false);
        };
        std::optional<ClientAs> newcomer;
        if (when == "at-once") newcomer.emplace(start_newcomer());
        ASSERT_EQ(racing.line(), "sent");
        if (!newcomer) newcomer.emplace(start_newcomer());
        ASSERT_TRUE(newcomer->got_within("\r\n\r\n", 30s));
        EXPECT_EQ(status_of(newcomer->got), 200);
        std::string outcome = racing.line();
        auto comma = outcome.find(", ");
        ASSERT_NE(comma, std::string::npos) << outcome;
        std::string first = outcome.substr(0, comma), second = outcome.substr(comma + 2);
        EXPECT_TRUE((first == "open") != (second == "open")) << outcome;
        const std::string& ended = first == "open" ? second : first;
        // HTTP/1.1: closed before an answer, or the answer ended by its last chunk, never
        // cut. HTTP/2: GOAWAY, the first stream ended with its last frame, and the second
        // not kept: reset, ended, or (GOAWAY said so) never begun.
        std::vector<std::string> clean;
        if (proto == "h1") {
          clean = when == "heads" ? std::vector<std::string>{"ended"} : std::vector<std::string>{"nothing", "ended"};
        } else {
          clean = {"goaway 0 ended ended"};
          if (when == "at-once") {
            clean.push_back(fmt::format("goaway 0 ended reset {}", static_cast<int>(NGHTTP2_CANCEL)));
            clean.push_back("goaway 0 ended none");
          }
        }
        EXPECT_NE(std::find(clean.begin(), clean.end(), ended), clean.end()) << outcome;
        racing.say("quit");
        ::kill(newcomer->pid, SIGKILL);
        (void)newcomer->finish();
        // Every seat is given back, none left ending: the next round starts from an empty pool.
        connections += 3;
        eventually([&] { return log->count("Task finished, task: uds-client-worker/conn: ") == connections; });
      }
    }
  }
  EXPECT_FALSE(filler.closed_within(0ms));
  EXPECT_EQ(log->count("ERROR"), 0u);
  token.trip();
  (void)filler.finish();
}

// A queue of connections that an ordinary user keeps full refuses every connect at once
// (EAGAIN): root's commands try again until the daemon has taken what waits, and get
// through.
TEST(HostileQueue, RootsCommandsGetThroughAQueueAnOrdinaryUserFilled) {
  Harness h;
  held().started = 0;
  held().release = runtime::CancelToken();
  // A short queue, of which the daemon takes nothing while root's one connection is in its
  // handler.
  std::filesystem::permissions(h.dir.path(), std::filesystem::perms(0755));
  Listener listener(h.rt.executor());
  listener.open();
  listener.bind(boost::asio::local::stream_protocol::endpoint(h.socket_path.native()));
  listener.listen(4);
  std::filesystem::permissions(h.socket_path, std::filesystem::perms(0666));
  auto router = std::make_shared<const Router>(h.state(), bounded_routes);
  auto task = runtime::spawn(h.rt.executor(), "uds-client-worker",
                             serve_uds(std::move(listener), router, h.token, AcceptOptions{.max_connections = 1}));
  ClientAs root = client_as(h.socket_path, "GET /hold HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n", 0, 0, false);
  eventually([] { return held().started == 1; });
  Client filler("fill", h.socket_path);
  ASSERT_TRUE(filler.line().starts_with("queued "));

  // The transfer library's client, its tries counted.
  struct Counted final : quorveld::http::HttpClient {
    Counted(std::shared_ptr<quorveld::http::HttpClient> real, std::atomic<int>& tries)
        : real(std::move(real)), tries(tries) {}
    boost::asio::awaitable<quorveld::http::Result> send(quorveld::http::Request request) override {
      ++tries;
      co_return co_await real->send(std::move(request));
    }
    std::shared_ptr<quorveld::http::HttpClient> real;
    std::atomic<int>& tries;
  };
  std::atomic<bool> done{false};
  std::atomic<int> tries{0};
  std::optional<quorveld_client::Result<quorveld::http::Response>> answer;
  std::thread command([&] {
    boost::asio::io_context io;
    quorveld_client::QuorveldClient client(
        std::make_shared<Counted>(quorveld::http::make_http_client(io.get_executor()), tries), h.socket_path.native());
    quorveld::http::Request echo;
    echo.method = "POST";
    echo.url = "/echo";
    echo.headers.set("Content-Type", "application/json");
    echo.body = R"({"customer_name":"root"})";
    answer.emplace(run_async(io, client.request(std::move(echo))));
    done = true;
  });
  // Refused, and tried again: nothing is taken from the queue meanwhile, so the command
  // cannot have got through.
  eventually([&] { return tries >= 2; });
  EXPECT_FALSE(done);
  held().release.trip();
  eventually([&] { return done.load(); });
  command.join();
  ASSERT_TRUE(*answer) << answer->error().display();
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_EQ((*answer)->body, "root");
  EXPECT_TRUE(root.finish().ends_with("held"));
  h.token.trip();
  h.rt.block_on(task.join());
}

// The fresh version fetches of one user's requests, against an installer that answers none
// until the test lets it: no more run at once than the version check's bound.
TEST(HostileFetches, FreshRequestsFetchNoMoreAtOnceThanTheBound) {
  struct Fetches : Harness {
    std::shared_ptr<GatedHttpClient> installer =
        std::make_shared<GatedHttpClient>(FakeHttpClient::answer(200, R"({"version":"3.22.5"})"));
  } h;
  auto log = LogCapture::install({"quorveld=debug"});
  UdsServerState state = h.state();
  state.version_check = std::make_shared<version_check::VersionCheck>(Url::parse("http://127.0.0.1:9/"), h.installer, 4);
  auto task = start_uds_worker(h.rt.executor(), h.listen(), state);
  Client client("h2-fresh", h.socket_path);
  // Every request is in its handler: four fetch, the others wait for a turn.
  eventually([&] { return log->count("client requested server info") == 50 && h.installer->waiting() == 4; });
  h.installer->open();
  EXPECT_EQ(client.line(), "answered 50");
  EXPECT_EQ(h.installer->most_at_once(), 4u);
  h.token.trip();
  h.rt.block_on(task.join());
}

// What a refused request sent shows in the log only cut: an ordinary user's 1.7 MB list of
// directives, refused, costs a few KiB of log.
TEST(HostileLog, RefusedDirectivesAreLoggedCut) {
  Harness h;
  auto log = LogCapture::install({"quorveld=info"});
  auto task = start_uds_worker(h.rt.executor(), h.listen(), h.state());
  std::string body = R"({"directives":[)";
  for (int i = 0; i < 70000; ++i) body += fmt::format(R"({}"quorveld::x{}=debug")", i ? "," : "", i);
  body += "]}";
  ASSERT_GT(body.size(), 1'700'000u);
  ASSERT_LT(body.size(), kBodyLimit);
  std::string out = exchange_as(h.socket_path,
                                fmt::format("POST /admin/tracing/directives HTTP/1.1\r\nHost: l\r\n"
                                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                            body.size(), body),
                                /* uid = */ 65534, /* gid = */ 65534);
  EXPECT_EQ(status_of(out), 500) << out.substr(0, 200);
  EXPECT_EQ(log->count("Non-root user attempted to replace daemon's log directives"), 1u);
  EXPECT_EQ(log->count("bytes left out]"), 1u);
  EXPECT_LT(log->all().size(), tracing::kMaxValueBytes + 16u * 1024);
  h.token.trip();
  h.rt.block_on(task.join());
}

// Every line an ordinary user's requests cause, at any level and wherever it is written
// (the router, a handler, the version check, the token check, the authentication worker on
// its log-in or log-out, the builder set-up), spends that user's allowance: a burst, then a
// line a second on the router's clock, which stands still here. Past it the lines are left
// out and counted, and one line a user says how many, a minute after the first was left out,
// or at shutdown. Root's lines and the daemon's own (the refresh after a log-in, the hourly
// one) are never left out.
TEST(HostileLog, EachUsersLinesAreWrittenUpToItsAllowanceThenCounted) {
  AuthHarness h({"quorveld=info"});
  // A stored token the service does not know: every GET /status asks, and is refused.
  write_file(h.files.token, "tok-revoked");
  write_file(h.dir / "binding", "acme");
  auto clock = std::make_shared<runtime::ManualClock>();
  constexpr std::size_t kBurst = 10;
  h.router = RouterOptions{.log_allowance = {.burst = kBurst, .refill = 1s, .count_within = 60s}, .clock = clock};
  h.start();
  const std::shared_ptr<LogCapture>& log = h.log;
  // Once an answer is in, the worker has also run the refresh that follows a message, and
  // waits for its hour.
  auto worker_idle = [&] { eventually([&] { return h.clock->sleepers() == 1; }); };
  worker_idle();
  auto counted = [](std::string_view event) { return event.find("left out for") != std::string_view::npos; };
  struct Row {
    std::string kind;
    uid_t uid;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::size_t lines;  // each request's lines
    std::size_t own;    // and the daemon's own, after it
  };
  // Each kind as a user of its own, each user's allowance whole at first.
  const Row rows[] = {
      {"GET /status, its token check refused: its WARN and the check's ERROR", 60001, "GET", "/status", "", 200, 2, 0},
      {"GET /info?fresh=true, the installer failing: the version check's WARN", 60002, "GET", "/info?fresh=true", "",
       200, 1, 0},
      {"the root rule's WARN and the handler error's ERROR", 60003, "POST", "/admin/tracing/directives",
       R"({"directives":["quorveld=trace"]})", 500, 2, 0},
      {"a root-only route's handler error", 60004, "POST", "/auth/reset", "{}", 500, 1, 0},
      {"the builder set-up's WARN", 60005, "POST", "/admin/experimental/nlb/setup", R"({"system":"x86_64-linux"})",
       400, 1, 0},
      {"a bind of a name other than the one bound", 60006, "POST", "/auth/bind", R"({"customer_name":"other"})", 500,
       1, 0},
      {"a bind of the name bound: an INFO line, and no refusal", 60010, "POST", "/auth/bind",
       R"({"customer_name":"acme"})", 200, 1, 0},
      // The token check's ERROR, the static token's WARN and ERROR, the worker's two and the
      // route's; then the refresh that follows, of the stored token, refused too: the same
      // but the route's and the log-in's. Nothing changed for the daemon to check: the
      // refresh is the log-in's doing, and charged to it.
      {"a log-in the service refuses", 60007, "POST", "/auth/login", R"({"token":"nope"})", 400, 10, 0},
      {"root's", 0, "POST", "/auth/bind", R"({"customer_name":"other"})", 500, 1, 0},
      {"root's log-ins", 0, "POST", "/auth/login", R"({"token":"nope"})", 400, 10, 0},
      // The token's absence, which each log-out's ERROR says once the first has erased it;
      // the refresh after a log-out, which can only fail, is the log-out's.
      {"root's log-out", 0, "POST", "/auth/logout", "", 200, 2, 0},
      {"a log-out", 60008, "POST", "/auth/logout", "", 200, 2, 0},
  };
  constexpr std::size_t kRequests = kBurst + 1;
  auto send = [&](const Row& row) {
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: l\r\nConnection: close\r\n", row.method, row.path);
    if (row.method == "POST")
      request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", row.body.size());
    request += "\r\n" + row.body;
    std::string out = exchange_as(h.socket_path, request, row.uid, row.uid);
    EXPECT_EQ(status_of(out), row.status) << out;
    worker_idle();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    if (std::filesystem::exists(h.files.token) && row.path == "/auth/logout") send(row);
    const std::size_t before = log->events().size();
    for (std::size_t i = 0; i < kRequests; ++i) send(row);
    const std::vector<std::string> events = log->events();
    std::size_t written = 0;
    for (std::size_t i = before; i < events.size(); ++i) written += counted(events[i]) ? 0 : 1;
    const std::size_t charged = row.uid == 0 ? row.lines * kRequests : kBurst;
    EXPECT_EQ(written, charged + row.own * kRequests) << log->all();
  }
  EXPECT_EQ(log->count("left out for"), 0u);
  // A minute after the first line left out, one line for each user counts its own.
  eventually([&] { return clock->sleepers() == 1; });
  clock->advance(59s);
  EXPECT_EQ(log->count("left out for"), 0u);
  clock->advance(1s);
  eventually([&] { return log->count("left out for") == 9; });
  for (const Row& row : rows) {
    if (row.uid == 0) continue;
    const std::size_t left_out = row.lines * kRequests - kBurst;
    EXPECT_EQ(log->count(fmt::format("WARN quorveld::api::http: {} log {} about requests left out for uid {}\n", left_out,
                                     left_out == 1 ? "line" : "lines", row.uid)),
              1u)
        << row.kind << "\n" << log->all();
  }
  EXPECT_EQ(log->count("left out for uid 0"), 0u);

  // The daemon's own refresh an hour on is written whole, whoever spent what.
  const std::size_t refreshes = log->count("ERROR quorveld::auth: Authentication failure");
  h.clock->advance(auth::kDefaultRefreshPeriod);
  eventually([&] { return log->count("ERROR quorveld::auth: Authentication failure") == refreshes + 1; });
  worker_idle();

  // Lines left out just before the shutdown are counted at it, without the minute.
  Row bind = rows[5];
  bind.uid = 60009;
  for (std::size_t i = 0; i < kBurst + 3; ++i) send(bind);
  EXPECT_EQ(log->count("left out for uid 60009"), 0u);
  h.stop();
  EXPECT_EQ(log->count("WARN quorveld::api::http: 3 log lines about requests left out for uid 60009\n"), 1u)
      << log->all();
}


// A token service on 127.0.0.1 that takes connections and answers none: the test ends a
// check by closing the connection it made.
class SilentService {
 public:
  SilentService() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      ADD_FAILURE() << "no listener: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
  }

  Url url() const { return Url::parse(fmt::format("http://127.0.0.1:{}/", port_)); }
  // The connections made to it so far.
  std::size_t connections() {
    for (int fd; (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) open_.emplace_back(fd);
    return closed_ + open_.size();
  }
  // Closes those it took: the checks waiting on them fail.
  void close_all() {
    closed_ += open_.size();
    open_.clear();
  }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<UniqueFd> open_;
  std::size_t closed_ = 0;
};

const std::string kStatusRequest = "GET /status HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n";
const std::string kInvalidToken =
    R"({"authentication_status":{"state":"invalid-token","token":null,"binding":null,"note":null}})";

constexpr uid_t kOrdinaryUser = 65534;

// Starts the daemon of `h` with the token "tok-a" stored and `service` as its token service.
// Only the test ends a check: its request keeps no time-out and its askers' time stands still.
void start_logged_in(AuthHarness& h, const SilentService& service) {
  h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
      std::make_shared<quorveld::testing::UntimedHttpClient>(quorveld::http::make_http_client(h.rt.executor())),
      zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  h.start();
  h.daemon->config().endpoints()->store(ServiceEndpoints::from_options(service.url(), std::nullopt, std::nullopt,
                                                                       Url::parse("https://install.invalid")));
  write_file(h.files.token, "tok-a");
}

// The lines of a GET /status whose token check failed to reach the service: the check's
// ERROR, and the route's WARN.
using Lines = std::pair<std::size_t, std::size_t>;
Lines failed_status_lines(const LogCapture& log) {
  return Lines(log.count("ERROR quorveld::zephlar_client::token: Failed to execute a request to validate the token"),
               log.count("WARN quorveld::api::http: Failed to validate token status"));
}

// One ordinary user's many GET /status while the token service takes the connection and
// answers nothing: they share one check, so one connection, and all get the same answer,
// even when the one whose request started the check has left; each writes the lines of a
// request whose check failed. A request after the check ended makes another.
TEST(HostileStatus, RequestsShareTheTokenCheckInFlight) {
  AuthHarness h({"quorveld=info"});
  // Every line is written here.
  h.router.log_allowance.burst = 1'000'000;
  SilentService service;
  start_logged_in(h, service);

  ClientAs starter = client_as(h.socket_path, kStatusRequest, kOrdinaryUser, kOrdinaryUser, false);
  eventually([&] { return h.token_checks->joined() == 1 && service.connections() == 1; });
  ::kill(starter.pid, SIGKILL);
  (void)starter.finish();
  eventually([&] { return h.token_checks->waiting() == 0; });
  // Two connections of 25 streams each.
  Client many("h2-same", h.socket_path, {"/status", "2", "25"}, kOrdinaryUser);
  eventually([&] { return h.token_checks->joined() == 50; });
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_EQ(failed_status_lines(*h.log), Lines(0, 0));
  service.close_all();
  EXPECT_EQ(many.line(), "answered 50 same " + kInvalidToken);
  EXPECT_EQ(failed_status_lines(*h.log), Lines(50, 50)) << h.log->all();

  ClientAs later = client_as(h.socket_path, kStatusRequest, kOrdinaryUser, kOrdinaryUser);
  eventually([&] { return service.connections() == 2; });
  service.close_all();
  std::string answer = later.finish();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + kInvalidToken)) << answer;
  EXPECT_EQ(failed_status_lines(*h.log), Lines(51, 51));
  h.stop();
}

// Root's GET /status that joins a check an ordinary user started writes the lines of a
// request whose check failed, though that user's allowance is spent: the check is charged to
// nobody, and each request's lines to its own asker.
TEST(HostileStatus, RootWritesItsOwnLinesFromACheckASpentUserStarted) {
  AuthHarness h({"quorveld=info"});
  // The allowance is not refilled: the router's clock stands still.
  h.router = RouterOptions{.log_allowance = {.burst = 2}, .clock = std::make_shared<runtime::ManualClock>()};
  SilentService service;
  start_logged_in(h, service);
  // Two refused resets spend it, a line each.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(status_of(exchange_as(h.socket_path, raw_post("/auth/reset", "{}"), kOrdinaryUser, kOrdinaryUser)),
              500);

  ClientAs users = client_as(h.socket_path, kStatusRequest, kOrdinaryUser, kOrdinaryUser);
  eventually([&] { return h.token_checks->joined() == 1 && service.connections() == 1; });
  ClientAs roots = client_as(h.socket_path, kStatusRequest, 0, 0);
  eventually([&] { return h.token_checks->joined() == 2; });
  service.close_all();
  for (ClientAs* client : {&users, &roots}) {
    std::string answer = client->finish();
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + kInvalidToken)) << answer;
  }
  EXPECT_EQ(service.connections(), 1u);
  EXPECT_EQ(failed_status_lines(*h.log), Lines(1, 1)) << h.log->all();
  h.stop();
  EXPECT_EQ(h.log->count("WARN quorveld::api::http: 2 log lines about requests left out for uid 65534\n"), 1u)
      << h.log->all();
}

// One ordinary user's 256 binds (its every handler) whose token check hangs, their
// connections closed (binds are carried out): they share one check, which holds no lock, so
// root's reset is answered while it hangs, and another user's bind waits for that check
// alone, then is answered from it.
TEST(HostileBind, PendingBindsHoldNeitherRootsResetNorAnotherUsersBind) {
  AuthHarness h({"quorveld=info"});
  // The test decides when the check lands; the binds' time never runs out.
  auto service = std::make_shared<GatedHttpClient>(FakeHttpClient::answer(
      200, R"({"owner":{"actor_id":"a1","name":"alice","type":"User","organizations":["acme"]}})"));
  h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
      service, zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  h.start();
  write_file(h.files.token, "tok-a");

  Client binds("h2-posts", h.socket_path, {"/auth/bind", R"({"customer_name":"evil"})", "4", "64"}, kOrdinaryUser);
  EXPECT_EQ(binds.line(), "sent 4");
  eventually([&] { return h.token_checks->joined() == 256; });
  binds.say("close");
  EXPECT_EQ(binds.line(), "closed");

  std::string reset = exchange_as(h.socket_path, raw_post("/auth/reset", "{}"), 0, 0);
  EXPECT_EQ(status_of(reset), 200) << reset;
  EXPECT_EQ(h.token_checks->waiting(), 256u);
  EXPECT_FALSE(std::filesystem::exists(h.files.token));

  // Logged in again (a log-in's own check is the worker's): the same token.
  write_file(h.files.token, "tok-a");
  ClientAs other = client_as(h.socket_path, raw_post("/auth/bind", R"({"customer_name":"acme"})"), 65533, 65533);
  eventually([&] { return h.token_checks->joined() == 257; });
  EXPECT_EQ(service->requests().size(), 1u);
  service->open();
  std::string answer = other.finish();
  EXPECT_EQ(status_of(answer), 200) << answer;
  eventually([&] { return h.token_checks->waiting() == 0; });
  EXPECT_EQ(service->requests().size(), 1u);
  EXPECT_EQ(read_file(h.dir / "binding"), "acme");
  h.stop();
}

// The token-status requests `zephlar` had about `token`.
std::size_t asked_about(const quorveld::testing::FakeZephlar& zephlar, const std::string& token) {
  std::size_t asked = 0;
  for (const auto& request : zephlar.requests(quorveld::testing::FakeZephlar::Route::TokenStatus))
    asked += request.header("Authorization") == "Bearer " + token ? 1 : 0;
  return asked;
}

// One ordinary user logs in again and again, each log-in followed by a GET /status it leaves
// open, whose check the service leaves unanswered: checks of replaced tokens hold up nobody.
// Root's GET /status and another user's bind share the check of the token stored now and are
// answered from it while no check of a replaced token has ended; the daemon holds no more
// checks than its bound at once, and checks no token more than once.
TEST(HostileStatus, ChecksOfReplacedTokensHoldUpNobody) {
  using quorveld::testing::FakeZephlar;
  AuthHarness h({"quorveld=info"});
  h.router.log_allowance.burst = 1'000'000;
  constexpr int kLogIns = 10;
  std::vector<std::string> replaced;
  for (int i = 0; i < kLogIns; ++i) replaced.push_back(fmt::format("tok-{}", i));
  // The checks of /status and of the bind. Only its answer ends a check, which comes when the
  // test says (about the replaced tokens, as it ends); the askers' time stands still.
  const std::string alice = R"({"owner":{"actor_id":"a","name":"alice","type":"User","organizations":[]}})";
  std::map<std::string, std::string> owners{{"tok-now", alice}};
  for (const std::string& token : replaced) owners.emplace(token, alice);
  std::set<std::string> gated{replaced.begin(), replaced.end()};
  gated.insert("tok-now");
  auto service = std::make_shared<quorveld::testing::TokenOwners>(owners, gated);
  h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
      service, zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  h.start();
  auto log_in = [&](const std::string& token) {
    h.zephlar.add_token(token, FakeZephlar::user("alice"));
    std::string answer = exchange_as(
        h.socket_path, raw_post("/auth/login", fmt::format(R"({{"token":"{}"}})", token)), kOrdinaryUser, kOrdinaryUser);
    EXPECT_EQ(status_of(answer), 200) << answer;
    // The refresh that follows a log-in.
    eventually([&] { return asked_about(h.zephlar, token) == 2; });
  };
  auto checked = [&](const std::string& token) { return std::ranges::count(service->asked(), token); };
  std::vector<ClientAs> left_open;
  for (const std::string& token : replaced) {
    log_in(token);
    left_open.push_back(client_as(h.socket_path, kStatusRequest, kOrdinaryUser, kOrdinaryUser));
    eventually([&] { return checked(token) == 1; });
    EXPECT_LE(h.token_checks->flights(), 4u);
  }

  log_in("tok-now");
  ClientAs roots = client_as(h.socket_path, kStatusRequest, 0, 0);
  ClientAs other = client_as(h.socket_path, raw_post("/auth/bind", R"({"customer_name":"alice"})"), 65533, 65533);
  // Both wait on the one check of the token stored now.
  eventually([&] { return h.token_checks->joined() == kLogIns + 2u && checked("tok-now") == 1; });
  EXPECT_LE(h.token_checks->flights(), 4u);
  service->open("tok-now");
  std::string root_answer = roots.finish();
  EXPECT_EQ(status_of(root_answer), 200) << root_answer;
  EXPECT_NE(root_answer.find(R"("state":"logged-in")"), std::string::npos) << root_answer;
  std::string bound = other.finish();
  EXPECT_EQ(status_of(bound), 200) << bound;
  EXPECT_EQ(read_file(h.dir.path() / "binding"), "alice");
  for (const std::string& token : replaced) EXPECT_EQ(checked(token), 1) << token;
  EXPECT_LE(h.token_checks->flights(), 4u);

  for (ClientAs& client : left_open) {
    ::kill(client.pid, SIGKILL);
    (void)client.finish();
  }
  // The checks still in flight end at their answers: none is left to the shutdown.
  for (const std::string& token : replaced) service->open(token);
  eventually([&] { return h.token_checks->flights() == 0; });
  h.stop();
}

// An ordinary user's bind of root's organisation whose check is in flight when root logs in
// as someone outside it: the bind judges the token stored as it would write, refuses, and
// writes nothing, so root's status and next log-in as that someone are as before.
TEST(HostileBind, ABindCheckedAgainstAReplacedTokenWritesNoName) {
  using quorveld::testing::FakeZephlar;
  AuthHarness h({"quorveld=info"});
  h.zephlar.add_token("tok-alice", FakeZephlar::user("alice", {"OrgOne"}));
  h.zephlar.add_token("tok-bob", FakeZephlar::user("bob"));
  // The bind's checks: the one of alice's token lands when the test says.
  auto service = std::make_shared<quorveld::testing::TokenOwners>(
      std::map<std::string, std::string>{
          {"tok-alice", R"({"owner":{"actor_id":"a","name":"alice","type":"User","organizations":["OrgOne"]}})"},
          {"tok-bob", R"({"owner":{"actor_id":"b","name":"bob","type":"User","organizations":[]}})"}},
      std::set<std::string>{"tok-alice"});
  // The bind's time never runs out: it is refused for the owner of the token stored, not
  // for the time root's log-in took.
  h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
      service, zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  h.start();
  auto log_in_as_root = [&](std::string_view token) {
    return exchange_as(h.socket_path, raw_post("/auth/login", fmt::format(R"({{"token":"{}"}})", token)), 0, 0);
  };
  std::string answer = log_in_as_root("tok-alice");
  ASSERT_EQ(status_of(answer), 200) << answer;

  ClientAs bind = client_as(h.socket_path, raw_post("/auth/bind", R"({"customer_name":"OrgOne"})"), kOrdinaryUser,
                            kOrdinaryUser);
  eventually([&] { return service->asked() == std::vector<std::string>{"tok-alice"}; });
  answer = log_in_as_root("tok-bob");
  ASSERT_EQ(status_of(answer), 200) << answer;
  service->open("tok-alice");
  answer = bind.finish();
  EXPECT_EQ(status_of(answer), 500) << answer;
  EXPECT_TRUE(answer.ends_with("Something went wrong: Binding failed because quorveld is already logged in to Zephlar, "
                               "but the current session is not associated with the requested customer name."))
      << answer;
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "binding"));
  EXPECT_EQ(service->asked(), (std::vector<std::string>{"tok-alice", "tok-bob"}));

  answer = exchange_as(h.socket_path, kStatusRequest, 0, 0);
  EXPECT_NE(answer.find(R"("state":"logged-in")"), std::string::npos) << answer;
  answer = log_in_as_root("tok-bob");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(h.log->count("failed to match the user or a user organization to bound organization"), 0u);
  h.stop();
}

// Root's GET /status waits no longer than a check's time from its start, whatever an
// ordinary user's log-ins do meanwhile: one stores a new token a moment before root's time is
// up, and its check takes the room of the one root waits on; root moves to it and is
// answered when its time is up as a check that timed out, with such a check's lines, while
// the new check goes on.
TEST(HostileStatus, RootWaitsNoLongerThanACheckWhateverLogInsDo) {
  using quorveld::testing::FakeZephlar;
  AuthHarness h({"quorveld=info"});
  h.router.log_allowance.burst = 1'000'000;
  h.zephlar.add_token("tok-1", FakeZephlar::user("alice"));
  h.zephlar.add_token("tok-2", FakeZephlar::user("alice"));
  // The checks of /status: neither token is answered until the test says.
  auto service = std::make_shared<quorveld::testing::TokenOwners>(std::map<std::string, std::string>{},
                                                                  std::set<std::string>{"tok-1", "tok-2"});
  auto clock = std::make_shared<runtime::ManualClock>();
  h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
      service, zephlar_client::TokenChecksOptions{.flights = 1, .clock = clock});
  h.start();
  auto log_in = [&](const std::string& token) {
    std::string answer = exchange_as(h.socket_path, raw_post("/auth/login", fmt::format(R"({{"token":"{}"}})", token)),
                                     kOrdinaryUser, kOrdinaryUser);
    EXPECT_EQ(status_of(answer), 200) << answer;
  };
  log_in("tok-1");
  ClientAs roots = client_as(h.socket_path, kStatusRequest, 0, 0);
  // Root's own check: its time-out bounds root's wait, with no timer of root's.
  eventually([&] { return service->asked().size() == 1 && h.token_checks->joined() == 1; });
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->advance(9900ms);
  log_in("tok-2");
  ClientAs users = client_as(h.socket_path, kStatusRequest, kOrdinaryUser, kOrdinaryUser);
  eventually([&] { return service->asked().size() == 2 && h.token_checks->joined() == 2 && clock->sleepers() == 1; });
  EXPECT_EQ(service->asked(), (std::vector<std::string>{"tok-1", "tok-2"}));
  clock->advance(100ms);
  std::string answer = roots.finish();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + kInvalidToken)) << answer;
  EXPECT_EQ(failed_status_lines(*h.log), Lines(1, 1)) << h.log->all();
  EXPECT_EQ(h.log->count(R"(WARN quorveld::api::http: Failed to validate token status, error: Http("error sending )"
                         R"(request for url (http://127.0.0.1:)"),
            1u)
      << h.log->all();
  // The check of the token stored now goes on for the user who asked after it.
  EXPECT_EQ(h.token_checks->flights(), 1u);
  service->open("tok-2");
  answer = users.finish();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(service->asked().size(), 2u);
  service->open("tok-1");
  h.stop();
}

// An ordinary user's bind of OrgOne while other ordinary users' log-ins store one token of
// alice (of OrgOne) after another, each check hanging: the bind moves to the token each
// log-in stores, at once, and is written once one is answered within its time; when the last
// one's check is not, it is refused at its time as a check that timed out, with such a
// check's lines, never as not associated.
TEST(HostileBind, ABindFollowsTheStoredTokenWithinTheTimeOfOneCheck) {
  using quorveld::testing::FakeZephlar;
  const std::string alice = R"({"owner":{"actor_id":"a","name":"alice","type":"User","organizations":["OrgOne"]}})";
  struct Case {
    std::string name;
    // The last log-in's token is answered.
    bool answered;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"the last check is answered in time", true, 200, ""},
      {"the last check is not", false, 500, "Something went wrong: user's token is invalid; aborting binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthHarness h({"quorveld=info"});
    h.router.log_allowance.burst = 1'000'000;
    auto service = std::make_shared<quorveld::testing::TokenOwners>(
        std::map<std::string, std::string>{{"tok-1", alice}, {"tok-2", alice}, {"tok-3", alice}},
        std::set<std::string>{"tok-1", "tok-2", "tok-3"});
    auto clock = std::make_shared<runtime::ManualClock>();
    h.token_checks = std::make_shared<zephlar_client::TokenChecks>(service, zephlar_client::TokenChecksOptions{.clock = clock});
    for (const char* token : {"tok-1", "tok-2", "tok-3"}) h.zephlar.add_token(token, FakeZephlar::user("alice", {"OrgOne"}));
    h.start();
    auto log_in = [&](const std::string& token, uid_t uid) {
      std::string answer =
          exchange_as(h.socket_path, raw_post("/auth/login", fmt::format(R"({{"token":"{}"}})", token)), uid, uid);
      EXPECT_EQ(status_of(answer), 200) << answer;
    };
    log_in("tok-1", 65531);
    ClientAs bind = client_as(h.socket_path, raw_post("/auth/bind", R"({"customer_name":"OrgOne"})"), kOrdinaryUser,
                              kOrdinaryUser);
    eventually([&] { return service->asked().size() == 1; });
    log_in("tok-2", 65532);
    eventually([&] { return service->asked().size() == 2; });
    clock->advance(5s);
    log_in("tok-3", 65533);
    // The bind's wait on the check of tok-3, begun after it, is bounded by its own time.
    eventually([&] { return service->asked().size() == 3 && clock->sleepers() == 1; });
    if (c.answered)
      service->open("tok-3");
    else
      clock->advance(5s);
    std::string answer = bind.finish();
    EXPECT_EQ(status_of(answer), c.status) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    EXPECT_EQ(service->asked(), (std::vector<std::string>{"tok-1", "tok-2", "tok-3"}));
    if (c.status == 200) {
      EXPECT_EQ(read_file(h.dir / "binding"), "orgone");
    } else {
      EXPECT_FALSE(std::filesystem::exists(h.dir / "binding"));
      EXPECT_EQ(h.log->count("ERROR quorveld::zephlar_client::token: Failed to execute a request to validate the token"),
                1u)
          << h.log->all();
      EXPECT_EQ(h.log->count("ERROR quorveld::daemon_state::binding: user's token is invalid; aborting binding"), 1u);
    }
    EXPECT_EQ(h.log->count("nor present in user's list of organizations"), 0u) << h.log->all();
    for (const char* token : {"tok-1", "tok-2", "tok-3"}) service->open(token);
    h.stop();
  }
}

// An ordinary user's bind of OrgOne and root's log-in as bob (of no organisation, with a
// cache of his own), each with its check done, both waiting for the lock that binds and a
// log-in's store of its token take: whichever goes first, the other is refused and changes
// nothing. A log-in refused leaves alice's token, netrc, caches and telemetry identity.
TEST(HostileBind, ABindAndALogInThatMeetAtTheBindingChangeNothingOfTheOneRefused) {
  using quorveld::testing::FakeZephlar;
  AuthHarness h({"quorveld=info"});
  h.zephlar.add_token("tok-alice", FakeZephlar::user("alice", {"OrgOne"}),
                      std::vector<std::string>{"https://orgone-cache.invalid/"});
  h.zephlar.add_token("tok-bob", FakeZephlar::user("bob"), std::vector<std::string>{"https://bob-cache.invalid/"});
  // The bind's time stands still: it waits for the lock as long as the test takes.
  h.token_checks = std::make_shared<zephlar_client::TokenChecks>(
      std::make_shared<quorveld::testing::TokenOwners>(
          std::map<std::string, std::string>{
              {"tok-alice", R"({"owner":{"actor_id":"a","name":"alice","type":"User","organizations":["OrgOne"]}})"},
              {"tok-bob", R"({"owner":{"actor_id":"b","name":"bob","type":"User","organizations":[]}})"}},
          std::set<std::string>{}),
      zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  h.start();
  auto log_in_as_root = [&](std::string_view token) {
    return client_as(h.socket_path, raw_post("/auth/login", fmt::format(R"({{"token":"{}"}})", token)), 0, 0);
  };
  std::string answer = log_in_as_root("tok-alice").finish();
  ASSERT_EQ(status_of(answer), 200) << answer;
  // The refresh that follows the log-in has ended.
  eventually([&] { return h.zephlar.requests(FakeZephlar::Route::TokenStatus).size() == 2 && h.recorder.identity().size() == 2; });
  const std::string netrc = read_file(h.files.netrc);
  ASSERT_NE(netrc.find("orgone-cache.invalid"), std::string::npos) << netrc;

  std::shared_ptr<void> held = h.rt.block_on(h.daemon->hold_binding());
  ClientAs bind = client_as(h.socket_path, raw_post("/auth/bind", R"({"customer_name":"OrgOne"})"), kOrdinaryUser,
                            kOrdinaryUser);
  eventually([&] { return h.daemon->waiting_to_hold_binding() == 1; });
  ClientAs log_in = log_in_as_root("tok-bob");
  eventually([&] { return h.daemon->waiting_to_hold_binding() == 2; });
  held.reset();
  const std::string bound = bind.finish();
  const std::string logged_in = log_in.finish();
  if (status_of(bound) == 200) {
    EXPECT_EQ(status_of(logged_in), 400) << logged_in;
    EXPECT_EQ(read_file(h.dir / "binding"), "orgone");
    EXPECT_EQ(read_file(h.files.token), "tok-alice");
    EXPECT_EQ(read_file(h.files.netrc), netrc);
    EXPECT_EQ(*service_token::OVERRIDE_CACHES.snapshot(), std::vector<Url>{Url::parse("https://orgone-cache.invalid/")});
    for (const std::string& identity : h.recorder.identity())
      EXPECT_EQ(identity.find("bob"), std::string::npos) << identity;
  } else {
    EXPECT_TRUE(bound.ends_with("Something went wrong: Binding failed because quorveld is already logged in to Zephlar, "
                                "but the current session is not associated with the requested customer name."))
        << bound;
    EXPECT_EQ(status_of(logged_in), 200) << logged_in;
    EXPECT_FALSE(std::filesystem::exists(h.dir / "binding"));
    EXPECT_EQ(read_file(h.files.token), "tok-bob");
  }
  h.stop();
}

}  // namespace
}  // namespace quorveld::api::http::testing
