// The tokenizer of the strict reader: one pass over the text, no recursion. It stops at
// the first syntax error and leaves an Error token there, so readers report type errors
// found before it first, in text order, and the syntax error only when they reach it.
// Run without recording tokens, the same code is the scan's check of the values it steps
// over (json/scan.hpp), so that the scan accepts exactly what the parser does. Internal
// to src/json.
#pragma once

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "json/document.hpp"
#include "json/utf8.hpp"

namespace quorveld::json::detail {

inline constexpr std::size_t kMaxDepth = 128;

inline constexpr char kEofValue[] = "EOF while parsing a value";
inline constexpr char kEofList[] = "EOF while parsing a list";
inline constexpr char kEofObject[] = "EOF while parsing an object";
inline constexpr char kEofString[] = "EOF while parsing a string";
inline constexpr char kExpectedColon[] = "expected `:`";
inline constexpr char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
inline constexpr char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
inline constexpr char kExpectedIdent[] = "expected ident";
inline constexpr char kExpectedValue[] = "expected value";
inline constexpr char kInvalidEscape[] = "invalid escape";
inline constexpr char kInvalidNumber[] = "invalid number";
inline constexpr char kNumberOutOfRange[] = "number out of range";
inline constexpr char kInvalidUnicode[] = "invalid unicode code point";
inline constexpr char kControlChar[] = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr char kKeyMustBeString[] = "key must be a string";
inline constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";
inline constexpr char kTrailingComma[] = "trailing comma";
inline constexpr char kUnexpectedEndOfHex[] = "unexpected end of hex escape";
inline constexpr char kRecursionLimit[] = "recursion limit exceeded";
inline constexpr char kTooLarge[] = "JSON text larger than 4 GiB";

// Unwinds the tokenizer to its caller; parse() finds the details in the Document.
struct Failure {};

inline void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// kRecord: the parser's tokenizer, which records every token and decoded string in its
// Document. Otherwise it only checks, and keeps the last token for its caller to look at.
template <bool kRecord>
class Tokenizer {
 public:
  explicit Tokenizer(Document& doc)
    requires kRecord
      : doc_(&doc), p_(doc.text.data()), n_(static_cast<std::uint32_t>(doc.text.size())) {}
  // Checks a text of less than 4 GiB for the scan, which steps through it.
  explicit Tokenizer(std::string_view text)
    requires(!kRecord)
      : p_(text.data()), n_(static_cast<std::uint32_t>(text.size())) {}

  void run()
    requires kRecord
  {
    value();
    // Only white space may follow; reported after the value has been read.
    std::uint32_t i = doc_->skip_ws(i_);
    if (i < n_) {
      doc_->trailing = true;
      doc_->trailing_offset = i + 1;
    }
  }

  // One whole value, from the white space before it. Throws Failure.
  void value() {
    const std::uint32_t base = depth_;
    parse_value();
    while (depth_ != base) {
      after_value();
    }
  }

  // The scan's steps. Each throws Failure where the parser would fail, and where the
  // scan gives up.
  // An object's "{", from the white space before it.
  void object_begin()
    requires(!kRecord)
  {
    skip_ws();
    if (i_ >= n_ || p_[i_] != '{') throw Failure{};
    open(Tok::ObjectBegin);
  }
  // The next key of the innermost object up to its ":", or false after its "}". `first`:
  // no member of it has been read. The key is taken as it stands: one with an escape, a
  // control character or a byte beyond ASCII is given up on, as is any fault.
  bool next_key(bool first, std::string_view& key)
    requires(!kRecord)
  {
    // In locals: as far as the compiler knows, the members may alias the text's bytes.
    const char* const p = p_;
    const std::string_view text(p, n_);
    std::uint32_t i = skip_white_space(text, i_);
    if (i >= text.size()) throw Failure{};
    char c = p[i];
    if (c == '}') {
      i_ = i;
      close(Tok::ObjectEnd);
      return false;
    }
    if (!first) {
      if (c != ',') throw Failure{};
      i = skip_white_space(text, i + 1);
      if (i >= text.size()) throw Failure{};
      c = p[i];
    }
    if (c != '"') throw Failure{};
    const auto* up = reinterpret_cast<const unsigned char*>(p);
    std::uint32_t stop = plain_run_end(up, i + 1);
    auto plain = [](unsigned char b) { return b != '"' && b != '\\' && b >= 0x20 && b < 0x80; };
    while (stop < text.size() && plain(up[stop])) ++stop;
    if (stop >= text.size() || p[stop] != '"') throw Failure{};
    key = text.substr(i + 1, stop - i - 1);
    i = skip_white_space(text, stop + 1);
    if (i >= text.size() || p[i] != ':') throw Failure{};
    i_ = i + 1;
    return true;
  }
  // Whether only white space is left.
  bool at_end()
    requires(!kRecord)
  {
    skip_ws();
    return i_ == n_;
  }
  std::uint32_t depth() const { return depth_; }
  const char* text() const { return p_; }
  // The last token: a scalar, or the closer of an object or array.
  const Token& last() const
    requires(!kRecord)
  {
    return last_;
  }

 private:
  // Errors: `consumed` reports the bytes read so far, `peeked` the byte looked at.
  [[noreturn]] void fail_at(const char* text, std::uint32_t offset,
                            Category category = Category::Syntax) {
    if constexpr (kRecord) {
      doc_->failed = true;
      doc_->error_text = text;
      doc_->error_category = category;
      doc_->error_offset = offset;
      const auto error_index = static_cast<std::uint32_t>(doc_->tokens.size());
      Token t{};
      t.type = Tok::Error;
      t.begin = t.end = offset;
      doc_->tokens.push_back(t);
      for (std::uint32_t k = 0; k < depth_; ++k) doc_->tokens[open_[k]].match = error_index;
    }
    throw Failure{};
  }
  [[noreturn]] void fail_consumed(const char* text, std::uint32_t i) {
    fail_at(text, i, eof_category(text));
  }
  [[noreturn]] void fail_peeked(const char* text, std::uint32_t i) {
    fail_at(text, i + 1 < n_ ? i + 1 : n_, eof_category(text));
  }
  static Category eof_category(const char* text) {
    return std::strncmp(text, "EOF", 3) == 0 ? Category::Eof : Category::Syntax;
  }

  void skip_ws() { i_ = skip_white_space(std::string_view(p_, n_), i_); }

  Token& push(Tok type, std::uint32_t begin, std::uint32_t end) {
    Token* slot;
    if constexpr (kRecord)
      slot = &doc_->tokens.emplace_back();
    else
      slot = &last_;
    Token& t = *slot;
    t.type = type;
    t.decoded = false;
    t.begin = begin;
    t.end = end;
    t.u = 0;
    return t;
  }

  void open(Tok type) {
    if (depth_ + 1 >= kMaxDepth) fail_peeked(kRecursionLimit, i_);
    open_array_[depth_] = type == Tok::ArrayBegin;
    if constexpr (kRecord) open_[depth_] = static_cast<std::uint32_t>(doc_->tokens.size());
    ++depth_;
    push(type, i_, i_ + 1);
    ++i_;
  }

  void close(Tok type) {
    --depth_;
    if constexpr (!kRecord) {
      push(type, i_, i_ + 1);
      ++i_;
      return;
    }
    const std::uint32_t begin = open_[depth_];
    const auto index = static_cast<std::uint32_t>(doc_->tokens.size());
    push(type, i_, i_ + 1);
    ++i_;
    Token& b = doc_->tokens[begin];
    b.match = index;
    b.end = i_;
  }

  // Parses one value; for an object or array only its opening and, when empty, closing.
  void parse_value() {
    skip_ws();
    value_here();
  }

  // parse_value() after the white space before the value. Strings and numbers, the
  // common values, are tested for first.
  void value_here() {
    if (i_ >= n_) fail_peeked(kEofValue, i_);
    const char c = p_[i_];
    if (c == '"') {
      string();
      return;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (!short_number()) number();
      return;
    }
    switch (c) {
      case '{':
        open(Tok::ObjectBegin);
        skip_ws();
        if (i_ >= n_) fail_peeked(kEofObject, i_);
        if (p_[i_] == '}') {
          close(Tok::ObjectEnd);
          return;
        }
        if (p_[i_] != '"') fail_peeked(kKeyMustBeString, i_);
        key_and_colon();
        parse_value();
        return;
      case '[':
        open(Tok::ArrayBegin);
        skip_ws();
        if (i_ >= n_) fail_peeked(kEofList, i_);
        if (p_[i_] == ']') {
          close(Tok::ArrayEnd);
          return;
        }
        value_here();
        return;
      case 'n': ident("null", Tok::Null); return;
      case 't': ident("true", Tok::True); return;
      case 'f': ident("false", Tok::False); return;
      default: fail_peeked(kExpectedValue, i_);
    }
  }

  void key_and_colon() {
    string();
    skip_ws();
    if (i_ >= n_) fail_peeked(kEofObject, i_);
    if (p_[i_] != ':') fail_peeked(kExpectedColon, i_);
    ++i_;
  }

  // After a complete value inside the innermost open container.
  void after_value() {
    skip_ws();
    const bool array = open_array_[depth_ - 1];
    if (i_ >= n_) fail_peeked(array ? kEofList : kEofObject, i_);
    const char c = p_[i_];
    if (c == (array ? ']' : '}')) {
      close(array ? Tok::ArrayEnd : Tok::ObjectEnd);
      return;
    }
    if (c != ',') fail_peeked(array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd, i_);
    ++i_;
    skip_ws();
    if (i_ >= n_) fail_peeked(kEofValue, i_);
    if (p_[i_] == (array ? ']' : '}')) fail_peeked(kTrailingComma, i_);
    if (array) {
      value_here();
      return;
    }
    if (p_[i_] != '"') fail_peeked(kKeyMustBeString, i_);
    key_and_colon();
    parse_value();
  }

  void ident(const char* word, Tok type) {
    const std::uint32_t begin = i_;
    ++i_;
    for (const char* w = word + 1; *w; ++w) {
      if (i_ >= n_) fail_consumed(kEofValue, i_);
      if (p_[i_] != *w) fail_consumed(kExpectedIdent, i_ + 1);
      ++i_;
    }
    push(type, begin, i_);
  }

  // Most numbers are small non-negative integers. One of up to 19 digits (so it fits)
  // that no fraction, exponent or further digit follows is read here; false leaves every
  // other number to number(), which reads these the same.
  bool short_number() {
    const char* const p = p_;
    const std::uint32_t n = n_;
    const std::uint32_t begin = i_;
    auto digit = [p](std::uint32_t k) { return static_cast<unsigned char>(p[k] - '0'); };
    std::uint64_t value = digit(begin);
    if (value > 9) return false;  // a minus sign
    std::uint32_t i = begin + 1;
    if (value != 0) {
      const std::uint32_t fit = n - begin > 19 ? begin + 19 : n;
      for (; i < fit && digit(i) <= 9; ++i) value = value * 10 + digit(i);
    }
    if (i < n && (digit(i) <= 9 || p[i] == '.' || p[i] == 'e' || p[i] == 'E')) return false;
    i_ = i;
    push(Tok::UInt, begin, i).u = value;
    return true;
  }

  void number() {
    const std::uint32_t begin = i_;
    bool negative = false;
    if (p_[i_] == '-') {
      negative = true;
      ++i_;
      if (i_ >= n_) fail_consumed(kEofValue, i_);
    }
    const char first = p_[i_];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      ++i_;
      if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') fail_peeked(kInvalidNumber, i_);
    } else if (first >= '1' && first <= '9') {
      const std::uint32_t digits = i_;
      // Eight digits at a time while the total stays within 16 (19 digits always fit).
      std::uint64_t chunk;
      while (i_ - digits <= 8 && n_ - i_ >= 8 && eight_digits(p_ + i_, chunk)) {
        significand = significand * 100000000 + chunk;
        i_ += 8;
      }
      for (; i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9'; ++i_) {
        const auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
        if (i_ - digits >= 19 &&
            significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          is_float = true;  // too large for 64 bits: read as a floating point number
          while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
          break;
        }
        significand = significand * 10 + digit;
      }
    } else {
      fail_consumed(kInvalidNumber, i_ + 1);
    }
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      const std::uint32_t digits = i_;
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
      if (i_ == digits) {
        if (i_ >= n_) fail_peeked(kEofValue, i_);
        fail_peeked(kInvalidNumber, i_);
      }
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) fail_consumed(kEofValue, i_);
      if (p_[i_] < '0' || p_[i_] > '9') fail_consumed(kInvalidNumber, i_ + 1);
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (!is_float) {
      if (!negative) {
        push(Tok::UInt, begin, i_).u = significand;
        return;
      }
      // -0 and numbers below -2^63 are floating point numbers.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        push(Tok::Int, begin, i_).i =
            static_cast<std::int64_t>(~significand + 1);  // two's complement negation
        return;
      }
    }
    double value = 0;
    const auto res = std::from_chars(p_ + begin, p_ + i_, value);
    if (res.ec == std::errc::result_out_of_range) {
      if (overflows(begin)) fail_consumed(kNumberOutOfRange, i_);
      value = negative ? -0.0 : 0.0;
    }
    push(Tok::Float, begin, i_).f = value;
  }

  // Whether p[0..8) are all decimal digits; if so `value` is their number.
  static bool eight_digits(const char* p, std::uint64_t& value) {
    if constexpr (std::endian::native != std::endian::little) return false;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A digit is 0x30-0x39: high nibble 3, and adding 6 leaves it below 0x40.
    if ((((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4))) !=
        0x3333333333333333)
      return false;
    // Little-endian: the first digit is the lowest byte. Pairs, then fours, then eight.
    w = (w & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
    w = (w & 0x00FF00FF00FF00FF) * 6553601 >> 16;
    value = (w & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
    return true;
  }

  // Whether the out-of-range number at [begin, i_) is too large (rather than too small).
  bool overflows(std::uint32_t begin) const {
    std::uint32_t j = begin;
    if (p_[j] == '-') ++j;
    std::int64_t magnitude = 0;  // decimal exponent of the first significant digit
    bool seen = false;
    std::int64_t leading_fraction_zeros = 0;
    bool in_fraction = false;
    for (; j < i_ && p_[j] != 'e' && p_[j] != 'E'; ++j) {
      if (p_[j] == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen && p_[j] == '0') {
        if (in_fraction) ++leading_fraction_zeros;
        continue;
      }
      seen = true;
      if (!in_fraction) ++magnitude;
    }
    if (!seen) return false;
    if (magnitude == 0) magnitude = -leading_fraction_zeros;
    std::int64_t exponent = 0;
    if (j < i_) {
      ++j;
      bool neg = false;
      if (p_[j] == '+' || p_[j] == '-') neg = p_[j++] == '-';
      for (; j < i_; ++j) {
        exponent = exponent * 10 + (p_[j] - '0');
        if (exponent > 1'000'000'000) break;
      }
      if (neg) exponent = -exponent;
    }
    return magnitude + exponent > 0;
  }

  void string() {
    // Most strings have no escapes and no multi-byte characters: the first byte that
    // stops the scan is the closing quote.
    const std::uint32_t begin = i_;
    const std::uint32_t stop = plain_run_end(reinterpret_cast<const unsigned char*>(p_), i_ + 1);
    if (stop < n_ && p_[stop] == '"') {
      i_ = stop + 1;
      Token& t = push(Tok::String, begin, i_);
      t.s.off = begin + 1;
      t.s.len = stop - (begin + 1);
      return;
    }
    string_in_full();
  }

  [[gnu::noinline]] void string_in_full() {
    const std::uint32_t begin = i_;
    ++i_;
    std::uint32_t run = i_;
    bool decoded = false;
    bool bad_utf8 = false;
    std::uint32_t off = 0;
    const auto* up = reinterpret_cast<const unsigned char*>(p_);
    for (;;) {
      for (;;) {
        i_ = plain_run_end(up, i_);
        if (i_ >= n_) break;
        const unsigned char c = up[i_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          const std::size_t len = utf8_sequence(up + i_, n_ - i_);
          if (len == 0) {
            bad_utf8 = true;
            ++i_;
          } else {
            i_ += static_cast<std::uint32_t>(len);
          }
          continue;
        }
        ++i_;
      }
      if (i_ >= n_) fail_consumed(kEofString, n_);
      const char c = p_[i_];
      if (c == '"') break;
      if (c != '\\') fail_consumed(kControlChar, i_ + 1);
      if (!decoded) {
        decoded = true;
        if constexpr (kRecord) off = static_cast<std::uint32_t>(doc_->strings.size());
      }
      if constexpr (kRecord) doc_->strings.append(p_ + run, i_ - run);
      ++i_;
      escape();
      run = i_;
    }
    ++i_;  // the closing quote
    if (bad_utf8) fail_consumed(kInvalidUnicode, i_);
    Token& t = push(Tok::String, begin, i_);
    if (decoded) {
      t.decoded = true;
      if constexpr (kRecord) {
        doc_->strings.append(p_ + run, i_ - 1 - run);
        t.s.off = off;
        t.s.len = static_cast<std::uint32_t>(doc_->strings.size()) - off;
      }
    } else {
      t.s.off = begin + 1;
      t.s.len = i_ - 1 - (begin + 1);
    }
  }

  // The offset of the first byte at or after `i` that is a quote, a backslash, a control
  // character or not ASCII, else the end of the text. Without SSE2 (or in a text shorter
  // than 16 bytes) it returns `i` and the caller looks at the bytes one by one.
  std::uint32_t plain_run_end(const unsigned char* up, std::uint32_t i) const {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // As signed bytes, controls (0x00-0x1F) and non-ASCII bytes (0x80-0xFF) are the
    // ones below 0x20.
    const __m128i space = _mm_set1_epi8(0x20);
    while (n_ - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmplt_epi8(v, space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) return i + static_cast<std::uint32_t>(__builtin_ctz(mask));
      i += 16;
    }
    if (i < n_ && n_ >= 16) {
      // The last 16 bytes of the text, ignoring those before `i`.
      const std::uint32_t base = n_ - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + base));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmplt_epi8(v, space));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop)) & (~0u << (i - base));
      return mask != 0 ? base + static_cast<std::uint32_t>(__builtin_ctz(mask)) : n_;
    }
#endif
    return i;
  }

  void escape() {
    if (i_ >= n_) fail_consumed(kEofString, n_);
    const char c = p_[i_++];
    switch (c) {
      case '"': put('"'); return;
      case '\\': put('\\'); return;
      case '/': put('/'); return;
      case 'b': put('\b'); return;
      case 'f': put('\f'); return;
      case 'n': put('\n'); return;
      case 'r': put('\r'); return;
      case 't': put('\t'); return;
      case 'u': break;
      default: fail_consumed(kInvalidEscape, i_);
    }
    std::uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) fail_consumed(kLoneSurrogate, i_);
    if (n < 0xD800 || n > 0xDBFF) {
      put_code_point(n);
      return;
    }
    // A leading surrogate: a trailing one must follow as another \u escape.
    if (i_ >= n_) fail_consumed(kEofString, n_);
    if (p_[i_] != '\\') fail_consumed(kUnexpectedEndOfHex, i_ + 1);
    ++i_;
    if (i_ >= n_) fail_consumed(kEofString, n_);
    if (p_[i_] != 'u') fail_consumed(kUnexpectedEndOfHex, i_ + 1);
    ++i_;
    const std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_consumed(kLoneSurrogate, i_);
    put_code_point((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  void put(char c) {
    if constexpr (kRecord) doc_->strings += c;
  }
  void put_code_point(std::uint32_t cp) {
    if constexpr (kRecord) push_utf8(doc_->strings, cp);
  }

  std::uint32_t hex4() {
    if (n_ - i_ < 4) fail_consumed(kEofString, n_);
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit_value(p_[i_ + k]);
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) fail_consumed(kInvalidEscape, i_);
    return v;
  }

  Document* doc_ = nullptr;
  const char* p_;
  std::uint32_t n_;
  std::uint32_t i_ = 0;
  // The token indexes of the open objects and arrays, innermost last (only recorded).
  std::uint32_t open_[kRecord ? kMaxDepth : 1];
  bool open_array_[kMaxDepth];
  std::uint32_t depth_ = 0;
  Token last_{};  // without kRecord: the last token
};


}  // namespace quorveld::json::detail
