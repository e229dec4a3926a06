/*
 * Puts the URL that last succeeded at the head of the trying order and leaves the rest as they
 * were; callers share that URL under a mutex.
 */
#include "korrin_srv/client/policy.hpp"

namespace quorveld::korrin_srv {

std::vector<std::size_t> Affinity::order(const std::vector<Url>& candidates) const {
  std::vector<std::size_t> out;
  const std::size_t n = candidates.size();
  if (n == 0) return out;
  std::size_t first = 0;
  if (auto last = last_success()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (candidates[i].str() == last->str()) {
        first = i;
        break;
      }
    }
  }
  // With three candidates and the last success at 2 this gives 2, 0, 1; if that URL is no longer
  // listed, first stays 0 and the list order holds.
  out.push_back(first);
  for (std::size_t i = 0; i < n; ++i)
    if (i != first) out.push_back(i);
  return out;
}

void Affinity::note_success(const Url& url) {
  auto copy = std::make_shared<const Url>(url);
  std::lock_guard lock(mutex_);
  last_ = std::move(copy);
}

std::optional<Url> Affinity::last_success() const {
  std::shared_ptr<const Url> last;
  {
    std::lock_guard lock(mutex_);
    last = last_;
  }
  if (!last) return std::nullopt;
  return *last;
}

}  // namespace quorveld::korrin_srv
