/*
 * Writes telemetry batches to a log file and reads check-in answers from a second one, with the
 * blocking reads and writes handed to other threads. create opens the files up front and puts the
 * handles in a State; submit and checkin then pass a job to runtime::spawn_blocking and await its
 * result. Jobs hold the State by shared pointer, so the files stay open until the transport and
 * the last job have let go.
 */
#include "korrin_uvq_client/transport/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/format.hpp"
#include "base/report.hpp"
#include "json/read.hpp"
#include "runtime/runtime.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("korrin_uvq_client::transport::file");

namespace quorveld::korrin_uvq_client {

// Writing and check-in reading have separate mutexes, so neither waits for the other, while two
// writes cannot mix their lines and two reads cannot move the shared file offset under each other.
struct FileTransport::State {
  std::mutex write_mutex;
  std::FILE* out = nullptr;
  std::mutex checkin_mutex;
  std::optional<std::string> checkin_path;
  int checkin_fd = -1;

  ~State() {
    if (out) std::fclose(out);
    if (checkin_fd >= 0) ::close(checkin_fd);
  }
};

boost::system::result<std::shared_ptr<FileTransport>, FileTransportError> FileTransport::create(
    std::string path, std::optional<std::string> checkin_path) {
  auto state = std::make_shared<State>();
  // Appending: every write lands at the end of the file as it is then, so a file that
  // another run truncated gets our next line at its start, not after a hole of NUL bytes
  // where our earlier lines were.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return FileTransportError{FileTransportError::Kind::FileOpen,
                              fmt::format("Failure opening file '{}': {}", path, errno_text(errno))};
  // From here the stream owns the descriptor, and fclose in ~State closes both; only when fdopen
  // fails is close still due here.
  state->out = ::fdopen(fd, "a");
  if (!state->out) {
    ::close(fd);
    return FileTransportError{FileTransportError::Kind::FileOpen,
                              fmt::format("Failure opening file '{}': {}", path, errno_text(errno))};
  }
  std::setvbuf(state->out, nullptr, _IOFBF, 8192);
  if (checkin_path) {
    state->checkin_fd = ::open(checkin_path->c_str(), O_RDONLY | O_CLOEXEC);
    // By now the log has been created or emptied; returning early drops the State, whose
    // destructor closes it.
    if (state->checkin_fd < 0)
      return FileTransportError{
          FileTransportError::Kind::FileOpen,
          fmt::format("Failure opening file '{}': {}", *checkin_path, errno_text(errno))};
    // Set only after the open succeeded, so a present path tells read_checkin that checkin_fd is
    // valid.
    state->checkin_path = std::move(checkin_path);
  }
  return std::make_shared<FileTransport>(std::move(path), std::move(state));
}

FileTransport::~FileTransport() = default;

namespace {

boost::system::result<void, FileTransportError> append_line(FileTransport::State& state,
                                                            const std::string& path,
                                                            const std::string& body) {
  std::lock_guard lock(state.write_mutex);
  auto write_error = [&] {
    return FileTransportError{
        FileTransportError::Kind::Write,
        fmt::format("Failure writing to the UVQ diagnostics log at '{}': {}", path, errno_text(errno))};
  };
  if (std::fwrite(body.data(), 1, body.size(), state.out) != body.size()) return write_error();
  if (std::fputc('\n', state.out) == EOF) return write_error();
  // The stream is fully buffered, so without this flush a short line would stay in memory and a
  // failed write would not show up in this call's result.
  if (std::fflush(state.out) != 0)
    return FileTransportError{
        FileTransportError::Kind::Flush,
        fmt::format("Failure flushing the UVQ diagnostics log at '{}': {}", path, errno_text(errno))};
  return {};
}

boost::system::result<Checkin, FileTransportError> read_checkin(FileTransport::State& state) {
  if (!state.checkin_path)
    return FileTransportError{FileTransportError::Kind::NoConfiguration, "No configuration."};
  std::lock_guard lock(state.checkin_mutex);
  // The previous check-in left the offset at the end of the file. A failed seek is only logged,
  // and reading goes on from the current offset.
  if (::lseek(state.checkin_fd, 0, SEEK_SET) < 0)
    QV_DEBUG("Resetting to the beginning of the checkin file stream failed",
             field("e", errno_text(errno)));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(state.checkin_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return FileTransportError{FileTransportError::Kind::Read,
                                fmt::format("Failure reading the UVQ diagnostics log at '{}': {}",
                                            *state.checkin_path, errno_text(errno))};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  try {
    return json::from_str<Checkin>(text);
  } catch (const json::Error& e) {
    return FileTransportError{FileTransportError::Kind::Json, e.message()};
  }
}

}  // namespace

boost::asio::awaitable<boost::system::result<void, FileTransportError>> FileTransport::submit(
    std::string body) {
  // The job owns copies of the state pointer and path instead of using this, so it does not depend
  // on the transport's lifetime.
  auto job = [state = state_, path = path_, body = std::move(body)] {
    return append_line(*state, path, body);
  };
  boost::system::result<void, FileTransportError> result =
      co_await runtime::spawn_blocking(std::move(job));
  co_return result;
}

boost::asio::awaitable<boost::system::result<Checkin, FileTransportError>> FileTransport::checkin() {
  auto job = [state = state_] { return read_checkin(*state); };
  boost::system::result<Checkin, FileTransportError> result =
      co_await runtime::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace quorveld::korrin_uvq_client
