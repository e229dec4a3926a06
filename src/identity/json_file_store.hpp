// The telemetry identity store: the telemetry client's Storage, keeping its stored
// properties in the identity file /nix/var/quorvel/identity.json, read in its current form
// and in its two older layouts, and replaced atomically.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "korrin_uvq_client/storage.hpp"

namespace quorveld::identity {

inline constexpr std::string_view kDefaultIdentityPath = "/nix/var/quorvel/identity.json";

// The raw file contents as stored properties: first as the older `Identity` layout, then
// as the oldest `License` layout, then as the current form, whose error is the one thrown
// (json::Error).
korrin_uvq_client::StoredProperties parse_to_properties(std::string_view bytes);

// Errors display as "Loading the identity failed when opening the file `/x`: No such file
// or directory", "Serializing / deserializing failure: ...", "Creating the identity file
// `/x` failed: ...", and so on for reading, writing and persisting.
class JsonFileStore final : public korrin_uvq_client::Storage {
 public:
  explicit JsonFileStore(std::filesystem::path location);

  const std::filesystem::path& location() const noexcept { return location_; }

  // Always the properties or an error: a missing file is an error, never "nothing
  // stored". The file is opened for reading and writing, so a file this process could
  // not replace fails to load too.
  boost::asio::awaitable<boost::system::result<std::optional<korrin_uvq_client::StoredProperties>,
                                               korrin_uvq_client::StorageError>>
  load() override;

  // Writes the properties as pretty JSON to a uniquely named sibling and renames it over
  // the file, so concurrent stores from several processes never mix their texts.
  boost::asio::awaitable<boost::system::result<void, korrin_uvq_client::StorageError>> store(
      korrin_uvq_client::StoredProperties properties) override;

 private:
  std::filesystem::path location_;
};

// A store on /nix/var/quorvel/identity.json.
JsonFileStore json_store();
// The store every run hands to the telemetry client.
std::shared_ptr<JsonFileStore> default_store();

}  // namespace quorveld::identity
