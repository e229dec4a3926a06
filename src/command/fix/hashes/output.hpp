// Terminal output of `fix hashes`: whole texts written to standard output, and the ANSI
// styles of its questions (written whether or not the output is a terminal).
#pragma once

#include <string>
#include <string_view>

namespace quorveld::command::fix::hashes {

// All of `text`, or a Report.
void write_stdout(std::string_view text);

// ESC[1m text ESC[0m.
std::string bold(std::string_view text);
// ESC[1m ESC[32m text ESC[39m ESC[0m.
std::string bold_green(std::string_view text);

}  // namespace quorveld::command::fix::hashes
