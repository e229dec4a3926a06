// An owned file descriptor, closed when dropped: the one way descriptors travel between
// modules (sockets handed to children, pipe ends, pidfds).
#pragma once

#include <utility>

namespace quorveld {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors from close are ignored: the descriptor is gone either way).
  void reset(int fd = -1) noexcept;

  // A close-on-exec duplicate; throws a Report when dup fails.
  UniqueFd duplicate() const;

 private:
  int fd_ = -1;
};

}  // namespace quorveld
