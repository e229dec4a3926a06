/*
 * Builds profile directories out of symbolic links in a temporary directory, runs migrate_now on
 * them and compares the links afterwards. A successful run moves the `default-N-link` generations
 * into per-user/root, numbers them on from the `profile-N-link` ones there, and points both
 * `default` and the home's `.nix-profile` at the per-user profile. Refused runs must leave the
 * whole tree as it was, which is checked by listing it before and after. The last test covers the
 * scan that finds and sorts the numbered links.
 */
#include "profile/migrate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/report.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::profile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every entry below `dir` with what it is: "-> target" for a link, "dir", or "file".
std::map<std::string, std::string> layout(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator reports directory links without entering them. is_symlink has to be asked first,
  // because is_directory follows a link and would report one to a directory as `dir`.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).native();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).native();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file";
  }
  return out;
}

// The target is stored as written and need not exist, so the store paths here can be made up; a
// relative target counts from the directory holding the link.
void link(const fs::path& target, const fs::path& at) { fs::create_directory_symlink(target, at); }

// Member order matters: root and home are built from tmp, and per_user from root. The constructor
// leaves per_user uncreated, so a test can decide whether it exists before the migration.
struct Layout {
  TempDir tmp;
  fs::path root = tmp / "profiles";
  fs::path home = tmp / "root-home";
  fs::path per_user = root / "per-user/root";
  Layout() {
    fs::create_directories(root);
    fs::create_directories(home);
  }
  std::string per_user_profile() const { return (per_user / "profile").native(); }
};

TEST(Migrate, TypicalLayoutBecomesLinear) {
  Layout l;
  for (int n : {1, 2, 3}) link("/nix/store/env-default-" + std::to_string(n), l.root / ("default-" + std::to_string(n) + "-link"));
  link("default-3-link", l.root / "default");
  fs::create_directories(l.per_user);
  for (int n : {1, 2}) link("/nix/store/env-root-" + std::to_string(n), l.per_user / ("profile-" + std::to_string(n) + "-link"));
  link("profile-2-link", l.per_user / "profile");

  migrate_now(l.root, l.home);

  // per-user/root already goes up to 2, so the default generations 1, 2 and 3 become 3, 4 and 5.
  // `default` was at generation 3, which makes profile-5-link current.
  std::map<std::string, std::string> expected = {
      {"default", "-> " + l.per_user_profile()},
      {"per-user", "dir"},
      {"per-user/root", "dir"},
      {"per-user/root/profile", "-> profile-5-link"},
      {"per-user/root/profile-1-link", "-> /nix/store/env-root-1"},
      {"per-user/root/profile-2-link", "-> /nix/store/env-root-2"},
      {"per-user/root/profile-3-link", "-> /nix/store/env-default-1"},
      {"per-user/root/profile-4-link", "-> /nix/store/env-default-2"},
      {"per-user/root/profile-5-link", "-> /nix/store/env-default-3"},
  };
  EXPECT_EQ(layout(l.root), expected);
  EXPECT_EQ(fs::read_symlink(l.home / ".nix-profile"), l.per_user_profile());
  // symlink_status looks at the link itself; plain exists would follow it and miss a leftover link
  // whose target does not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.home / ".nix-profile-next")));
}

TEST(Migrate, GapsAbsoluteTargetAndNoOwnGenerations) {
  Layout l;
  // Made out of order and with gaps; together with the 5 added below, 1, 4, 5 and 9 become 1 to 4.
  // The old current one, 4, is second, hence profile-2-link.
  for (int n : {9, 1, 4}) link("/nix/store/env-" + std::to_string(n), l.root / ("default-" + std::to_string(n) + "-link"));
  // An absolute target naming the same link matches it.
  link(l.root / "default-4-link", l.root / "default");
  // Names that are not generations stay where they are.
  for (const char* name : {"default-abc-link", "default--link", "default-3-link.old"}) link("/nix/store/x", l.root / name);
  // The plus sign is accepted, so this counts as generation 5.
  link("/nix/store/env-5", l.root / "default-+5-link");
  fs::create_directories(l.root / "default-7-link");  // a directory named like a generation

  migrate_now(l.root, l.home);

  auto after = layout(l.root);
  EXPECT_EQ(after["per-user/root/profile-1-link"], "-> /nix/store/env-1");
  EXPECT_EQ(after["per-user/root/profile-2-link"], "-> /nix/store/env-4");
  EXPECT_EQ(after["per-user/root/profile-3-link"], "-> /nix/store/env-5");
  EXPECT_EQ(after["per-user/root/profile-4-link"], "-> /nix/store/env-9");
  EXPECT_EQ(after["per-user/root/profile"], "-> profile-2-link");
  for (const char* kept : {"default-abc-link", "default--link", "default-3-link.old", "default-7-link"})
    EXPECT_TRUE(after.contains(kept)) << kept;
  EXPECT_FALSE(after.contains("default-1-link"));
  EXPECT_EQ(after["default"], "-> " + l.per_user_profile());
}

TEST(Migrate, DefaultElsewhereKeepsTheResolvingPerUserProfile) {
  Layout l;
  link("/nix/store/env-1", l.root / "default-1-link");
  // This target is none of the generations, so no moved one becomes current and the existing
  // per-user profile stays. That needs a profile that resolves, which is why store-env is a real
  // directory.
  link("/nix/store/elsewhere", l.root / "default");
  fs::create_directories(l.per_user);
  fs::create_directories(l.tmp / "store-env");
  link(l.tmp / "store-env", l.per_user / "profile");
  // An old real .nix-profile link is replaced.
  link("/nix/var/nix/profiles/default", l.home / ".nix-profile");

  migrate_now(l.root, l.home);

  EXPECT_EQ(fs::read_symlink(l.per_user / "profile"), l.tmp / "store-env");
  EXPECT_EQ(fs::read_symlink(l.per_user / "profile-1-link"), "/nix/store/env-1");
  EXPECT_EQ(fs::read_symlink(l.root / "default"), l.per_user_profile());
  EXPECT_EQ(fs::read_symlink(l.home / ".nix-profile"), l.per_user_profile());
}

TEST(Migrate, EveryPreconditionFailureLeavesTheLayoutUntouched) {
  struct Case {
    std::string name;
    std::function<void(Layout&)> make;
    std::string message;
  };
  // A layout with nothing in the way, so the cases built on it fail for the obstacle they add.
  auto typical = [](Layout& l) {
    link("/nix/store/env-1", l.root / "default-1-link");
    link("default-1-link", l.root / "default");
  };
  std::vector<Case> cases = {
      {"missing default", [](Layout& l) { link("/nix/store/env-1", l.root / "default-1-link"); }, "No such file"},
      {"default not a link",
       [](Layout& l) {
         link("/nix/store/env-1", l.root / "default-1-link");
         fs::create_directories(l.root / "default");
       },
       "Invalid argument"},
      {"home profile is a real directory",
       [&](Layout& l) {
         typical(l);
         fs::create_directories(l.home / ".nix-profile/bin");
       },
       "is a directory, not a link"},
      {"per-user profile would not resolve",
       [](Layout& l) {
         link("/nix/store/env-1", l.root / "default-1-link");
         link("/nix/store/elsewhere", l.root / "default");
       },
       "does not resolve"},
      {"per-user path is a file",
       [&](Layout& l) {
         typical(l);
         fs::create_directories(l.root / "per-user");
         testing::write_file(l.per_user, "");
       },
       "is not a directory"},
      {"new generation name in the way",
       [&](Layout& l) {
         typical(l);
         fs::create_directories(l.per_user);
         // profile-1-link is no link, so numbering starts at 1 and meets it.
         testing::write_file(l.per_user / "profile-1-link", "");
         link("/nix/store/x", l.per_user / "profile");
       },
       "is in the way"},
      {"home is missing",
       [&](Layout& l) {
         typical(l);
         fs::remove(l.home);
       },
       "is not a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    c.make(l);
    // Taken after the case has set up its obstacle, and from the temporary root, so it covers the
    // home directory too.
    auto before = layout(l.tmp.path());
    try {
      migrate_now(l.root, l.home);
      // Does not leave the test, so the comparison after the catch still runs.
      ADD_FAILURE() << "migrated";
    } catch (const Report& e) {
      EXPECT_NE(e.one_line().find(c.message), std::string::npos) << e.one_line();
    }
    EXPECT_EQ(layout(l.tmp.path()), before);
  }
}

TEST(ProfilePaths, ListsGenerationLinksInOrderAndTracesTheRest) {
  auto capture = testing::LogCapture::install();
  TempDir tmp;
  // As text, 10 would sort before 2, so the checks on `found` show that the order is numeric.
  for (const char* name : {"default-10-link", "default-2-link", "default-0-link", "default-x-link", "default"})
    link("/nix/store/x", tmp / name);
  testing::write_file(tmp / "default-3-link", "");
  std::string invalid = "default-4-link\xff";
  link("/nix/store/x", tmp / invalid);
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the name is passed over
  // like default-x-link; together they make the count of 2 below.
  link("/nix/store/x", tmp / "default-99999999999999999999-link");

  Generations found = profile_paths(tmp.path(), "default");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], std::make_pair(std::uint64_t{0}, tmp / "default-0-link"));
  EXPECT_EQ(found[1].first, 2u);
  EXPECT_EQ(found[2].first, 10u);
  EXPECT_EQ(capture->count("Ignoring non-symlink"), 1u);
  EXPECT_EQ(capture->count("Skipping dirent with a non-utf-8 file name"), 1u);
  EXPECT_EQ(capture->count("Skipping file that does not match 'default-<digit>-link'"), 2u);
  EXPECT_EQ(capture->count("Skipping file that does not start with the prefix 'default-'"), 1u);

  EXPECT_THROW(profile_paths(tmp / "missing", "default"), Report);
}

}  // namespace
}  // namespace quorveld::profile
