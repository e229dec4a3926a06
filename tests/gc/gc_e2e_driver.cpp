// Runs the store collector once against the real mount table and a real Nix bin directory,
// for the whole-program collection test: the collector's first tick is due at once; when
// its loop next waits for the clock, the tick is over and the driver stops it. Each
// recorded event is written to a file as one JSON line {"event": ..., "properties": ...}
// ("properties" left out when the event has none); the log goes to standard error.
//
//   gc_e2e_driver NIX_BIN_DIR EVENTS_FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "gc/collector.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"
#include "volumes/volumes.hpp"

namespace {

using namespace quorveld;
using boost::asio::awaitable;

// Writes each event the recorder sends, one JSON line each, until the recorder is gone.
awaitable<void> write_events(runtime::Receiver<korrin_uvq_client::RawSignal> inbox,
                             std::string path) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path);
  while (auto item = co_await inbox.recv()) {
    const auto* event = std::get_if<korrin_uvq_client::raw::Event>(&*item);
    if (!event) continue;
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.member("event", event->name);
    if (event->properties) w.member("properties", json::Value(*event->properties));
    w.end_object();
    out << line << '\n' << std::flush;
  }
}

awaitable<int> drive(std::string bin, std::string events) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken token;
  auto config = std::make_shared<const config::DaemonConfig>();
  auto [sender, receiver] = runtime::mpsc_channel<korrin_uvq_client::RawSignal>(1000);
  auto writer = runtime::spawn(executor, "events", write_events(std::move(receiver), events));
  auto task = runtime::spawn(
      executor, "gc",
      gc::garbage_collection_process(config, bin, volumes::default_source(),
                                     korrin_uvq_client::Recorder(std::move(sender), {}), token,
                                     clock));
  try {
    // A real collection by a sanitized program on a loaded machine: minutes, not eventually's 90 s.
    co_await quorveld::testing::co_eventually([&] { return clock->sleepers() != 0 || task.is_finished(); },
                                              std::chrono::minutes(4));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gc_e2e_driver: the first collection did not end: %s\n", e.what());
    co_return 1;
  }
  token.trip();
  auto end = co_await task.join();
  if (!end.ok()) {
    std::fprintf(stderr, "gc_e2e_driver: the task ended with %s\n", end.describe().c_str());
    co_return 1;
  }
  // The task's end dropped the last recorder, which ends the writer.
  auto written = co_await writer.join();
  if (!written.ok()) {
    std::fprintf(stderr, "gc_e2e_driver: %s\n", written.describe().c_str());
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gc_e2e_driver NIX_BIN_DIR EVENTS_FILE\n");
    return 2;
  }
  tracing::Filter filter;
  filter.add(std::get<tracing::Directive>(tracing::parse_directive("quorveld=debug")));
  tracing::install_stderr(std::move(filter));
  runtime::Runtime rt;
  return rt.block_on(drive(argv[1], argv[2]));
}
