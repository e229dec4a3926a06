// The files below a store path, as paths relative to it: what two packages of one profile
// must not both hold. Symbolic links are followed; unreadable entries are skipped.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorveld::profile {

using FileSet = std::unordered_set<std::string>;

// Every entry that is not a directory (after following links), relative to `base_path`;
// a `base_path` that is itself a file gives the one empty relative path. Never fails: an
// entry that cannot be read or followed (dangling link, link loop) is logged at DEBUG and
// skipped.
FileSet collect_children(const std::filesystem::path& base_path);

// The members of `a` that are also in `b`, walking the smaller set.
std::vector<std::string> intersection(const FileSet& a, const FileSet& b);

}  // namespace quorveld::profile
