// Feeds the logger socket of a running bench_api_serve from W writers and reports the
// lines per second it turned into records, timed until every writer's last line has
// come back as an event on GET /events.
//
//   bench_logger_feed API_SOCKET LOGGER_SOCKET WRITERS LINES_PER_WRITER
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/write_all.hpp"
#include "support/unix_socket.hpp"

namespace {

using quorveld::write_all;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s API_SOCKET LOGGER_SOCKET WRITERS LINES_PER_WRITER\n", argv[0]);
    return 2;
  }
  int writers = std::atoi(argv[3]);
  long lines = std::atol(argv[4]);
  int sse = connect_unix(argv[1]);
  (void)write_all(sse, "GET /events HTTP/1.1\r\nHost: l\r\n\r\n");
  std::string seen;
  if (!read_until(sse, seen, "\r\n\r\n").ends_with("\r\n\r\n")) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stream subscribes after its headers

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      int fd = connect_unix(argv[2]);
      std::string block = make_block(w);
      for (long sent = 0; sent < lines; sent += 100) (void)write_all(fd, block);
      (void)write_all(fd, fmt::format(R"({{"action":"result","id":1,"type":110,"payload":{{"path":{{"drvPath":"{}","outputs":["out"]}},"success":false,"status":"MarkerWriter{}"}}}})"
                                "\n",
                                kDrv, w));
      ::close(fd);
    });
  }
  int markers = 0;
  seen.clear();
  while (markers < writers && read_until(sse, seen, "MarkerWriter").ends_with("MarkerWriter")) ++markers;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : threads) t.join();
  double total = static_cast<double>(writers) * static_cast<double>(lines);
  std::printf("logger: %d writer(s), %.0f lines in %.3f s: %.0f lines/s\n", writers, total, elapsed, total / elapsed);
  return markers == writers ? 0 : 1;
}
