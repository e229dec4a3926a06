// What a log call site costs: disabled by the filter, against an empty loop, and enabled
// with its event written to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "tracing/filter.hpp"
#include "tracing/log.hpp"
#include "tracing/subscriber.hpp"

// Three of the benchmarks install the same info-level filter with a writer to /dev/null, then time
// one call site per iteration. Debug events and spans fall below that level, while the info event
// passes and reaches the writer. The empty loop gives the cost of the counter alone, to be
// subtracted from the others.
QV_LOG_TARGET("quorveld::bench");

namespace {

using namespace quorveld;

class DevNull final : public tracing::Writer {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { ::close(fd_); }
  // The result is dropped because a failed write has no way to be reported from here.
  void write(std::string_view text) noexcept override {
    [[maybe_unused]] auto n = ::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
};

void install_info_filter() {
  tracing::Filter filter;
  // std::get throws if the text did not parse to a Directive.
  filter.add(std::get<tracing::Directive>(tracing::parse_directive("quorveld=info")));
  tracing::install(std::move(filter), {std::make_shared<DevNull>(), false});
}

void BM_EmptyLoop(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    // Makes the compiler treat i as used, so the loop is not folded away.
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledEvent(benchmark::State& state) {
  // Runs before the timed loop, so installation is not measured.
  install_info_filter();
  std::int64_t i = 0;
  std::string path = "/etc/quorvel/config.json";
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    QV_DEBUG("Loaded configuration", field("path", path), field("n", i), debug_field("path", path));
    ++i;
  }
}
BENCHMARK(BM_DisabledEvent);

void BM_DisabledSpan(benchmark::State& state) {
  install_info_filter();
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    // The named variable keeps the span alive to the end of the body, so its destruction is timed
    // too.
    auto span = QV_DEBUG_SPAN("load", field("n", i));
    ++i;
  }
}
BENCHMARK(BM_DisabledSpan);

void BM_EnabledEvent(benchmark::State& state) {
  install_info_filter();
  std::int64_t i = 0;
  std::string path = "/etc/quorvel/config.json";
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    // Same fields as the disabled event, so the difference is the cost of being enabled.
    QV_INFO("Loaded configuration", field("path", path), field("n", i), debug_field("path", path));
    ++i;
  }
}
BENCHMARK(BM_EnabledEvent);

}  // namespace

BENCHMARK_MAIN();
