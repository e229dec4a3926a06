// JSON writing: compact (no white space) or pretty (two spaces per level), keys in the
// order they are written, a key may be written more than once. Strings are escaped by the
// JSON rules (control characters as \uXXXX, UTF-8 passed through, invalid UTF-8 replaced by
// U+FFFD); doubles take their shortest form that reads back to the same value.
//
// A type declares its writing once, as a free function found by argument-dependent lookup:
//
//   void write_json(json::Writer& w, const Stop& v) {
//     w.begin_object();
//     w.member("id", v.id);
//     w.member("note", v.note);  // std::nullopt is written as null
//     w.end_object();
//   }
//
//   std::string text = json::to_string(stop);          // {"id":5,"note":null}
//   std::string pretty = json::to_string_pretty(stop);  // no newline after the last brace
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"

namespace quorveld::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; a value must follow.
  void key(std::string_view key);

  void null();
  void boolean(bool b);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);  // non-finite numbers are written as null
  void string(std::string_view s);
  // A complete JSON text written as the next value without checking (compact texts only
  // keep a pretty document pretty).
  void raw(std::string_view json_text);

  template <class T>
  void value(const T& v) {
    write_json(*this, v);
  }
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    write_json(*this, v);
  }

  Style style() const { return style_; }

 private:
  void before_value();

  std::string& out_;
  Style style_;
  std::size_t depth_ = 0;
  bool first_ = true;        // no member or element yet in the open container
  bool after_key_ = false;   // a key was written, its value comes next
};

// Appends the JSON string literal of `s` (with quotes) to `out`.
void append_escaped(std::string& out, std::string_view s);
// The shortest text of `d` that reads back to `d`: "1.0", "0.1", "1e+300" as "1e300".
void append_double(std::string& out, double d);

void write_json(Writer& w, bool b);
void write_json(Writer& w, double d);
void write_json(Writer& w, float f);
void write_json(Writer& w, std::string_view s);
void write_json(Writer& w, const std::string& s);
void write_json(Writer& w, const char* s);
void write_json(Writer& w, std::nullptr_t);
void write_json(Writer& w, const Value& v);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void write_json(Writer& w, I i) {
  if constexpr (std::is_signed_v<I>)
    w.number(static_cast<std::int64_t>(i));
  else
    w.number(static_cast<std::uint64_t>(i));
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v)
    write_json(w, *v);
  else
    w.null();
}
template <class T, class A>
void write_json(Writer& w, const std::vector<T, A>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}
template <class T, class C, class A>
void write_json(Writer& w, const std::map<std::string, T, C, A>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}
template <class T, class H, class E, class A>
void write_json(Writer& w, const std::unordered_map<std::string, T, H, E, A>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.member(k, v);
  w.end_object();
}

template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  write_json(w, v);
  return out;
}
template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  Writer w(out, Style::Pretty);
  write_json(w, v);
  return out;
}

}  // namespace quorveld::json
