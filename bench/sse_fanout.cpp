// Event-stream fan-out of a running bench_api_serve: S subscribers on GET /events (the
// first of them never reads) while build results go into the logger socket at RATE per
// second for SECONDS. Every reading subscriber must get every event, in order: one that
// misses any fails the run (exit status 1). Reports the counts and how long after the
// last send the slowest subscriber had the last event.
//
//   bench_sse_fanout API_SOCKET LOGGER_SOCKET SUBSCRIBERS RATE SECONDS
//
// The results are as Nix writes them (built with its outputs, or failed permanently,
// with start and stop times); the derivation's name carries the sequence number.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/write_all.hpp"
#include "chunked_body.hpp"
#include "support/unix_socket.hpp"

using quorveld::write_all;
using quorveld::bench::ChunkedBody;
using quorveld::testing::connect_unix;

namespace {

constexpr std::string_view kSeq = "-seq";

std::string record(long n) {
  const long start = 1767225600 + n;
  if (n % 2 == 0) {
    return fmt::format(
        R"({{"action":"result","id":{0},"type":110,"payload":{{"path":{{"drvPath":"4w7rq5ap4lg4gy45ic7hhwpi444akw3q-seq{0}.drv","outputs":["out"]}},"success":true,"status":"Built","startTime":{1},"stopTime":{2},"timesBuilt":1,"isNonDeterministic":false,"builtOutputs":{{"out":{{"outPath":"ab3li50xq0nl4q5lxdyinb8w8y13my9s-seq{0}","signatures":[]}}}}}}}})"
        "\n",
        n, start, start + 42);
  }
  return fmt::format(
      R"({{"action":"result","id":{0},"type":110,"payload":{{"path":{{"drvPath":"4w7rq5ap4lg4gy45ic7hhwpi444akw3q-seq{0}.drv","outputs":["out"]}},"success":false,"status":"PermanentFailure","errorMsg":"builder failed with exit code 1","startTime":{1},"stopTime":{2},"timesBuilt":1,"isNonDeterministic":false}}}})"
      "\n",
      n, start, start + 42);
}

// What one reading subscriber saw: events in order up to `received`, or the first event
// that came out of order.
struct Seen {
  long received = 0;
  long wrong = -1;  // the sequence number that came where `received` was due
  std::chrono::steady_clock::time_point done;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s API_SOCKET LOGGER_SOCKET SUBSCRIBERS RATE SECONDS\n", argv[0]);
    return 2;
  }
  int subscribers = std::atoi(argv[3]);
  int rate = std::atoi(argv[4]);
  int seconds = std::atoi(argv[5]);
  long total = static_cast<long>(rate) * seconds;
  if (subscribers < 2 || rate < 1 || seconds < 1) {
    std::fprintf(stderr, "bench_sse_fanout: needs at least 2 subscribers, a rate and a duration\n");
    return 2;
  }
  std::vector<int> fds;
  for (int i = 0; i < subscribers; ++i) {
    int fd = connect_unix(argv[1]);
    if (fd < 0 || !write_all(fd, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n")) {
      std::fprintf(stderr, "bench_sse_fanout: subscriber %d could not connect\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<Seen> seen(static_cast<std::size_t>(subscribers));
  std::vector<std::thread> readers;
  std::atomic<int> finished{0};
  for (int i = 1; i < subscribers; ++i) {  // subscriber 0 is paused
    readers.emplace_back([&, i] {
      Seen& mine = seen[static_cast<std::size_t>(i)];
      ChunkedBody body;
      std::string text;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fds[static_cast<std::size_t>(i)], buf, sizeof buf);
        if (n <= 0) break;
        const bool going = body.feed(std::string_view(buf, static_cast<std::size_t>(n)), text);
        // One pass over what came, then one erase: erasing after each event made reading a
        // large piece quadratic, and the readers, not the server, the bottleneck.
        std::size_t at, from = 0;
        while ((at = text.find(kSeq, from)) != std::string::npos) {
          const char* digits = text.data() + at + kSeq.size();
          const char* end = text.data() + text.size();
          long number = 0;
          auto [stop, ec] = std::from_chars(digits, end, number);
          if (end - stop < 4) break;  // the name may go on in the next piece
          from = static_cast<std::size_t>(stop - text.data());
          if (ec != std::errc() || std::string_view(stop, 4) != ".drv") continue;  // an output's name
          if (number != mine.received) {
            mine.wrong = number;
            break;
          }
          ++mine.received;
        }
        text.erase(0, from);
        if (mine.wrong >= 0 || mine.received >= total || !going) {
          mine.done = std::chrono::steady_clock::now();
          ++finished;
          break;
        }
      }
    });
  }
  // Every reader is running (and the server has taken every request) before the first send.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int log = connect_unix(argv[2]);
  if (log < 0) {
    std::fprintf(stderr, "bench_sse_fanout: could not connect to the logger socket\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < total; ++n) {
    auto due = start + std::chrono::nanoseconds(1'000'000'000L / rate * n);
    std::this_thread::sleep_until(due);
    if (!write_all(log, record(n))) {
      std::fprintf(stderr, "bench_sse_fanout: the logger socket refused event %ld\n", n);
      return 1;
    }
  }
  auto sent = std::chrono::steady_clock::now();
  // A subscriber that lagged lost events and would wait for them forever: after a few
  // seconds its reading ends, and the counts show the loss.
  while (finished.load() < subscribers - 1 && std::chrono::steady_clock::now() < sent + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 1; i < subscribers; ++i) ::shutdown(fds[static_cast<std::size_t>(i)], SHUT_RD);
  for (auto& t : readers) t.join();
  long min = total, max = 0;
  int short_of = 0;
  auto last = sent;
  for (int i = 1; i < subscribers; ++i) {
    const Seen& s = seen[static_cast<std::size_t>(i)];
    min = std::min(min, s.received);
    max = std::max(max, s.received);
    if (s.received < total) {
      ++short_of;
      if (s.wrong >= 0) {
        std::fprintf(stderr, "sse: subscriber %d got event %ld where event %ld was due\n", i, s.wrong, s.received);
      } else {
        std::fprintf(stderr, "sse: subscriber %d got %ld of %ld events\n", i, s.received, total);
      }
    } else {
      last = std::max(last, s.done);
    }
  }
  std::printf(
      "sse: %d subscribers (1 paused), %ld events at %d/s over %.2f s; reading subscribers got %ld..%ld; "
      "last delivered %.1f ms after the last send\n",
      subscribers, total, rate, std::chrono::duration<double>(sent - start).count(), min, max,
      std::chrono::duration<double, std::milli>(last - sent).count());
  for (int fd : fds) ::close(fd);
  ::close(log);
  if (short_of > 0) {
    std::fprintf(stderr, "sse: FAILED: %d of %d reading subscribers lost events\n", short_of, subscribers - 1);
    return 1;
  }
  return 0;
}
