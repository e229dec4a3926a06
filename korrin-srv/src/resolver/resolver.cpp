/*
 * Puts the records of an SRV answer into trying order and turns a resolver failure into a thrown
 * Report, with get_srv_records joining the unordered lookup to the sort.
 */
#include "korrin_srv/resolver/resolver.hpp"

#include <algorithm>
#include <random>
#include <tuple>

#include "base/report.hpp"

namespace quorveld::korrin_srv {

void throw_exception_from_error(const ResolverError& e, const boost::source_location&) {
  throw Report(e.message);
}

std::vector<SrvRecord> order_records(std::vector<SrvRecord> records,
                                     const std::function<std::uint16_t()>& random) {
  if (records.size() <= 1) return records;
  struct Keyed {
    std::uint16_t priority;
    std::uint32_t product;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Widening the draw to 32 unsigned bits keeps the product from wrapping: with a 16-bit weight
    // it peaks at 65535 x 65535 = 4294836225.
    std::uint32_t draw = random();
    keys.push_back({records[i].priority, draw * records[i].weight, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    // The products are swapped so that the larger sorts first; position breaks ties, since
    // std::sort isn't stable.
    return std::tuple(a.priority, b.product, a.position) <
           std::tuple(b.priority, a.product, b.position);
  });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  for (const auto& k : keys) out.push_back(std::move(records[k.position]));
  return out;
}

boost::asio::awaitable<SrvLookup> get_srv_records(SrvResolver& resolver, std::string name) {
  SrvLookup lookup = co_await resolver.get_srv_records_unordered(std::move(name));
  if (!lookup) co_return lookup;
  // Declared after the co_await, so the generator belongs to the thread that resumed the
  // coroutine.
  thread_local std::minstd_rand generator(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> distribution(0, 0xffff);
  lookup->records = order_records(std::move(lookup->records), [&] {
    return static_cast<std::uint16_t>(distribution(generator));
  });
  co_return lookup;
}

}  // namespace quorveld::korrin_srv
