/*
 * Turns a sequence of writer calls into JSON text appended to the caller's string. Keys and values
 * first pass through before_value(), which picks the comma and line break from the depth and two
 * flags. One first_ flag serves all nesting levels, because a container that has just closed is
 * itself an entry of its parent. Callers must balance begin and end calls and follow each key with
 * one value.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/read.hpp"
#include "json/utf8.hpp"

namespace quorveld::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void newline_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

}  // namespace

// Bytes that need no change are copied in runs. For a"b the quote at index 1 flushes a, writes \"
// and sets run to 2; the final append adds b.
void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence stays in the current run. One cut off by the end of the input gives 0,
      // since n - i limits the look-ahead.
      const std::size_t len = detail::utf8_sequence(p + i, n - i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Only one byte is consumed, so a truncated E2 82 at the end yields two replacement
          // characters.
          out += "\xEF\xBF\xBD";  // a byte that starts no UTF-8 sequence
        }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out += '"';
}

// Takes the shortest digits in scientific form and lays them out again by the position of the
// decimal point. 1234.5 arrives as 1.2345e+03, giving digits 12345, n = 5 and kk = 4, so the point
// goes after 1234.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]D[.DDD]e[+-]XX"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // std::from_chars accepts a minus but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  const int kk = exp + 1;  // the decimal point sits after kk digits
  const int k = kk - n;
  // Whole numbers: 1e+02 has kk = 3 and k = 2, giving 100.0. The .0 keeps the number a Float when
  // read back. 1e16 has kk = 17 and stays in exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 1.2e-04 has kk = -3, so three zeros precede the digits: 0.00012.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void Writer::before_value() {
  // The key already placed the comma and indentation, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(out_, depth_);
  first_ = false;
}

void Writer::begin_object() {
  // Must run before depth_ grows, so that the brace is placed at the parent's level.
  before_value();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::end_object() {
  --depth_;
  // The depth is already lowered, which lines the brace up with its opening line. An empty object
  // stays {} even in Pretty style.
  if (style_ == Style::Pretty && !first_) newline_indent(out_, depth_);
  out_ += '}';
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (style_ == Style::Pretty && !first_) newline_indent(out_, depth_);
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view key) {
  before_value();
  append_escaped(out_, key);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t n) {
  before_value();
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::number(std::int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::number(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void write_json(Writer& w, bool b) { w.boolean(b); }
void write_json(Writer& w, double d) { w.number(d); }
// Digits are the shortest for the widened double, so 0.1f is written as 0.10000000149011612.
void write_json(Writer& w, float f) { w.number(static_cast<double>(f)); }
void write_json(Writer& w, std::string_view s) { w.string(s); }
void write_json(Writer& w, const std::string& s) { w.string(s); }
// Without this overload a const char* would convert to bool and be written as true.
void write_json(Writer& w, const char* s) { w.string(s); }
void write_json(Writer& w, std::nullptr_t) { w.null(); }

void write_json(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(*v.as_bool()); return;
    case Kind::UInt: w.number(*v.as_uint()); return;
    case Kind::Int: w.number(*v.as_int()); return;
    case Kind::Float: w.number(*v.as_float()); return;
    case Kind::String: w.string(*v.as_string()); return;
    case Kind::Array:
      w.begin_array();
      for (const auto& e : *v.as_array()) write_json(w, e);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : *v.as_object()) w.member(k, e);
      w.end_object();
      return;
  }
}

namespace detail {
std::string compact_text(const Value& value) { return to_string(value); }
}  // namespace detail

}  // namespace quorveld::json
