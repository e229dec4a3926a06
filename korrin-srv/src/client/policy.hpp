// The SRV client's candidate cache and its affinity policy: the candidate URLs of the
// last lookup with their expiry, and the URL that answered last, tried first next time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/url.hpp"

namespace quorveld::korrin_srv {

// Immutable once built; replaced as a whole.
struct Cache {
  std::vector<Url> candidates;
  std::chrono::steady_clock::time_point valid_until{};
};

class Affinity {
 public:
  // Positions to try: the last success first (when among the candidates), then every
  // other position in list order.
  std::vector<std::size_t> order(const std::vector<Url>& candidates) const;
  void note_success(const Url& url);
  std::optional<Url> last_success() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Url> last_;
};

}  // namespace quorveld::korrin_srv
