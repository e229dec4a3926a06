// The file transport: each batch appended to the endpoint file as one JSON line (the file
// is created empty when the transport is built), check-ins read from the check-in file
// named by KORRIN_UVQ_CHECKIN_FILE, re-read from its start each time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "korrin_uvq_client/checkin/checkin.hpp"
#include "korrin_uvq_client/transport/errors.hpp"

namespace quorveld::korrin_uvq_client {

class FileTransport {
 public:
  // Creates (or truncates) `path`; opens `checkin_path` read-only when given.
  static boost::system::result<std::shared_ptr<FileTransport>, FileTransportError> create(
      std::string path, std::optional<std::string> checkin_path);
  ~FileTransport();

  const std::string& path() const noexcept { return path_; }

  // Appends `body` and a line feed, then flushes.
  boost::asio::awaitable<boost::system::result<void, FileTransportError>> submit(std::string body);
  boost::asio::awaitable<boost::system::result<Checkin, FileTransportError>> checkin();

  struct State;
  FileTransport(std::string path, std::shared_ptr<State> state)
      : path_(std::move(path)), state_(std::move(state)) {}

 private:
  std::string path_;
  std::shared_ptr<State> state_;
};

}  // namespace quorveld::korrin_uvq_client
