// Ping-pong between two coroutines on one thread: the runtime's bounded queue
// against Asio's own channel, to keep an eye on the cost of cancellation-safe waits.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"

namespace asio = boost::asio;
using quorveld::runtime::mpsc_channel;
using quorveld::runtime::Receiver;
using quorveld::runtime::Sender;

namespace {

// Each queue benchmark passes one integer at a time from ping to echo and back, both coroutines
// sharing a single io_context thread. The runtime's queues are owned by the coroutines, so echo
// needs no round count and stops when recv yields an empty value. The Asio pair borrows its
// channels by reference and counts rounds on both sides instead.
asio::awaitable<void> echo(Receiver<int> in, Sender<int> out) {
  while (auto v = co_await in.recv()) (void)co_await out.send(*v);
}

asio::awaitable<void> ping(Sender<int> out, Receiver<int> in, int rounds, bool with_select) {
  for (int i = 0; i < rounds; ++i) {
    (void)co_await out.send(i);
    // The timeout's result is discarded, so an expired wait would still count as a round.
    if (with_select) {
      (void)co_await quorveld::runtime::with_timeout(in.recv(), std::chrono::seconds(10));
    } else {
      (void)co_await in.recv();
    }
  }
}

void run_queue(benchmark::State& state, bool with_select) {
  for (auto _ : state) {
    // A new context and new queues per iteration put set-up inside the timed region, spread over
    // 1000 rounds.
    asio::io_context io;
    auto [to_echo, echo_in] = mpsc_channel<int>(1);
    auto [to_ping, ping_in] = mpsc_channel<int>(1);
    asio::co_spawn(io, echo(std::move(echo_in), std::move(to_ping)), asio::detached);
    // Moving the sender into ping ties it to that coroutine's lifetime: once ping returns, nothing
    // more is sent to echo.
    asio::co_spawn(io, ping(std::move(to_echo), std::move(ping_in), 1000, with_select),
                   asio::detached);
    io.run();
  }
  // An item is one round trip, so two messages; the 1000 must match the rounds given to ping.
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_RuntimeQueue(benchmark::State& state) { run_queue(state, false); }
void BM_RuntimeQueueWithTimeout(benchmark::State& state) { run_queue(state, true); }

using AsioChannel = asio::experimental::channel<void(boost::system::error_code, int)>;

// Nothing closes these channels, so rounds must equal asio_ping's: a larger count here would leave
// the last receive waiting.
asio::awaitable<void> asio_echo(AsioChannel& in, AsioChannel& out, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    int v = co_await in.async_receive(asio::use_awaitable);
    co_await out.async_send(boost::system::error_code(), v, asio::use_awaitable);
  }
}

asio::awaitable<void> asio_ping(AsioChannel& out, AsioChannel& in, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await out.async_send(boost::system::error_code(), i, asio::use_awaitable);
    (void)co_await in.async_receive(asio::use_awaitable);
  }
}

void BM_AsioChannel(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    // Capacity 1 matches the runtime queues. Declared after io, the channels are destroyed before
    // the context they use.
    AsioChannel a(io, 1), b(io, 1);
    asio::co_spawn(io, asio_echo(a, b, 1000), asio::detached);
    asio::co_spawn(io, asio_ping(a, b, 1000), asio::detached);
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

}  // namespace

BENCHMARK(BM_AsioChannel);
BENCHMARK(BM_RuntimeQueue);
BENCHMARK(BM_RuntimeQueueWithTimeout);
BENCHMARK_MAIN();
