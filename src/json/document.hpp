// The parsed form of a JSON text: a flat list of tokens that readers walk. Internal to
// src/json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace quorveld::json::detail {

enum class Tok : std::uint8_t {
  Null,
  True,
  False,
  UInt,
  Int,
  Float,
  String,
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Error,  // the parse stopped here; see Document::error_*
};

struct Token {
  Tok type;
  bool decoded;         // String: the text is in Document::strings (it had escapes)
  std::uint32_t begin;  // offset of the first byte
  std::uint32_t end;    // offset after the last byte (for ObjectBegin/ArrayBegin: after the closer)
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
    struct {
      std::uint32_t off;
      std::uint32_t len;
    } s;
    std::uint32_t match;  // ObjectBegin/ArrayBegin: index of the closer (or of the Error token)
  };
};

// The offset of the first byte at or after `offset` that is not JSON white space.
inline std::uint32_t skip_white_space(std::string_view text, std::uint32_t offset) {
  // Compact texts have none: one test for them.
  if (offset < text.size() && static_cast<unsigned char>(text[offset]) > ' ') return offset;
  while (offset < text.size()) {
    const auto c = static_cast<unsigned char>(text[offset]);
    if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) break;
    ++offset;
  }
  return offset;
}

// The kind of the value a token begins (closers and errors are never one).
inline Kind kind_of(Tok t) {
  switch (t) {
    case Tok::True:
    case Tok::False: return Kind::Bool;
    case Tok::UInt: return Kind::UInt;
    case Tok::Int: return Kind::Int;
    case Tok::Float: return Kind::Float;
    case Tok::String: return Kind::String;
    case Tok::ObjectBegin: return Kind::Object;
    case Tok::ArrayBegin: return Kind::Array;
    default: return Kind::Null;
  }
}

class Document {
 public:
  void parse(std::string_view text);

  std::string_view text;
  std::vector<Token> tokens;
  std::string strings;

  bool failed = false;
  const char* error_text = nullptr;
  Category error_category = Category::Syntax;
  std::uint32_t error_offset = 0;
  bool trailing = false;
  std::uint32_t trailing_offset = 0;

  Position position_of(std::uint32_t offset) const;
  [[noreturn]] void throw_syntax() const;

  const Token& at(std::uint32_t index) const {
    const Token& t = tokens[index];
    if (t.type == Tok::Error) throw_syntax();
    return t;
  }
  std::string_view str(const Token& t) const {
    return t.decoded ? std::string_view(strings).substr(t.s.off, t.s.len)
                     : text.substr(t.s.off, t.s.len);
  }
  // The index after the value that starts at `index`.
  std::uint32_t after(std::uint32_t index) const {
    const Token& t = at(index);
    if (t.type == Tok::ObjectBegin || t.type == Tok::ArrayBegin) {
      if (tokens[t.match].type == Tok::Error) return t.match;
      return t.match + 1;
    }
    return index + 1;
  }
  // Checks that the value at `index` is complete.
  void check_whole(std::uint32_t index) const {
    const Token& t = at(index);
    if ((t.type == Tok::ObjectBegin || t.type == Tok::ArrayBegin) &&
        tokens[t.match].type == Tok::Error)
      throw_syntax();
  }
  std::uint32_t skip_ws(std::uint32_t offset) const { return skip_white_space(text, offset); }
};

}  // namespace quorveld::json::detail
