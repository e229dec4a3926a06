// UTF-8 checks for the small text files the daemon reads (token, config, netrc sources):
// validation and trimming of Unicode white space.
#pragma once

#include <string_view>

namespace quorveld {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` without the Unicode white space (the White_Space property) at both ends.
// `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace quorveld
