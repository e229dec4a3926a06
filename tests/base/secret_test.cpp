/*
 * Checks that a wrapped secret never shows up in text output and that its old bytes are
 * overwritten when it is wiped, moved from or assigned over. The wiping tests keep a raw pointer
 * to the storage from before the operation and read the bytes through it afterwards, because the
 * string's own interface would only show the new size.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace quorveld {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != '\0') return false;
  return true;
}

TEST(Secret, EveryTextFormIsRedacted) {
  const std::string value = "ghp_supersecret123";
  const Secret<std::string> s(value);
  const Secret<std::vector<std::pair<std::string, std::string>>> entries(
      std::vector<std::pair<std::string, std::string>>{{"machine", value}});
  std::ostringstream os;
  os << s << entries;
  // A width such as "{:>30}" must be accepted and still format the placeholder, not the value.
  const std::string forms[] = {
      fmt::format("{}", s),        fmt::format("{:>30}", s), fmt::format("{}", entries), os.str(),
      ::testing::PrintToString(s),
  };
  for (const auto& f : forms) {
    EXPECT_EQ(f.find(value), std::string::npos) << f;
    EXPECT_NE(f.find("[redacted]"), std::string::npos) << f;
  }
  EXPECT_EQ(s.expose(), value);
  // Both conversions must be explicit: expose() to read the value, a constructor call to wrap it.
  static_assert(!std::is_convertible_v<Secret<std::string>, std::string>);
  static_assert(!std::is_convertible_v<std::string, Secret<std::string>>);
}

TEST(Secret, WipeClearsTheWholeBuffer) {
  std::string s(100, 'x');
  s.resize(10);  // bytes past the size still hold 'x'
  const char* p = s.data();
  const std::size_t cap = s.capacity();
  secret_wipe(s);
  EXPECT_TRUE(s.empty());
  // An unchanged pointer shows that the buffer was kept, so p still refers to the string's storage
  // when its full capacity is checked.
  EXPECT_EQ(s.data(), p);
  EXPECT_TRUE(all_zero(p, cap));

  std::vector<std::uint8_t> bytes(64, 0xAB);
  const auto* b = bytes.data();
  secret_wipe(bytes);
  EXPECT_TRUE(all_zero(reinterpret_cast<const char*>(b), 64));

  std::map<std::string, std::string> m{{"host", std::string(40, 'p')}};
  secret_wipe(m);
  EXPECT_TRUE(m.empty());
}

TEST(Secret, MovedFromAndReassignedValuesAreWiped) {
  // A short string lives in the object itself; moving it copies the bytes.
  Secret<std::string> a(std::string("short"));
  // Taken before the move, while the five characters are still there to be cleared.
  const char* inline_buffer = a.expose().data();
  Secret<std::string> b(std::move(a));
  EXPECT_EQ(b.expose(), "short");
  EXPECT_TRUE(a.expose().empty());
  EXPECT_TRUE(all_zero(inline_buffer, 5));

  Secret<std::string> c(std::string(50, 's'));
  const char* heap = c.expose().data();
  const Secret<std::string> d(std::string("y"));
  c = d;  // reuses the buffer, whose old bytes must be gone
  EXPECT_EQ(c.expose(), "y");
  EXPECT_EQ(c.expose().data(), heap);
  // "y" fills byte 0 of the 50 old ones, so the other 49 must be zero.
  EXPECT_TRUE(all_zero(heap + 1, 49));

  Secret<std::string> e(std::string("moved-over"));
  // By now b holds "short", moved from a; the assignment must hand it on and leave b empty.
  e = std::move(b);
  EXPECT_EQ(e.expose(), "short");
  EXPECT_TRUE(b.expose().empty());
}

}  // namespace
}  // namespace quorveld
