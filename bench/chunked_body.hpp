// The body of an HTTP/1.1 response read piece by piece, without its header and its chunked
// framing: a chunk's size line can fall anywhere in an event stream, inside an event's
// text too, so a reader that looks for a text in the raw bytes would miss some.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorveld::bench {

class ChunkedBody {
 public:
  // Appends the body bytes of `raw`, the next bytes read, to `out`. False once the body has
  // ended (the last chunk) or its framing is broken.
  bool feed(std::string_view raw, std::string& out) {
    pending_.append(raw);
    std::size_t at = 0;
    bool ok = true;
    while (ok && at < pending_.size()) {
      if (state_ == State::Header) {
        const std::size_t end = pending_.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        at = end + 4;
        state_ = State::Size;
      } else if (state_ == State::Size) {
        const std::size_t end = pending_.find("\r\n", at);
        if (end == std::string::npos) break;
        std::size_t size = 0;
        bool digits = false;
        for (std::size_t i = at; i < end && pending_[i] != ';'; ++i) {
          const char c = pending_[i];
          const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (v < 0) {
            ok = false;
            break;
          }
          size = size * 16 + static_cast<std::size_t>(v);
          digits = true;
        }
        if (!ok || !digits || size == 0) {
          ok = false;  // the last chunk, or no size
          break;
        }
        at = end + 2;
        left_ = size;
        state_ = State::Data;
      } else if (state_ == State::Data) {
        const std::size_t n = std::min(left_, pending_.size() - at);
        out.append(pending_, at, n);
        at += n;
        left_ -= n;
        if (left_ == 0) state_ = State::DataEnd;
      } else {
        if (pending_.size() - at < 2) break;
        if (pending_.compare(at, 2, "\r\n") != 0) ok = false;
        at += 2;
        state_ = State::Size;
      }
    }
    pending_.erase(0, at);
    return ok;
  }

 private:
  enum class State { Header, Size, Data, DataEnd };
  State state_ = State::Header;
  std::string pending_;
  std::size_t left_ = 0;
};

}  // namespace quorveld::bench
