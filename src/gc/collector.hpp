// Garbage collection of the Nix store: the daemon task that measures the volume holding
// the store every two hours (every thirty minutes while space is urgent), asks the rubric
// for a plan and runs `nix store gc --max` in steps until the wanted space is free or the
// garbage runs out, logging and recording every outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/daemon_config.hpp"
#include "gc/rubric.hpp"
#include "korrin_uvq_client/recorder.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "volumes/volumes.hpp"

namespace quorveld::gc {

inline constexpr std::chrono::seconds kNormalPeriod{7200};
inline constexpr std::chrono::seconds kUrgentPeriod{1800};
// The size of one collection pass, and the top step of the urgent escalation.
inline constexpr std::uint64_t kPassBytes = 1'000'000'000;

// How one `nix store gc` run ended.
enum class RunOutcome {
  completed,     // exit status 0
  failed,        // another exit status, a signal, or a failed wait
  spawn_failed,  // it could not be started
};

class GarbageCollector {
 public:
  // A collector measuring "/nix" when it is a mount point with sound figures, else "/";
  // none when neither is. `bin` is the Nix bin directory whose `nix` runs the collections.
  // The clock drives the collection schedule (tests pass a manual one).
  static std::optional<GarbageCollector> create(
      std::filesystem::path bin, volumes::Volumes volumes,
      korrin_uvq_client::Recorder recorder,
      std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

  // "/nix", "/" or none: the first of the two that get_capacity measures.
  static std::optional<std::string_view> identify_volume_to_measure(
      const volumes::Volumes& volumes);

  // The collection loop: the first tick is due at once. The token is watched only
  // between ticks, so a tick's runs all finish before a trip is noticed; abandoning the
  // task instead kills a running child. Returns once the token has tripped.
  boost::asio::awaitable<void> execute(runtime::CancelToken token) &&;

  // The measured volume's capacity; none (after recording and logging why) when it has
  // no mount or its figures are rejected.
  boost::asio::awaitable<std::optional<volumes::Capacity>> get_capacity() const;

  // Runs `nix store gc --max <bytes>` once and waits for it; logs and records the outcome.
  boost::asio::awaitable<RunOutcome> collect_garbage(std::uint64_t bytes) const;

  std::string_view volume() const noexcept { return volume_; }

 private:
  GarbageCollector(std::filesystem::path bin, volumes::Volumes volumes,
                   korrin_uvq_client::Recorder recorder, std::string_view volume,
                   std::shared_ptr<const runtime::Clock> clock);

  static boost::asio::awaitable<void> run(GarbageCollector self, runtime::CancelToken token);
  boost::asio::awaitable<void> loop(runtime::CancelToken token) const;
  boost::asio::awaitable<void> tick(Rubric& rubric, runtime::Interval& schedule) const;
  boost::asio::awaitable<std::optional<volumes::Capacity>> measure() const;
  boost::asio::awaitable<RunOutcome> run_nix_gc(std::uint64_t bytes) const;

  std::filesystem::path bin_;
  korrin_uvq_client::Recorder recorder_;
  volumes::Volumes volumes_;
  std::string_view volume_;
  std::shared_ptr<const runtime::Clock> clock_;
};

// The daemon's garbage-collection task. With the strategy "disabled", or when no volume
// can be measured, it only waits for the token; otherwise it runs the collector's loop.
// Ends, always successfully, only once the token has tripped.
boost::asio::awaitable<void> garbage_collection_process(
    std::shared_ptr<const config::DaemonConfig> config, std::filesystem::path bin,
    volumes::Volumes volumes, korrin_uvq_client::Recorder recorder,
    runtime::CancelToken token,
    std::shared_ptr<const runtime::Clock> clock = runtime::steady_clock());

}  // namespace quorveld::gc
