/*
 * Builds reader errors whose message carries the position, when there is one.
 */
#include "json/error.hpp"

#include "base/format.hpp"

namespace quorveld::json {
namespace {

std::string with_position(const std::string& text, const std::optional<Position>& position) {
  if (!position) return text;
  return fmt::format("{} at line {} column {}", text, position->line, position->column);
}

}  // namespace

// The base is initialised before the members, so with_position reads the text before it is moved
// into text_.
Error::Error(std::string text, Category category, std::optional<Position> position)
    : Report(with_position(text, position)),
      text_(std::move(text)),
      category_(category),
      position_(position) {}

Error custom_error(std::string text) { return Error(std::move(text), Category::Data); }

}  // namespace quorveld::json
