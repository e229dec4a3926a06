// The persisted telemetry identity (with the last check-in answer) and the storage
// interface the client keeps it through; the program's identity file store implements
// it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "korrin_uvq_client/checkin/checkin.hpp"

namespace quorveld::korrin_uvq_client {

struct StoredProperties {
  std::string anonymous_distinct_id;
  std::optional<std::string> distinct_id;
  std::string device_id;
  std::map<std::string, std::string> groups;
  // No features and zstd accepted when nothing was stored.
  Checkin checkin;

  friend bool operator==(const StoredProperties&, const StoredProperties&) = default;
};

// Keys "anonymous_distinct_id", "distinct_id" (null when absent), "device_id", "groups",
// "checkin", in this order.
void write_json(json::Writer& w, const StoredProperties& p);
// "anonymous_distinct_id" and "device_id" required; the array form is read too.
void read_json(const json::Reader& r, StoredProperties& out);

struct StorageError {
  std::string message;
  const std::string& display() const noexcept { return message; }
};

[[noreturn]] void throw_exception_from_error(const StorageError& e,
                                             const boost::source_location& where);

class Storage {
 public:
  virtual ~Storage() = default;
  // The stored properties, nothing when none are stored yet, or an error (which the
  // client treats as nothing stored).
  virtual boost::asio::awaitable<boost::system::result<std::optional<StoredProperties>, StorageError>>
  load() = 0;
  virtual boost::asio::awaitable<boost::system::result<void, StorageError>> store(
      StoredProperties properties) = 0;
};

}  // namespace quorveld::korrin_uvq_client
