/*
 * Writes text with control characters, quotes, backslashes and malformed UTF-8 escaped, into a
 * string or an fmt buffer. The public functions for text all end in escape_into, a template over
 * the two output types. It copies unescaped runs in one piece, handles bytes from 0x80 up itself
 * and asks escape_for about the rest.
 */
#include "base/debug_quote.hpp"

#include "base/report.hpp"
#include "base/utf8.hpp"

namespace quorveld {

namespace {

// This pair gives escape_into one call that fits both output types.
void append(std::string& out, std::string_view s) { out.append(s); }
void append(fmt::memory_buffer& out, std::string_view s) { out.append(s); }

// The escape for a byte, or an empty view when it stands for itself. `scratch` holds an
// escape made here (\u{7f} or \x{ff} at the longest).
std::string_view escape_for(unsigned char c, char quote, char (&scratch)[8]) {
  // The result may point into scratch, so the caller must append it before scratch is written
  // again.
  switch (c) {
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\0': return "\\0";
    default: break;
  }
  // Only the quote in use is escaped: between double quotes an apostrophe stays as it is.
  if (c == static_cast<unsigned char>(quote)) {
    scratch[0] = '\\';
    scratch[1] = quote;
    return std::string_view(scratch, 2);
  }
  if (c < 0x20 || c == 0x7f) {
    auto end = fmt::format_to(scratch, "\\u{{{:x}}}", c);
    return std::string_view(scratch, static_cast<std::size_t>(end - scratch));
  }
  return {};
}

// Everything before `plain` has already been written or replaced. For a, newline, b, the newline
// at index 1 causes "a" and the escape to be appended and sets plain to 2; the append after the
// loop adds "b".
template <class Out>
void escape_into(Out& out, std::string_view text, char quote) {
  char scratch[8];
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view escape;
    if (c >= 0x80) {
      // A length of 0 is treated as no well-formed sequence starting here. Only this one byte is
      // then escaped, and the next byte is judged on its own.
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
        // U+0080 to U+009F: C1 controls, which some terminals obey like escapes.
        auto end = fmt::format_to(scratch, "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
        append(out, text.substr(plain, i - plain));
        append(out, std::string_view(scratch, static_cast<std::size_t>(end - scratch)));
        // The escape stands for both bytes: plain moves past them, and ++i together with the
        // loop's own step does the same for i.
        plain = i + 2;
        ++i;
        continue;
      }
      if (len != 0) {
        // One less than the length, because the loop adds the last step.
        i += len - 1;
        continue;
      }
      auto end = fmt::format_to(scratch, "\\x{{{:x}}}", c);
      escape = std::string_view(scratch, static_cast<std::size_t>(end - scratch));
    } else {
      escape = escape_for(c, quote, scratch);
      // The byte joins the current run and is copied with it later.
      if (escape.empty()) continue;
    }
    append(out, text.substr(plain, i - plain));
    append(out, escape);
    plain = i + 1;
  }
  append(out, text.substr(plain));
}

}  // namespace

void append_debug_escaped(std::string& out, std::string_view text, char quote) {
  escape_into(out, text, quote);
}

void append_debug_escaped(fmt::memory_buffer& out, std::string_view text, char quote) {
  escape_into(out, text, quote);
}

void append_debug_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  escape_into(out, text, quote);
  out.push_back(quote);
}

void append_debug_quoted(fmt::memory_buffer& out, std::string_view text, char quote) {
  out.push_back(quote);
  escape_into(out, text, quote);
  out.push_back(quote);
}

std::string debug_quoted(std::string_view text, char quote) {
  std::string out;
  // Room for the text and its two quotes; escapes may make the string grow further.
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text, quote);
  return out;
}

std::string debug_quoted(char c) { return debug_quoted(std::string_view(&c, 1), '\''); }

std::string os_error_debug(int err) {
  return fmt::format("Os {{ code: {}, message: {} }}", err, debug_quoted(errno_text(err)));
}

}  // namespace quorveld
