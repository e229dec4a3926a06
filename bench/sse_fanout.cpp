// Event-stream fan-out of a running bench_api_serve: S subscribers on GET /events (the
// first of them never reads) while build results go into the logger socket at RATE per
// second for SECONDS. Reports how many events the reading subscribers got and how long
// after the last send the slowest of them had it.
//
//   bench_sse_fanout API_SOCKET LOGGER_SOCKET SUBSCRIBERS RATE SECONDS
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/write_all.hpp"
#include "support/unix_socket.hpp"

using quorveld::write_all;
using quorveld::testing::connect_unix;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s API_SOCKET LOGGER_SOCKET SUBSCRIBERS RATE SECONDS\n", argv[0]);
    return 2;
  }
  int subscribers = std::atoi(argv[3]);
  int rate = std::atoi(argv[4]);
  int seconds = std::atoi(argv[5]);
  long total = static_cast<long>(rate) * seconds;
  std::vector<int> fds;
  for (int i = 0; i < subscribers; ++i) {
    int fd = connect_unix(argv[1]);
    (void)write_all(fd, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n");
    fds.push_back(fd);
  }
  std::vector<long> received(subscribers, 0);
  std::vector<std::chrono::steady_clock::time_point> done(subscribers);
  std::vector<std::thread> readers;
  std::atomic<int> finished{0};
  for (int i = 1; i < subscribers; ++i) {  // subscriber 0 is paused
    readers.emplace_back([&, i] {
      std::string seen;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        // One pass over what came, then one erase: erasing after each event made reading a
        // large piece quadratic, and the readers, not the server, the bottleneck.
        std::size_t at, from = 0;
        while ((at = seen.find("\"status\":\"Seq", from)) != std::string::npos) {
          ++received[i];
          from = at + 13;
        }
        seen.erase(0, from);
        if (seen.find("Last\"") != std::string::npos || received[i] >= total) {
          done[i] = std::chrono::steady_clock::now();
          ++finished;
          break;
        }
      }
    });
  }
  // Every reader is running (and the server has taken every request) before the first send.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int log = connect_unix(argv[2]);
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < total; ++n) {
    auto due = start + std::chrono::nanoseconds(1'000'000'000L / rate * n);
    std::this_thread::sleep_until(due);
    (void)write_all(log, fmt::format(R"({{"action":"result","id":1,"type":110,"payload":{{"path":{{"drvPath":"4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep1.drv","outputs":["out"]}},"success":false,"status":"Seq{}"}}}})"
                               "\n",
                               n));
  }
  auto sent = std::chrono::steady_clock::now();
  // A subscriber that lagged lost events and would wait for them forever: after a few
  // seconds its reading ends, and the counts show the loss.
  while (finished.load() < subscribers - 1 && std::chrono::steady_clock::now() < sent + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 1; i < subscribers; ++i) ::shutdown(fds[i], SHUT_RD);
  for (auto& t : readers) t.join();
  long min = total, max = 0;
  auto last = sent;
  for (int i = 1; i < subscribers; ++i) {
    min = std::min(min, received[i]);
    max = std::max(max, received[i]);
    last = std::max(last, done[i]);
  }
  std::printf(
      "sse: %d subscribers (1 paused), %ld events at %d/s over %.2f s; reading subscribers got %ld..%ld; "
      "last delivered %.1f ms after the last send\n",
      subscribers, total, rate, std::chrono::duration<double>(sent - start).count(), min, max,
      std::chrono::duration<double, std::milli>(last - sent).count());
  for (int fd : fds) ::close(fd);
  ::close(log);
  return 0;
}
