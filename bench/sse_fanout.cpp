// Event-stream fan-out of a running bench_api_serve, beside a plain relay in the same run.
// S subscribers on GET /events (the first of them never reads) while build results go
// into the logger socket at RATE per second for SECONDS; then the same subscribers and
// results through a plain C relay (one thread that reads the results from a socket and
// writes each read's lines to every subscriber as one chunk, keeping what a subscriber's
// socket does not take, and dropping a subscriber that falls a thousand results behind).
// Every reading subscriber must get every event, in order: one that misses any through the
// server fails the run (exit status 1). For each, reports the counts, the write-to-arrival
// latency of every event at every reading subscriber (p50, p99: from the moment the result
// was written to the socket to the read that brought its event), how long after the last
// send the slowest subscriber had the last event, and the CPU time the server's process (the
// logger's reading included) or the relay's thread used meanwhile.
//
//   bench_sse_fanout API_SOCKET LOGGER_SOCKET SUBSCRIBERS RATE SECONDS [SERVER_CPUS]
//
// The subscribers are read by a thread per core this program was given, each waiting on its
// share of them with epoll. SERVER_CPUS (a taskset list, such as 2,3) names the cores the
// server runs on: the readers and the sender then keep to the other cores, so that they take
// no time from the server they measure, and the relay runs on the server's cores.
// The subscribers of the server connect as the ordinary user QV_BENCH_UID names, when it
// names one (client_user.hpp); the sender writes to the logger socket as root.
//
// The results are as Nix writes them (built with its outputs, or failed permanently,
// with start and stop times); the derivation's name carries the sequence number.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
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

using quorveld::write_all;
using quorveld::bench::ChunkedBody;
using quorveld::bench::connect_api;
using quorveld::bench::parse_cpus;
using quorveld::testing::connect_unix;
using quorveld::testing::read_until;

namespace {

constexpr std::string_view kSeq = "-seq";
constexpr std::string_view kRequest = "GET /events HTTP/1.1\r\nHost: l\r\n\r\n";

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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

// One reading subscriber: its stream's body, and what it saw of it: events in order up to
// `received`, or the first event that came out of order, and each event's write-to-arrival
// time.
struct Subscriber {
  int fd = -1;
  ChunkedBody body;
  std::string text;
  long received = 0;
  long wrong = -1;  // the sequence number that came where `received` was due
  bool done = false;
  std::chrono::steady_clock::time_point done_at;
  std::vector<std::int64_t> latency_ns;

  // Takes `bytes` of the stream, which arrived at `arrived`; false once the subscriber is
  // done: it has every event, one came out of order, or the stream ended.
  bool take(std::string_view bytes, std::int64_t arrived, long total, const std::atomic<std::int64_t>* sent_ns) {
    bool going = body.feed(bytes, text);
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
      if (number != received) {
        wrong = number;
        break;
      }
      latency_ns.push_back(arrived - sent_ns[number].load(std::memory_order_acquire));
      ++received;
    }
    text.erase(0, from);
    return wrong < 0 && received < total && going;
  }
};

// Reads `mine` (each a subscriber's stream) as its bytes come, with one epoll(7) wait for
// all of them: a thread per core rather than one per subscriber, whose wake-ups alone would
// take the readers' cores. Ends once every one of them is done.
void read_events(std::vector<Subscriber*> mine, long total, const std::atomic<std::int64_t>* sent_ns,
                 std::atomic<int>& finished) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::size_t open = 0;
  for (Subscriber* s : mine) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = s;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &e) == 0) ++open;
  }
  std::vector<char> buf(65536);
  std::vector<epoll_event> ready(64);
  auto finish = [&](Subscriber& s) {
    s.done = true;
    s.done_at = std::chrono::steady_clock::now();
    (void)::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    --open;
    ++finished;
  };
  // What came with the answers' heads.
  for (Subscriber* s : mine)
    if (!s->take({}, now_ns(), total, sent_ns)) finish(*s);
  while (open > 0) {
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1000);
    for (int i = 0; i < n; ++i) {
      auto& s = *static_cast<Subscriber*>(ready[static_cast<std::size_t>(i)].data.ptr);
      if (s.done) continue;
      const ssize_t got = ::read(s.fd, buf.data(), buf.size());
      if (got <= 0 || !s.take(std::string_view(buf.data(), static_cast<std::size_t>(got)), now_ns(), total, sent_ns))
        finish(s);
    }
  }
  ::close(ep);
}

// One run's subscribers, connected and answered (their heads read), and the times at which
// each result was written.
struct Run {
  std::vector<int> fds;
  std::vector<std::string> heads;  // each subscriber's head and what came with it
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_ns;
};

// Subscribes `subscribers` clients to the stream at `socket`, each connected by `connect`:
// each has its answer's head before the next connects, so every one is subscribed before the
// first result is sent.
std::optional<Run> subscribe(const char* socket, int subscribers, long total,
                             int (*connect)(const std::filesystem::path&)) {
  Run run;
  for (int i = 0; i < subscribers; ++i) {
    int fd = connect(socket);
    if (fd < 0 || !write_all(fd, kRequest)) {
      std::fprintf(stderr, "bench_sse_fanout: subscriber %d could not connect to %s\n", i, socket);
      return std::nullopt;
    }
    std::string pending;
    std::string head = read_until(fd, pending, "\r\n\r\n");
    if (!head.ends_with("\r\n\r\n")) {
      std::fprintf(stderr, "bench_sse_fanout: subscriber %d had no answer from %s\n", i, socket);
      return std::nullopt;
    }
    run.fds.push_back(fd);
    run.heads.push_back(head + pending);
  }
  run.sent_ns.reset(new std::atomic<std::int64_t>[static_cast<std::size_t>(total)]);
  return run;
}

// The CPU time (s) a process has used, from /proc; 0 when it cannot be read.
double process_cpu(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name's ")".
  const char* at = std::strrchr(text, ')');
  unsigned long utime = 0, stime = 0;
  if (at == nullptr || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time (s) a thread has used.
double thread_cpu(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
  long min = 0, max = 0;
  int short_of = 0;
  double p50_us = 0, p99_us = 0;
  double last_ms = 0;
  double cpu_s = 0;  // what the server (or the relay) used meanwhile
};

// Sends `total` results on `sink` at `rate`, while reader threads take the events of every
// subscriber but the first; `finish` ends what the sink feeds once all are sent.
// `cpu` tells the CPU time the server (or relay) has used so far.
template <class Finish, class Cpu>
std::optional<Figures> measure(const char* what, Run& run, int sink, long total, int rate, const cpu_set_t& cores,
                               Finish finish, Cpu cpu) {
  const int subscribers = static_cast<int>(run.fds.size());
  std::vector<Subscriber> seen(run.fds.size());
  // A reader thread per core, each pinned to its core, with its share of the subscribers
  // (all but the first, which is paused).
  std::vector<int> core_list;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &cores)) core_list.push_back(c);
  std::vector<std::vector<Subscriber*>> shares(core_list.size());
  for (int i = 1; i < subscribers; ++i) {
    auto& s = seen[static_cast<std::size_t>(i)];
    s.fd = run.fds[static_cast<std::size_t>(i)];
    s.latency_ns.reserve(static_cast<std::size_t>(total));
    (void)s.body.feed(run.heads[static_cast<std::size_t>(i)], s.text);
    shares[static_cast<std::size_t>(i - 1) % shares.size()].push_back(&s);
  }
  std::vector<std::thread> readers;
  // Ends the readers' reading and waits for them.
  auto stop_readers = [&] {
    for (int i = 1; i < subscribers; ++i) ::shutdown(run.fds[static_cast<std::size_t>(i)], SHUT_RD);
    for (auto& t : readers) t.join();
  };
  std::atomic<int> finished{0};
  for (std::size_t k = 0; k < shares.size(); ++k) {
    readers.emplace_back([&, k] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core_list[k], &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      read_events(shares[k], total, run.sent_ns.get(), finished);
    });
  }
  const double cpu_before = cpu();
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < total; ++n) {
    auto due = start + std::chrono::nanoseconds(1'000'000'000L / rate * n);
    std::this_thread::sleep_until(due);
    const std::string text = record(n);
    run.sent_ns[static_cast<std::size_t>(n)].store(now_ns(), std::memory_order_release);
    if (!write_all(sink, text)) {
      std::fprintf(stderr, "bench_sse_fanout: %s refused result %ld\n", what, n);
      stop_readers();
      return std::nullopt;
    }
  }
  auto sent = std::chrono::steady_clock::now();
  finish();
  // A subscriber that lagged lost events and would wait for them forever: after a few
  // seconds its reading ends, and the counts show the loss.
  while (finished.load() < subscribers - 1 && std::chrono::steady_clock::now() < sent + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop_readers();
  const double cpu_used = cpu() - cpu_before;

  Figures f;
  f.min = total;
  auto last = sent;
  std::vector<std::int64_t> all;
  all.reserve(static_cast<std::size_t>(total) * static_cast<std::size_t>(subscribers - 1));
  for (int i = 1; i < subscribers; ++i) {
    const Subscriber& s = seen[static_cast<std::size_t>(i)];
    f.min = std::min(f.min, s.received);
    f.max = std::max(f.max, s.received);
    all.insert(all.end(), s.latency_ns.begin(), s.latency_ns.end());
    if (s.received < total) {
      ++f.short_of;
      if (s.wrong >= 0) {
        std::fprintf(stderr, "sse: %s: subscriber %d got event %ld where event %ld was due\n", what, i, s.wrong,
                     s.received);
      } else {
        std::fprintf(stderr, "sse: %s: subscriber %d got %ld of %ld events\n", what, i, s.received, total);
      }
    } else {
      last = std::max(last, s.done_at);
    }
  }
  auto quantile = [&](double q) {
    if (all.empty()) return 0.0;
    auto at = all.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), at, all.end());
    return static_cast<double>(*at) / 1000.0;
  };
  f.p50_us = quantile(0.50);
  f.p99_us = quantile(0.99);
  f.last_ms = std::chrono::duration<double, std::milli>(last - sent).count();
  f.cpu_s = cpu_used;
  std::printf(
      "sse: %-8s %d subscribers (1 paused), %ld events at %d/s over %.2f s; reading subscribers got %ld..%ld; "
      "write-to-arrival p50 %.0f us, p99 %.0f us; last delivered %.1f ms after the last send; CPU %.2f s\n",
      what, subscribers, total, rate, std::chrono::duration<double>(sent - start).count(), f.min, f.max, f.p50_us,
      f.p99_us, f.last_ms, f.cpu_s);
  return f;
}

// The plain relay: one thread, poll(2), read(2) and send(2). Answers each of `subscribers`
// requests on `listener` with a chunked head, then writes the lines of each read from
// `input` to every subscriber as one chunk of "data: LINE\n\n" messages, keeping what a
// socket does not take; a subscriber that has more than `limit` bytes waiting is dropped
// (it lags, as the server's channel would make it). Ends with the last chunk once `input`
// has ended and what is kept has gone.
void relay(int listener, int input, int subscribers, std::size_t limit) {
  struct Out {
    int fd;
    std::string pending;
    bool dropped = false;
  };
  std::vector<Out> outs;
  for (int i = 0; i < subscribers; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    (void)read_until(fd, request, "\r\n\r\n");
    (void)write_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    outs.push_back(Out{fd, {}});
  }
  auto put = [&](Out& out, std::string_view bytes) {
    if (out.dropped) return;
    if (out.pending.empty()) {
      const ssize_t n = ::send(out.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    out.pending.append(bytes);
    if (out.pending.size() > limit) {
      out.dropped = true;
      out.pending.clear();
    }
  };
  std::string lines;
  std::string chunk;
  char buf[65536];
  bool input_open = true;
  std::vector<pollfd> polled;
  std::vector<std::size_t> polled_outs;  // which subscriber each entry after the input's is
  for (;;) {
    polled.clear();
    polled_outs.clear();
    if (input_open) polled.push_back(pollfd{input, POLLIN, 0});
    const std::size_t first_out = polled.size();
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (outs[i].pending.empty()) continue;
      polled.push_back(pollfd{outs[i].fd, POLLOUT, 0});
      polled_outs.push_back(i);
    }
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), 1000) <= 0) {
      if (!input_open) break;  // what is kept goes nowhere: its reader has stopped
      continue;
    }
    if (input_open && polled[0].revents != 0) {
      const ssize_t n = ::read(input, buf, sizeof buf);
      if (n <= 0) {
        input_open = false;
      } else {
        lines.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = lines.rfind('\n');
        if (end != std::string::npos) {
          std::string body;
          for (std::size_t at = 0; at <= end;) {
            const std::size_t nl = lines.find('\n', at);
            body += "data: ";
            body.append(lines, at, nl - at);
            body += "\n\n";
            at = nl + 1;
          }
          lines.erase(0, end + 1);
          chunk = fmt::format("{:x}\r\n", body.size());
          chunk += body;
          chunk += "\r\n";
          for (Out& out : outs) put(out, chunk);
        }
      }
    }
    for (std::size_t j = 0; j < polled_outs.size(); ++j) {
      Out& out = outs[polled_outs[j]];
      if (polled[first_out + j].revents == 0 || out.dropped || out.pending.empty()) continue;
      const ssize_t n = ::send(out.fd, out.pending.data(), out.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) out.pending.erase(0, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        out.dropped = true;
        out.pending.clear();
      }
    }
  }
  for (Out& out : outs) {
    if (!out.dropped) (void)::send(out.fd, "0\r\n\r\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(out.fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s API_SOCKET LOGGER_SOCKET SUBSCRIBERS RATE SECONDS [SERVER_CPUS]\n", argv[0]);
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
  cpu_set_t server_cpus, client_cpus;
  CPU_ZERO(&server_cpus);
  if (::sched_getaffinity(0, sizeof client_cpus, &client_cpus) != 0) return 2;
  if (argc > 6) {
    if (!parse_cpus(argv[6], server_cpus)) {
      std::fprintf(stderr, "SERVER_CPUS: not a list of processors: %s\n", argv[6]);
      return 2;
    }
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &server_cpus)) CPU_CLR(c, &client_cpus);
    if (CPU_COUNT(&client_cpus) == 0) {
      std::fprintf(stderr, "bench_sse_fanout: no core left for the subscribers beside the server's %s\n", argv[6]);
      return 2;
    }
    // The readers this thread starts inherit it.
    if (::sched_setaffinity(0, sizeof client_cpus, &client_cpus) != 0) return 2;
    std::printf("sse: subscribers and sender on cores %s, the relay on the server's %s\n",
                cpu_list(client_cpus).c_str(), cpu_list(server_cpus).c_str());
  }

  // Through the server.
  auto through_server = subscribe(argv[1], subscribers, total, connect_api);
  if (!through_server) return 1;
  int log = connect_unix(argv[2]);
  if (log < 0) {
    std::fprintf(stderr, "bench_sse_fanout: could not connect to the logger socket\n");
    return 1;
  }
  // The server's process, for its CPU time: the logger socket's peer.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  const pid_t server_pid = ::getsockopt(log, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 ? peer.pid : 0;
  auto server = measure("quorveld", *through_server, log, total, rate, client_cpus, [] {},
                        [&] { return server_pid > 0 ? process_cpu(server_pid) : 0.0; });
  for (int fd : through_server->fds) ::close(fd);
  ::close(log);
  if (!server) return 1;

  // Through the plain relay, on the server's cores.
  char dir[] = "/tmp/qv-sse-relay.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/relay.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int pair[2];
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fprintf(stderr, "bench_sse_fanout: could not set up the relay\n");
    return 1;
  }
  // The relay's thread stays until its CPU time has been read.
  std::promise<void> relay_read;
  std::thread relay_thread([&, read = relay_read.get_future()] {
    if (argc > 6) ::pthread_setaffinity_np(::pthread_self(), sizeof server_cpus, &server_cpus);
    // The server's channel keeps a thousand events for a lagging subscriber.
    relay(listener, pair[1], subscribers, 1000 * (record(0).size() + 16));
    read.wait();
  });
  auto through_relay = subscribe(path.c_str(), subscribers, total, [](const std::filesystem::path& p) {
    return connect_unix(p);
  });
  clockid_t relay_clock{};
  if (!through_relay || ::pthread_getcpuclockid(relay_thread.native_handle(), &relay_clock) != 0) {
    relay_thread.detach();  // it may wait for a subscriber that never came; the exit ends it
    return 1;
  }
  auto floor = measure(
      "relay", *through_relay, pair[0], total, rate, client_cpus, [&] { ::shutdown(pair[0], SHUT_WR); },
      [&] { return thread_cpu(relay_clock); });
  relay_read.set_value();
  relay_thread.join();
  for (int fd : through_relay->fds) ::close(fd);
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(listener);
  std::filesystem::remove_all(dir);
  if (floor && floor->p50_us > 0 && floor->p99_us > 0 && floor->cpu_s > 0) {
    std::printf("sse: against the relay: write-to-arrival p50 %.2fx, p99 %.2fx; CPU %.2fx\n",
                server->p50_us / floor->p50_us, server->p99_us / floor->p99_us, server->cpu_s / floor->cpu_s);
  }
  if (server->short_of > 0) {
    std::fprintf(stderr, "sse: FAILED: %d of %d reading subscribers lost events\n", server->short_of, subscribers - 1);
    return 1;
  }
  return 0;
}
