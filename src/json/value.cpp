/*
 * Manages the heap-owned kinds of a JSON value, and looks up, compares and prints values. The kind
 * tag decides which union member is live, so it is tested before the word is used. Copies
 * duplicate the owned string, array or object deeply, moves hand over its pointer, and release()
 * frees it.
 */
#include "json/value.hpp"

#include "base/debug_quote.hpp"
#include "base/format.hpp"
#include "json/write.hpp"

namespace quorveld::json {

namespace {

void append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "Null"; return;
    case Kind::Bool: out += *v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case Kind::UInt: out += fmt::format("Number({})", *v.as_uint()); return;
    case Kind::Int: out += fmt::format("Number({})", *v.as_int()); return;
    case Kind::Float:
      out += "Number(";
      // A non-finite double prints as Number(null); 1.0 keeps its point, unlike the integer 1.
      append_double(out, *v.as_float());
      out += ')';
      return;
    case Kind::String:
      out += "String(";
      append_debug_quoted(out, *v.as_string());
      out += ')';
      return;
    case Kind::Array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_debug_quoted(out, k);
        out += ": ";
        append_debug(out, e);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// The result points into the map, so it is valid only while that member exists.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

std::string Value::debug() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

static_assert(sizeof(Value) == 16, "a value is a kind and one word");

Value::Value(std::string s) : kind_(Kind::String) { n_.s = new std::string(std::move(s)); }
Value::Value(Array a) : kind_(Kind::Array) { n_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::Object) { n_.o = new Object(std::move(o)); }

// Copying the word is enough for scalars. For heap kinds it briefly shares the source's pointer,
// which the switch must replace, or both destructors would delete the same object.
Value::Value(const Value& other) : kind_(other.kind_), n_(other.n_) {
  switch (kind_) {
    case Kind::String: n_.s = new std::string(*other.n_.s); break;
    case Kind::Array: n_.a = new Array(*other.n_.a); break;
    case Kind::Object: n_.o = new Object(*other.n_.o); break;
    default: break;
  }
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    n_ = other.n_;
    // Without this the source's destructor would delete the pointer just taken.
    other.kind_ = Kind::Null;
  }
  return *this;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before release() runs, so a failed allocation leaves this value
    // unchanged, and assigning an element of its own array works.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String: delete n_.s; break;
    case Kind::Array: delete n_.a; break;
    case Kind::Object: delete n_.o; break;
    default: break;
  }
  kind_ = Kind::Null;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are compared first, so UInt 1 and Float 1.0 are unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.n_.b == b.n_.b;
    case Kind::UInt: return a.n_.u == b.n_.u;
    case Kind::Int: return a.n_.i == b.n_.i;
    case Kind::Float: return a.n_.f == b.n_.f;
    case Kind::String: return *a.n_.s == *b.n_.s;
    case Kind::Array: return *a.n_.a == *b.n_.a;
    case Kind::Object: return *a.n_.o == *b.n_.o;
  }
  return false;
}

}  // namespace quorveld::json
