// Strict, typed JSON reading. A text is parsed once into a flat token list; typed readers
// then walk it with the rules every reader of the system shares: unknown keys are skipped
// (their values must still be well-formed), a known key given twice is an error, missing
// required fields are errors, types are never converted, and every error says where it
// happened ("... at line L column C").
//
// A type declares its reading once, as a free function found by argument-dependent lookup:
//
//   struct Stop { std::uint64_t id = 0; std::optional<std::string> note; };
//
//   void read_json(const json::Reader& r, Stop& v) {
//     json::read_struct(r, "Stop", json::field("id", v.id), json::field("note", v.note));
//   }
//
//   Stop s = json::from_str<Stop>(R"({"id":5,"level":3})");  // throws json::Error
//
// read_struct takes the object form (any order, unknown keys skipped) and the array form
// (the fields in declaration order); field() is required (absent for a std::optional),
// field_or_default() keeps the preset value, field_with() reads through a function.
// Enumerations: read_unit_variant, read_externally_tagged, read_internally_tagged and
// read_untagged. Any JSON: json::Value. A JSON text inside a string: read_embedded.
// Hand-written readers use Reader::for_each_member / for_each_element and the Reader's
// error functions, which produce the same texts.
//
// Buffered content. Where a reader must look at a value before it knows its type (tagged
// and untagged enumerations), the value is first checked whole and then read "buffered":
// errors found there carry no position of their own; the nearest object or array reader
// around it that reads the text directly adds the place where it stopped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace quorveld::json {

namespace detail {
class Document;
struct Exclusion {
  std::string_view key;
  const Exclusion* next;
};
}  // namespace detail

class Reader;

struct Member;

// A cursor on one JSON value inside a parsed text. Cheap to copy; reading never moves
// it, so the same value can be read again (untagged enumerations do that).
class Reader {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  // Scalars, with the reader's invalid-type and invalid-value texts on mismatch.
  bool read_bool() const;
  std::string_view read_str() const;  // valid as long as the parse lives
  std::string read_string() const { return std::string(read_str()); }
  std::uint64_t read_u64() const { return read_unsigned(UINT64_MAX, "u64"); }
  std::int64_t read_i64() const { return read_signed(INT64_MIN, INT64_MAX, "i64"); }
  double read_f64() const;
  void read_unit() const;  // null
  // Any integer type, range-checked ("invalid value: integer `300`, expected u8").
  template <class I>
  I read_integer() const;

  // Any type with a read_json overload.
  template <class T>
  T read() const;
  template <class T>
  void read_into(T& out) const;

  // Objects and arrays. `expected` names the type being read ("a map", "struct Foo")
  // in the invalid-type error for a value of another kind. The callback may throw;
  // errors without a position get the one where the object reader stopped.
  template <class F>  // void(const Member&)
  void for_each_member(std::string_view expected, F&& fn) const;
  template <class F>  // void(const Reader& element)
  void for_each_element(std::string_view expected, F&& fn) const;
  // The number of elements or members (repeated keys counted each time).
  std::size_t size() const;
  // For an array, the number of its elements up to the first syntax error (at least
  // the number a reader will see); 0 for other values. Never throws.
  std::size_t length_hint() const noexcept;

  // The value as it appears in the text ("compact" only when the text was compact).
  std::string_view raw_text() const;

  // Errors about this value.
  // "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
  // "sequence", "map": what serves as the "invalid type: {found}" of an error.
  std::string unexpected() const;
  [[noreturn]] void invalid_type(std::string_view expected) const;
  // "invalid type: {found}, expected {expected}" for a found kind that is not this value's
  // own ("unit variant" for a variant name where content was needed).
  [[noreturn]] void invalid_type_as(std::string_view found, std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;
  [[noreturn]] void invalid_length(std::size_t length, std::string_view expected) const;
  // An error with any text, placed after this value as its own reader would place it
  // (after a scalar; after the closing bracket of an object or array, as for a missing
  // field).
  [[noreturn]] void fail(std::string text) const;
  [[noreturn]] void missing_field(std::string_view name) const;

  // This value, checked whole for syntax errors, read as buffered content from now on.
  Reader buffered() const;
  bool is_buffered() const { return mode_ != kDirect; }

  // internal
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) const;
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) const;

  class ObjectCursor;
  class ArrayCursor;
  ObjectCursor begin_object(std::string_view expected) const;
  ArrayCursor begin_array(std::string_view expected) const;

  static constexpr std::uint8_t kDirect = 0;
  static constexpr std::uint8_t kBuffered = 1;
  // Buffered content that came from a generic JSON value (from_value): the same as
  // buffered, but an array longer than a structure is reported as an array.
  static constexpr std::uint8_t kFromValue = 2;

  Reader() = default;
  Reader(const detail::Document* doc, std::uint32_t index, std::uint8_t mode,
         std::uint32_t skip = 0, const detail::Exclusion* excluded = nullptr)
      : doc_(doc), index_(index), mode_(mode), skip_(skip), excluded_(excluded) {}
  const detail::Document* document() const { return doc_; }
  std::uint32_t index() const { return index_; }
  std::uint8_t mode() const { return mode_; }
  std::uint32_t skip() const { return skip_; }
  const detail::Exclusion* excluded() const { return excluded_; }

 private:
  const detail::Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint8_t mode_ = kDirect;
  // Internally tagged content: leading array elements and object keys to pass over.
  std::uint32_t skip_ = 0;
  const detail::Exclusion* excluded_ = nullptr;
};

// One member of an object, during iteration.
struct Member {
  std::string_view key;
  Reader value;

  // "duplicate field `key`", placed after the key as the object reader would place it.
  [[noreturn]] void duplicate_field() const;

  // internal: the key's token
  std::uint32_t key_index = 0;
};

class Reader::ObjectCursor {
 public:
  // Moves to the next member; false after the last one, and on every later call.
  bool next();
  const Member& member() const { return member_; }
  // Rethrows `e` with the position where this object reader stopped when it has none.
  [[noreturn]] void rethrow(const Error& e) const;

  ObjectCursor(const Reader& object);

 private:
  Reader object_;
  Member member_;
  std::uint32_t next_;  // token index of the next key
  bool done_ = false;   // next() has returned false
};

class Reader::ArrayCursor {
 public:
  // Moves to the next element; false after the last one, and on every later call.
  bool next();
  const Reader& element() const { return element_; }
  std::size_t count() const { return count_; }  // elements read so far
  [[noreturn]] void rethrow(const Error& e) const;

  ArrayCursor(const Reader& array);

 private:
  Reader array_;
  Reader element_;
  std::uint32_t next_;
  std::size_t count_ = 0;
  bool done_ = false;  // next() has returned false
};

template <class F>
void Reader::for_each_member(std::string_view expected, F&& fn) const {
  ObjectCursor c = begin_object(expected);
  try {
    while (c.next()) fn(c.member());
  } catch (const Error& e) {
    c.rethrow(e);
  }
}

template <class F>
void Reader::for_each_element(std::string_view expected, F&& fn) const {
  ArrayCursor c = begin_array(expected);
  try {
    while (c.next()) fn(c.element());
  } catch (const Error& e) {
    c.rethrow(e);
  }
}

template <class I>
I Reader::read_integer() const {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  constexpr std::string_view names[2][4] = {{"u8", "u16", "u32", "u64"},
                                            {"i8", "i16", "i32", "i64"}};
  constexpr int size_index = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  if constexpr (std::is_signed_v<I>) {
    return static_cast<I>(read_signed(std::numeric_limits<I>::min(),
                                      std::numeric_limits<I>::max(), names[1][size_index]));
  } else {
    return static_cast<I>(read_unsigned(std::numeric_limits<I>::max(), names[0][size_index]));
  }
}

// ---- Reading of common types -------------------------------------------------------

void read_json(const Reader& r, bool& out);
void read_json(const Reader& r, std::string& out);
void read_json(const Reader& r, double& out);
void read_json(const Reader& r, float& out);
void read_json(const Reader& r, Value& out);  // any JSON value ("any valid JSON value")
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void read_json(const Reader& r, I& out) {
  out = r.read_integer<I>();
}

// null is absent; anything else is read as T.
template <class T>
void read_json(const Reader& r, std::optional<T>& out) {
  if (r.is_null()) {
    out.reset();
    return;
  }
  T v{};
  read_json(r, v);
  out = std::move(v);
}

template <class T>
void read_json(const Reader& r, std::vector<T>& out) {
  out.clear();
  if (const std::size_t n = r.length_hint()) out.reserve(n);
  r.for_each_element("a sequence", [&](const Reader& e) {
    // Read in place; an element that fails is not kept.
    T& v = out.emplace_back();
    try {
      read_json(e, v);
    } catch (...) {
      out.pop_back();
      throw;
    }
  });
}

// String-keyed maps: a repeated key replaces the earlier value.
template <class T, class C, class A>
void read_json(const Reader& r, std::map<std::string, T, C, A>& out) {
  out.clear();
  r.for_each_member("a map", [&](const Member& m) {
    T v{};
    read_json(m.value, v);
    out.insert_or_assign(std::string(m.key), std::move(v));
  });
}
template <class T, class H, class E, class A>
void read_json(const Reader& r, std::unordered_map<std::string, T, H, E, A>& out) {
  out.clear();
  r.for_each_member("a map", [&](const Member& m) {
    T v{};
    read_json(m.value, v);
    out.insert_or_assign(std::string(m.key), std::move(v));
  });
}

template <class T>
T Reader::read() const {
  T v{};
  read_json(*this, v);
  return v;
}
template <class T>
void Reader::read_into(T& out) const {
  read_json(*this, out);
}

// ---- Structures ----------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,  // missing is "missing field `x`"; needed in the array form
  Optional,  // missing is absent (std::optional fields); needed in the array form
  Default,   // missing keeps the target's current value, in both forms
};

struct FieldRef {
  std::string_view name;
  Presence presence;
  void* target;
  void (*read)(void* target, const Reader& value);
  void (*absent)(void* target);  // called for a missing Optional field
};

template <class T>
struct FieldRefOf {
  static void read(void* target, const Reader& value) { read_json(value, *static_cast<T*>(target)); }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void reset_optional(void* target) {
  static_cast<T*>(target)->reset();
}
}  // namespace detail

// A field read with read_json into `target`: required, or optional when `target` is a
// std::optional (a missing key then reads as absent, like null).
template <class T>
FieldRef field(std::string_view name, T& target) {
  if constexpr (detail::IsOptional<T>::value) {
    return {name, Presence::Optional, &target, &FieldRefOf<T>::read, &detail::reset_optional<T>};
  } else {
    return {name, Presence::Required, &target, &FieldRefOf<T>::read, nullptr};
  }
}

// A field whose absence keeps the value `target` already holds (its default).
template <class T>
FieldRef field_or_default(std::string_view name, T& target) {
  return {name, Presence::Default, &target, &FieldRefOf<T>::read, nullptr};
}

// A field read by `fn(const Reader&)`; `fn` must outlive the read_struct call.
template <class F>
FieldRef field_with(std::string_view name, Presence presence, F& fn) {
  return {name, presence, &fn,
          [](void* f, const Reader& value) { (*static_cast<F*>(f))(value); }, nullptr};
}

// Reads the structure `name` (used in "struct Name" and "struct Name with N elements")
// from an object or an array of its fields in declaration order.
void read_struct(const Reader& r, std::string_view name, std::span<const FieldRef> fields);
inline void read_struct(const Reader& r, std::string_view name,
                        std::initializer_list<FieldRef> fields) {
  read_struct(r, name, std::span<const FieldRef>(fields.begin(), fields.size()));
}
template <class... F>
  requires(std::is_same_v<F, FieldRef> && ...)
void read_struct(const Reader& r, std::string_view name, F... fields) {
  const FieldRef list[] = {fields...};
  read_struct(r, name, std::span<const FieldRef>(list, sizeof...(F)));
}

// ---- Enumerations --------------------------------------------------------------------

// A unit variant of an externally tagged enumeration: its name as a string, or an object
// with the name as its only key and null as value. Returns the index in `names`.
// "unknown variant `x`, expected one of `a`, `b`, `c`".
std::size_t read_unit_variant(const Reader& r, std::span<const std::string_view> names);
inline std::size_t read_unit_variant(const Reader& r,
                                     std::initializer_list<std::string_view> names) {
  return read_unit_variant(r, std::span<const std::string_view>(names.begin(), names.size()));
}

// An externally tagged enumeration: a variant name as a string, or an object whose one
// member has the variant name as key and its content as value. Calls
// read_variant(index, content), with content null for the string form. A variant with
// content given as a bare name can be refused with
// r.invalid_type_as("unit variant", "newtype variant").
template <class F>  // void(std::size_t variant, const Reader* content)
void read_externally_tagged(const Reader& r, std::span<const std::string_view> names,
                            F&& read_variant);

// A variant name: a string naming one of `names`; in buffered content also the index
// as an integer ("expected variant index 0 <= i < 3").
std::size_t read_variant_identifier(const Reader& r, std::span<const std::string_view> names);

// The "unknown variant `x`, expected ..." text.
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> names);

// An internally tagged enumeration: an object whose member `tag` names the variant, or an
// array whose first element does. Calls read_variant(index, content), where content is
// the rest of the object (without the tag) or of the array, as buffered content.
// "internally tagged enum Name" is the expectation for other kinds of values.
template <class F>  // void(std::size_t variant, const Reader& content)
void read_internally_tagged(const Reader& r, std::string_view enum_name, std::string_view tag,
                            std::span<const std::string_view> variants, F&& read_variant);

// An untagged enumeration: each alternative (void(const Reader&), throwing json::Error
// when the value does not fit) is tried on the buffered value in order; the first that
// returns wins. Otherwise "data did not match any variant of untagged enum Name".
template <class... F>
void read_untagged(const Reader& r, std::string_view enum_name, F&&... alternatives);

// ---- Entry points --------------------------------------------------------------------

// A parsed JSON text. Owns the tokens; readers point into it and into `text`, which must
// outlive it. Most callers use from_str instead.
class Parsed {
 public:
  explicit Parsed(std::string_view text);
  ~Parsed();
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  Reader root() const;
  // After reading: fails with "trailing characters at line L column C" when more than
  // white space follows the value.
  void finish() const;

 private:
  detail::Document* doc_;
};

// Reads one T from a JSON text: the whole text must be one value with only white space
// around it. Throws json::Error.
template <class T>
T from_str(std::string_view text) {
  Parsed p(text);
  T v{};
  read_json(p.root(), v);
  p.finish();
  return v;
}
template <class T>
void from_str(std::string_view text, T& out) {
  Parsed p(text);
  read_json(p.root(), out);
  p.finish();
}

// Reads one T from a generic value, as buffered content (errors have no position).
template <class T>
T from_value(const Value& value);

Value parse(std::string_view text);

// Reads the string value `r` and then its contents as one JSON text holding a T (a JSON
// document carried inside a JSON string). An error in the inner text becomes a data error
// whose text is the inner error's message.
template <class T>
T read_embedded(const Reader& r);

// ---- Implementation of the templates -------------------------------------------------

namespace detail {
std::string compact_text(const Value& value);  // from write.cpp's writer
struct ExternalTag {
  std::size_t variant = 0;
  bool has_content = false;
  Reader content;
};
ExternalTag external_tag(const Reader& r, std::span<const std::string_view> names);
void external_tag_end(const Reader& r);
Reader tagged_content(const Reader& r, std::string_view enum_name, std::string_view tag,
                      std::span<const std::string_view> variants, std::size_t& variant,
                      Exclusion& exclusion);
[[noreturn]] void untagged_failed(const Reader& r, std::string_view enum_name);
[[noreturn]] void rethrow_embedded(const Error& inner);
}  // namespace detail

template <class F>
void read_externally_tagged(const Reader& r, std::span<const std::string_view> names,
                            F&& read_variant) {
  const detail::ExternalTag t = detail::external_tag(r, names);
  read_variant(t.variant, t.has_content ? &t.content : nullptr);
  if (t.has_content) detail::external_tag_end(r);
}

template <class F>
void read_internally_tagged(const Reader& r, std::string_view enum_name, std::string_view tag,
                            std::span<const std::string_view> variants, F&& read_variant) {
  std::size_t variant = 0;
  detail::Exclusion exclusion{tag, nullptr};
  Reader content = detail::tagged_content(r, enum_name, tag, variants, variant, exclusion);
  read_variant(variant, content);
}

template <class... F>
void read_untagged(const Reader& r, std::string_view enum_name, F&&... alternatives) {
  const Reader content = r.buffered();
  bool matched = false;
  auto attempt = [&](auto& alternative) {
    if (matched) return;
    try {
      alternative(content);
      matched = true;
    } catch (const Error&) {
    }
  };
  (attempt(alternatives), ...);
  if (!matched) detail::untagged_failed(r, enum_name);
}

template <class T>
T from_value(const Value& value) {
  const std::string text = detail::compact_text(value);
  Parsed p(text);
  const Reader root = p.root();
  T v{};
  read_json(Reader(root.document(), root.index(), Reader::kFromValue), v);
  return v;
}

template <class T>
T read_embedded(const Reader& r) {
  const std::string_view text = r.read_str();
  try {
    return from_str<T>(text);
  } catch (const Error& e) {
    detail::rethrow_embedded(e);
  }
}

}  // namespace quorveld::json
