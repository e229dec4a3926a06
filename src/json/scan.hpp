// A forward scan of a JSON text that builds nothing, for readers that want a few members
// of an object and the rest only checked: a fraction of the cost of a full read. It runs
// the parser's own tokenizer without recording tokens, so a text the scan goes through to
// its end is one the parser (json/read.hpp) reads. Where it would have to judge more than
// it does (a key with an escape, an escaped string asked for as it stands) the scan gives
// up, and a scan that gave up says nothing about the text: read it in full.
//
//   json::Scan s(text);
//   std::string_view key;
//   std::uint64_t id = 0;
//   bool ok = s.object_begin();
//   while (ok && s.next_key(key)) ok = key == "id" ? s.u64(id) : s.skip();
//   if (s.finish()) ...  // one object, with `id` as it was last read
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "json/tokenizer.hpp"
#include "json/value.hpp"

namespace quorveld::json {

class Scan {
 public:
  explicit Scan(std::string_view text)
      : tokens_(fits(text) ? text : std::string_view()), failed_(!fits(text)) {}

  // Each step returns false when the text does not go on as asked; the scan has then
  // given up and every later step returns false.
  bool object_begin() {
    if (!value_allowed() || !attempt([&] { tokens_.object_begin(); })) return false;
    first_ = true;
    return true;
  }
  // The next member's key, up to its ":"; after it, exactly one value step. False after
  // the object's last member, its "}" passed (or when the scan has given up).
  bool next_key(std::string_view& key) {
    if (tokens_.depth() == 0) return give_up();
    bool more = false;
    if (!attempt([&] { more = tokens_.next_key(first_, key); })) return false;
    first_ = false;
    if (!more && tokens_.depth() == 0) whole_ = true;
    return more;
  }
  // Any value, checked whole; `kind` is set to its kind.
  bool skip(Kind* kind = nullptr) {
    if (!value_step()) return false;
    if (kind) {
      const detail::Tok t = tokens_.last().type;
      *kind = t == detail::Tok::ObjectEnd  ? Kind::Object
              : t == detail::Tok::ArrayEnd ? Kind::Array
                                           : detail::kind_of(t);
    }
    return true;
  }
  // An integer from 0 to 2^64 - 1.
  bool u64(std::uint64_t& out) {
    if (!value_step() || tokens_.last().type != detail::Tok::UInt) return give_up();
    out = tokens_.last().u;
    return true;
  }
  // A string without escapes, as it stands between its quotes.
  bool plain_string(std::string_view& out) {
    if (!value_step()) return false;
    const detail::Token& t = tokens_.last();
    if (t.type != detail::Tok::String || t.decoded) return give_up();
    out = text_of(t);
    return true;
  }

  // Whether the scan went through the whole text: nothing given up, every object it
  // entered closed, only white space after the last.
  bool finish() {
    if (failed_ || tokens_.depth() != 0 || !whole_ || !tokens_.at_end()) return give_up();
    return true;
  }

 private:
  static bool fits(std::string_view text) {
    return text.size() < std::numeric_limits<std::uint32_t>::max();
  }
  bool give_up() {
    failed_ = true;
    return false;
  }
  template <class F>
  bool attempt(F step) {
    if (failed_) return false;
    try {
      step();
      return true;
    } catch (const detail::Failure&) {
      return give_up();
    }
  }
  // A value here: inside an object after its key, or the text's one top-level value.
  bool value_allowed() { return tokens_.depth() != 0 || !whole_ || give_up(); }
  bool value_step() {
    if (!value_allowed() || !attempt([&] { tokens_.value(); })) return false;
    if (tokens_.depth() == 0) whole_ = true;
    return true;
  }
  std::string_view text_of(const detail::Token& t) const {
    return std::string_view(tokens_.text() + t.s.off, t.s.len);
  }

  detail::Tokenizer<false> tokens_;
  bool first_ = false;   // no member of the innermost object read yet
  bool whole_ = false;   // the top-level value has been passed
  bool failed_ = false;
};

}  // namespace quorveld::json
