#include "main/telemetry.hpp"

#include "identity/json_file_store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "snapshotter/config_snapshotter.hpp"

namespace quorveld::startup {

namespace {

// The two sides write the same JSON form of the stored identity; the text carries it over.
template <class To, class From>
To convert(const From& from) {
  std::string text;
  json::Writer writer(text);
  write_json(writer, from);
  return json::from_str<To>(text);
}

class IdentityStorage final : public korrin_uvq_client::Storage {
 public:
  boost::asio::awaitable<boost::system::result<std::optional<korrin_uvq_client::StoredProperties>,
                                               korrin_uvq_client::StorageError>>
  load() override {
    auto loaded = co_await store_.load();
    if (!loaded) co_return korrin_uvq_client::StorageError{loaded.error().display()};
    try {
      co_return std::optional(convert<korrin_uvq_client::StoredProperties>(*loaded));
    } catch (const Report& e) {
      co_return korrin_uvq_client::StorageError{e.one_line()};
    }
  }

  boost::asio::awaitable<boost::system::result<void, korrin_uvq_client::StorageError>> store(
      korrin_uvq_client::StoredProperties properties) override {
    identity::StoredProperties converted;
    try {
      converted = convert<identity::StoredProperties>(properties);
    } catch (const Report& e) {
      co_return korrin_uvq_client::StorageError{e.one_line()};
    }
    auto stored = co_await store_.store(std::move(converted));
    if (!stored) co_return korrin_uvq_client::StorageError{stored.error().display()};
    co_return boost::system::result<void, korrin_uvq_client::StorageError>();
  }

 private:
  identity::JsonFileStore store_ = identity::default_store();
};

struct GenericSnapshot {
  std::shared_ptr<korrin_uvq_client::Generic> generic = std::make_shared<korrin_uvq_client::Generic>();
  boost::asio::awaitable<korrin_uvq_client::SystemSnapshot> snapshot() const { return generic->snapshot(); }
};

class HostSnapshotter final : public korrin_uvq_client::SystemSnapshotter {
 public:
  explicit HostSnapshotter(std::filesystem::path nix_bin)
      : inner_(GenericSnapshot{}, snapshotter::ConfigFacts(std::move(nix_bin))) {}
  boost::asio::awaitable<korrin_uvq_client::SystemSnapshot> snapshot() override { return inner_.snapshot(); }

 private:
  snapshotter::ConfigSnapshotter<GenericSnapshot> inner_;
};

}  // namespace

std::shared_ptr<korrin_uvq_client::Storage> identity_storage() { return std::make_shared<IdentityStorage>(); }

std::shared_ptr<korrin_uvq_client::SystemSnapshotter> host_snapshotter(std::filesystem::path nix_bin) {
  return std::make_shared<HostSnapshotter>(std::move(nix_bin));
}

}  // namespace quorveld::startup
