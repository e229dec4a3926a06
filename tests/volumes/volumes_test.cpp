/*
 * Checks how a capacity is looked up by mount point and how the mount list behind it is read.
 * `Volumes` owns a source, asks it for the mounts, and answers with a capacity, with no matching
 * volume, or with an error. The lookup rules are tested over a fake source; the generic source is
 * then run on a table written to a temporary directory and on the system's own.
 */
#include "volumes/volumes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "support/fake_volume_source.hpp"
#include "support/temp_dir.hpp"
#include "volumes/dissenter.hpp"
#include "volumes/generic.hpp"

namespace quorveld::volumes {
namespace {

using testing::FakeVolumeSource;
using testing::TempDir;

Volumes over(std::vector<Volume> mounts) {
  return Volumes(std::make_unique<FakeVolumeSource>(std::move(mounts)));
}

// The path is compared as text, with no normalising and no search for a parent mount. The first
// equal entry settles the answer even when its figures are rejected; later ones are not tried.
TEST(Volumes, GetCapacityMatchesTheMountPointExactly) {
  struct Case {
    const char* name;
    // Mind the order of the numbers: a `Volume` gives total before available, a `Capacity`
    // available before total. So `{"/nix", 10, 4}` is expected as `Capacity{4, 10}`.
    std::vector<Volume> mounts;
    std::string path;
    CapacityLookup expected;
  };
  const std::vector<Case> cases = {
      {"exact match", {{"/", 100, 50}, {"/nix", 10, 4}}, "/nix", Capacity{4, 10}},
      {"stacked mounts: the first listed decides",
       {{"/nix", 10, 4}, {"/nix", 20, 20}},
       "/nix",
       Capacity{4, 10}},
      {"a trailing slash is another text", {{"/nix/", 10, 4}}, "/nix", NoMatchingVolume{}},
      {"no containment test", {{"/", 100, 50}}, "/nix", NoMatchingVolume{}},
      {"empty list", {}, "/", NoMatchingVolume{}},
      {"available equal to total is accepted", {{"/", 7, 7}}, "/", Capacity{7, 7}},
      {"available above total is rejected",
       {{"/", 7, 8}},
       "/",
       CapacityError::available_exceeds_total()},
      {"a rejected mount is still the one that decides",
       {{"/", 7, 8}, {"/", 7, 1}},
       "/",
       CapacityError::available_exceeds_total()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(over(c.mounts).get_capacity(c.path), c.expected) << c.name;
  }
}

TEST(Volumes, ListsTheMountsAfreshForEveryLookup) {
  // Each listing reports 10 bytes more than the last, so a cached list would show up as 10 twice.
  int round = 0;
  auto source = std::make_unique<FakeVolumeSource>(FakeVolumeSource::Script([&round] {
    return std::vector<Volume>{{"/nix", 100, static_cast<std::uint64_t>(10 * ++round)}};
  }));
  // Fetched before the move below, which leaves `source` null.
  auto calls = source->calls;
  Volumes volumes(std::move(source));
  // Wrapped because a variant does not compare directly with one of its alternatives.
  EXPECT_EQ(volumes.get_capacity("/nix"), CapacityLookup(Capacity{10, 100}));
  EXPECT_EQ(volumes.get_capacity("/nix"), CapacityLookup(Capacity{20, 100}));
  EXPECT_EQ(calls->load(), 2u);
}

TEST(Volumes, DiagnosticForms) {
  EXPECT_EQ(fmt::format("{}", Capacity{1, 2}), "Capacity { available_bytes: 1, total_bytes: 2 }");
  EXPECT_EQ(CapacityError::available_exceeds_total().display(),
            "Available bytes cannot be larger than the total bytes");
  EXPECT_EQ(debug_form(Volume{"/n\"x", 2, 1}),
            R"(Volume { mount_point: "/n\"x", total_bytes: 2, available_bytes: 1 })");
  Volumes volumes = default_source();
  EXPECT_EQ(volumes.source().debug_form(), "GenericVolumeSource");
  EXPECT_EQ(volumes.debug_form(), "Volumes { volume_source: GenericVolumeSource }");
  EXPECT_EQ(dissenter::default_dissenter(), nullptr);
}

TEST(GenericVolumeSource, ReadsTheMountTableWithEachMountsStatistics) {
  TempDir dir;
  // Must exist for its table line to yield statistics. `gone` is never created and drops out for
  // lack of them, while the autofs line names an existing directory and so drops out by its type.
  std::filesystem::create_directory(dir / "with space");
  // The table escapes a space as \040; a mount without statistics is left out, and so is
  // an automount point.
  testing::write_file(dir / "mounts",
                      fmt::format("tmpfs {0} tmpfs rw 0 0\n"
                                  "none {0}/gone tmpfs rw 0 0\n"
                                  "auto {0} autofs rw 0 0\n"
                                  "tmpfs {0}/with\\040space ext4 rw 0 0\n",
                                  dir.path().native()));
  const auto mounts = generic::GenericVolumeSource(dir / "mounts").get_mounts();
  // Four lines in, two out, in table order.
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mount_point, dir.path().native());
  EXPECT_EQ(mounts[1].mount_point, (dir / "with space").native());

  struct statvfs stats;
  ASSERT_EQ(statvfs(dir.path().c_str(), &stats), 0);
  // Block counts are in units of `f_frsize`, not `f_bsize`, and are widened before multiplying.
  // The total is compared exactly, but available space can change between the two calls and is
  // only bounded.
  EXPECT_EQ(mounts[0].total_bytes, std::uint64_t(stats.f_blocks) * stats.f_frsize);
  EXPECT_LE(mounts[0].available_bytes, mounts[0].total_bytes);
  EXPECT_GT(mounts[0].total_bytes, 0u);
}

// A table that cannot be opened counts as an empty one rather than throwing, so a lookup over it
// would find no matching volume.
TEST(GenericVolumeSource, AnUnreadableTableGivesNoMounts) {
  TempDir dir;
  EXPECT_TRUE(generic::GenericVolumeSource(dir / "absent").get_mounts().empty());
}

TEST(GenericVolumeSource, TheSystemTableHasTheRootFileSystem) {
  const auto capacity = generic_source().get_capacity("/");
  // Asserted first, as `std::get` throws on any other alternative. The figures depend on the
  // machine, so only a nonzero total is required.
  ASSERT_TRUE(std::holds_alternative<Capacity>(capacity));
  EXPECT_GT(std::get<Capacity>(capacity).total_bytes, 0u);
}

// Valid sequences pass through unchanged, and ill-formed bytes become U+FFFD, written here as
// `\xEF\xBF\xBD`. `\xED\xA0\x80` gives three of them: `\xED` cannot be followed by `\xA0`, and the
// two bytes left over cannot start a character.
TEST(GenericVolumeSource, MountPointsBecomeUtf8) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Some literals are split before `b`, which would otherwise be read as another digit of the hex
  // escape.
  const Case cases[] = {
      {"/nix", "/nix"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
      // A truncated sequence is one replacement, then the next character starts afresh.
      {"/\xE2\x82/", "/\xEF\xBF\xBD/"},
      // A surrogate's lead is ill-formed at its second byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(generic::utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace quorveld::volumes
