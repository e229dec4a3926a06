// Reading the effective `eval-cores` from `nix config show --json`. A small stand-in for
// the Nix configuration module's reader of effective settings, which the snapshotter
// switches to once that lands; the error texts are the same.
#pragma once

#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace quorveld::snapshotter {

// Runs `{nix_bin}/nix config show --json` and reads the setting's value as an unsigned
// integer. Throws a Report: "nix config show --json failed to spawn: ...", "nix config
// show --json failed: ...", "No configuration setting named `eval-cores` exists", or the
// JSON reader's own text.
boost::asio::awaitable<std::uint64_t> read_eval_cores(std::filesystem::path nix_bin);

}  // namespace quorveld::snapshotter
