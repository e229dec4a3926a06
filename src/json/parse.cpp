// Document::parse: the tokenizer (json/tokenizer.hpp) over a whole text, and the places of
// its errors.
#include <limits>

#include "json/document.hpp"
#include "json/tokenizer.hpp"

namespace quorveld::json::detail {

void Document::parse(std::string_view t) {
  text = t;
  tokens.clear();
  strings.clear();
  failed = false;
  error_text = nullptr;
  trailing = false;
  // Tokens store 32-bit offsets, so a text of 4294967295 bytes or more is refused unread. The
  // single Error token makes at(0) throw.
  if (t.size() >= std::numeric_limits<std::uint32_t>::max()) {
    text = {};
    failed = true;
    error_text = kTooLarge;
    error_category = Category::Syntax;
    error_offset = 0;
    Token e{};
    e.type = Tok::Error;
    tokens.push_back(e);
    return;
  }
  // A Failure ends the tokenizing but does not reach the caller; at() throws once a reader arrives
  // at an Error token.
  try {
    Tokenizer<true>(*this).run();
  } catch (const Failure&) {
  }
}

Position Document::position_of(std::uint32_t offset) const {
  Position p{1, 0};
  const std::string_view before = text.substr(0, offset);
  std::size_t last_newline = std::string_view::npos;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++p.line;
      last_newline = i;
    }
  }
  p.column = last_newline == std::string_view::npos ? before.size()
                                                    : before.size() - last_newline - 1;
  return p;
}

void Document::throw_syntax() const {
  throw Error(error_text, error_category,
              error_text == kTooLarge ? std::nullopt
                                      : std::optional<Position>(position_of(error_offset)));
}

}  // namespace quorveld::json::detail

