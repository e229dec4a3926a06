// Debug forms of texts: the text in quotes with the escapes of a string literal, so that a
// log line or diagnostic shows exactly which characters a value holds and cannot be broken
// up or recoloured by them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace quorveld {

// Writes `text` with `quote` and backslash escaped as \" (or \') and \\, newline, carriage
// return, tab and NUL as \n, \r, \t and \0, and every other control character (below 0x20,
// 0x7f, and U+0080 to U+009F) as \u{hex}. Well-formed UTF-8 is copied as it is; a byte that is not part of a
// well-formed UTF-8 sequence (a stray continuation byte, a cut or overlong sequence, an
// encoded surrogate) is written as \x{hex}, so a text from outside cannot put raw invalid
// bytes into a message. The caller writes the quotes.
void append_debug_escaped(std::string& out, std::string_view text, char quote = '"');
void append_debug_escaped(fmt::memory_buffer& out, std::string_view text, char quote = '"');

// The same between two `quote` characters: "a\"b\n".
void append_debug_quoted(std::string& out, std::string_view text, char quote = '"');
void append_debug_quoted(fmt::memory_buffer& out, std::string_view text, char quote = '"');
std::string debug_quoted(std::string_view text, char quote = '"');

// The debug form of one character, in single quotes: 'a', '\'', '\n', '"'. A byte of 0x80
// and above is never a whole UTF-8 character by itself, so it is escaped: '\x{e9}'.
std::string debug_quoted(char c);

// The debug form of an operating-system error: Os { code: 24, message: "Too many open files" }.
std::string os_error_debug(int err);

// The record-style debug form of an optional value: "None", or "Some(...)" around what
// `form` makes of the value.
template <class T, class F>
std::string optional_form(const std::optional<T>& value, F&& form) {
  if (!value) return "None";
  return fmt::format("Some({})", form(*value));
}

// The same with the value as fmt prints it: "Some(7)".
template <class T>
std::string optional_form(const std::optional<T>& value) {
  return optional_form(value, [](const T& v) { return fmt::format("{}", v); });
}

}  // namespace quorveld
