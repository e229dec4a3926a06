/*
 * Checks the pieces that make up a rendered nix.conf, each called directly with literal input: the
 * ordered settings, the text layout, the choice of deployment with its keys, the flag payloads and
 * the test for a link into /etc/static. The decoders report an unusable payload as an empty
 * optional and not as an error. That leaves the fallback value to their caller.
 */
#include "nix_conf/contents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/report.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "nix_conf/writer.hpp"

namespace quorveld::nix_conf {
namespace {

TEST(NixConfig, ReinsertKeepsPlaceAndReplacesValue) {
  NixConfig c = user_overridable_settings(3);
  // max-jobs already has a place before lazy-trees; inserting it again must change the value there
  // and not append a second entry.
  c.insert("max-jobs", "4");
  std::vector<std::string> names;
  for (const auto& [name, value] : c) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"always-allow-substitutes", "bash-prompt-prefix",
                                             "eval-cores", "extra-nix-path", "max-jobs",
                                             "lazy-trees"}));
  EXPECT_EQ(*c.find("max-jobs"), "4");
  EXPECT_EQ(c.find("bash-prompt-prefix")->size(), 15u);
}

TEST(Render, LayoutOfBlocks) {
  NixConfContents contents;
  contents.user_overridable.insert("a", "1");
  contents.user_overridable.insert("b", "2");
  contents.required.insert("c", "3");
  // Nix lets a later line win, so settings before the include can be overridden from
  // nix.custom.conf and those after it cannot.
  EXPECT_EQ(render(contents),
            "# QUORVEL NIX CONFIG\n# do not modify! this file will be replaced!\n"
            "# user modification can go in nix.custom.conf\n\na = 1\nb = 2\n\n"
            "!include nix.custom.conf\n\nc = 3\n\n");

  NixConfContents empty;
  empty.required.insert("empty", "");
  EXPECT_EQ(render(empty),
            "# QUORVEL NIX CONFIG\n# do not modify! this file will be replaced!\n"
            "# user modification can go in nix.custom.conf\n\n\n"
            "!include nix.custom.conf\n\nempty = \n\n");
  // An empty block still adds its closing newline, which gives two blank lines on both sides of
  // the include.
  EXPECT_EQ(render(NixConfContents{}),
            "# QUORVEL NIX CONFIG\n# do not modify! this file will be replaced!\n"
            "# user modification can go in nix.custom.conf\n\n\n"
            "!include nix.custom.conf\n\n\n");
}

TEST(Deployment, ChosenByTheRootsHostAlone) {
  // The whole host has to match, in any letter case; scheme, port and path play no part. In the
  // file URL the name is only a path, so the default applies.
  const std::pair<const char*, Deployment> cases[] = {
      {"https://zephlar.dev", Deployment::Alternative},
      {"https://zephlar.dev:8443/some/path/", Deployment::Alternative},
      {"http://ZEPHLAR.dev/", Deployment::Alternative},
      {"https://api.zephlar.dev", Deployment::Default},
      {"https://xzephlar.dev", Deployment::Default},
      {"https://zephlar.com", Deployment::Default},
      {"file:///zephlar.dev", Deployment::Default},
  };
  for (const auto& [root, expected] : cases)
    EXPECT_EQ(choose_deployment(Url::parse(root)), expected) << root;
  EXPECT_EQ(choose_deployment(std::nullopt), Deployment::Default);
  EXPECT_EQ(kAlternativeServiceHost.size(), 11u);

  for (auto d : {Deployment::Default, Deployment::Alternative})
    for (auto key : public_keys(d)) {
      auto colon = key.find(':');
      ASSERT_NE(colon, std::string_view::npos);
      // A 32-byte key in base64 takes 44 characters: ten full groups of four, then the last two
      // bytes as three characters and one =.
      EXPECT_EQ(key.size() - colon - 1, 44u) << key;
      EXPECT_EQ(key.back(), '=');
    }
  EXPECT_EQ(public_keys(Deployment::Default).size(), 8u);
  EXPECT_EQ(public_keys(Deployment::Alternative).size(), 10u);
}

TEST(FlagPayloads, DecodeOrCountAsNone) {
  // Payloads may be objects, or arrays read by position. An extra object field is ignored, an
  // extra array element is not. A decoded false must stay distinct from no value.
  const std::pair<const char*, std::optional<bool>> provenance[] = {
      {R"({"enabled":true})", true},
      {R"({"enabled":true,"other":1})", true},
      {"[true]", true},
      {R"({"enabled":false})", false},
      {"{}", std::nullopt},
      {R"({"enabled":"true"})", std::nullopt},
      {"[true,false]", std::nullopt},
      {"[]", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& [text, expected] : provenance) {
    auto decoded = decode_provenance(json::parse(text));
    EXPECT_EQ(decoded ? std::optional<bool>(decoded->enabled) : std::nullopt, expected) << text;
  }

  // The range is 0 to 255, and a number outside it gives no value instead of being clamped or
  // wrapped: 300 becomes neither 255 nor 44.
  const std::pair<const char*, std::optional<int>> cores[] = {
      {R"({"max_cores":4})", 4},   {R"({"max_cores":0})", 0},
      {R"({"max_cores":255})", 255}, {R"({"max_cores":8,"more":true})", 8},
      {"[6]", 6},                  {R"({"max_cores":300})", std::nullopt},
      {R"({"max_cores":-1})", std::nullopt}, {R"({"max_cores":"8"})", std::nullopt},
      {R"({"max_cores":2.5})", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& [text, expected] : cores) {
    auto decoded = decode_parallel_eval_cores(json::parse(text));
    EXPECT_EQ(decoded ? std::optional<int>(decoded->max_cores) : std::nullopt, expected) << text;
  }
  EXPECT_EQ(debug_form(ParallelEvalCores{4}), "ParallelEvalCores { max_cores: 4 }");
  EXPECT_EQ(debug_form(Provenance{true}), "Provenance { enabled: true }");
}

TEST(StaticLink, ComparedByComponents) {
  // Repeated slashes, a dot component and a trailing slash drop out, while .. is kept as a
  // component, so the fourth path differs although it spells the same place.
  const std::pair<const char*, bool> cases[] = {
      {"/etc/static/nix/nix.conf", true},  {"//etc//static/./nix/nix.conf/", true},
      {"static/nix/nix.conf", false},      {"/etc/static/nix/../nix/nix.conf", false},
      {"/etc/static/nix/nix.conf.d", false}, {"/run/etc/static/nix/nix.conf", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_static_nix_conf_link(text), expected) << text;
}

}  // namespace
}  // namespace quorveld::nix_conf
