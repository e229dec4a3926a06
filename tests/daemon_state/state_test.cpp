#include "daemon_state/state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "service_token/token_file.hpp"
#include "config/daemon_config.hpp"
#include "runtime/harness.hpp"
#include "support/fake_zephlar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::daemon_state {
namespace {

using quorveld::testing::FakeZephlar;
using quorveld::testing::LogCapture;
using quorveld::testing::read_file;
using quorveld::testing::TempDir;
using quorveld::testing::write_file;
using runtime::testing::run_single;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = LogCapture::install({"quorveld=trace"});
    config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                                ServiceEndpoints::from_options(zephlar.api_addr(), std::nullopt, std::nullopt,
                                                               Url::parse("https://install.invalid")),
                                &service_token::OVERRIDE_CACHES);
    state = run_single(QuorveldStateInner::create(std::move(config), nullptr, StatePaths{dir / "state"}));
  }

  std::optional<std::string> bind(std::string name) {
    try {
      run_single(state->bind(CustomerName::make(std::move(name))));
      return std::nullopt;
    } catch (const Report& e) {
      return e.message();
    }
  }

  std::optional<std::string> validate(std::string owner, std::vector<std::string> orgs) {
    zephlar_client::ZephlarTokenStatus status;
    status.owner.name = CustomerName::from_raw(std::move(owner));
    for (auto& o : orgs) status.owner.organizations.push_back(CustomerName::from_raw(std::move(o)));
    try {
      run_single(state->validate_token_binding(status));
      return std::nullopt;
    } catch (const Report& e) {
      return e.message();
    }
  }

  std::filesystem::path binding() const { return dir / "state/binding"; }

  TempDir dir;
  FakeZephlar zephlar;
  std::shared_ptr<LogCapture> log;
  std::shared_ptr<QuorveldStateInner> state;
};

TEST_F(BindingTest, ReadsTheBindingFileLeniently) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> bound;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {" \n\t", std::nullopt},
      {"\xff\xfe", std::nullopt},   {" AcMe\n", "acme"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(binding());
    if (c.content) write_file(binding(), *c.content);
    auto bound = run_single(state->bound_customer());
    EXPECT_EQ(bound ? std::optional<std::string>(bound->str()) : std::nullopt, c.bound);
  }
  write_file(binding(), "acm\u00e9");
  EXPECT_THROW(run_single(state->bound_customer()), Report);
  EXPECT_EQ(validate("x", {}), "customer name contains non-ascii characters");
  run_single(state->unbind());
  EXPECT_FALSE(std::filesystem::exists(binding()));
  run_single(state->unbind());  // nothing to remove is fine
}

TEST_F(BindingTest, ValidatesNewTokensAgainstTheBinding) {
  EXPECT_EQ(validate("anyone", {}), std::nullopt);  // not bound
  write_file(binding(), "acme");
  EXPECT_EQ(validate("ACME", {}), std::nullopt);
  EXPECT_EQ(validate("bob", {"other", "Acme"}), std::nullopt);
  EXPECT_EQ(log->count("bound customer (acme) was present in user's list of orgs"), 1u);
  EXPECT_EQ(validate(" acme", {"acme "}),
            "bound customer (acme) was not user's username, nor present in user's list of organizations. Please "
            "login to an account associated with that customer, or use `quorveld auth reset` to reset the "
            "installation binding.");
}

TEST_F(BindingTest, BindsOnlyToTheStoredTokensOwnerOrItsOrganizations) {
  // No token: written without asking the service, exactly the name's bytes.
  EXPECT_EQ(bind("Acme"), std::nullopt);
  EXPECT_EQ(read_file(binding()), "acme");
  EXPECT_EQ(zephlar.requests(FakeZephlar::Route::TokenStatus).size(), 0u);
  EXPECT_EQ(bind("acme"), std::nullopt);
  EXPECT_EQ(log->count("requesting binding to customer 'acme' and we're already bound to that"), 1u);
  EXPECT_EQ(bind("other"),
            "installation is already bound to customer 'acme'. You must run `quorveld auth reset` as root, before "
            "binding to 'other'.");
  run_single(state->unbind());

  write_file(dir / "state/token", "tok\n");
  zephlar.add_token("tok", FakeZephlar::user("Alice", {"first", "Acme"}));
  EXPECT_EQ(bind("alice"), std::nullopt);
  run_single(state->unbind());
  EXPECT_EQ(bind("acme"), std::nullopt);
  EXPECT_EQ(log->count("proposed bound customer (acme) was present in user's list of organizations"), 1u);
  run_single(state->unbind());
  EXPECT_EQ(bind("nobody"),
            "Binding failed because quorveld is already logged in to Zephlar, but the current session is not "
            "associated with the requested customer name.");
  EXPECT_FALSE(std::filesystem::exists(binding()));
  zephlar.script(FakeZephlar::Route::TokenStatus, testing::respond(503, "down"));
  EXPECT_EQ(bind("acme"), "user's token is invalid; aborting binding");
  EXPECT_FALSE(std::filesystem::exists(binding()));
}

TEST_F(BindingTest, WritesTheBindingThroughATemporaryOfItsOwn) {
  // Another writer's temporary under the name a shared one would have: left alone. A
  // killed bind's own temporary: removed, however new.
  std::filesystem::create_directories(dir / "state/binding.tmp");
  write_file(dir / "state/binding.tmp/theirs", "bravo");
  write_file(dir / "state/.binding.0123456789ab.tmp", "killed");
  EXPECT_EQ(bind("alpha"), std::nullopt);
  EXPECT_EQ(read_file(binding()), "alpha");
  EXPECT_EQ(read_file(dir / "state/binding.tmp/theirs"), "bravo");
  // Nothing of its own is left beside the file.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "state")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"binding", "binding.tmp"}));
  struct stat st {};
  ASSERT_EQ(::stat(binding().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DaemonState, FailsWhenTheStateDirectoryCannotBeMade) {
  TempDir dir;
  write_file(dir / "file", "");
  try {
    run_single(QuorveldStateInner::create(config::DaemonConfig{}, nullptr, StatePaths{dir / "file/state"}));
    ADD_FAILURE() << "a file in the way must fail";
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "failed to ensure state directory");
  }
}

}  // namespace
}  // namespace quorveld::daemon_state
