// Errors of the strict JSON reader: the message, its kind (syntax, end of input, data)
// and the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/report.hpp"

namespace quorveld::json {

enum class Category {
  Syntax,  // the text is not JSON
  Eof,     // the text ended inside a value
  Data,    // well-formed JSON that does not fit the type being read
};

struct Position {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes consumed on that line (0 before its first byte)
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading failure. message() is "<text> at line L column C" when the error has a
// position, else the bare text (errors found in buffered content carry none).
class Error : public Report {
 public:
  Error(std::string text, Category category, std::optional<Position> position = std::nullopt);

  const std::string& text() const noexcept { return text_; }
  Category category() const noexcept { return category_; }
  const std::optional<Position>& position() const noexcept { return position_; }

  // True for Syntax and Eof: the text was not valid JSON at all.
  bool is_syntax() const noexcept { return category_ != Category::Data; }

  // The same error placed at `position`.
  Error at(Position position) const { return Error(text_, category_, position); }

 private:
  std::string text_;
  Category category_;
  std::optional<Position> position_;
};

// A data error without a position, for readers that check a value after reading it
// (a path that is not a store path, a URL that does not parse). The object or array
// reader around it adds the position where it stopped, as for every other member.
[[nodiscard]] Error custom_error(std::string text);

}  // namespace quorveld::json
