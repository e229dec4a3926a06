/*
 * Writes a text in double quotes, escaping quotes, backslashes and control characters byte by
 * byte, so the bytes of multi-byte UTF-8 characters pass through unchanged.
 */
#include "cli/debug_form.hpp"

namespace quorveld::cli {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace quorveld::cli
