// Runs the store collector once against the real mount table and a real Nix bin directory,
// for the whole-program collection test: the collector's first tick is due at once; when
// its loop next waits for the clock, the tick is over and the driver stops it. Each
// recorded event is written to a file as one JSON line {"event": ..., "properties": ...};
// the log goes to standard error.
//
//   gc_e2e_driver NIX_BIN_DIR EVENTS_FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "config/telemetry_sink.hpp"
#include "gc/collector.hpp"
#include "json/write.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "tracing/filter.hpp"
#include "tracing/subscriber.hpp"
#include "volumes/volumes.hpp"

namespace {

using namespace quorveld;
using boost::asio::awaitable;

class EventFile final : public config::TelemetrySink {
 public:
  explicit EventFile(const std::string& path) : out_(path, std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot open " + path);
  }
  awaitable<void> record(std::string name, json::Value::Object properties) override {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.member("event", name);
    w.member("properties", json::Value(std::move(properties)));
    w.end_object();
    std::lock_guard lock(mutex_);
    out_ << line << '\n' << std::flush;
    co_return;
  }
  awaitable<std::optional<json::Value>> get_feature_payload(std::string) override {
    co_return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

awaitable<int> drive(std::string bin, std::string events) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::CancelToken token;
  auto config = std::make_shared<const config::DaemonConfig>();
  auto task = runtime::spawn(
      executor, "gc",
      gc::garbage_collection_process(config, bin, volumes::default_source(),
                                     std::make_shared<EventFile>(events), token, clock));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (clock->sleepers() == 0 && !task.is_finished()) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "gc_e2e_driver: the first collection did not end in time\n");
      co_return 1;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
  }
  token.trip();
  auto end = co_await task.join();
  if (!end.ok()) {
    std::fprintf(stderr, "gc_e2e_driver: the task ended with %s\n", end.describe().c_str());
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
