// UTF-8 checks for outside text: well-formedness, the length of one sequence, and
// finding and trimming Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorveld {

// The length of the well-formed UTF-8 sequence that starts at `i`, or 0 when there is
// none there (a stray continuation byte, a cut sequence, an overlong form, a surrogate or
// a value past U+10FFFF). An ASCII byte is a sequence of length 1.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `text` without the Unicode white space (the White_Space property) at both ends.
// `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Whether any character of `text` has the White_Space property (malformed bytes are not).
bool contains_unicode_whitespace(std::string_view text) noexcept;

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorveld
