/*
 * Builds bug reports from command-line arguments and inspects the resulting property map without
 * sending it. Encoded properties are unpacked in reverse order, base64 first and then gzip, so the
 * tests compare plain text. Separate tests cover the attachments, the sources of the body, a
 * directory given as an attachment, and the exact form of the encoding.
 */
#include "command/bug/bug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/compress.hpp"
#include "base/report.hpp"
#include "base/uuid.hpp"
#include "support/temp_dir.hpp"

using quorveld::testing::TempDir;

namespace quorveld::command::bug {
namespace {

// A value of another type yields a marker text, so the comparison fails readably instead of
// dereferencing nothing.
std::string str(const json::Value& v) { return v.as_string() ? *v.as_string() : "<not a string>"; }
bool boolean(const json::Value& v) { return v.as_bool() && *v.as_bool(); }

std::string decode(const json::Value& v) {
  auto bytes = base64_decode(str(v));
  return gzip_decompress(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         1 << 20);
}

// Throws with the key in the message, so a missing property is named in the test failure.
const json::Value& at(const json::Value::Object& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) throw std::runtime_error("missing " + key);
  return it->second;
}

TEST(Bug, PropertiesOfTitleBodyAndAttachments) {
  TempDir dir;
  auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "line one\nline two\n";
  cli::Bug args{.advisory = false, .title = "it broke", .body = std::nullopt,
                .attachments = {file, dir.path() / "missing", dir.path() / "a,b"}};
  // Written after args is built, which works because the paths are not read until build_report
  // runs.
  std::ofstream(dir.path() / "a,b") << "";

  auto report = build_report(args);
  const auto& p = report.properties;
  EXPECT_EQ(report.event, "bug");
  EXPECT_EQ(str(at(p, "bug_uuid")), report.uuid);
  EXPECT_EQ(Uuid::parse(report.uuid).str(), report.uuid);
  EXPECT_EQ(boolean(at(p, "bug_advisory")), false);
  EXPECT_EQ(str(at(p, "bug_title")), "it broke");
  // No body at all gives a plain empty string, unlike the explicit empty body in the next test.
  EXPECT_EQ(str(at(p, "bug_body")), "");

  // The two fixed paths come first, each with a name and exactly one of value and error.
  EXPECT_EQ(str(at(p, "attachment_0_name")), "/etc/quorvel/config.json");
  EXPECT_EQ(str(at(p, "attachment_1_name")), "/nix/receipt.json");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(p.count(fmt::format("attachment_{}_value_gz_b64", i)) +
                  p.count(fmt::format("attachment_{}_error", i)),
              1u)
        << i;
  EXPECT_EQ(str(at(p, "attachment_2_name")), file.native());
  EXPECT_EQ(decode(at(p, "attachment_2_value_gz_b64")), "line one\nline two\n");
  // A missing file does not stop the report; its error text takes the place of the value.
  EXPECT_EQ(str(at(p, "attachment_3_error")),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  // A comma does not split a path; an empty file is encoded like any other.
  EXPECT_EQ(str(at(p, "attachment_4_name")), (dir.path() / "a,b").native());
  EXPECT_EQ(decode(at(p, "attachment_4_value_gz_b64")), "");
  // Two fixed paths and three given ones use the indexes 0 to 4.
  EXPECT_EQ(p.count("attachment_5_name"), 0u);
}

TEST(Bug, BodyFromTextEmptyTextAndStandardInput) {
  cli::Bug args{.advisory = true, .title = "t", .body = std::string(), .attachments = {}};
  auto empty = build_report(args);
  // An advisory report goes out under the event name "log" instead of "bug".
  EXPECT_EQ(empty.event, "log");
  EXPECT_EQ(boolean(at(empty.properties, "bug_advisory")), true);
  // An explicit empty body is encoded, so it is not the empty string.
  EXPECT_NE(str(at(empty.properties, "bug_body")), "");
  EXPECT_EQ(decode(at(empty.properties, "bug_body")), "");

  args.body = "details\n";
  EXPECT_EQ(decode(at(build_report(args).properties, "bug_body")), "details\n");

  int fds[2];
  // The write end is closed before the report is built, since the reader waits for end of input.
  // Ten bytes fit in the pipe, so the write does not block.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "from stdin", 10), 10);
  ::close(fds[1]);
  args.body = "-";
  auto piped = build_report(args, fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(decode(at(piped.properties, "bug_body")), "from stdin");
}

TEST(Bug, AnAttachedDirectoryFailsTheReport) {
  TempDir dir;
  // Unlike a missing file, a directory makes the whole report throw instead of becoming an error
  // property.
  cli::Bug args{.advisory = false, .title = "t", .body = std::nullopt, .attachments = {dir.path()}};
  try {
    build_report(args);
    FAIL() << "a directory was encoded";
  } catch (const quorveld::Report& e) {
    EXPECT_NE(e.message().find("Is a directory"), std::string::npos) << e.message();
  }
}

TEST(Bug, EncodingIsGzipLevelNineThenBase64) {
  std::string text(10000, 'x');
  std::string encoded = gzip_b64(text);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  auto raw = base64_decode(encoded);
  // A gzip header is ten bytes long, so the test must stop here before indexing into a shorter
  // result.
  ASSERT_GE(raw.size(), 10u);
  // Magic, deflate, no flags, modification time 0.
  EXPECT_EQ(raw[0], 0x1f);
  EXPECT_EQ(raw[1], 0x8b);
  EXPECT_EQ(raw[2], 8);
  EXPECT_EQ(raw[3], 0);
  // The OR is 0 only if all four bytes are. A fixed time keeps the clock out of the encoded text.
  EXPECT_EQ(raw[4] | raw[5] | raw[6] | raw[7], 0);
  EXPECT_EQ(raw[8], 2);  // maximum compression
  EXPECT_EQ(decode(json::Value(encoded)), text);
}

}  // namespace
}  // namespace quorveld::command::bug
