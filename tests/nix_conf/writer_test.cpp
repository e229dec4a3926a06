/*
 * Checks the writer that keeps nix.conf up to date, using real files in a temporary directory. A
 * write looks at the existing target, renders new text from login state, flags and caches, puts it
 * into nix.conf.new and renames that over the target; a target that is not the writer's own is
 * moved aside under a timestamped name. The tests supply clock, CPU count, token path and login
 * state, so texts and backup names are predictable. Override caches, the TZ variable and the
 * installed logger belong to the whole process, so tests that depend on them set them first.
 */
#include "nix_conf/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "service_token/token_file.hpp"
#include "base/debug_quote.hpp"
#include "base/report.hpp"
#include "json/read.hpp"
#include "support/async.hpp"
#include "support/fake_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quorveld::nix_conf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRecorder;
using testing::LogCapture;
using testing::TempDir;

// Gives a fixed login answer and runs a hook just before it. The writer asks in the middle of a
// write, so the hook lets a test change the disk or start a second writer at exactly that point.
class FakeLogin final : public LoginState {
 public:
  enum class Answer { LoggedIn, LoggedOut, Fails };
  explicit FakeLogin(Answer a, std::function<void()> on_query = {})
      : answer(a), on_query(std::move(on_query)) {}
  // As a coroutine this does nothing until awaited, so the hook runs, and the error of Fails
  // surfaces, at the writer's co_await and not at the call.
  boost::asio::awaitable<bool> is_logged_out() override {
    if (on_query) on_query();
    if (answer == Answer::Fails) throw report("the worker is gone");
    co_return answer == Answer::LoggedOut;
  }
  Answer answer;
  std::function<void()> on_query;  // runs while the file is being rendered
};

// Without a root the inner config keeps its default. The process-wide override list is passed by
// address, which is how an OverrideCachesGuard in a test reaches the writer.
config::DaemonConfig make_config(std::optional<std::string> root = std::nullopt,
                                 std::vector<std::string> edges = {}) {
  config::DaemonInnerConfig inner;
  if (root) inner.root = Url::parse(*root);
  for (auto& e : edges) inner.edge_cache_substituters.push_back(Url::parse(e));
  return config::DaemonConfig(std::move(inner), Secret<config::NetrcDocument>{},
                              ServiceEndpoints::from_options({}, {}, {}, Url::parse("https://install.example/")),
                              &service_token::OVERRIDE_CACHES);
}

// Sets the override caches for one test and empties them again afterwards.
struct OverrideCachesGuard {
  explicit OverrideCachesGuard(std::vector<std::string> urls) {
    service_token::OverrideCaches::List list;
    for (auto& u : urls) list.push_back(Url::parse(u));
    service_token::OVERRIDE_CACHES.replace(std::move(list));
  }
  // The earlier list is not restored, so guards must not overlap: the inner one would empty the
  // outer one's list too.
  ~OverrideCachesGuard() { service_token::OVERRIDE_CACHES.replace({}); }
};

// Local time for the backup names, fixed for the test's duration.
struct TimeZoneGuard {
  explicit TimeZoneGuard(const char* tz) {
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is unset again, not left empty. Nested guards work, since the inner
  // one is destroyed first and puts back the outer one's zone.
  ~TimeZoneGuard() {
    if (saved)
      ::setenv("TZ", saved->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved;
};

// A log writer that looks at the disk when a given line is written: what a reader of the
// log would find at that moment.
class ProbeAtLine final : public tracing::Writer {
 public:
  ProbeAtLine(std::string line, std::function<bool()> probe) : line_(std::move(line)), probe_(std::move(probe)) {}
  // The probe runs inside the write call, so it sees the disk as it is when the line is logged. It
  // must not throw: write is noexcept, and an escaping exception would end the process.
  void write(std::string_view text) noexcept override {
    if (text.find(line_) != std::string_view::npos) seen_.push_back(probe_());
  }
  // The probe's answer at each time the line was written.
  const std::vector<bool>& seen() const { return seen_; }

 private:
  std::string line_;
  std::function<bool()> probe_;
  std::vector<bool> seen_;
};

// 2026-03-01T12:00:00.250Z
SystemTime fixed_now() { return from_unix_millis(1772366400250); }

// The nix directory is only a path at first; a test that needs an existing target creates the
// directory itself. The members stay in this order because each initialiser uses the one before
// it.
struct Fixture {
  TempDir tmp;
  fs::path dir = tmp / "etc" / "nix";
  fs::path target = dir / "nix.conf";

  // Each call builds a separate writer for the same directory, so two of them can compete for one
  // target. With no arguments it has neither recorder nor login state, and the token file alone
  // decides whether it counts as logged in.
  ConfigWriter writer(std::optional<korrin_uvq_client::Recorder> recorder = std::nullopt,
                      AuthContextOption auth = nullptr, config::DaemonConfig config = make_config()) {
    WriterEnvironment env;
    // Kept inside the temporary directory so that a token on the host cannot change the result;
    // the file is absent unless a test writes it.
    env.token_path = tmp / "token";
    env.now = fixed_now;
    env.cpu_count = [] { return 16u; };
    return ConfigWriter(dir, std::move(config), std::move(recorder), std::move(auth), env);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, and callers compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Update mode, chosen only by the exact value 1, writes the file and returns without comparing, so
// a second run without it is needed to check anything. The ASSERT leaves just this helper; the
// calling test goes on to its next text.
void check_golden(const std::string& name, const std::string& text) {
  fs::path path = fs::path(QV_TEST_DATA_DIR) / "nix_conf" / name;
  if (const char* update = std::getenv("UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    fs::create_directories(path.parent_path());
    testing::write_file(path, text);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path << " is missing: run with UPDATE_GOLDEN=1";
  EXPECT_EQ(text, testing::read_file(path)) << "rerun with UPDATE_GOLDEN=1 and review " << path;
}

TEST(Writer, RenderedTextForEachLoginState) {
  Fixture f;
  {  // Logged out (no token, no recorder): the override caches appear nowhere.
    // The list is filled although the user is logged out; with an empty one, its absence from the
    // text would prove nothing.
    OverrideCachesGuard caches({"https://override.example/one"});
    auto w = f.writer();
    EXPECT_FALSE(w.has_auth());
    check_golden("logged_out.conf", testing::run_async(w.as_string()));
  }
  {  // A token file that is blank still counts as logged in.
    testing::write_file(f.tmp / "token", " \n");
    FakeRecorder telemetry;
    auto w = f.writer(telemetry.recorder());
    check_golden("logged_in.conf", testing::run_async(w.as_string()));
    // One render asks for each flag once, in this order.
    EXPECT_EQ(telemetry.lookups(),
              (std::vector<std::string>{"parallel-eval-max-cores", "provenance"}));
    // Removed so that the blocks below get their login state from FakeLogin alone.
    fs::remove(f.tmp / "token");
  }
  {  // Logged in through the worker, override and edge caches, both flags.
    OverrideCachesGuard caches({"https://override.example/one", "https://override.example:8443/two"});
    FakeRecorder telemetry;
    telemetry.set_payload("provenance", json::parse(R"({"enabled":true})"));
    telemetry.set_payload("parallel-eval-max-cores", json::parse(R"({"max_cores":4})"));
    auto w = f.writer(telemetry.recorder(), std::make_shared<FakeLogin>(FakeLogin::Answer::LoggedIn),
                      make_config(std::nullopt, {"https://edge.example/", "https://cache.zephlar.com"}));
    check_golden("logged_in_overrides.conf", testing::run_async(w.as_string()));
  }
  {  // The alternative deployment, logged out through the worker; the cap above the CPUs.
    OverrideCachesGuard caches({"https://override.example/one"});
    FakeRecorder telemetry;
    telemetry.set_payload("provenance", json::parse("[true]"));
    telemetry.set_payload("parallel-eval-max-cores", json::parse(R"({"max_cores":255})"));
    auto w = f.writer(telemetry.recorder(), std::make_shared<FakeLogin>(FakeLogin::Answer::LoggedOut),
                      make_config("https://zephlar.dev:8443/x/", {"https://edge.example/"}));
    // Replaced after construction, which works because the count is asked for while rendering.
    // With a cap of 255 and 2 CPUs the smaller number is 2.
    w.environment().cpu_count = [] { return 2u; };
    check_golden("alternative_logged_out.conf", testing::run_async(w.as_string()));
  }
}

TEST(Writer, EvalCoresIsTheSmallerOfCpusAndCap) {
  struct Case {
    const char* payload;  // nullptr: no flag
    unsigned cpus;
    const char* expected;
  };
  // A cap of 4 gives 4 on 16 CPUs and 2 on 2. A cap of 300 does not decode, so it counts as no
  // flag and gives 0; clamping it to 255 would have given 16.
  const Case cases[] = {
      {R"({"max_cores":4})", 16, "4"}, {R"({"max_cores":4})", 2, "2"},
      {R"({"max_cores":0})", 16, "0"}, {R"({"max_cores":255})", 300, "255"},
      {R"({"max_cores":300})", 16, "0"}, {nullptr, 16, "0"},
  };
  Fixture f;
  for (const auto& c : cases) {
    FakeRecorder telemetry;
    if (c.payload) telemetry.set_payload("parallel-eval-max-cores", json::parse(c.payload));
    auto w = f.writer(telemetry.recorder());
    unsigned cpus = c.cpus;
    w.environment().cpu_count = [cpus] { return cpus; };
    auto contents = testing::run_async(w.contents());
    EXPECT_EQ(*contents.user_overridable.find("eval-cores"), c.expected) << c.payload << " " << c.cpus;
  }
  // Without a recorder nothing is asked.
  auto w = f.writer();
  EXPECT_EQ(*testing::run_async(w.contents()).user_overridable.find("eval-cores"), "0");
}

// In nix.conf a # starts a comment, so a URL with a fragment would cut off everything after it on
// its line, including the caches that follow. Such a URL is dropped with a warning and the rest of
// the list is kept.
TEST(Writer, CacheUrlWithAFragmentIsLeftOut) {
  auto logs = LogCapture::install({"quorveld=warn"});
  Fixture f;
  OverrideCachesGuard caches({"https://override.example/#o", "https://override.example/two"});
  auto w = f.writer(std::nullopt, std::make_shared<FakeLogin>(FakeLogin::Answer::LoggedIn),
                    make_config(std::nullopt, {"https://edge1.example/#frag", "https://edge2.example/"}));
  auto contents = testing::run_async(w.contents());
  // Override caches come before edge caches.
  EXPECT_EQ(*contents.required.find("extra-substituters"),
            "https://override.example/two https://edge2.example/");
  EXPECT_EQ(contents.required.find("extra-trusted-substituters")->find('#'), std::string::npos);
  // The search starts at the include line because the header above it has # lines of its own.
  EXPECT_EQ(render(contents).find('#', render(contents).find("!include")), std::string::npos);
  EXPECT_EQ(logs->count("https://edge1.example/#frag"), 1u) << logs->all();
  EXPECT_EQ(logs->count("https://override.example/#o"), 1u) << logs->all();
  EXPECT_EQ(logs->count("Leaving out a cache URL with a fragment"), 2u);
}

TEST(Writer, FlagPayloadWithARepeatedKeyCountsAsNone) {
  // The generic value would keep one of the two; the typed payload refuses both.
  Fixture f;
  FakeRecorder telemetry;
  // Set as text because parsing into a generic value first would already have lost the repetition.
  telemetry.set_payload_text("provenance", R"({"enabled":true,"enabled":true})");
  telemetry.set_payload_text("parallel-eval-max-cores", R"({"max_cores":4,"max_cores":4})");
  auto w = f.writer(telemetry.recorder());
  EXPECT_FALSE(testing::run_async(w.provenance()));
  EXPECT_EQ(testing::run_async(w.parallel_eval_cores()), 0);

  // The same writer gives new answers from here on, so payloads are looked up at each call and not
  // kept from the first.
  telemetry.set_payload_text("provenance", R"({"enabled":true})");
  telemetry.set_payload_text("parallel-eval-max-cores", R"({"max_cores":4})");
  EXPECT_TRUE(testing::run_async(w.provenance()));
  EXPECT_EQ(testing::run_async(w.parallel_eval_cores()), 4);
}

TEST(Writer, FailedLoginQueryCountsAsLoggedOut) {
  auto logs = LogCapture::install({"quorveld=warn"});
  Fixture f;
  auto w = f.writer(std::nullopt, std::make_shared<FakeLogin>(FakeLogin::Answer::Fails));
  // The exception from the login query does not reach the caller: it becomes a warning and the
  // answer for a logged-out user, so a worker that is down cannot stop the file from being
  // written.
  EXPECT_TRUE(testing::run_async(w.include_zpc()));
  EXPECT_EQ(logs->count("Failed to query authentication status"), 1u);
  EXPECT_EQ(logs->count("the worker is gone"), 1u);
}

TEST(Writer, UnchangedFileIsLeftAlone) {
  Fixture f;
  auto w = f.writer();
  EXPECT_TRUE(testing::run_async(w.write_once()));  // the directory is created with its parents
  struct stat before {};
  ASSERT_EQ(::stat(f.target.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0644u);

  // Installed after the first write, so the counts below cover the second one only.
  auto logs = LogCapture::install({"quorveld=info"});
  EXPECT_FALSE(testing::run_async(w.write_once()));
  struct stat after {};
  ASSERT_EQ(::stat(f.target.c_str(), &after), 0);
  // Replacing the file by a rename would give it another inode, so an equal number shows that it
  // was not even rewritten with the same text.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(f.names(), std::vector<std::string>{"nix.conf"});
  EXPECT_EQ(logs->count("Writing the Quorvel managed Nix configuration"), 0u);
  EXPECT_EQ(logs->count("Backing up"), 0u);
}

TEST(Writer, OwnFileIsReplacedWithoutBackup) {
  // The marker line makes a file the writer's own wherever it stands, not only at the top.
  for (const char* old : {"# QUORVEL NIX CONFIG\nmax-jobs = 1\n",
                          "sandbox = false\n# QUORVEL NIX CONFIG\n"}) {
    Fixture f;
    fs::create_directories(f.dir);
    testing::write_file(f.target, old);
    // A leftover sibling must not block the write; it is overwritten, and the rename then takes
    // its name away.
    testing::write_file(f.dir / "nix.conf.new", "stale");
    auto w = f.writer();
    EXPECT_TRUE(testing::run_async(w.write_once())) << old;
    EXPECT_EQ(f.names(), std::vector<std::string>{"nix.conf"}) << old;
    EXPECT_EQ(testing::read_file(f.target), testing::run_async(w.as_string()));
  }
}

TEST(Writer, ForeignTargetsAreMovedAsideUnderLocalTime) {
  // POSIX zone strings count hours west of UTC, hence the minus sign for an eastern zone.
  // 12:00:00.250 UTC plus 5:30 gives the 17:30:00.250+05:30 in the backup name.
  TimeZoneGuard tz("QVT-05:30");  // five and a half hours east of UTC
  const std::string backup = "nix.conf.2026-03-01T17:30:00.250+05:30";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // An empty file has no marker and is therefore foreign. The third case has the marker, but text
  // that is not valid UTF-8 is treated as foreign all the same.
  const Case cases[] = {
      {"empty file", [](const fs::path& p) { testing::write_file(p, ""); }},
      {"foreign file", [](const fs::path& p) { testing::write_file(p, "sandbox = false\n"); }},
      {"not UTF-8", [](const fs::path& p) { testing::write_file(p, "# QUORVEL NIX CONFIG\n\xff\n"); }},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      // Never opened: reading a FIFO would block until a writer came.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    fs::create_directories(f.dir);
    c.make(f.target);
    // Only regular files are read here, because the test itself would block on the FIFO as well.
    std::string old = fs::is_regular_file(f.target) ? testing::read_file(f.target) : "";
    auto logs = LogCapture::install({"quorveld=info"});
    EXPECT_TRUE(testing::run_async(f.writer().write_once())) << c.what;
    EXPECT_EQ(f.names(), (std::vector<std::string>{"nix.conf", backup})) << c.what;
    // What was moved aside has to be the same object: a directory with its contents, a FIFO that
    // is still a FIFO, or a file with the same bytes.
    if (fs::is_directory(f.dir / backup))
      EXPECT_TRUE(fs::exists(f.dir / backup / "inside"));
    else if (fs::is_fifo(f.dir / backup))
      EXPECT_EQ(std::string_view(c.what), "fifo");
    else
      EXPECT_EQ(testing::read_file(f.dir / backup), old) << c.what;
    EXPECT_EQ(logs->count(fmt::format("\"{}\" was not created by quorveld. Backing up \"{}\" to \"{}\" "
                                      "so quorveld can manage it.",
                                      f.target.string(), f.target.string(), (f.dir / backup).string())),
              1u)
        << c.what << logs->all();
  }

  {  // The old file is aside before the new one is announced.
    Fixture f;
    fs::create_directories(f.dir);
    testing::write_file(f.target, "sandbox = false\n");
    auto probe = std::make_shared<ProbeAtLine>("Writing the Quorvel managed Nix configuration",
                                               [aside = f.dir / backup] { return fs::exists(aside); });
    tracing::install(testing::make_filter({"quorveld=info"}), {probe, false});
    EXPECT_TRUE(testing::run_async(f.writer().write_once()));
    // A single true means that the line was written once and that the backup was already in place
    // then. A reader of the log can thus rely on the old file being there.
    EXPECT_EQ(probe->seen(), std::vector<bool>{true});
  }

  // A zero offset is written as +00:00 and not as Z.
  TimeZoneGuard utc("UTC0");
  Fixture f;
  fs::create_directories(f.dir);
  testing::write_file(f.target, "x = 1\n");
  EXPECT_TRUE(testing::run_async(f.writer().write_once()));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"nix.conf", "nix.conf.2026-03-01T12:00:00.250+00:00"}));
}

TEST(Writer, SymlinksToStaticAreDeletedOthersMovedAside) {
  TimeZoneGuard tz("UTC0");
  const std::string backup = "nix.conf.2026-03-01T12:00:00.250+00:00";
  // The link's text decides, compared by components and without following it. Only the absolute
  // path into /etc/static is deleted; the relative spelling in the third case is kept as a backup.
  const std::pair<const char*, bool> cases[] = {
      {"/etc/static/nix/nix.conf", true},  // even though it does not exist here
      {"//etc/static/./nix/nix.conf/", true},
      {"static/nix/nix.conf", false},
      {"other.conf", false},  // points at a real file
      {"/nonexistent/nix.conf", false},
  };
  for (const auto& [contents, deleted] : cases) {
    Fixture f;
    fs::create_directories(f.dir);
    // This file has the marker, so a writer that followed the link would take the target for its
    // own and make no backup.
    testing::write_file(f.dir / "other.conf", "# QUORVEL NIX CONFIG\n");
    fs::create_symlink(contents, f.target);
    auto logs = LogCapture::install({"quorveld=info"});
    EXPECT_TRUE(testing::run_async(f.writer().write_once())) << contents;
    // The new file must replace the link. Writing through it would leave the link in place and
    // change other.conf, which the next check rules out.
    EXPECT_FALSE(fs::is_symlink(f.target)) << contents;
    EXPECT_EQ(testing::read_file(f.dir / "other.conf"), "# QUORVEL NIX CONFIG\n");
    if (deleted) {
      EXPECT_EQ(f.names(), (std::vector<std::string>{"nix.conf", "other.conf"})) << contents;
      EXPECT_EQ(logs->count("already exists as a symlink to /etc/static/nix/nix.conf. Deleting"), 1u);
    } else {
      EXPECT_EQ(f.names(), (std::vector<std::string>{"nix.conf", backup, "other.conf"})) << contents;
      // The link itself is moved, dangling or not, and its text stays the same. The ASSERT comes
      // first because read_symlink throws on anything that is not a link.
      ASSERT_TRUE(fs::is_symlink(f.dir / backup)) << contents;
      EXPECT_EQ(fs::read_symlink(f.dir / backup), contents);
      EXPECT_EQ(logs->count(fmt::format("already exists as a symlink to \"{}\". Backing up", contents)), 1u)
          << logs->all();
    }
  }
}

TEST(Writer, ConcurrentWritersTakeTurns) {
  // The first writer pauses while rendering, after its look at the foreign file; a second
  // writer started then must wait for it, not move the first one's fresh file aside (over
  // the backup of the foreign file, which has the same name).
  TimeZoneGuard tz("UTC0");
  Fixture f;
  fs::create_directories(f.dir);
  testing::write_file(f.target, "sandbox = false\n");
  // Atomic because the first writer's thread reads it while the second may still be running.
  // second_changed needs no such care, as it is read only after the join.
  std::atomic<bool> second_done{false};
  std::optional<bool> second_changed;
  std::thread second;
  auto pause = std::make_shared<FakeLogin>(FakeLogin::Answer::LoggedIn, [&] {
    // Only the first query starts a thread; assigning to a thread that is still joinable would end
    // the process. The hook must not join it either, since the second writer waits for the first,
    // which is paused in this very hook.
    if (second.joinable()) return;
    second = std::thread([&] {
      second_changed = testing::run_async(f.writer().write_once());
      second_done = true;
    });
    // Long enough for an unguarded writer to finish; a guarded one is still waiting.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(second_done) << "the second writer did not wait for the first";
  });
  EXPECT_TRUE(testing::run_async(f.writer(std::nullopt, pause).write_once()));
  second.join();
  // The second writer has no login state and no token file, so it renders the logged-out text,
  // which differs from the first one's. Having seen the marker, it needs no backup.
  EXPECT_EQ(second_changed, true);  // logged out: another text, replacing ours without backup
  const std::string backup = "nix.conf.2026-03-01T12:00:00.250+00:00";
  EXPECT_EQ(f.names(), (std::vector<std::string>{"nix.conf", backup}));
  // Had the second writer moved the first one's file aside, this name would hold generated text
  // and the foreign settings would be lost.
  EXPECT_EQ(testing::read_file(f.dir / backup), "sandbox = false\n");
  EXPECT_NE(testing::read_file(f.target).find("# QUORVEL NIX CONFIG"), std::string::npos);
}

TEST(Writer, FailedWriteKeepsThePreviousFile) {
  auto logs = LogCapture::install({"quorveld=info"});
  TimeZoneGuard tz("UTC0");
  Fixture f;
  // A directory that is not empty cannot be opened as a file or replaced by one, so the write
  // fails at the sibling, after the target has been examined.
  fs::create_directories(f.dir / "nix.conf.new" / "blocker");  // the sibling cannot be made
  testing::write_file(f.target, "sandbox = false\n");
  try {
    testing::run_async(f.writer().write_once());
    ADD_FAILURE() << "the write succeeded";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to update a quorvel nix.conf.new with latest config");
  }
  EXPECT_EQ(testing::read_file(f.target), "sandbox = false\n");
  // No timestamped name is left, so the foreign file is back under its own name and not merely
  // copied.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"nix.conf", "nix.conf.new"}));
  // The log takes back the backup it announced.
  const std::string backup = debug_quoted((f.dir / "nix.conf.2026-03-01T12:00:00.250+00:00").native());
  // The backup is announced before the sibling is attempted, so the failure needs a second line;
  // otherwise the log would point to a backup that does not exist.
  EXPECT_EQ(logs->count("Backing up"), 1u) << logs->all();
  EXPECT_EQ(logs->count(fmt::format("The write failed: {} was put back and no backup was kept at {}",
                                    debug_quoted(f.target.native()), backup)),
            1u)
      << logs->all();

  // Our own older file stays too.
  testing::write_file(f.target, "# QUORVEL NIX CONFIG\n");
  // The blocking directory is still there. This time the target carries the marker, so it must
  // survive without any backup having been made.
  EXPECT_THROW(testing::run_async(f.writer().write_once()), Report);
  EXPECT_EQ(testing::read_file(f.target), "# QUORVEL NIX CONFIG\n");
}

TEST(Writer, FailedRenameIsToldApart) {
  Fixture f;
  fs::create_directories(f.dir);
  // A directory takes the target's place while the text is rendered: the sibling is
  // written, but cannot be renamed over it.
  auto login = std::make_shared<FakeLogin>(FakeLogin::Answer::LoggedIn,
                                           [&] { fs::create_directories(f.target / "inside"); });
  // The hook runs after the writer has looked at the target and found nothing, so the new
  // directory is not moved aside. Renaming a file onto a directory fails, and the message differs
  // from the one for a sibling that could not be written.
  try {
    testing::run_async(f.writer(std::nullopt, login).write_once());
    ADD_FAILURE() << "the write succeeded";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to move a nix.conf.new into place") << e.one_line();
  }
  EXPECT_TRUE(fs::exists(f.target / "inside"));
  // The sibling is removed after the failed rename, so no nix.conf.new is left behind.
  EXPECT_EQ(f.names(), std::vector<std::string>{"nix.conf"});
}

TEST(Writer, DirectoryThatCannotBeMade) {
  TempDir tmp;
  // A regular file as parent makes creating the directory fail for every user. Missing permissions
  // would not stop a test run as root.
  testing::write_file(tmp / "file", "");
  ConfigWriter w(tmp / "file" / "nix", make_config(), std::nullopt, nullptr);
  try {
    testing::run_async(w.write_once());
    ADD_FAILURE() << "the write succeeded";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to ensure nix conf directory existence");
  }
}

TEST(Writer, AmbientWriterHasRecorderButNoAuth) {
  FakeRecorder telemetry;
  // The recorder is taken by value, so it lives in the coroutine's own frame until the writer has
  // been built.
  auto build = [](korrin_uvq_client::Recorder r) -> boost::asio::awaitable<std::optional<ConfigWriter>> {
    co_return co_await ConfigWriter::new_from_ambient_state("/etc/nix", make_config(), std::move(r));
  };
  auto recorder = telemetry.recorder();
  auto w = *testing::run_async(build(recorder));
  EXPECT_TRUE(w.has_recorder());
  EXPECT_FALSE(w.has_auth());
  EXPECT_EQ(w.nix_conf_dir(), "/etc/nix");
}

}  // namespace
}  // namespace quorveld::nix_conf
