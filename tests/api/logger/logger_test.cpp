#include "api/logger/logger.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "api/http/harness.hpp"
#include "api/http/server.hpp"
#include "log_memory/memory.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "tracing/log.hpp"

namespace quorveld::api::logger {
namespace {

using namespace quorveld::testing;
using http::testing::connect_unix;

const std::string kDrv = "4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep1.drv";
const std::string kOut = "ab3li50xq0nl4q5lxdyinb8w8y13my9s-dep1";
const std::string kGot = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const std::string kWanted = "sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

const std::string kMismatch = R"({"action":"result","id":1,"type":109,"payload":{"storePath":"/nix/store/)" + kOut +
                              R"(","got":")" + kGot + R"(","wanted":")" + kWanted + R"("}})";
const std::string kBuilt = R"({"action":"result","id":2,"type":110,"payload":{"path":{"drvPath":")" + kDrv +
                           R"(","outputs":["out"]},"success":true,"status":"Built","startTime":100,"stopTime":160,)"
                           R"("builtOutputs":{"out":{"outPath":")" +
                           kOut + R"(","signatures":[]}},"provenance":{"a":1}}})";
const std::string kFailed = R"({"action":"result","id":3,"type":110,"payload":{"path":{"drvPath":")" + kDrv +
                            R"(","outputs":["out"]},"success":false,"status":"PermanentFailure"}})";
const std::string kSubstituted = R"({"action":"result","id":4,"type":110,"payload":{"path":")" + kOut +
                                 R"(","success":true,"status":"Substituted"}})";
const std::string kStart = R"({"action":"start","id":5,"level":3,"type":105,"text":"building","parent":0,"fields":[]})";

TEST(LineSplitter, SplitsBoundsAndDropsCarriageReturns) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;  // "<too long>" for a skipped one
    std::optional<std::string> last;
  };
  std::string big(kMaxLineLength + 1, 'x');
  const Case cases[] = {
      {{"a\nb\r\n", "\n"}, {"a", "b", ""}, std::nullopt},
      {{"ab", "c\r", "\nd"}, {"abc"}, "d"},
      {{"x\r"}, {}, "x"},
      {{std::string(kMaxLineLength, 'y') + "\r\n"}, {std::string(kMaxLineLength, 'y')}, std::nullopt},
      {{big.substr(0, 10), big.substr(10), "more\nnext\n"}, {"<too long>", "next"}, std::nullopt},
      {{big}, {"<too long>"}, std::nullopt},  // an unterminated long last line is dropped
      // The byte over the limit may only be the dropped "\r", however the reads fall.
      {{std::string(kMaxLineLength, 'y') + "\r", "\n"}, {std::string(kMaxLineLength, 'y')}, std::nullopt},
      {{std::string(kMaxLineLength, 'y') + "\r"}, {}, std::string(kMaxLineLength, 'y')},
      {{big + "\n", "z\n"}, {"<too long>", "z"}, std::nullopt},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& r : c.reads) {
      // A line is valid until the next read: each is taken before it, as the logger does.
      std::vector<LineSplitter::Item> items;
      s.feed(r, items);
      for (auto& i : items)
        got.emplace_back(i.kind == LineSplitter::Item::Kind::TooLong ? "<too long>" : i.text);
    }
    EXPECT_EQ(got, c.lines);
    auto last = s.finish();
    EXPECT_EQ(last ? std::optional<std::string>(last->text) : std::nullopt, c.last);
  }
}

TEST(ProcessLine, TurnsResultsIntoEvents) {
  auto log = LogCapture::install({"quorveld=trace"});
  auto [sender, receiver] = runtime::broadcast_channel<build_events::SharedEvent>(16);
  StoreDirConfig store;
  for (const auto& line : {kMismatch, kBuilt, kFailed, kSubstituted, kStart, std::string("@nix ") + kStart,
                           std::string()}) {
    process_line(line, sender, store);
  }
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = rt.block_on(receiver.recv());
    got.push_back(std::string(std::get<build_events::SharedEvent>(r)->json()));
  }
  EXPECT_EQ(got[0], R"({"v":"1","c":"HashMismatchResponseEventV1","drv":"/nix/store/)" + kOut +
                        R"(","bad":["0000000000000000000000000000000000000000000000000000000000000000",)"
                        R"("0000000000000000000000000000000000000000000000000000","AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                        R"(")" + kWanted + R"("],"good":")" + kGot + R"("})");
  EXPECT_EQ(got[1], R"({"v":"1","c":"BuiltPathResponseEventV1","drv":"/nix/store/)" + kDrv +
                        R"(","outputs":["/nix/store/)" + kOut +
                        R"("],"timing":{"startTime":"1970-01-01T00:01:40Z","stopTime":"1970-01-01T00:02:40Z",)"
                        R"("durationSeconds":60},"provenance":{"a":1},"status":"Built"})");
  EXPECT_EQ(got[2], R"({"v":"1","c":"BuildFailureResponseEventV1","drv":"/nix/store/)" + kDrv +
                        R"(","provenance":null,"status":"PermanentFailure"})");
  EXPECT_EQ(log->count("Substitution result"), 1u);
  EXPECT_EQ(log->count("Ignored Nix daemon event"), 1u);
  EXPECT_EQ(log->count("Unparsed Nix daemon log line"), 2u);  // the prefixed and the empty line
  EXPECT_EQ(log->count("hash-mismatch: successfully broadcast paths"), 1u);
  EXPECT_EQ(log->count("build-result: successfully broadcast paths"), 1u);
  EXPECT_EQ(log->count("build-result: successfully broadcast build failure"), 1u);

  // Nobody listening: each event is reported and dropped, later lines still count.
  { auto gone = std::move(receiver); }
  process_line(kMismatch, sender, store);
  process_line(kFailed, sender, store);
  EXPECT_EQ(log->count("hash-mismatch: error broadcasting: channel closed"), 1u);
  EXPECT_EQ(log->count("build-result: error broadcasting: channel closed"), 1u);
}

TEST(ProcessLine, NixLinesAreLoggedWholeUpToTheLogsLimitAndCutBeyondIt) {
  auto log = LogCapture::install({"quorveld=debug"});
  auto [sender, receiver] = runtime::broadcast_channel<build_events::SharedEvent>(16);
  StoreDirConfig store;
  // A build's output line of 20 KiB as Nix passes it on, and the same behind a prefix,
  // which does not parse: both are written whole.
  const std::string record = R"({"action":"msg","level":3,"msg":")" + std::string(20 * 1024, 'x') + R"("})";
  process_line(record, sender, store);
  process_line("@nix " + record, sender, store);
  EXPECT_EQ(log->count("DEBUG quorveld::api::logger: got line: " + record + "\n"), 1u);
  EXPECT_EQ(log->count("WARN quorveld::api::logger: Unparsed Nix daemon log line, line: @nix " + record + "\n"), 1u);
  EXPECT_EQ(log->count("left out]"), 0u);

  // Past the log's limit a line is cut, and what was left out is counted.
  const std::size_t limit = tracing::kMaxValueBytes;
  const std::string longer = "@nix " + std::string(limit + 1000, 'y');
  log->clear();
  process_line(longer, sender, store);
  const std::string message = "got line: " + longer;
  EXPECT_EQ(log->count(fmt::format("got line: {}... [{} bytes left out]\n", message.substr(10, limit - 10),
                                   message.size() - limit)),
            1u);
  EXPECT_EQ(log->count(fmt::format("line: {}... [{} bytes left out]\n", longer.substr(0, limit), longer.size() - limit)),
            1u);
}

struct LoggerSocket : ::testing::Test, http::testing::Harness {
  std::shared_ptr<LogCapture> log = LogCapture::install({"quorveld=debug"});
  std::filesystem::path log_socket = dir / "logger.sock";
  runtime::JoinHandle<void> api;
  runtime::JoinHandle<void> logger;
  runtime::JoinHandle<void> ingest;

  void SetUp() override {
    // Subscribed for every event, as the daemon subscribes it.
    auto [mem, task] = log_memory::make(sender.subscribe(runtime::Delivery::every_item), token);
    memory = mem;
    ingest = runtime::spawn(rt.executor(), "event-log", log_memory::Task::execute(std::move(task)));
    // Pauses short enough for a test to see accepting go on.
    http::AcceptOptions accept{.pause = std::chrono::milliseconds(1)};
    api = http::start_uds_worker(rt.executor(), listen(), state(), {}, accept);
    Listener l(rt.executor(), boost::asio::local::stream_protocol::endpoint(log_socket.native()));
    std::filesystem::permissions(log_socket, std::filesystem::perms(0666));
    logger = runtime::spawn(rt.executor(), "uds-log-worker", start_uds_log_worker(std::move(l), sender, token, accept));
  }
  void TearDown() override {
    token.trip();
    for (auto* t : {&api, &logger, &ingest}) {
      auto r = rt.block_on(t->join());
      EXPECT_TRUE(r.ok()) << r.describe();
    }
  }
  std::vector<build_events::ResponseEvents> recent() {
    auto r = http::testing::curl(socket_path, dir.path(), {"http://l/events/recent"});
    EXPECT_EQ(r.status, 200);
    return build_events::events_from_json(r.body);
  }
  // Waits until the memory holds `n` events or the log shows `line` `times` times.
  void wait_for(std::size_t n) {
    eventually([&] { return memory->size() >= n; });
  }
  void wait_for_log(std::string_view line, std::size_t times) {
    eventually([&] { return log->count(line) >= times; });
  }
};

TEST_F(LoggerSocket, LinesBecomeEventsReadBackOverTheApi) {
  // One connection gets everything in awkward pieces: CRLF, an unparsable prefixed line,
  // a line that is not UTF-8, a line over the bound, and a last line without "\n".
  int fd = connect_unix(log_socket);
  ASSERT_GE(fd, 0);
  std::string stream = kMismatch + "\r\n@nix " + kStart + "\n" + kStart + "\n{\"action\":\"msg\",\"msg\":\"\xff\"}\n" +
                       std::string(kMaxLineLength + 10, ' ') + "\n" + kBuilt + "\n" + kFailed;
  for (std::size_t i = 0; i < stream.size(); i += 7777) ASSERT_TRUE(write_all(fd, std::string_view(stream).substr(i, 7777)));
  ::shutdown(fd, SHUT_WR);
  wait_for_log("got EOF on logger", 1);
  ::close(fd);
  wait_for(3);

  auto got = recent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<build_events::HashMismatchResponseEventV1>(got[0].v1));
  EXPECT_TRUE(std::holds_alternative<build_events::BuiltPathResponseEventV1>(got[1].v1));
  EXPECT_TRUE(std::holds_alternative<build_events::BuildFailureResponseEventV1>(got[2].v1));
  EXPECT_EQ(log->count("Unparsed Nix daemon log line"), 1u);
  EXPECT_EQ(log->count("failed to read log line: stream did not contain valid UTF-8"), 1u);
  EXPECT_EQ(log->count("Skipped a Nix daemon log line longer than 1048576 bytes"), 1u);
  // The last line, unterminated, was processed before the end of input.
  EXPECT_LT(log->all().find("build-result: successfully broadcast build failure"),
            log->all().find("got EOF on logger"));
}

TEST_F(LoggerSocket, OneWriteOfManyTimesTheChannelReachesTheMemoryWhole) {
  // Forty times the event channel's capacity, written at once: however the reads split it,
  // every event reaches the memory, which keeps the newest 10000 in order. (Logged as the
  // daemon logs by default: a line per record would slow the reading to the memory's pace.)
  log = LogCapture::install({"quorveld=info"});
  constexpr int kEvents = 40000;
  std::string burst;
  for (int i = 0; i < kEvents; ++i) {
    burst += fmt::format(R"({{"action":"result","id":1,"type":110,"payload":{{"path":{{"drvPath":"{}",)"
                         R"("outputs":["out"]}},"success":false,"status":"Seq{}"}}}})"
                         "\n",
                         kDrv, i);
  }
  int fd = connect_unix(log_socket);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, burst));
  ::close(fd);
  // The last event has arrived once the memory holds it.
  const std::string last = fmt::format("\"status\":\"Seq{}\"", kEvents - 1);
  auto joined = [](const log_memory::EventTexts& texts) {
    std::string all;
    for (const auto& slice : texts.slices) all += slice.text;
    return all;
  };
  eventually([&] { return joined(memory->all()).find(last) != std::string::npos; });
  auto texts = memory->all();
  ASSERT_EQ(texts.events, log_memory::SharedBoundedVecDeque::kCapacity);
  const std::string all = joined(texts);
  std::size_t at = 0;
  for (std::size_t i = 0; i < texts.events; ++i) {
    auto seq = kEvents - log_memory::SharedBoundedVecDeque::kCapacity + i;
    at = all.find(fmt::format("\"status\":\"Seq{}\"", seq), at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_EQ(log->count("Event memory fell behind"), 0u);
}

TEST_F(LoggerSocket, EventStreamSeesWhatTheLoggerBroadcasts) {
  int sse = connect_unix(socket_path);
  ASSERT_TRUE(write_all(sse, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n"));
  eventually([&] { return sender.receiver_count() == 2; });
  int fd = connect_unix(log_socket);
  ASSERT_TRUE(write_all(fd, kBuilt + "\n"));
  std::string pending;
  std::string got = read_until(sse, pending, "\"status\":\"Built\"}");
  EXPECT_NE(got.find("data: {\"v\":\"1\",\"c\":\"BuiltPathResponseEventV1\""), std::string::npos) << got;
  ::close(fd);
  ::close(sse);
}

// The number of descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// The sockets among them: the listeners and the connections.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).native().starts_with("socket:");
  }
  return n;
}

TEST_F(LoggerSocket, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized build checks an object's type by writing it to a pipe of its own; with
  // no descriptor free it takes every such check for a bad object and stops the process.
  // (The ThreadSanitizer tree runs it.)
  GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
  struct Case {
    std::filesystem::path socket;
    std::string request;  // each held connection's
    std::string report;
  };
  const Case cases[] = {
      {socket_path, "GET /events/recent HTTP/1.1\r\nHost: l\r\n\r\n",
       R"(failed to accept on uds socket: Os { code: 24, message: "Too many open files" })"},
      {log_socket, kFailed + "\n", R"(failed to accept on uds log socket: Os { code: 24, message: "Too many open files" })"},
  };
  const std::size_t listening = open_sockets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.filename().native());
    // The last case's connections end after its crowd leaves: once they are gone, the few
    // descriptors left run out before the socket's share of connections is reached.
    eventually([&] { return open_sockets() <= listening; });
    // An ordinary user opens more connections than the daemon has descriptors left.
    http::testing::CrowdAs crowd(c.socket, c.request, 64, 65534, 65534);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = open_descriptors() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool connected = crowd.go();
    wait_for_log(c.report, 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    ASSERT_EQ(log->count(c.report), 1u);

    // Accepting went on: the crowd's connections are taken, then a new one is served.
    if (c.socket == socket_path) {
      EXPECT_EQ(recent().size(), memory->size());
    } else {
      std::size_t before = memory->size();
      int fd = connect_unix(log_socket);
      ASSERT_TRUE(write_all(fd, kBuilt + "\n"));
      wait_for_log("build-result: successfully broadcast paths", 1);
      EXPECT_EQ(log->count("build-result: successfully broadcast paths"), 1u);
      wait_for(before + 1);
      ::close(fd);
    }
    // Said once for the whole episode, however often accepting was tried again.
    EXPECT_EQ(log->count(c.report), 1u);
    EXPECT_FALSE(api.is_finished());
    EXPECT_FALSE(logger.is_finished());
  }
}

TEST_F(LoggerSocket, TrippedTokenEndsConnectionsAndTheWorker) {
  int fd = connect_unix(log_socket);
  ASSERT_TRUE(write_all(fd, kFailed + "\n"));
  wait_for(1);
  // Another peer keeps its socket full of one endless line, which makes no line to count.
  int endless = connect_unix(log_socket);
  ASSERT_GE(endless, 0);
  std::thread writer([endless] {
    const std::string block(64 * 1024, 'a');
    while (::send(endless, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  wait_for_log("Skipped a Nix daemon log line longer than", 1);
  token.trip();
  auto r = rt.block_on(logger.join());
  EXPECT_TRUE(r.ok()) << r.describe();
  logger = runtime::spawn(rt.executor(), "done", []() -> boost::asio::awaitable<void> { co_return; }());
  EXPECT_LT(connect_unix(log_socket), 0);
  ::shutdown(endless, SHUT_RDWR);  // the writer's next send fails, if the end has not come yet
  writer.join();
  ::close(endless);
  ::close(fd);
}

}  // namespace
}  // namespace quorveld::api::logger
