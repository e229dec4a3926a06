#include "json/value.hpp"

#include <fmt/format.h>

#include "base/debug_quote.hpp"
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

Value::Value(Object o) : kind_(Kind::Object), obj_(std::make_unique<Object>(std::move(o))) {}

Value::Value(const Value& other)
    : kind_(other.kind_),
      n_(other.n_),
      str_(other.str_),
      arr_(other.arr_),
      obj_(other.obj_ ? std::make_unique<Object>(*other.obj_) : nullptr) {}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      n_(other.n_),
      str_(std::move(other.str_)),
      arr_(std::move(other.arr_)),
      obj_(std::move(other.obj_)) {
  other.kind_ = Kind::Null;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    kind_ = other.kind_;
    n_ = other.n_;
    str_ = std::move(other.str_);
    arr_ = std::move(other.arr_);
    obj_ = std::move(other.obj_);
    other.kind_ = Kind::Null;
  }
  return *this;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() = default;

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.n_.b == b.n_.b;
    case Kind::UInt: return a.n_.u == b.n_.u;
    case Kind::Int: return a.n_.i == b.n_.i;
    case Kind::Float: return a.n_.f == b.n_.f;
    case Kind::String: return a.str_ == b.str_;
    case Kind::Array: return a.arr_ == b.arr_;
    case Kind::Object: return *a.obj_ == *b.obj_;
  }
  return false;
}

}  // namespace quorveld::json
