// A volume source for tests: a fixed list of mounts, or a function that makes the list
// afresh at each call, with a count of the calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "volumes/volumes.hpp"

namespace quorveld::testing {

class FakeVolumeSource final : public volumes::VolumeSource {
 public:
  using Script = std::function<std::vector<volumes::Volume>()>;

  explicit FakeVolumeSource(std::vector<volumes::Volume> mounts)
      : script_([mounts = std::move(mounts)] { return mounts; }) {}
  explicit FakeVolumeSource(Script script) : script_(std::move(script)) {}

  std::vector<volumes::Volume> get_mounts() const override {
    calls->fetch_add(1);
    return script_();
  }
  std::string debug_form() const override { return "FakeVolumeSource"; }

  // Shared so that a test can keep counting after the source moved into a Volumes.
  std::shared_ptr<std::atomic<std::size_t>> calls = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  Script script_;
};

}  // namespace quorveld::testing
