// Writing a whole buffer to a file descriptor: the one loop over short writes and EINTR,
// and the best-effort form for standard error.
#pragma once

#include <string_view>

namespace quorveld {

// Writes all of `text` to `fd`, retrying short and interrupted writes. False on failure,
// with errno set for the caller's report.
[[nodiscard]] bool write_all(int fd, std::string_view text) noexcept;

// All of `text` to standard error; a failure is dropped, as there is nowhere left to tell.
void write_stderr(std::string_view text) noexcept;

}  // namespace quorveld
