/*
 * Pins down how directive texts are read and printed, and which events a filter of them lets
 * through. A text goes through `parse_directive`, which gives a directive or an error;
 * `make_filter` gathers the directives into a filter, which is then printed or asked about a
 * made-up callsite. `startup_filter` takes a whole comma-separated value instead and returns a
 * filter beside its complaints. Nothing is installed as the running logger, so each case stands by
 * itself.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tracing/env_filter.hpp"
#include "tracing/filter.hpp"

namespace quorveld::testing {
namespace {

using tracing::Directive;
using tracing::Filter;
using tracing::Level;
using tracing::ParseError;

// Folds both outcomes into one string so that a single table can hold them. The "error: " prefix
// keeps a failure distinct from a printed directive, even from the directive `error`.
std::string parse_text(std::string_view text) {
  auto parsed = tracing::parse_directive(text);
  if (auto* error = std::get_if<ParseError>(&parsed)) return "error: " + error->message;
  return std::get<Directive>(parsed).to_string();
}

TEST(Directive, ParsesAndPrints) {
  // Two refusals are told apart: `quorveld=verbose` is well formed but names no level, while
  // `x=y=z` is no directive at all. Blanks around the whole text are dropped, yet `quorveld =
  // info` is invalid because of those inside it.
  const std::string level_error = "error: " + std::string(tracing::kInvalidLevel);
  const std::string invalid = "error: invalid filter directive";
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"debug", "debug"},
      {"  DeBuG ", "debug"},
      {"3", "info"},
      {"0", "off"},
      {"quorveld", "quorveld=trace"},  // a bare word that is no level is a target
      {"quorveld=", "quorveld=trace"},
      {"quorveld::api=debug", "quorveld::api=debug"},
      {"korrin_uvq_client=WARN", "korrin_uvq_client=warn"},
      {"quorveld=4", "quorveld=debug"},
      {"quorveld[load]=info", "quorveld[load]=info"},
      {"[load]", "[load]=trace"},
      {"[{path}]=debug", "[{path}]=debug"},
      {"q[load{id=3,ok=true,name=a.*b}]=trace", "q[load{id=3,ok=true,name=a.*b}]=trace"},
      {"q[{n=a{1,2}}]=info", "q[{n=a{1,2}}]=info"},
      {"quorveld=verbose", level_error},
      {"quorveld=6", level_error},
      {"", invalid},
      {"   ", invalid},
      {"quorveld=info,quorveld::api=debug", invalid},
      {"x=y=z", invalid},
      {"=info", invalid},
      {"quorveld!", invalid},
      {"quorveld[load", invalid},
      {"quorveld[]=info", invalid},
      {"quorveld[{}]=info", invalid},
      {"quorveld = info", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_text(c.text), c.expected) << "directive: " << c.text;

  // The parenthesis is never closed. Only the start of the message is compared, so the wording
  // after it is free to vary.
  auto bad_regex = tracing::parse_directive("q[{name=a(b}]");
  ASSERT_TRUE(std::holds_alternative<ParseError>(bad_regex));
  EXPECT_TRUE(std::get<ParseError>(bad_regex).message.starts_with("invalid field filter: "))
      << std::get<ParseError>(bad_regex).message;
}

// A selector is everything but the level, so `quorveld=info` and `quorveld=trace` share one and
// the later wins. A bare `debug` has the same empty selector as the catch-all `error` and replaces
// it, whereas `quorveld::api=debug` is added beside it.
TEST(Filter, ReplacementKeepsTheLaterDirectiveOfOneSelector) {
  EXPECT_EQ(make_filter({"quorveld=info", "quorveld=trace"}).to_string(), "quorveld=trace");
  EXPECT_EQ(make_filter({"debug"}, /*catch_all=*/true).to_string(), "debug");
  EXPECT_EQ(make_filter({"quorveld::api=debug"}, true).to_string(), "error,quorveld::api=debug");
  EXPECT_EQ(make_filter({"q[a]=info", "q[a]=warn", "q[b]=info"}).to_string(),
            "q[a]=warn,q[b]=info");
  EXPECT_EQ(Filter::catch_all_error().to_string(), "error");
}

// Asks in two stages: a callsite whose interest is `kNever` is refused outright, and the event
// itself is checked only otherwise. An event counts as enabled when both agree.
bool decide(const Filter& filter, std::string_view target, Level level) {
  tracing::Callsite site{target, level, nullptr, "f.cpp", 1};
  return filter.interest(site) != tracing::detail::kNever && filter.event_enabled(site, nullptr);
}

// Directive order does not matter, only the length of the matching target. Matching is by plain
// text prefix and does not stop at `::`, so `quorveld::api=off` also silences `quorveld::apis`,
// while `quorveld::auth` falls back to `quorveld=trace`.
TEST(Filter, LongestMatchingTargetDecides) {
  struct Case {
    // The list only refers to its elements, which live as long as `cases` because the table is
    // initialised in place. A copy of a case that outlived the table would dangle.
    std::initializer_list<std::string_view> directives;
    bool catch_all;
    std::string_view target;
    Level level;
    bool enabled;
  } cases[] = {
      {{"quorveld=info"}, false, "quorveld::config", Level::Info, true},
      {{"quorveld=info"}, false, "quorveld::config", Level::Debug, false},
      {{"quorveld=info"}, false, "korrin_uvq_client", Level::Error, false},
      {{"debug"}, false, "korrin_uvq_client", Level::Debug, true},
      {{"debug"}, true, "quorveld", Level::Info, true},
      {{}, true, "quorveld", Level::Warn, false},
      {{}, true, "anything", Level::Error, true},
      {{"quorveld::api=debug"}, true, "quorveld::api::http", Level::Debug, true},
      {{"quorveld::api=debug"}, true, "quorveld::config", Level::Info, false},
      {{"quorveld::api=debug"}, true, "quorveld::config", Level::Error, true},
      {{"quorveld=trace", "quorveld::api=off"}, false, "quorveld::api", Level::Error, false},
      {{"quorveld::api=off", "quorveld=trace"}, false, "quorveld::apis", Level::Error, false},
      {{"quorveld::api=off", "quorveld=trace"}, false, "quorveld::auth", Level::Trace, true},
  };
  for (const auto& c : cases) {
    Filter filter = make_filter(c.directives, c.catch_all);
    EXPECT_EQ(decide(filter, c.target, c.level), c.enabled)
        << filter.to_string() << " / " << c.target << " at " << tracing::level_name(c.level);
  }
}

// The default `quorveld=info` steps in whenever no valid directive is left: unset, empty, or all
// refused, as with `a=loud,=b`. Empty pieces between commas are skipped without a message, and a
// comma inside braces does not split, so `q[load{a=1,b=2}]=debug` stays whole.
TEST(StartupFilter, KeepsValidDirectivesAndReportsTheOthers) {
  struct Case {
    std::optional<std::string_view> value;
    std::string filter;
    // One message for each refused piece, in the order of the input.
    std::vector<std::string> ignored;
  } cases[] = {
      {std::nullopt, "quorveld=info", {}},
      {"", "quorveld=info", {}},
      {"debug", "debug", {}},
      {"quorveld=trace,,x=y=z", "quorveld=trace", {"ignoring `x=y=z`: invalid filter directive"}},
      {"a=loud,=b",
       "quorveld=info",
       {"ignoring `a=loud`: " + std::string(tracing::kInvalidLevel),
        "ignoring `=b`: invalid filter directive"}},
      {"q[load{a=1,b=2}]=debug,quorveld=warn", "q[load{a=1,b=2}]=debug,quorveld=warn", {}},
      {"\xff\xfe", "quorveld=info", {}},
      // Control characters never reach the terminal raw.
      {"x\x1b[2J=y=z\a", "quorveld=info", {"ignoring `x\\u{1b}[2J=y=z\\u{7}`: invalid filter directive"}},
  };
  for (const auto& c : cases) {
    auto result = tracing::startup_filter(c.value);
    EXPECT_EQ(result.filter.to_string(), c.filter) << c.value.value_or("(unset)");
    EXPECT_EQ(result.ignored, c.ignored) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quorveld::testing
