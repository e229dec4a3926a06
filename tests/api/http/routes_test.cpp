#include <charconv>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http/harness.hpp"
#include "api/http/routes.hpp"
#include "api_bodies/bodies.hpp"
#include "config/daemon_config.hpp"
#include "daemon_state/state.hpp"
#include "quorveld_client/client.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace quorveld::api::http::testing {
namespace {

// A manual clock that counts the sleeps begun on it: each is a timer set.
class CountingClock final : public runtime::Clock {
 public:
  time_point now() const override { return inner_.now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) const override {
    ++sleeps_;
    return inner_.sleep_until(deadline);
  }
  void advance(duration d) { inner_.advance(d); }
  std::size_t sleepers() const { return inner_.sleepers(); }
  std::size_t sleeps() const { return sleeps_.load(); }

 private:
  runtime::ManualClock inner_;
  mutable std::atomic<std::size_t> sleeps_{0};
};

struct Routes : ::testing::Test, Harness {
  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  runtime::JoinHandle<void> task;

  void SetUp() override {
    task = start_uds_worker(rt.executor(), listen(), state(),
                            RouterOptions{.keep_alive = std::chrono::seconds(15), .clock = clock});
  }
  void TearDown() override {
    if (shut_down) return;
    token.trip();
    rt.block_on(task.join());
  }
  bool shut_down = false;
  CurlResult get(std::string path, bool h2 = false) { return curl(socket_path, dir.path(), {"http://l" + path}, h2); }
};

TEST_F(Routes, InfoReportsVersionsAndEnrolledFeatures) {
  auto client = quorveld_client::QuorveldClient::create(rt.executor(), socket_path.native());
  auto info = [&](std::string uri) {
    auto r = rt.block_on(client.get<DaemonInfoResponse>(uri));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : DaemonInfoResponse{};
  };
  auto first = info("/info");
  EXPECT_EQ(to_json(first),
            R"({"supported_features":[],"enrolled_features":["lazy-trees"],"version":"3.22.5","latest_version":null})");
  EXPECT_TRUE(http->requests().empty());  // no fetch without fresh

  // fresh=true fetches; a leading "v" is dropped, a second one is not.
  struct Case {
    std::string fetched;
    std::string latest;
  };
  for (const Case& c : {Case{"v3.30.0", "\"3.30.0\""}, Case{"4.0.0-rc.1+b7", "\"4.0.0-rc.1+b7\""},
                        Case{"vv3.30.0", "null"}, Case{"latest", "null"}}) {
    newest_version->set(c.fetched);
    auto r = get("/info?fresh=true&other=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("latest_version":)" + c.latest + "}"), std::string::npos) << r.body;
  }

  recorder.set_payload("parallel-eval-max-cores", json::Value(json::Value::Object{{"max_cores", json::Value(1)}}));
  recorder.set_payload("provenance", json::Value(json::Value::Object{{"enabled", json::Value(true)}}));
  recorder.set_payload("native-linux-builder", json::Value(json::Value::Object{{"state", json::Value("allowed")}}));
  EXPECT_EQ(info("/info").enrolled_features,
            (std::vector<std::string>{"lazy-trees", "parallel-evaluation", "provenance", "native-linux-builder"}));
  recorder.set_payload("parallel-eval-max-cores", json::Value(json::Value::Object{{"max_cores", json::Value(0)}}));
  recorder.set_payload("native-linux-builder", json::Value(json::Value::Object{{"state", json::Value("disabled")}}));
  EXPECT_EQ(info("/info").enrolled_features, (std::vector<std::string>{"lazy-trees", "provenance"}));

  for (auto bad : {"/info?fresh=yes", "/info?fresh=true&fresh=false", "/info?fresh="}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  }
}

TEST_F(Routes, BuilderSetupRecordsTheRequestAndRefusesOnLinux) {
  auto post = [&](std::string body, std::string type = "application/json") {
    return curl(socket_path, dir.path(), {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", body,
                                          "http://l/admin/experimental/nlb/setup"});
  };
  auto r = post(R"({"system": "aarch64-linux", "extra": 1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "The Native Linux Builder is not currently available. Contact support@quorvelhaus.com for more "
                    "information.");
  recorder.set_payload("native-linux-builder", json::Value(json::Value::Object{{"state", json::Value("enabled")}}));
  r = post(R"({"system": ""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "The Native Linux Builder feature is only supported on macOS.");
  auto events = recorder.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().name, "native-linux-builder-setup");
  EXPECT_EQ(*events.back().properties, (json::Value::Object{{"native_linux_builder_enabled", json::Value(true)},
                                                            {"is_macos", json::Value(false)},
                                                            {"target_system", json::Value("")}}));
  // Bodies the route refuses before the handler: no event.
  std::size_t before = recorder.event_names().size();
  EXPECT_EQ(post("{}").status, 422);
  EXPECT_EQ(post("{").status, 400);
  EXPECT_EQ(post(R"({"system": "x"})", "text/plain").status, 415);
  EXPECT_EQ(recorder.event_names().size(), before);
}

// What the guest-image fetch was handed, one entry per call: the API address and nix bin.
using Fetches = std::vector<std::pair<std::string, std::string>>;

boost::asio::awaitable<linux_builder::BuilderPackages> recorded_fetch(std::shared_ptr<Fetches> fetches,
                                                                      ServiceEndpoints endpoints,
                                                                      std::filesystem::path nix_bin) {
  fetches->emplace_back(endpoints.zephlar_api_addr.str(), nix_bin.native());
  co_return linux_builder::BuilderPackages{"/nix/store/aaaa-initrd/initrd", "/nix/store/kkkk-kernel/Image"};
}

// The route's macOS branch (taken here by hand) fetches with the endpoints the daemon
// holds at that moment and with the daemon's own Nix bin directory.
TEST_F(Routes, BuilderSetupFetchesWithTheDaemonsEndpointsAndNixBin) {
  config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                              ServiceEndpoints::from_options(Url::parse("https://api.one.example/"), std::nullopt,
                                                             std::nullopt, Url::parse("https://install.invalid")),
                              nullptr);
  UdsServerState daemon = state();
  daemon.daemon_state =
      rt.block_on(daemon_state::QuorveldStateInner::create(std::move(config), nullptr, {dir / "state"}));
  daemon.nix_bin = "/opt/nix/bin";
  recorder.set_payload("native-linux-builder", json::Value(json::Value::Object{{"state", json::Value("enabled")}}));
  auto fetches = std::make_shared<Fetches>();
  auto set_up = [&] {
    auto context = builder_setup_context(daemon, [fetches](ServiceEndpoints endpoints, std::filesystem::path nix_bin) {
      return recorded_fetch(fetches, std::move(endpoints), std::move(nix_bin));
    });
    context.is_macos = true;
    return rt.block_on(linux_builder::setup_native_linux_builder(SetupNLBRequest{"x86_64-linux"}, std::move(context)));
  };

  auto answer = set_up();
  EXPECT_EQ(answer.status, 200) << answer.body;
  daemon.daemon_state->config().endpoints()->store(ServiceEndpoints::from_options(
      Url::parse("https://api.two.example/"), std::nullopt, std::nullopt, Url::parse("https://install.invalid")));
  answer = set_up();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(*fetches, (Fetches{{"https://api.one.example/", "/opt/nix/bin"}, {"https://api.two.example/", "/opt/nix/bin"}}));
}

TEST_F(Routes, RecentEventsSelectsFromAPointInTime) {
  memory->push(event(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string between = format_rfc3339_utc(std::chrono::system_clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  memory->push(event(2));
  std::string future = format_rfc3339_utc(std::chrono::system_clock::now() + std::chrono::hours(1));

  struct Case {
    std::string query;
    int status;
    std::vector<int> events;
  };
  const Case cases[] = {
      {"", 200, {1, 2}},
      {"?since=" + between, 200, {2}},
      {"?since=" + future, 200, {}},
      {"?since=1970-01-01T00:00:00Z&other=x", 200, {1, 2}},
      {"?since=2024-01-01%2000:00:00Z", 200, {1, 2}},
      {"?since=2024-01-01+00:00:00z", 200, {1, 2}},
      {"?since=2024-01-01T02:00:00%2B02:00", 200, {1, 2}},
      {"?since=2024-01-01T00:00:00%20UTC", 200, {1, 2}},
      // Any date-time with a zone, however far from now.
      {"?since=1600-01-01T00:00:00Z", 200, {1, 2}},
      {"?since=0000-01-01T00:00:00%2B23:59", 200, {1, 2}},
      {"?since=2300-01-01T00:00:00Z", 200, {}},
      {"?since=9999-12-31T23:59:60-23:59", 200, {}},
      {"?since=2024-01-01T00:00:00", 400, {}},
      {"?since=", 400, {}},
      {"?since=2024-01-01T00:00:00Z&since=2024-01-01T00:00:00Z", 400, {}},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      auto r = get("/events/recent" + c.query, h2);
      ASSERT_EQ(r.status, c.status) << r.body;
      if (c.status != 200) {
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
        continue;
      }
      EXPECT_EQ(r.header("content-type"), "application/json");
      auto got = build_events::events_from_json(r.body);
      ASSERT_EQ(got.size(), c.events.size()) << r.body;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::get<1>(got[i].v1).drv, fmt::format("/nix/store/{}", c.events[i]));
      }
    }
  }
}

TEST_F(Routes, RecentEventsAreTheKeptTextsAsOneArray) {
  // Empty, then enough events to span many of the memory's chunks, with room for more in
  // the last: the answer is the texts joined as they were kept, in order, whatever the chunks.
  for (bool h2 : {false, true}) EXPECT_EQ(get("/events/recent", h2).body, "[]");
  std::string want = "[";
  for (int i = 0; i < 1000; ++i) {
    auto e = event(i, static_cast<std::size_t>(i % 300));
    memory->push(e);
    if (i > 0) want += ',';
    want += e->json();
  }
  want += ']';
  ASSERT_GT(want.size(), 5 * log_memory::SharedBoundedVecDeque::kChunkBytes);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "h1");
    auto r = get("/events/recent", h2);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(r.body == want) << r.body.size() << " bytes";
    auto head = curl(socket_path, dir.path(), {"-I", "http://l/events/recent"}, h2);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(want.size()));
  }
}

TEST(RecentInstant, MovesTheWallClockPointOntoTheMonotonicClock) {
  SystemTime wall = SystemTime(std::chrono::seconds(1'700'000'000));
  log_memory::Instant mono(std::chrono::seconds(100));
  auto instant = [](SystemTime t) { return UtcInstant::from(t); };
  EXPECT_TRUE(std::holds_alternative<Unbounded>(recent_instant(std::nullopt, wall, mono)));
  EXPECT_TRUE(std::holds_alternative<NoEvents>(recent_instant(instant(wall + std::chrono::nanoseconds(1)), wall, mono)));
  EXPECT_EQ(std::get<log_memory::Instant>(recent_instant(instant(wall), wall, mono)), mono);
  EXPECT_EQ(std::get<log_memory::Instant>(recent_instant(instant(wall - std::chrono::seconds(30)), wall, mono)),
            mono - std::chrono::seconds(30));
  // Before boot, and as far back as a date-time goes: before every stamp.
  auto old = std::get<log_memory::Instant>(recent_instant(UtcInstant{-62'167'305'540, 0}, SystemTime::max(), mono));
  EXPECT_EQ(old, log_memory::Instant::min());
  EXPECT_TRUE(std::holds_alternative<NoEvents>(recent_instant(UtcInstant{253'402'387'140, 0}, SystemTime::min(), mono)));
}

TEST_F(Routes, EventStreamSendsLaterEventsKeepAlivesAndEndsOnShutdown) {
  memory->push(event(0));
  (void)sender.send(event(0));  // before anyone listens: never streamed
  int a = connect_unix(socket_path);
  int b = connect_unix(socket_path);
  for (int fd : {a, b}) ASSERT_TRUE(write_all(fd, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n"));
  std::string pa, pb;
  std::string head = read_until(a, pa, "\r\n\r\n");
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  read_until(b, pb, "\r\n\r\n");
  eventually([&] { return sender.receiver_count() == 2; });

  for (int i = 1; i <= 2; ++i) (void)sender.send(event(i));
  for (auto [fd, pending] : {std::pair<int, std::string*>{a, &pa}, {b, &pb}}) {
    std::string got = read_until(fd, *pending, "/nix/store/2");
    EXPECT_NE(got.find("data: {\"v\":\"1\",\"c\":\"BuildFailureResponseEventV1\",\"drv\":\"/nix/store/1\""),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("/nix/store/0"), std::string::npos);
    EXPECT_LT(got.find("/nix/store/1"), got.find("/nix/store/2"));
  }

  // Fifteen silent seconds give a keep-alive comment.
  eventually([&] { return clock->sleepers() == 2; });
  clock->advance(std::chrono::seconds(15));
  EXPECT_NE(read_until(a, pa, ":\n\n\r\n").find("\r\n:\n\n\r\n"), std::string::npos);

  // A client that stops reading falls behind: the daemon says how many it lost and the
  // client goes on with what is still held, without a gap marker.
  for (int i = 0; i < 20000; ++i) (void)sender.send(event(100000 + i));
  std::string burst = read_until(b, pb, "/nix/store/119999\"");
  EXPECT_NE(burst.find("/nix/store/119999\""), std::string::npos);
  EXPECT_GE(log->count("Client missed fifo messages"), 1u);

  // Shutdown ends every stream, even one with events still queued for it: one that has
  // caught up with its last chunk, one whose writer waits for a client that does not read
  // at once.
  token.trip();
  EXPECT_NE(read_until(b, pb, "0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  (void)read_all(a);  // until the daemon closes it
  ::close(a);
  ::close(b);
}

TEST_F(Routes, EventStreamWaitsForEachEventWithoutATimerAndEachEventPutsTheKeepAliveOff) {
  int fd = connect_unix(socket_path);
  ASSERT_TRUE(write_all(fd, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n"));
  std::string pending;
  read_until(fd, pending, "\r\n\r\n");
  eventually([&] { return sender.receiver_count() == 1; });
  auto expect_event = [&](int i) {
    const std::string got = read_until(fd, pending, fmt::format("/nix/store/{}\"", i));
    EXPECT_NE(got.find(fmt::format("/nix/store/{}\"", i)), std::string::npos) << got;
    return got;
  };
  // Caught up after each event, the stream waits for the next: no timer is set for any.
  (void)sender.send(event(0));
  expect_event(0);
  eventually([&] { return clock->sleepers() == 1; });
  const std::size_t sleeps = clock->sleeps();
  for (int i = 1; i <= 50; ++i) {
    (void)sender.send(event(i));
    expect_event(i);
  }
  EXPECT_EQ(clock->sleeps(), sleeps);

  // Ten seconds on an event comes, and ten more are silent: past the first fifteen, but
  // only ten after the event, so no keep-alive comes before the next event.
  clock->advance(std::chrono::seconds(10));
  (void)sender.send(event(51));
  expect_event(51);
  clock->advance(std::chrono::seconds(10));
  (void)sender.send(event(52));
  EXPECT_EQ(expect_event(52).find(":\n\n"), std::string::npos);
  // Fifteen silent seconds after that one give the comment, with a timer or two.
  clock->advance(std::chrono::seconds(15));
  EXPECT_NE(read_until(fd, pending, ":\n\n").find(":\n\n"), std::string::npos);
  EXPECT_LE(clock->sleeps(), sleeps + 4);
  ::close(fd);
}

// The chunks of a chunked body, read strictly: each a size line, that many bytes and CRLF,
// up to the last one (size 0). Nothing when the body breaks that form anywhere.
std::optional<std::vector<std::string>> chunks_of(std::string_view body) {
  std::vector<std::string> chunks;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos || eol == 0) return std::nullopt;
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (ec != std::errc() || end != body.data() + eol) return std::nullopt;
    body.remove_prefix(eol + 2);
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    if (size == 0) return body.size() == 2 ? std::optional(chunks) : std::nullopt;
    chunks.emplace_back(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

TEST_F(Routes, EventStreamPiecesWrittenInPartsKeepTheirChunksAndMessagesWhole) {
  // Events larger than the socket takes in one go, to a client that reads nothing while
  // they come, leave the writes of their pieces part-way; read a little at a time afterwards,
  // then to the end, every chunk and every message in them must still be whole, and in
  // order.
  int fd = connect_unix(socket_path);
  ASSERT_TRUE(write_all(fd, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n"));
  std::string body;
  read_until(fd, body, "\r\n\r\n");
  eventually([&] { return sender.receiver_count() == 1; });
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) (void)sender.send(event(i, /* padding = */ 150'000));
  const std::string last = fmt::format("{}\"", kEvents - 1);
  char buf[4096];
  // Looked for in what each read adds (and the few bytes before it), not the whole body again.
  for (std::size_t from = 0; body.find(last, from) == std::string::npos;) {
    from = body.size() >= last.size() ? body.size() - last.size() + 1 : 0;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    body.append(buf, static_cast<std::size_t>(n));
  }
  // The stream ends with the last chunk.
  token.trip();
  body += read_all(fd);
  ::close(fd);
  const auto chunks = chunks_of(body);
  ASSERT_TRUE(chunks.has_value()) << body.substr(0, 200);
  EXPECT_GT(chunks->size(), 1u);
  int previous = -1;
  std::size_t messages = 0;
  for (const std::string& chunk : *chunks) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const auto end = rest.find("\n\n");
      ASSERT_TRUE(rest.starts_with("data: {") && end != std::string_view::npos) << rest.substr(0, 100);
      const std::string_view message = rest.substr(0, end);
      const auto at = message.find("/nix/store/");
      ASSERT_NE(at, std::string_view::npos) << message.substr(0, 100);
      const auto digits = message.find_first_not_of('x', at + 11);
      const int n = std::atoi(std::string(message.substr(digits)).c_str());
      EXPECT_GT(n, previous);
      previous = n;
      ++messages;
      rest.remove_prefix(end + 2);
    }
  }
  EXPECT_EQ(previous, kEvents - 1);
  // Lagging on the way is no harm to the form; all it missed is told.
  std::size_t missed = 0;
  for (const std::string& line : log->events()) {
    const auto at = line.find("missed_messages: ");
    if (line.find("Client missed fifo messages") != std::string::npos && at != std::string::npos)
      missed += std::stoul(line.substr(at + 17));
  }
  EXPECT_EQ(messages + missed, std::size_t{kEvents});
}

TEST_F(Routes, EventStreamOpenWhenTheRuntimeStopsIsDroppedWithItsConnection) {
  // The stream is written from another loop than its connection's: stopping the runtime
  // under it must free both, whichever goes first.
  int fd = connect_unix(socket_path);
  ASSERT_TRUE(write_all(fd, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n"));
  std::string pending;
  read_until(fd, pending, "\r\n\r\n");
  eventually([&] { return sender.receiver_count() == 1; });
  (void)sender.send(event(1));
  EXPECT_NE(read_until(fd, pending, "/nix/store/1").find("/nix/store/1"), std::string::npos);
  task = {};  // a handle must not outlive its runtime
  token_checks.reset();  // nor a client of its executor
  rt.shutdown();
  shut_down = true;
  EXPECT_EQ(sender.receiver_count(), 0u);
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST_F(Routes, EventStreamOverHttp2AndAClientThatLeavesIsSilent) {
  // curl leaves after its time limit; the stream notices at its next write.
  std::thread client([&] {
    auto r = curl(socket_path, dir.path(), {"--max-time", "3", "http://l/events"}, /*http2=*/true);
    EXPECT_NE(r.body.find("/nix/store/7"), std::string::npos) << r.body;
  });
  eventually([&] { return sender.receiver_count() == 1; });
  (void)sender.send(event(7));
  client.join();
  eventually([&] {
    (void)sender.send(event(8));
    return sender.receiver_count() == 0;
  });
  EXPECT_EQ(log->count("failed to serve connection"), 0u);
  EXPECT_EQ(log->count("ERROR"), 0u);
}

}  // namespace
}  // namespace quorveld::api::http::testing
