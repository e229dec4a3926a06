// Fakes of the telemetry client's storage and snapshotter, and helpers that read the
// file transport's lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/read.hpp"
#include "korrin_uvq_client/storage.hpp"
#include "korrin_uvq_client/system_snapshot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::testing {

// Keeps the stored record in memory. Its fields are public: tests set them before a run and read
// them, without the mutex, after the run has ended.
class MemoryStorage final : public korrin_uvq_client::Storage {
 public:
  std::optional<korrin_uvq_client::StoredProperties> stored;
  // Makes `load` return an error, whatever `stored` holds.
  bool fail_load = false;
  bool fail_store = false;
  // Counts the calls of `store`, the failing ones too.
  int stores = 0;

  boost::asio::awaitable<boost::system::result<std::optional<korrin_uvq_client::StoredProperties>,
                                               korrin_uvq_client::StorageError>>
  load() override {
    // Nothing is awaited while the lock is held, and it should stay so: the mutex would remain
    // locked through the suspension.
    std::lock_guard lock(mutex);
    if (fail_load) co_return korrin_uvq_client::StorageError{"cannot load"};
    co_return stored;
  }
  boost::asio::awaitable<boost::system::result<void, korrin_uvq_client::StorageError>> store(
      korrin_uvq_client::StoredProperties p) override {
    std::lock_guard lock(mutex);
    ++stores;
    // A failing store leaves the earlier record as it was.
    if (fail_store) co_return korrin_uvq_client::StorageError{"cannot store"};
    stored = std::move(p);
    co_return boost::system::result<void, korrin_uvq_client::StorageError>();
  }
  std::mutex mutex;
};

class FixedSnapshotter final : public korrin_uvq_client::SystemSnapshotter {
 public:
  boost::asio::awaitable<korrin_uvq_client::SystemSnapshot> snapshot() override {
    korrin_uvq_client::SystemSnapshot s;
    s.host_name = "test-host";
    s.target_triple = "x86_64-unknown-linux-gnu";
    co_return s;
  }
};

// Gives an empty string for a file that cannot be opened.
inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file holds at least `n` lines, and returns them.
inline std::vector<std::string> wait_for_lines(const std::string& path, std::size_t n) {
  // The file is read once more after the wait, so the result can hold more than `n` lines. Callers
  // check the size before they index.
  eventually([&] { return read_lines(path).size() >= n; });
  return read_lines(path);
}

// The events of one batch line.
inline json::Value::Array batch_events(const std::string& line) {
  // Needs a complete line with a "batch" array: malformed JSON throws, and a missing key is not
  // checked for. The array is copied out, as `v` ends here.
  json::Value v = json::parse(line);
  return *v.find("batch")->as_array();
}

// A string comes back bare, another value as debug text such as `Object {}`, and a missing key as
// `<absent>`. The event itself must have "properties".
inline std::string prop(const json::Value& event, std::string_view key) {
  const json::Value* v = event.find("properties")->find(key);
  if (!v) return "<absent>";
  if (const auto* s = v->as_string()) return *s;
  return v->debug();
}

}  // namespace quorveld::testing
