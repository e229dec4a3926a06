// Reading a project file as the search needs it: whole, and as UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorveld::command::fix::hashes {

// The whole file. Throws a Report naming the file when it cannot be read or is not
// valid UTF-8.
std::string read_source(const std::filesystem::path& path);

// The text split at every "\n": a "\r" stays with its line, and a text that ends with
// "\n" (or an empty text) has a last, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quorveld::command::fix::hashes
