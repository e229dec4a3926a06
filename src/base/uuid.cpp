/*
 * Makes, reads and prints 16-byte UUIDs. Random bytes are laid down first and the fixed bits
 * written over them: v4 stamps version and variant, while both v7 overloads split a time into
 * milliseconds and a fraction for make_v7. The overload without an argument also keeps the last
 * pair it used behind a mutex, so that a later call gets a larger one.
 */
#include "base/uuid.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_quote.hpp"
#include "base/digest.hpp"
#include "base/random.hpp"
#include "base/report.hpp"

namespace quorveld {
namespace {

// Keeps the low four bits of byte 6 and the low six of byte 8, so version 7 over 0x0a gives 0x7a.
// Call it after those bytes are filled, or the stamp is lost.
void set_version_and_variant(Uuid::Bytes& b, int version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | version << 4);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

Uuid Uuid::v4() {
  Bytes b;
  random_bytes(b);
  set_version_and_variant(b, 4);
  return Uuid(b);
}

namespace {

// 48 bits of Unix milliseconds, then 12 bits of sub-millisecond fraction in place of the
// first random bits, so that identifiers made one after the other in this process sort in
// the order they were made.
Uuid make_v7(std::uint64_t ms, std::uint32_t sub) {
  Uuid::Bytes b;
  random_bytes(std::span(b).subspan(6));
  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(sub >> 8 & 0x0f);
  b[7] = static_cast<std::uint8_t>(sub & 0xff);
  set_version_and_variant(b, 7);
  return Uuid(b);
}

std::pair<std::uint64_t, std::uint32_t> split_time(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Before 1970 is not representable and clamps to zero.
  if (ns < 0) return {0, 0};
  const auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
  // Scales the nanoseconds within the millisecond to 12 bits: 500'000 gives 2048 and 999'999 gives
  // 4095, so 4096 is never reached here.
  const auto sub = static_cast<std::uint32_t>((ns % 1'000'000) * 4096 / 1'000'000);
  return {ms, sub};
}

}  // namespace

Uuid Uuid::v7() {
  static std::mutex mutex;
  static std::uint64_t last_ms = 0;
  static std::uint32_t last_sub = 0;
  // The clock is read before locking, so a thread may arrive with an older time than one already
  // used; the comparison below treats that like a clock stepping back.
  auto [ms, sub] = split_time(std::chrono::system_clock::now());
  {
    std::lock_guard lock(mutex);
    // A clock that stands still or steps back continues from the last identifier.
    if (ms < last_ms || (ms == last_ms && sub <= last_sub)) {
      ms = last_ms;
      sub = last_sub + 1;
      // 4096 needs a 13th bit, so it carries into the milliseconds; the timestamp can then run
      // ahead of the clock.
      if (sub == 4096) {
        ++ms;
        sub = 0;
      }
    }
    last_ms = ms;
    last_sub = sub;
  }
  return make_v7(ms, sub);
}

// Neither reads nor updates the state of the other overload, so two calls with the same time are
// ordered by their random bytes.
Uuid Uuid::v7(std::chrono::system_clock::time_point now) {
  auto [ms, sub] = split_time(now);
  return make_v7(ms, sub);
}

std::uint64_t Uuid::v7_unix_millis() const noexcept {
  std::uint64_t t = 0;
  for (int i = 0; i < 6; ++i) t = t << 8 | bytes_[static_cast<std::size_t>(i)];
  return t;
}

Uuid Uuid::parse(std::string_view text) {
  std::string_view s = text;
  // The sizes are 9 + 36 and 1 + 36 + 1, so a prefix or braces around 32 bare digits are refused
  // by the length check.
  if (s.size() == 45 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:"))
    s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, 36);
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32)
    throw report(
        "invalid UUID {}: expected 32 hexadecimal digits, optionally hyphenated, "
        "braced or as a URN",
        debug_quoted(text));
  std::string digits;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-')
        throw report("invalid UUID {}: expected '-' at {}", debug_quoted(text), pos);
      continue;
    }
    digits += s[pos];
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = from_hex(digits);
  } catch (const Report&) {
    throw report("invalid UUID {}: not a hexadecimal digit", debug_quoted(text));
  }
  Bytes b{};
  // Both forms leave 32 digits (36 less four hyphens, or 32), hence 16 bytes, which exactly fill
  // b.
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Uuid(b);
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const Report&) {
    return std::nullopt;
  }
}

std::string Uuid::str() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 0xf];
  }
  return out;
}

}  // namespace quorveld
