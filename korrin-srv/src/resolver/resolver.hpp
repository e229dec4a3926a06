// SRV lookups: the resolver interface the SRV client asks, and the trying order of an
// answer's records (priority first, then a weighted random draw, then answer order).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "korrin_srv/record.hpp"

namespace quorveld::korrin_srv {

struct ResolverError {
  std::string message;
  // No name server answered at all (time-out, refused, unreachable).
  bool no_answer = false;
  const std::string& display() const noexcept { return message; }
};

[[noreturn]] void throw_exception_from_error(const ResolverError& e,
                                             const boost::source_location& where);

// The SRV records of one answer and the instant (monotonic clock) until which the
// answer may be used.
struct SrvAnswer {
  std::vector<SrvRecord> records;
  std::chrono::steady_clock::time_point valid_until;
};

using SrvLookup = boost::system::result<SrvAnswer, ResolverError>;

class SrvResolver {
 public:
  virtual ~SrvResolver() = default;
  // The SRV records of the answer for `name`, in answer order.
  virtual boost::asio::awaitable<SrvLookup> get_srv_records_unordered(std::string name) = 0;
};

// The records in trying order: priority ascending, then random(16 bit) x weight
// descending, then answer position. Zero or one record is returned as it is, without a
// draw.
std::vector<SrvRecord> order_records(std::vector<SrvRecord> records,
                                     const std::function<std::uint16_t()>& random);

// get_srv_records_unordered in trying order, with a per-thread random source.
boost::asio::awaitable<SrvLookup> get_srv_records(SrvResolver& resolver, std::string name);

}  // namespace quorveld::korrin_srv
