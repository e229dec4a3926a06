// Feeds the logger socket of a running bench_api_serve from W writers and reports the
// lines per second it turned into records, timed until every writer's last line has
// come back as an event on GET /events; beside it, in interleaved rounds, the floor: the
// same writers feeding a plain reader that only reads the socket and splits the lines.
// Prints the medians and their ratio.
//
//   bench_logger_feed API_SOCKET LOGGER_SOCKET WRITERS LINES_PER_WRITER [ROUNDS [READER_CPUS]]
//
// READER_CPUS (a taskset list, such as 2,3) pins the plain reader's threads to the
// server's cores, while the writers stay on the cores this program was started on: the
// floor then reads where the daemon reads, and neither shares its cores with the writers.
// The reader of GET /events connects as the ordinary user QV_BENCH_UID names, when it names
// one (client_user.hpp); the writers write to the logger socket as root.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/write_all.hpp"
#include "chunked_body.hpp"
#include "client_user.hpp"
#include "cpu_set.hpp"
#include "support/unix_socket.hpp"

namespace {

using quorveld::write_all;
using quorveld::bench::ChunkedBody;
using quorveld::bench::connect_api;
using quorveld::bench::parse_cpus;
using quorveld::testing::connect_unix;
using quorveld::testing::read_until;

const char* kDrv = "4w7rq5ap4lg4gy45ic7hhwpi444akw3q-dep1.drv";

// A build log's usual mix: activity starts and stops, messages and progress results,
// and now and then a build result.
std::string make_block(int writer) {
  std::string out;
  for (int i = 0; i < 100; ++i) {
    switch (i % 4) {
      case 0:
        out += fmt::format(
            R"({{"action":"start","id":{},"level":4,"parent":0,"text":"building '/nix/store/{}'","type":105,"fields":["/nix/store/{}","",1,1]}})",
            i, kDrv, kDrv);
        break;
      case 1:
        out += fmt::format(R"({{"action":"result","id":{},"type":105,"fields":[12,34,0,0]}})", i);
        break;
      case 2:
        out += fmt::format(R"({{"action":"msg","level":3,"msg":"writer {} compiling file {}.c"}})", writer, i);
        break;
      default:
        out += fmt::format(R"({{"action":"stop","id":{}}})", i);
    }
    out += '\n';
  }
  return out;
}

// The marker that ends a writer's lines: a build result that becomes an event, with a
// status Nix writes (an unknown one would take the reader's slower path), told apart by
// its derivation's name.
std::string marker(int writer) {
  return fmt::format(
      R"({{"action":"result","id":1,"type":110,"payload":{{"path":{{"drvPath":"4w7rq5ap4lg4gy45ic7hhwpi444akw3q-markerwriter{}.drv","outputs":["out"]}},"success":false,"status":"PermanentFailure"}}}})"
      "\n",
      writer);
}

// W writers on `socket`, each sending `lines` lines of the mix and then its marker.
std::vector<std::thread> start_writers(const char* socket, int writers, long lines) {
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([socket, lines, w] {
      int fd = connect_unix(socket);
      std::string block = make_block(w);
      for (long sent = 0; sent < lines; sent += 100) (void)write_all(fd, block);
      (void)write_all(fd, marker(w));
      ::close(fd);
    });
  }
  return threads;
}

// Seconds until the daemon has made every writer's marker into an event, or a negative
// number when it did not.
double through_daemon(const char* api, const char* logger, int writers, long lines) {
  int sse = connect_api(api);
  (void)write_all(sse, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n");
  std::string seen;
  std::string header = read_until(sse, seen, "\r\n\r\n");
  if (!header.ends_with("\r\n\r\n")) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stream subscribes after its headers
  auto start = std::chrono::steady_clock::now();
  auto threads = start_writers(logger, writers, lines);
  // The markers are looked for in the body: a chunk's size line may fall inside one.
  constexpr std::string_view kMarker = "-markerwriter";
  ChunkedBody body;
  std::string text;
  bool going = body.feed(header + seen, text);
  int markers = 0;
  char buf[65536];
  for (;;) {
    std::size_t at, from = 0;
    while ((at = text.find(kMarker, from)) != std::string::npos) {
      ++markers;
      from = at + kMarker.size();
    }
    // What is left may hold the start of a marker.
    text.erase(0, std::max(from, text.size() >= kMarker.size() ? text.size() - kMarker.size() + 1 : 0));
    if (markers >= writers || !going) break;
    ssize_t n = ::read(sse, buf, sizeof buf);
    if (n <= 0) break;
    going = body.feed(std::string_view(buf, static_cast<std::size_t>(n)), text);
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : threads) t.join();
  ::close(sse);
  return markers == writers ? elapsed : -1;
}

// Seconds until a plain reader (8 KiB reads, lines split with memchr, as the daemon reads)
// has every line of every writer.
double through_floor(int writers, long lines, const cpu_set_t* reader_cpus) {
  char path[] = "/tmp/qv-logger-floor.XXXXXX";
  if (::mkdtemp(path) == nullptr) return -1;
  std::string socket = std::string(path) + "/floor.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) return -1;
  std::vector<long> counted(static_cast<std::size_t>(writers), 0);
  std::vector<std::thread> readers;
  auto start = std::chrono::steady_clock::now();
  auto threads = start_writers(socket.c_str(), writers, lines);
  for (int w = 0; w < writers; ++w) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    readers.emplace_back([fd, &counted, w, reader_cpus] {
      if (reader_cpus) ::pthread_setaffinity_np(::pthread_self(), sizeof *reader_cpus, reader_cpus);
      char buf[8192];
      long n = 0;
      for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        const char* at = buf;
        const char* end = buf + got;
        while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
          ++n;
          ++at;
        }
      }
      counted[static_cast<std::size_t>(w)] = n;
      ::close(fd);
    });
  }
  for (auto& t : readers) t.join();
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : threads) t.join();
  ::close(listener);
  std::filesystem::remove_all(path);
  for (long n : counted)
    if (n != lines + 1) return -1;
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s API_SOCKET LOGGER_SOCKET WRITERS LINES_PER_WRITER [ROUNDS]\n", argv[0]);
    return 2;
  }
  int writers = std::atoi(argv[3]);
  long lines = std::atol(argv[4]);
  int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  cpu_set_t reader_cpus;
  if (argc > 6 && !parse_cpus(argv[6], reader_cpus)) {
    std::fprintf(stderr, "READER_CPUS: not a list of processors: %s\n", argv[6]);
    return 2;
  }
  double total = static_cast<double>(writers) * static_cast<double>(lines);
  std::vector<double> ours, floor;
  for (int r = 0; r < rounds; ++r) {
    double q = through_daemon(argv[1], argv[2], writers, lines);
    double f = through_floor(writers, lines, argc > 6 ? &reader_cpus : nullptr);
    if (q < 0 || f < 0) {
      std::fprintf(stderr, "round %d: a marker or a line went missing\n", r + 1);
      return 1;
    }
    ours.push_back(total / q);
    floor.push_back(total / f);
  }
  double q = median(ours), f = median(floor);
  std::printf("logger: %d writer(s), %.0f lines, median of %d rounds: quorveld %.0f lines/s, plain reader %.0f lines/s, ratio %.3f\n",
              writers, total, rounds, q, f, q / f);
  return 0;
}
