// What every run hands the telemetry client: the identity file store and the host
// snapshotter with the Nix facts, behind the client's own storage and snapshot interfaces.
#pragma once

#include <filesystem>
#include <memory>

#include "korrin_uvq_client/storage.hpp"
#include "korrin_uvq_client/system_snapshot.hpp"

namespace quorveld::startup {

std::shared_ptr<korrin_uvq_client::Storage> identity_storage();
std::shared_ptr<korrin_uvq_client::SystemSnapshotter> host_snapshotter(std::filesystem::path nix_bin);

}  // namespace quorveld::startup
