/*
 * Sends events through the logging macros and checks the text that comes out. Each test installs
 * its own filter and writer before it logs, then reads the output back from the capture or, in the
 * last test, from whatever descriptor 2 was pointed at. Spans and charges hold for the scope of a
 * local object, so the inner blocks in these tests decide which events they cover.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "support/line_allowance.hpp"
#include "support/log_capture.hpp"
#include "tracing/charge.hpp"
#include "tracing/log.hpp"

// Gives the macros below their target. The filters on `quorveld` match it by prefix, and the
// expected texts spell it out.
QV_LOG_TARGET("quorveld::tests");

namespace quorveld::testing {

namespace {

TEST(Log, WritesEnabledEventsWithFieldsLocationAndSpans) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});
  {
    // The span must be a named variable: a temporary would end with its own statement, and
    // "Loaded" would be logged outside it.
    auto span = QV_INFO_SPAN("load", field("path", "/etc/quorvel/config.json"), field("n", 3));
    QV_INFO("Loaded", field("ok", true), debug_field("list", std::vector<std::string>{"a", "b\n"}));
    QV_DEBUG("hidden");
  }
  QV_INFO("after");
  EXPECT_TRUE(QV_ENABLED(tracing::Level::Info));
  EXPECT_FALSE(QV_ENABLED(tracing::Level::Debug));
  auto events = writer->events();
  // Asserted, since the lines below index into the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(" INFO quorveld::tests: Loaded, ok: true, list: [\"a\", \"b\\n\"]\n"),
            std::string::npos)
      << events[0];
  // The expected text stops at the colon before the line number, so moving code in this file does
  // not break it.
  EXPECT_NE(events[0].find("    at tests/tracing/log_test.cpp:"), std::string::npos) << events[0];
  EXPECT_NE(
      events[0].find("    in quorveld::tests::load with path: /etc/quorvel/config.json, n: 3\n"),
            std::string::npos)
      << events[0];
  EXPECT_EQ(events[1].find("    in "), std::string::npos) << events[1];
}

// A charged line is written only as its allowance lets it, and costs nothing else: a line
// the filter disables never asks. The daemon's own work, begun inside a charged request's
// span, writes with neither.
TEST(Log, ChargedLinesSpendTheirAllowance) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});
  auto allowance = std::make_shared<quorveld::testing::TestAllowance>(2);
  {
    tracing::ChargedTo charged(allowance);
    auto span = QV_INFO_SPAN("request");
    EXPECT_EQ(tracing::current_charge(), allowance);
    for (int i = 0; i < 5; ++i) QV_WARN("charged");
    QV_DEBUG("disabled");
    {
      // Sets aside the charge and the span for this block only. Both the null charge here and the
      // later refusal of "charged again" depend on the old charge coming back at its end.
      tracing::OwnWork own;
      EXPECT_EQ(tracing::current_charge(), nullptr);
      QV_ERROR("own");
    }
    QV_ERROR("charged again");
  }
  QV_WARN("after");
  EXPECT_EQ(tracing::current_charge(), nullptr);
  // Five "charged" warnings and "charged again" make six. The disabled debug line, the daemon's
  // own error and the line after the scope do not ask.
  EXPECT_EQ(allowance->asked, 6);
  // "charged again" contains this text too, so the count would be 3 had it been written.
  EXPECT_EQ(writer->count("charged"), 2u);
  EXPECT_EQ(writer->count("charged again"), 0u);
  EXPECT_EQ(writer->count(" ERROR quorveld::tests: own\n"), 1u);
  // The two charged lines that were written. "own" was logged inside the block as well, but
  // without the span.
  EXPECT_EQ(writer->count("in quorveld::tests::request"), 2u);
  EXPECT_EQ(writer->count("after"), 1u);
}

TEST(Log, DebugFormsQuoteTextsAndCharacters) {
  auto form = [](const auto& value) {
    fmt::memory_buffer out;
    tracing::debug_format(out, value);
    return fmt::to_string(out);
  };
  // Only the delimiting quote is escaped: `'` in a character but not in a string, and `"` the
  // other way round, as the map below shows with its key and value.
  EXPECT_EQ(form('\''), R"('\'')");
  EXPECT_EQ(form(std::string("it's \x1b[0m")), R"("it's \u{1b}[0m")");
  EXPECT_EQ(form(std::map<std::string, char>{{"k\"", '"'}}), R"({"k\"": '"'})");
}

TEST(Log, EscapesControlCharactersFromOutside) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});
  // The literal is split after `\x9b` because a hex escape takes every hex digit that follows, and
  // the `0` would join it. The message keeps its line break, but the one in the field's value is
  // escaped, so a peer cannot begin a line that looks like another event.
  QV_WARN("line one\nline \x1b[31mtwo\xc2\x9b" "0m", field("peer", "a\n  INFO forged"));
  auto text = writer->all();
  EXPECT_NE(text.find("line one\nline \\x1b[31mtwo\\u{9b}0m, peer: a\\n  INFO forged\n"), std::string::npos)
      << text;
}

TEST(Log, LongMessagesAndValuesAreCutSayingHowMuch) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=info"}), {writer, false});
  const std::string fits(tracing::kMaxValueBytes, 'a');
  // Two-byte characters across the limit: the cut falls before the one it would split.
  std::string accented(tracing::kMaxValueBytes - 1, 'c');
  // Adds 100 bytes to limit - 1. The first pair would straddle the limit, so the cut keeps limit -
  // 1 bytes and leaves out all 100.
  for (int i = 0; i < 50; ++i) accented += "\xc3\xa9";
  const std::vector<std::string> list(5000, "quorveld=debug");
  {
    auto span = QV_INFO_SPAN("replace", debug_field("directives", list));
    QV_WARN(fits, field("value", fits), field("accented", accented));
  }
  auto text = writer->all();
  // Within the limit: whole.
  EXPECT_NE(text.find(": " + fits + ", value: " + fits + ", "), std::string::npos);
  // Beyond it: cut where a character starts, and the rest counted.
  EXPECT_NE(text.find("accented: " + std::string(tracing::kMaxValueBytes - 1, 'c') + "... [100 bytes left out]\n"),
            std::string::npos)
      << text.substr(0, 300);
  // Each element takes 18 bytes with its quotes and separator, so the list comes to 90000. The
  // text is ASCII, so the cut falls exactly on the limit.
  const std::size_t listed = 5000 * std::string_view("\"quorveld=debug\", ").size();  // less one ", ", plus "[]"
  EXPECT_NE(text.find(fmt::format("... [{} bytes left out]\n", listed - tracing::kMaxValueBytes)), std::string::npos);
  // Four values of the limit's size, and the rest of the event.
  EXPECT_LT(text.size(), 5 * tracing::kMaxValueBytes);
}

TEST(Log, SpanPartsSelectEventsByEnclosingSpan) {
  auto writer = std::make_shared<LogCapture>();
  tracing::install(make_filter({"quorveld=warn", "quorveld[load{path=/etc/.*}]=debug",
                                "[{id=3}]=trace", "quorveld[noisy]=off"}),
                   {writer, false});
  auto count = [&](const std::function<void()>& body) {
    // Empties the capture so that each body is counted alone. Its spans have ended by the time it
    // returns.
    writer->clear();
    body();
    return writer->events().size();
  };
  // The INFO span exists although the plain directive stops at WARN.
  EXPECT_EQ(count([] {
              auto span = QV_INFO_SPAN("load", field("path", "/etc/nix/nix.conf"));
              QV_DEBUG("inside");
              QV_TRACE("too fine");
            }),
            1u);
  EXPECT_EQ(count([] {
              // `/etc/.*` does occur inside this path, so a search instead of a full match would
              // let the event through.
              auto span = QV_INFO_SPAN("load", field("path", "/tmp/etc/x"));
              QV_DEBUG("regex matches the whole value only");
            }),
            0u);
  EXPECT_EQ(count([] { QV_DEBUG("outside"); }), 0u);
  EXPECT_EQ(count([] {
              // The directive names neither target nor span, only the field. The number 3 is
              // matched against the text `3`, and the event qualifies although its innermost span
              // has no `id`.
              auto outer = QV_INFO_SPAN("store", field("id", 3));
              auto inner = QV_INFO_SPAN("inner");
              QV_TRACE("numeric field of an outer span");
            }),
            1u);
  EXPECT_EQ(count([] {
              auto span = QV_INFO_SPAN("store", field("id", 4));
              QV_TRACE("other id");
            }),
            0u);
  EXPECT_EQ(count([] {
              // `quorveld=warn` alone would let this error through; the directive for the span
              // overrides it.
              auto span = QV_INFO_SPAN("noisy");
              QV_ERROR("silenced");
            }),
            0u);
}

// Runs `body` with descriptor 2 pointing at `fd`, then restores it.
void with_stderr(int fd, const std::function<void()>& body) {
  // Taken before descriptor 2 is replaced, as `dup2` closes what it pointed at. A failed assertion
  // returns from this helper only, not from the calling test.
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::dup2(fd, 2);
  body();
  ::dup2(saved, 2);
  ::close(saved);
}

TEST(Log, ColourExactlyWhenStandardErrorIsATerminal) {
  ::setenv("NO_COLOR", "1", 1);
  // A file: no colour codes.
  char path[] = "/tmp/qv-log-XXXXXX";
  // Rewrites the X's in place, which is why `path` is an array and not a pointer to a literal.
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  with_stderr(file, [] {
    tracing::install_stderr(make_filter({"quorveld=info"}));
    QV_INFO("to a file");
  });
  std::string text(4096, '\0');
  // Reads from offset 0 explicitly: descriptor 2 was a duplicate sharing this file's offset, which
  // the log line has moved to the end.
  text.resize(static_cast<std::size_t>(::pread(file, text.data(), text.size(), 0)));
  ::close(file);
  ::unlink(path);
  EXPECT_NE(text.find("INFO quorveld::tests: to a file"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;

  // A terminal: coloured, whatever NO_COLOR says.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access must be granted and the pair unlocked before the terminal side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // `O_NOCTTY` keeps this from becoming the test process's controlling terminal.
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  with_stderr(terminal, [] {
    tracing::install_stderr(make_filter({"quorveld=info"}));
    QV_INFO("to a terminal");
  });
  std::string seen(8192, '\0');
  // Read while `terminal` is still open: on Linux, reading the master can fail once the last
  // descriptor of the other side is closed.
  ssize_t got = ::read(master, seen.data(), seen.size());
  // A failed read gives -1, taken here as empty text so that the checks below report it.
  seen.resize(static_cast<std::size_t>(std::max<ssize_t>(0, got)));
  ::close(terminal);
  ::close(master);
  ::unsetenv("NO_COLOR");
  EXPECT_NE(seen.find("to a terminal"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\x1b[32m"), std::string::npos) << seen;
}

}  // namespace
}  // namespace quorveld::testing
