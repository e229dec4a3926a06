/*
 * Checks how an error report gathers context and is rendered. A report starts with its root
 * message, and each context call puts a new message in front, so output runs from the outermost
 * context down to the root. The same chain feeds the one-line form, what(), the multi-line form
 * and describe().
 */
#include "base/report.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorveld {
namespace {

TEST(Report, PrintsCauseChainAndLocation) {
  struct Case {
    std::vector<std::string> contexts;
    std::string expected_head;
    std::string expected_one_line;
  };
  // Contexts are listed in the order they are added, innermost first. A single cause is printed
  // without a number; two or more are numbered from 0.
  const Case cases[] = {
      {{}, "root", "root"},
      {{"outer"}, "outer\n\nCaused by:\n    root", "outer: root"},
      {{"middle", "outer"},
       "outer\n\nCaused by:\n   0: middle\n   1: root",
       "outer: middle: root"},
  };
  for (const auto& c : cases) {
    Report r = report("root");
    // Must stay directly below the report call, since the expected location is this line minus
    // one.
    const auto line = __LINE__ - 1;
    for (const auto& ctx : c.contexts) r.context(ctx);
    EXPECT_EQ(r.one_line(), c.expected_one_line);
    EXPECT_STREQ(r.what(), c.expected_one_line.c_str());
    // The location is named from the source tree's root, whatever the build.
    EXPECT_EQ(r.multi_line(), fmt::format("{}\n\nLocation:\n    tests/base/report_test.cpp:{}:{}", c.expected_head,
                                          line, r.location().column()));
  }
}

TEST(Report, ContextWhileUnwinding) {
  try {
    try {
      throw report("reading {}", "/x");
    } catch (Report& e) {
      // The handler holds a reference and rethrows with a bare throw, so the outer handler sees
      // the added context.
      e.context("loading config");
      throw;
    }
  } catch (const Report& e) {
    EXPECT_EQ(e.one_line(), "loading config: reading /x");
    EXPECT_EQ(e.causes(), std::vector<std::string>{"reading /x"});
  }
}

TEST(Report, SysErrorAppendsStrerror) {
  auto r = sys_error(ENOENT, "opening {}", "/nope");
  EXPECT_EQ(r.message(), "opening /nope: No such file or directory");
}

TEST(Report, DescribeAnyException) {
  EXPECT_EQ(describe(std::make_exception_ptr(report("a").context("b"))), "b: a");
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(describe(nullptr), "no error");
}

}  // namespace
}  // namespace quorveld
