/*
 * Runs the token file functions against real files in temporary directories: reading with
 * trimming, writing by way of a sibling file, and removal, with a thrown Report as the sign of
 * failure. An absent file is an empty result to the reader but a failure to the remover. The last
 * two tests need no files: one pins the names and size of AuthStatus, the other checks that a
 * snapshot of OverrideCaches stays whole while the list is replaced.
 */
#include "service_token/token_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/report.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::service_token {
namespace {

using quorveld::testing::TempDir;
using quorveld::testing::write_file;

TEST(TokenFile, ReadsTrimmedTokenOrNothing) {
  TempDir dir;
  const auto path = dir / "token";
  EXPECT_FALSE(current_zephlar_token(path));

  struct Case {
    std::string text;
    std::string token;
  };
  const Case cases[] = {
      {"  tok-1\n", "tok-1"},
      {"\n", ""},
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},  // no-break space, ideographic space
      {"a b", "a b"},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto token = current_zephlar_token(path);
    // A blank file still counts as a token: "\n" gives an empty string, not the empty result that
    // an absent file gives.
    ASSERT_TRUE(token);
    EXPECT_EQ(token->expose(), c.token);
  }
}

TEST(TokenFile, UnreadableOrNonUtf8IsAnError) {
  TempDir dir;
  write_file(dir / "token", "tok\xff");
  EXPECT_THROW(current_zephlar_token(dir / "token"), Report);
  std::filesystem::create_directory(dir / "dir");
  // The path exists here, so this must not pass for an absent token.
  EXPECT_THROW(current_zephlar_token(dir / "dir"), Report);
}

TEST(TokenFile, WritesThroughSiblingWithTheModeTheUmaskGives) {
  // Under a service's UMask=0077 the token is nobody else's to read.
  for (auto [umask, mode] : {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}}) {
    TempDir dir;
    const auto path = dir / "token";
    {
      // The expected modes are what the mask leaves of 0666: without 077 that is 0600, without 022
      // it is 0644. The second write meets an existing file, so content and mode must also hold on
      // replacement.
      quorveld::testing::ScopedUmask guard(umask);
      write_token_file(path, SecretString("first"));
      write_token_file(path, SecretString("second"));
    }
    EXPECT_EQ(quorveld::testing::read_file(path), "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "token.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << umask;
  }
}

TEST(TokenFile, RemovingTwiceFailsTheSecondTime) {
  TempDir dir;
  const auto path = dir / "token";
  write_token_file(path, SecretString("tok"));
  remove_token_file(path);
  EXPECT_FALSE(current_zephlar_token(path));
  EXPECT_THROW(remove_token_file(path), Report);
}

TEST(TokenFile, FailedWriteKeepsTheOldToken) {
  TempDir dir;
  const auto path = dir / "token";
  write_token_file(path, SecretString("old"));
  // A directory where the sibling goes makes the write fail, even for root.
  std::filesystem::create_directories(dir / "token.tmp" / "x");
  // The entry x keeps that directory from being empty, so a plain remove of the sibling cannot
  // clear the way either.
  EXPECT_THROW(write_token_file(path, SecretString("new")), Report);
  EXPECT_EQ(current_zephlar_token(path)->expose(), "old");
}

TEST(AuthStatus, DebugNames) {
  EXPECT_EQ(debug_name(AuthStatus::Authenticated), "Authenticated");
  EXPECT_EQ(debug_name(AuthStatus::Anonymous), "Anonymous");
  EXPECT_EQ(sizeof(AuthStatus), 1u);
}

TEST(OverrideCaches, SnapshotsSurviveReplacement) {
  OverrideCaches caches;
  EXPECT_TRUE(caches.snapshot()->empty());
  caches.replace({Url::parse("https://a.example/")});
  auto before = caches.snapshot();
  caches.replace({Url::parse("https://b.example/"), Url::parse("https://c.example/")});
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].str(), "https://a.example/");
  EXPECT_EQ(caches.snapshot()->size(), 2u);

  // Readers racing a writer see one whole list or the other.
  caches.replace({Url::parse("https://x.example/")});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Lengths run 1, 2, 3 and round again, never 0, and every entry is the same URL, so an empty
    // snapshot or a differing entry can only come from a half-made replacement.
    for (int i = 0; i < 2000; ++i)
      caches.replace(std::vector<Url>(static_cast<std::size_t>(i % 3 + 1),
                                      Url::parse("https://x.example/")));
    stop = true;
  });
  while (!stop) {
    auto s = caches.snapshot();
    ASSERT_GE(s->size(), 1u);
    for (const Url& u : *s) ASSERT_EQ(u.str(), "https://x.example/") << s->size();
  }
  writer.join();
  EXPECT_TRUE(OVERRIDE_CACHES.snapshot()->empty());
}

}  // namespace
}  // namespace quorveld::service_token
