/*
 * Checks form encoding both ways, with space as "+" and escapes written in upper-case hex.
 */
#include "base/form_url.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace quorveld {
namespace {

TEST(FormUrl, EncodesAndDecodes) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"Quorveld on my host", "Quorveld+on+my+host"},
      {"a*-._z09", "a*-._z09"},
      {"h&o=1+2/~%", "h%26o%3D1%2B2%2F%7E%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_url_encode(c.text), c.encoded) << c.text;
    EXPECT_EQ(form_url_decode(c.encoded), c.text) << c.encoded;
  }
  // A "%" without two hex digits after it stands for itself.
  EXPECT_EQ(form_url_decode("%zz%4%41%"), "%zz%4A%");
  // Lower-case hex decodes too, and the "+" that "%2b" yields is not turned into a space again,
  // unlike the literal one.
  EXPECT_EQ(form_url_decode("a%2b+b"), "a+ b");
}

}  // namespace
}  // namespace quorveld
