// The telemetry identity store: the identity file /nix/var/quorvel/identity.json, read
// in its current form and in its two older layouts, and replaced atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "identity/stored_properties.hpp"

namespace quorveld::identity {

inline constexpr std::string_view kDefaultIdentityPath = "/nix/var/quorvel/identity.json";

// The store's error: what failed, and its display text.
struct StoreError {
  enum class Kind : std::uint8_t { Serialization, Open, Read, Create, Write, Persist };
  Kind kind;
  // "Loading the identity failed when opening the file `/x`: No such file or directory", ...
  std::string message;

  const std::string& display() const noexcept { return message; }
};

[[noreturn]] void throw_exception_from_error(const StoreError& e,
                                             const boost::source_location& where);

// The raw file contents as StoredProperties: first as the older `Identity` layout, then as
// the oldest `License` layout, then as the current form, whose error is the one thrown
// (json::Error).
StoredProperties parse_to_properties(std::string_view bytes);

class JsonFileStore {
 public:
  explicit JsonFileStore(std::filesystem::path location);

  const std::filesystem::path& location() const noexcept { return location_; }

  // A missing file is an Open error, never "nothing stored". The file is opened for
  // reading and writing, so a file this process could not replace fails to load too.
  boost::asio::awaitable<boost::system::result<StoredProperties, StoreError>> load() const;

  // Writes the properties as pretty JSON to a uniquely named sibling and renames it over
  // the file, so concurrent stores from several processes never mix their texts.
  boost::asio::awaitable<boost::system::result<void, StoreError>> store(
      StoredProperties properties) const;

 private:
  std::filesystem::path location_;
};

// A store on /nix/var/quorvel/identity.json.
JsonFileStore json_store();
// The store every run hands to the telemetry client.
JsonFileStore default_store();

}  // namespace quorveld::identity
