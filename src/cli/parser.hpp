// Parsing a command line against the model, and the help pages and usage errors
// that a parse can end with instead of a result.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/model.hpp"

namespace quorveld::cli {

// Parses the words after the program name. `bin_name` is what usage lines call the
// program. Help requests and usage errors come back as a ParseExit to print.
std::variant<Matches, ParseExit> parse(const Command& root, const std::vector<std::string>& words,
                                       std::string_view bin_name);

enum class HelpDetail { Short, Long };

// The help page of the command at the end of `path` (root first) of a finished tree.
std::string render_help(const std::vector<const Command*>& path, std::string_view bin_name,
                        HelpDetail detail);

// "quorveld auth bind <ORGANIZATION>" and the like.
std::string render_usage(const std::vector<const Command*>& path, std::string_view bin_name);

// How an argument is named in messages: "--nix-bin <NIX_BIN>", "--advisory", "<TITLE>".
std::string display_name(const Arg& arg);

}  // namespace quorveld::cli
