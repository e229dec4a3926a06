// Helpers shared by the JSON sources; not for use outside src/json.
#pragma once

#include <string>
#include <string_view>

namespace quorveld::json::detail {

// `s` between double quotes with the escapes of a diagnostic rendering: \" \\ \n \r \t \0
// and \u{1b} for other control characters.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace quorveld::json::detail
