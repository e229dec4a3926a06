/*
 * Checks how customer names are normalised, compared, printed and carried through JSON. Text
 * enters either through make, which trims, lower-cases and throws on non-ASCII bytes, or through
 * from_raw and JSON, which keep it as it stands. Because the second route can leave capitals in
 * the stored text, equality has to fold ASCII case itself.
 */
#include "model/customer_name.hpp"

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace quorveld {
namespace {

TEST(CustomerName, MakeTrimsAndLowerCases) {
  EXPECT_EQ(CustomerName::make("  Acme-Corp\n").str(), "acme-corp");
  // Only the ends are trimmed: the two spaces inside stay two.
  EXPECT_EQ(CustomerName::make("\t\v\f\r Big  Co \n").str(), "big  co");
  EXPECT_EQ(CustomerName::make("").str(), "");
  EXPECT_EQ(CustomerName::make("   ").str(), "");
}

TEST(CustomerName, MakeRefusesNonAscii) {
  // A no-break space at either end is refused, not trimmed. The last literal is split because the
  // a and c of acme would otherwise be read as more hex digits.
  for (std::string text : {"caf\xc3\xa9", "acme\xc2\xa0", "\xc2\xa0" "acme"}) {
    try {
      (void)CustomerName::make(text);
      FAIL() << text;
    } catch (const Report& e) {
      EXPECT_EQ(e.message(), "customer name contains non-ascii characters");
    }
  }
}

TEST(CustomerName, EqualityIgnoresOnlyAsciiCase) {
  EXPECT_EQ(CustomerName::make("ACME"), CustomerName::make("acme"));
  EXPECT_EQ(CustomerName::from_raw("AcMe"), CustomerName::make("acme"));
  // Equality does not trim, so the trailing space counts.
  EXPECT_NE(CustomerName::from_raw("Acme "), CustomerName::make("acme"));
  EXPECT_NE(CustomerName::from_raw("acmee"), CustomerName::make("acme"));
  EXPECT_EQ(CustomerName::make(" "), CustomerName::make(""));
  EXPECT_NE(CustomerName::make(""), CustomerName::make("a"));
  // Bytes outside ASCII only equal themselves.
  EXPECT_NE(CustomerName::from_raw("\xc3\xa9"), CustomerName::from_raw("\xc3\x89"));
}

TEST(CustomerName, DisplayAndDebugForms) {
  auto name = CustomerName::from_raw("A \"b\"\n");
  EXPECT_EQ(fmt::format("{}", name), "A \"b\"\n");
  EXPECT_EQ(debug_string(name), "CustomerName(\"A \\\"b\\\"\\n\")");
}

TEST(CustomerName, JsonKeepsTheTextUnchanged) {
  auto names = json::from_str<std::vector<CustomerName>>(R"([" AcMe ", "caf\u00e9"])");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].str(), " AcMe ");
  EXPECT_EQ(names[1].str(), "caf\xc3\xa9");
  // Written back as it came; UTF-8 passes through.
  EXPECT_EQ(json::to_string(names), "[\" AcMe \",\"caf\xc3\xa9\"]");
  EXPECT_THROW(json::from_str<CustomerName>("5"), json::Error);
}

}  // namespace
}  // namespace quorveld
