#include "support/go_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/format.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::testing {

GoAhead::GoAhead(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0)
    throw std::runtime_error(fmt::format("mkfifo {}: {}", path_.native(), std::strerror(errno)));
  // Opened for both: this open does not wait for a reader, nor a child's for a writer.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(fmt::format("opening {}: {}", path_.native(), std::strerror(errno)));
}

GoAhead::~GoAhead() { ::close(fd_); }

std::string GoAhead::wait_command() const { return fmt::format("read line <'{}' || :", path_.native()); }

void GoAhead::give() const {
  // The file first: were the line written first, the child it lets through could end, and the
  // next open the FIFO before the file took its place and wait for a line that never comes.
  const std::filesystem::path given = path_.native() + ".given";
  write_file(given, "");
  std::filesystem::rename(given, path_);
  if (::write(fd_, "\n", 1) != 1)
    throw std::runtime_error(fmt::format("writing to {}: {}", path_.native(), std::strerror(errno)));
}

}  // namespace quorveld::testing
