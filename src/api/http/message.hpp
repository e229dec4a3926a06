// The server's own view of one request and its answer, the same for HTTP/1.1 and
// HTTP/2, so the router and the handlers know nothing of either protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorveld::api::http {

// Requests larger than this are refused without being read.
inline constexpr std::size_t kBodyLimit = 2097152;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string path;
  std::string query;  // after "?", without it
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
};

// The request body, read only when a handler's input needs it.
class BodySource {
 public:
  enum class Outcome { Ok, TooLarge, Failed };
  struct Result {
    Outcome outcome = Outcome::Ok;
    std::string body;
    std::string error;  // why it could not be read
  };
  virtual ~BodySource() = default;
  // The whole body, at most `limit` bytes.
  virtual boost::asio::awaitable<Result> read(std::size_t limit) = 0;
};

// An answer body produced while it is sent (the event stream). Over either protocol it is
// made and written by its connection's own task, on the connection's lane, and the next
// piece is asked for only once the last has gone out (written to the socket, or framed
// for it): a client that does not keep up makes the stream lag instead of the server hold
// its output.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sets `piece` to the next piece to send (a non-empty one), or returns false at the end of
  // the body. The caller keeps `piece` from one call to the next, so that its buffer serves
  // again. The connection drops the stream (and stops asking) when the peer goes away.
  virtual boost::asio::awaitable<bool> next(std::string& piece) = 0;
};

// A piece's buffer larger than this (a burst's) is let go once the piece has gone out; an
// event's stays for the next. A stream that then goes quiet holds little.
inline constexpr std::size_t kKeptPiece = 16 * 1024;

// A part of an answer body that others share: text that lives as long as `owner` (none: as
// long as the program, a literal), which a user's budget counts as `owner_size` bytes, once
// however many of the user's answers refer to it.
struct SharedPiece {
  std::shared_ptr<const void> owner;
  std::size_t owner_size = 0;
  std::string_view text;
};

// An answer body made of shared pieces (the event memory's texts), written as they are: the
// server holds them once however many answers refer to them, and an answer that is never
// read holds references, not a copy.
class SharedBody {
 public:
  void append(SharedPiece piece) {
    size_ += piece.text.size();
    pieces_.push_back(std::move(piece));
  }
  const std::vector<SharedPiece>& pieces() const noexcept { return pieces_; }
  bool empty() const noexcept { return pieces_.empty(); }
  std::size_t size() const noexcept { return size_; }
  // Something released with the body (its charge on its user's budget).
  void keep(std::shared_ptr<const void> held) { held_ = std::move(held); }

 private:
  std::vector<SharedPiece> pieces_;
  std::size_t size_ = 0;
  std::shared_ptr<const void> held_;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  SharedBody shared;                   // when it has pieces, the body instead of `body`
  std::unique_ptr<BodyStream> stream;  // when set, the body is streamed instead

  static Response text(unsigned status, std::string body);
  static Response json(std::string body);
  static Response empty(unsigned status = 200);
};

}  // namespace quorveld::api::http
