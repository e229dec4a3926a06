/*
 * Feeds literal JSON, a small directory tree, path strings and hand-built command output to the
 * profile code and compares what comes back. JSON goes through two readers, one for profile
 * elements and one for package outputs; text they refuse raises a json::Error, which the test then
 * wraps in the profile Error. The directory walk also counts log messages, because skipped entries
 * show up there and not in the result. The tests share no state.
 */
#include "profile/listings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "json/error.hpp"
#include "profile/children.hpp"
#include "profile/error.hpp"
#include "profile/store_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::profile {
namespace {

namespace fs = std::filesystem;

TEST(Listings, ReadTheShapesOfBothListings) {
  // Three entries give two elements, since a repeated element name is accepted. The extra keys
  // `version` and `active` do not make the read fail.
  ProfileList list = read_profile_list(
      R"({"version": 2, "elements": {"nix": {"storePaths": ["/nix/store/a", "/nix/store/b"], "active": true},
          "hello": {"storePaths": []}, "nix": {"storePaths": ["/nix/store/c"]}}})");
  ASSERT_EQ(list.elements.size(), 2u);
  EXPECT_EQ(list.elements["nix"].store_paths, std::vector<std::string>{"/nix/store/c"});  // the last one wins

  // A package without `outputs` reads as one with no outputs, whereas a profile element without
  // `storePaths` is refused in the next test.
  PackageInfos infos = read_package_infos(
      R"({"nix-2.8": {"name": "nix-2.8", "outputs": {"out": "/nix/store/o", "man": "/nix/store/m"}},
          "bare": {"pname": "bare"}})");
  EXPECT_EQ(infos["nix-2.8"].outputs.size(), 2u);
  EXPECT_TRUE(infos["bare"].outputs.empty());
}

TEST(Listings, RefuseMalformedListingsWithTheirTexts) {
  struct Case {
    bool profile_list;
    std::string text;
    std::string message;
  };
  // A field name given twice is refused, unlike the repeated element name accepted above. Text
  // after a complete first object is refused too, so the input has to be exactly one value.
  std::vector<Case> cases = {
      {true, "{}", "missing field `elements`"},
      {true, R"({"elements": {"x": {}}})", "missing field `storePaths`"},
      {true, R"({"elements": {}, "elements": {}})", "duplicate field `elements`"},
      {true, "[]", "expected struct ProfileList"},
      {true, R"({"elements": {"x": 5}})", "expected struct ProfileElement"},
      {true, R"({"elements": {"x": {"storePaths": [5]}}})", "expected path string"},
      {true, R"({"elements": {}} {})", "trailing characters"},
      {false, R"({"p": "x"})", "expected struct PackageInfo"},
      {false, R"({"p": {"outputs": {"out": null}}})", "expected path string"},
      {false, R"({"p": {"outputs": {}, "outputs": {}}})", "duplicate field `outputs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      if (c.profile_list)
        read_profile_list(c.text);
      else
        read_package_infos(c.text);
      ADD_FAILURE() << "read";
    } catch (const json::Error& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      // The installation reports it with the reader's error as the cause.
      Error wrapped = Error::deserialization(e);
      EXPECT_EQ(wrapped.kind(), Error::Kind::Deserialization);
      EXPECT_EQ(wrapped.causes(), std::vector<std::string>{e.message()});
    }
  }
}

TEST(CollectChildren, ListsFilesThroughLinksAndSkipsWhatCannotBeRead) {
  auto capture = testing::LogCapture::install({"quorveld::profile=debug"});
  testing::TempDir tmp;
  fs::create_directories(tmp / "pkg/bin");
  fs::create_directories(tmp / "pkg/empty/deeper");
  fs::create_directories(tmp / "elsewhere/share");
  testing::write_file(tmp / "pkg/bin/nix", "");
  testing::write_file(tmp / "elsewhere/share/doc", "");
  testing::write_file(tmp / "single", "");
  fs::create_symlink(tmp / "pkg/bin/nix", tmp / "pkg/bin/nix-env");
  // Files behind a directory link are listed under the link's own path, so elsewhere/share/doc
  // must come out as lib/share/doc.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "pkg/lib");
  fs::create_symlink(tmp / "nowhere", tmp / "pkg/dangling");
  // Points back at the directory the walk starts from; following it would never end, so it has to
  // be skipped with a message.
  fs::create_directory_symlink(tmp / "pkg", tmp / "pkg/empty/loop");

  EXPECT_EQ(collect_children(tmp / "pkg"), (FileSet{"bin/nix", "bin/nix-env", "lib/share/doc"}));
  EXPECT_EQ(capture->count("Error walking the file tree, skipping."), 2u);  // the dangling link and the loop
  EXPECT_EQ(collect_children(tmp / "single"), FileSet{""});
  EXPECT_EQ(collect_children(tmp / "pkg/empty/deeper"), FileSet{});
  EXPECT_EQ(collect_children(tmp / "missing"), FileSet{});
  // Counts add up over the whole test: 2 from the first walk, and 1 more from the missing root.
  EXPECT_EQ(capture->count("Error walking the file tree, skipping."), 3u);
}

TEST(StorePaths, OnlyFullStorePathsPass) {
  std::string good = "/nix/store/7ypc6vm0hzh2i3m0sq8z4gr2bm3jdmq5-nix-2.8.0";
  EXPECT_EQ(require_store_path(good, "the path"), good);
  // Several of these are near misses: a path below a store path, a hash part that is too short,
  // and a missing leading slash.
  for (std::string bad : {"--option", "/nix/store/7ypc6vm0hzh2i3m0sq8z4gr2bm3jdmq5-nix/bin", "/tmp/x",
                          "/nix/store/short-nix", "nix/store/7ypc6vm0hzh2i3m0sq8z4gr2bm3jdmq5-nix", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_full_store_path(bad));
    EXPECT_THROW(require_store_path(bad, "the path"), Report);
  }
}

TEST(ProfileError, TextsOfTheVariants) {
  process::Captured output;
  // Exit code 1 prints as 256 because a Unix wait status keeps the code in its second byte: 1 *
  // 256. A signal sits in the low bits, so signal 9 below stays 9.
  output.status = process::ExitStatus::exited(1);
  output.stdout_text = "out";
  // The byte 0xff is never valid in UTF-8, so stderr prints as a list of byte numbers, ending in
  // 255, while the valid stdout stays a quoted string.
  output.stderr_text = "bad \xff";
  EXPECT_EQ(Error::nix_command("nix-env --set'ing", output).message(),
            "Failed to run the nix command `nix-env --set'ing`: Output { status: ExitStatus(unix_wait_status(256)), "
            "stdout: \"out\", stderr: [98, 97, 100, 32, 255] }");
  output.status = process::ExitStatus::signaled(9);
  EXPECT_NE(Error::add_package("/nix/store/p", output).message().find("unix_wait_status(9)"), std::string::npos);
  EXPECT_EQ(Error::path_conflict("/nix/store/b", {"bin/nix"}).message(),
            "The following package has paths that intersect with other paths in other packages you want to install: "
            "/nix/store/b. Paths: [\"bin/nix\"]");
  EXPECT_EQ(Error::cache_fetch("/nix/store/p").message(), "Could not fetch /nix/store/p from Zephlar Cache");
  EXPECT_EQ(Error::no_root_home().message(), "Could not identify a home directory for root");
}

TEST(ProfileError, DebugFormsNameTheVariantAndItsPayload) {
  process::Captured output;
  output.status = process::ExitStatus::exited(1);
  output.stderr_text = "bad \xff";
  const std::string out = R"(Output { status: ExitStatus(unix_wait_status(256)), stdout: "", stderr: [98, 97, 100, 32, 255] })";
  json::Error syntax("expected value", json::Category::Syntax, json::Position{1, 2});
  // Payload strings are quoted, with inner quotes escaped. The syntax error prints its line and
  // column, while the custom error has no position to print. The expected code 28 is ENOSPC as
  // Linux numbers it.
  const std::pair<Error, std::string> cases[] = {
      {Error::no_root_home(), "NoRootHome"},
      {Error::create_temp_dir(ENOSPC), R"(CreateTempDir(Os { code: 28, message: "No space left on device" }))"},
      {Error::path_conflict("/nix/store/b", {"bin/nix", "a\"b"}), R"(PathConflict("/nix/store/b", ["bin/nix", "a\"b"]))"},
      {Error::start_nix_command("nix-env --set", "No such file or directory"),
       R"(StartNixCommand("nix-env --set", "No such file or directory"))"},
      {Error::nix_command("nix \"x\"", output), R"(NixCommand("nix \"x\"", )" + out + ")"},
      {Error::add_package("/nix/store/p", output), R"(AddPackage("/nix/store/p", )" + out + ")"},
      {Error::deserialization(syntax), R"(Deserialization(Error("expected value", line: 1, column: 2)))"},
      {Error::deserialization(json::custom_error("not a store path")), R"(Deserialization(Error("not a store path")))"},
      {Error::cache_fetch("/nix/store/p"), R"(CacheFetch("/nix/store/p"))"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

}  // namespace
}  // namespace quorveld::profile
