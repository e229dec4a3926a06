/*
 * Adapts a snapshot wrapper fixed at compile time to the telemetry client's virtual interface. A
 * snapshot() call on HostSnapshotter goes to the ConfigSnapshotter it owns, which is built from a
 * generic source and facts made with nix_bin.
 */
#include "main/telemetry.hpp"

#include "identity/json_file_store.hpp"
#include "snapshotter/config_snapshotter.hpp"

namespace quorveld::startup {

namespace {

// A copyable handle to pass by value into the ConfigSnapshotter template; copies share one Generic
// through the pointer.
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

std::shared_ptr<korrin_uvq_client::Storage> identity_storage() { return identity::default_store(); }

std::shared_ptr<korrin_uvq_client::SystemSnapshotter> host_snapshotter(std::filesystem::path nix_bin) {
  return std::make_shared<HostSnapshotter>(std::move(nix_bin));
}

}  // namespace quorveld::startup
