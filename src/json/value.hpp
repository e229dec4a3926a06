// A generic JSON value: null, boolean, number, string, array or object. Objects keep
// their keys sorted and unique (reading keeps the last of repeated keys), so two values
// compare equal exactly when they hold the same JSON data.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quorveld::json {

class Reader;

// The kind of a JSON value. Integers are UInt when not negative, Int when negative;
// every number with a fraction or exponent is Float.
enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool) { n_.b = b; }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::Int;
        n_.i = static_cast<std::int64_t>(i);
        return;
      }
    }
    kind_ = Kind::UInt;
    n_.u = static_cast<std::uint64_t>(i);
  }
  Value(double d) : kind_(Kind::Float) { n_.f = d; }
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_), n_(other.n_) {  // leaves `other` null
    other.kind_ = Kind::Null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_number() const noexcept {
    return kind_ == Kind::UInt || kind_ == Kind::Int || kind_ == Kind::Float;
  }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Pointers to the held data, or null when the value is of another kind.
  const bool* as_bool() const noexcept { return kind_ == Kind::Bool ? &n_.b : nullptr; }
  const std::uint64_t* as_uint() const noexcept { return kind_ == Kind::UInt ? &n_.u : nullptr; }
  const std::int64_t* as_int() const noexcept { return kind_ == Kind::Int ? &n_.i : nullptr; }
  const double* as_float() const noexcept { return kind_ == Kind::Float ? &n_.f : nullptr; }
  const std::string* as_string() const noexcept { return kind_ == Kind::String ? n_.s : nullptr; }
  const Array* as_array() const noexcept { return kind_ == Kind::Array ? n_.a : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::Object ? n_.o : nullptr; }
  std::string* as_string() noexcept { return kind_ == Kind::String ? n_.s : nullptr; }
  Array* as_array() noexcept { return kind_ == Kind::Array ? n_.a : nullptr; }
  Object* as_object() noexcept { return kind_ == Kind::Object ? n_.o : nullptr; }

  // The member `key` of an object, or null when absent or not an object.
  const Value* find(std::string_view key) const;

  // Diagnostic form: Null, Bool(true), Number(5), String("a\n"), Array [..], Object {..}.
  std::string debug() const;

  friend bool operator==(const Value&, const Value&);

 private:
  // Reading fills a value in place rather than through a temporary.
  friend void read_json(const Reader& r, Value& out);

  void release() noexcept;

  // 16 bytes: a kind and one word, which holds a scalar or owns the string, array or
  // object on the heap. A value holds outside input (log records, flag payloads,
  // identity files), so its size per input byte is what bounds a reader's memory; a
  // std::variant of the three containers would be five times as large.
  Kind kind_ = Kind::Null;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string* s;
    Array* a;
    Object* o;
  } n_{};
};

}  // namespace quorveld::json
