// The small files by which git tells a git directory and its work tree, read as git reads
// them: a ".git" file ("gitdir: <path>"), "commondir", HEAD and the core.bare setting of a
// configuration file. Text in, values out; project.cpp does the file work.
#pragma once

#include <optional>
#include <string_view>

namespace quorveld::command::fix::hashes {

// The path of a ".git" file ("gitdir: <path>" and a line end), or nothing for another text.
std::optional<std::string_view> gitdir_pointer(std::string_view text);

// The path of a "commondir" file (the text without its line end), or nothing when empty.
std::optional<std::string_view> commondir_pointer(std::string_view text);

// HEAD names a branch ("ref: refs/...") or an object (hexadecimal).
bool head_is_valid(std::string_view text);

// core.bare of a configuration file, the last setting winning; nothing when it is not set.
// Section and key names ignore case, a key without "=" is true, and git's other spellings
// of a boolean (yes, on, 1...) count.
std::optional<bool> configured_bare(std::string_view config);

}  // namespace quorveld::command::fix::hashes
