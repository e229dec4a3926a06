/*
 * Checks the JSON report of hash fixes from events to text: mismatch events become a search map,
 * find_fixes looks for their hashes in the listed files, and to_json turns the result into a
 * string compared byte for byte. A listing entry pairs the path to read with the path to show.
 * Each test writes its own temporary files, so none depends on another.
 */
#include "command/fix/hashes/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/report.hpp"
#include "fixtures.hpp"
#include "process/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::command::fix::hashes {
namespace {

namespace fs = std::filesystem;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using testing::kDrv;
using testing::kGood;
using testing::kHelloForms;
using testing::mismatch;

TEST(JsonReport, EmptyReportIsExact) {
  ::testing::internal::CaptureStdout();
  // Nothing is returned: the report goes to standard output and ends with a newline, which the
  // string from to_json does not have.
  empty_response_json();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\"version\":\"v1\",\"files\":[]}\n");
}

TEST(JsonReport, ReportsEveryPlaceByteForByte) {
  TempDir dir;
  const std::string sri = kHelloForms[3], hex = kHelloForms[0];
  write_file(dir / "a.nix", "{\r\n  x = \"" + sri + "\"; y = ''" + sri + "'';\r\n  z = \"" + hex + "\";\r\n}\r\n");
  write_file(dir / "none.json", "{\"a\": \"b\"}\n");
  write_file(dir / "b.json", "[\"" + hex + "\"]");
  const std::string other = "/nix/store/abcdfghijklmnpqrsvwxyz0123456789-\xc3\xa9t\xc3\xa9.drv";
  // Both events list all four forms as bad, so every hit carries two mismatches, in the order of
  // the events. The quote in "x\"y" and the non-ASCII derivation name exercise the JSON escaping:
  // the first is escaped, the second passes through as it is.
  SearchMap map = build_search_replace(
      {mismatch(kDrv, kHelloForms, kGood), mismatch(other, kHelloForms, "sha256-x\"y")}, false);
  const std::vector<ListingEntry> listing{
      {dir / "a.nix", "a.nix"}, {dir / "none.json", "none.json"}, {dir / "b.json", "sub/b.json"}};
  const FixHashesOutputV1 report{find_fixes(listing, map)};
  const std::string mismatches = "[{\"derivation\":\"" + kDrv + "\",\"replacement\":\"\\\"" + kGood +
                                 "\\\"\"},{\"derivation\":\"" + other +
                                 "\",\"replacement\":\"\\\"sha256-x\\\"y\\\"\"}]";
  // The found text keeps its own delimiters, while the replacement is in double quotes even for a
  // '' string. none.json has no hit and is left out.
  EXPECT_EQ(to_json(report),
            "{\"version\":\"v1\",\"files\":["
            "{\"file\":\"a.nix\",\"fixes\":["
            "{\"line\":2,\"found\":\"\\\"" + sri + "\\\"\",\"mismatches\":" + mismatches + "},"
            "{\"line\":2,\"found\":\"''" + sri + "''\",\"mismatches\":" + mismatches + "},"
            "{\"line\":3,\"found\":\"\\\"" + hex + "\\\"\",\"mismatches\":" + mismatches + "}]},"
            "{\"file\":\"sub/b.json\",\"fixes\":["
            "{\"line\":1,\"found\":\"\\\"" + hex + "\\\"\",\"mismatches\":" + mismatches + "}]}]}");
}

TEST(JsonReport, UnreadableInputFailsTheWholeReport) {
  TempDir dir;
  const std::string sri = kHelloForms[3];
  SearchMap map = build_search_replace({mismatch(kDrv, kHelloForms, kGood)}, false);
  write_file(dir / "good.nix", "\"" + sri + "\"");
  // The byte 0xff cannot occur in UTF-8. The good file is listed first, yet its fix is lost with
  // the exception.
  write_file(dir / "bad.nix", "\"\xff\"");
  try {
    find_fixes({{dir / "good.nix", "good.nix"}, {dir / "bad.nix", "bad.nix"}}, map);
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), (dir / "bad.nix").string() + " does not contain valid UTF-8 text");
  }
  try {
    find_fixes({{dir / "missing.nix", "missing.nix"}}, map);
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr((dir / "missing.nix").string()));
  }
  // A display path that is not UTF-8 cannot be written.
  write_file(dir / "x.nix", "\"" + sri + "\"");
  // Searching succeeds because the file is read by its full path; the display path matters first
  // in to_json.
  const FixHashesOutputV1 report{find_fixes({{dir / "x.nix", "\xff.nix"}}, map)};
  try {
    (void)to_json(report);
    ADD_FAILURE() << "no error";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
}

// The cap that guards the daemon's own files is no limit for a project's: a file far
// larger (sparse here, all but its last line NUL bytes) is searched whole.
TEST(JsonReport, ReadsFilesOfAnySize) {
  TempDir dir;
  const fs::path file = dir / "big.json";
  const std::string tail = "\n\"" + kHelloForms[3] + "\"\n";
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    const off_t at = static_cast<off_t>(max_read_size) + 1;
    ASSERT_EQ(::pwrite(fd.get(), tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  }
  SearchMap map = build_search_replace({mismatch(kDrv, kHelloForms, kGood)}, false);
  const auto files = find_fixes({{file, "big.json"}}, map);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].fixes.size(), 1u);
  EXPECT_EQ(files[0].fixes[0].line, 2u);
  EXPECT_EQ(files[0].fixes[0].found, "\"" + kHelloForms[3] + "\"");
}

}  // namespace
}  // namespace quorveld::command::fix::hashes
