#include <gtest/gtest.h>

#include "capture.hpp"
#include "tracing/log.hpp"

QV_LOG_TARGET("quorveld::tests");

namespace quorveld::testing {

namespace {

TEST(Log, WritesEnabledEventsWithFieldsLocationAndSpans) {
  auto writer = std::make_shared<CaptureWriter>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});
  {
    auto span = QV_INFO_SPAN("load", field("path", "/etc/quorvel/config.json"), field("n", 3));
    QV_INFO("Loaded", field("ok", true), debug_field("list", std::vector<std::string>{"a", "b\n"}));
    QV_DEBUG("hidden");
  }
  QV_INFO("after");
  auto events = writer->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(" INFO quorveld::tests: Loaded, ok: true, list: [\"a\", \"b\\n\"]\n"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[0].find("    at tests/tracing/log_test.cpp:"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("    in quorveld::tests::load with path: /etc/quorvel/config.json, n: 3\n"),
            std::string::npos)
      << events[0];
  EXPECT_EQ(events[1].find("    in "), std::string::npos) << events[1];
}

}  // namespace
}  // namespace quorveld::testing
