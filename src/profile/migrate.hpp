// Making the default Nix profile linear with root's per-user profile: the default profile's
// generations move into root's per-user profile directory, numbered after root's own, and
// root's .nix-profile and the default profile become links to root's per-user profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorveld::profile {

using Generations = std::vector<std::pair<std::uint64_t, std::filesystem::path>>;

// The generation links "<prefix>-<N>-link" of a profile directory, sorted by N (stable);
// entries of other names or kinds are skipped with a TRACE event. Throws a Report when the
// directory cannot be listed.
Generations profile_paths(const std::filesystem::path& root, std::string_view prefix);

// `root` is the profiles directory (holding "default" and "per-user/root"). Every
// precondition is checked before anything moves: `default` must be a readable link, the
// generations' new names must be free, root's per-user profile must resolve afterwards
// (it does already, or `default` names one of the moved generations), `home_dir` must be a
// directory and its .nix-profile no real directory. A failed check changes nothing; a failed
// move later leaves what moved before it moved. Each link is replaced by a rename of a
// link made beside it, so none goes missing. Throws a Report.
void migrate_now(const std::filesystem::path& root, const std::filesystem::path& home_dir);

// migrate_now on the blocking pool, inside the span "migrate".
boost::asio::awaitable<void> migrate(std::filesystem::path root, std::filesystem::path home_dir);

}  // namespace quorveld::profile
