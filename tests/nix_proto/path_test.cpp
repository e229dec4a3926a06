/*
 * Pins how store path text is split into hash and name, which error a bad text gets, and how the
 * parts print again. Whole base names go through the StorePath parser, while the name rules are
 * also tested directly on StorePathName. Results are compared with literals, so no Nix tool has to
 * be installed.
 */
#include "nix_proto/path.hpp"

#include <gtest/gtest.h>

namespace quorveld::nix_proto {
namespace {

// 32 characters of Nix's base32 at five bits each make the 160 bits, or 20 bytes, of the hash.
const std::string kHash = "ab3li50xq0nl4q5lxdyinb8w8y13my9s";

TEST(StorePath, ParsesBaseNameAndPrintsItBack) {
  auto p = StorePath::new_from_base_name(kHash + "-hello-2.12.1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hash().to_string(), kHash);
  EXPECT_EQ(p->name().str(), "hello-2.12.1");
  EXPECT_EQ(p->base_name(), kHash + "-hello-2.12.1");
  EXPECT_EQ(p->full_path(), "/nix/store/" + kHash + "-hello-2.12.1");
}

TEST(StorePath, Refusals) {
  struct Case {
    std::string text;
    path::Error error;
  };
  // A bare hash or a "_" after it fails for want of the dash, while a dash with nothing behind it
  // gets as far as the name. "A" and "e" are outside Nix's lowercase base32 alphabet, and 212
  // characters is one over the limit.
  const Case cases[] = {
      {kHash, path::Error::NotAStorePath},
      {kHash + "_name", path::Error::NotAStorePath},
      {"/nix/store/" + kHash + "-x", path::Error::NotAStorePath},
      {kHash + "-", path::Error::EmptyName},
      {"Ab3li50xq0nl4q5lxdyinb8w8y13my9s-x", path::Error::InvalidHashPart},
      {"eb3li50xq0nl4q5lxdyinb8w8y13my9s-x", path::Error::InvalidHashPart},
      {kHash + "-.hidden", path::Error::ForbiddenCharacter},
      {kHash + "-a b", path::Error::ForbiddenCharacter},
      {kHash + "-caf\xc3\xa9", path::Error::ForbiddenCharacter},
      {kHash + "-" + std::string(212, 'a'), path::Error::NameTooLong},
  };
  for (const auto& c : cases) {
    auto p = StorePath::new_from_base_name(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error(), c.error) << c.text;
  }
  EXPECT_EQ(path::message(path::Error::NameTooLong),
            "store path name is longer than 211 characters");
}

TEST(StorePathName, Rules) {
  EXPECT_TRUE(StorePathName::make(std::string(211, 'a')));
  EXPECT_TRUE(StorePathName::make("A+-.=?_z09"));
  // A dot is refused at the start of a name, not at its end.
  EXPECT_TRUE(StorePathName::make("a."));
  EXPECT_EQ(StorePathName::make("").error(), path::Error::EmptyName);
  EXPECT_EQ(StorePathName::make(".").error(), path::Error::ForbiddenCharacter);
  EXPECT_EQ(StorePathName::make("a/b").error(), path::Error::ForbiddenCharacter);
}

TEST(DerivationOutputName, RefusalMessage) {
  EXPECT_TRUE(DerivationOutputName::make("out"));
  auto r = DerivationOutputName::make("my out");
  ASSERT_FALSE(r);
  EXPECT_EQ(invalid_output_name_message(r.error()),
            "Not a valid derivation output identifier: store path name contains forbidden "
            "character");
}

TEST(StorePath, DebugForms) {
  // 32 zero digits decode to 32 * 5 / 8 = 20 zero bytes, the count the printed list must have.
  auto p = StorePath::new_from_base_name(std::string(32, '0') + "-a?b").value();
  EXPECT_EQ(debug_string(p),
            "StorePath { hash: StorePathHash([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0]), name: StorePathName(\"a?b\") }");
}

}  // namespace
}  // namespace quorveld::nix_proto
