// Secret<T>: a token, password or netrc text held so that it is wiped from memory when
// dropped or replaced and never shows up in a log line, a debug form or a test failure.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"

namespace quorveld {

// Overwrites n bytes with zeros in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t n) noexcept;

// Wipe overloads; a type that holds secret fields can join by defining
// `void secret_wipe(Type&) noexcept` in its own namespace (found by ADL).
// The whole capacity is wiped, not only the used part, since a shrunk value leaves
// older bytes behind.
template <class Byte>
requires(sizeof(Byte) == 1) void secret_wipe(std::vector<Byte>& v) noexcept;
template <class T>
requires(sizeof(T) != 1) void secret_wipe(std::vector<T>& v) noexcept;
template <class A, class B>
void secret_wipe(std::pair<A, B>& p) noexcept;
template <class K, class V, class C, class A>
void secret_wipe(std::map<K, V, C, A>& m) noexcept;
template <class T>
void secret_wipe(std::optional<T>& o) noexcept;

inline void secret_wipe(std::string& s) noexcept {
  s.resize(s.capacity());  // within capacity: no reallocation, so no unwiped copy
  secure_wipe(s.data(), s.size());
  s.clear();
}

template <class Byte>
requires(sizeof(Byte) == 1) inline void secret_wipe(std::vector<Byte>& v) noexcept {
  v.resize(v.capacity());
  secure_wipe(v.data(), v.size());
  v.clear();
}

template <class T>
requires(sizeof(T) != 1) inline void secret_wipe(std::vector<T>& v) noexcept {
  for (auto& item : v) secret_wipe(item);
  v.clear();
}

template <class A, class B>
inline void secret_wipe(std::pair<A, B>& p) noexcept {
  secret_wipe(p.first);
  secret_wipe(p.second);
}

template <class K, class V, class C, class A>
inline void secret_wipe(std::map<K, V, C, A>& m) noexcept {
  // Keys are const inside the map: move each node out to wipe it.
  while (!m.empty()) {
    auto node = m.extract(m.begin());
    secret_wipe(node.key());
    secret_wipe(node.mapped());
  }
}

template <class T>
inline void secret_wipe(std::optional<T>& o) noexcept {
  if (o) secret_wipe(*o);
  o.reset();
}

template <class T>
class Secret {
 public:
  Secret() = default;
  explicit Secret(T value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(value)) {}

  Secret(const Secret& other) : value_(other.value_) {}
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) {
    // A short string moved out of its inline buffer leaves its bytes there.
    wipe_value(other.value_);
  }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe_value(value_);
      value_ = other.value_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe_value(value_);
      value_ = std::move(other.value_);
      wipe_value(other.value_);
    }
    return *this;
  }
  ~Secret() { wipe_value(value_); }

  // The only way to read the value; the call site shows where a secret is used.
  const T& expose() const noexcept { return value_; }

  bool empty() const noexcept { return value_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "[redacted]"; }

 private:
  static void wipe_value(T& v) noexcept {
    using quorveld::secret_wipe;
    secret_wipe(v);
  }

  T value_{};
};

using SecretString = Secret<std::string>;

}  // namespace quorveld

template <class T>
struct fmt::formatter<quorveld::Secret<T>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorveld::Secret<T>&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
