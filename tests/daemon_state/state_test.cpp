#include "daemon_state/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "service_token/token_file.hpp"
#include "base/format.hpp"
#include "config/daemon_config.hpp"
#include "http_client/http_client.hpp"
#include "runtime/harness.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_zephlar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zephlar_client/checks.hpp"
#include "zephlar_client/token.hpp"

namespace quorveld::daemon_state {
namespace {

using quorveld::testing::eventually;
using quorveld::testing::FakeHttpClient;
using quorveld::testing::FakeZephlar;
using quorveld::testing::GatedHttpClient;
using quorveld::testing::LogCapture;
using quorveld::testing::read_file;
using quorveld::testing::TempDir;
using quorveld::testing::TokenOwners;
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
    state = rt.block_on(QuorveldStateInner::create(std::move(config), nullptr, StatePaths{dir / "state"}));
  }

  std::optional<std::string> bind(std::string name, std::shared_ptr<zephlar_client::TokenChecks> through = nullptr) {
    try {
      rt.block_on(state->bind(CustomerName::make(std::move(name)), through ? through : checks));
      return std::nullopt;
    } catch (const Report& e) {
      return e.message();
    }
  }
  // The same as a task of its own.
  runtime::JoinHandle<std::optional<std::string>> bind_aside(std::string name,
                                                             std::shared_ptr<zephlar_client::TokenChecks> through) {
    return runtime::spawn(rt.executor(), "bind", bind_task(state, CustomerName::make(std::move(name)), through));
  }
  static boost::asio::awaitable<std::optional<std::string>> bind_task(
      std::shared_ptr<QuorveldStateInner> state, CustomerName name, std::shared_ptr<zephlar_client::TokenChecks> checks) {
    try {
      co_await state->bind(std::move(name), std::move(checks));
      co_return std::nullopt;
    } catch (const Report& e) {
      co_return e.message();
    }
  }

  std::optional<std::string> validate(std::string owner, std::vector<std::string> orgs) {
    zephlar_client::ZephlarTokenStatus status;
    status.owner.name = CustomerName::from_raw(std::move(owner));
    for (auto& o : orgs) status.owner.organizations.push_back(CustomerName::from_raw(std::move(o)));
    try {
      rt.block_on(state->validate_token_binding(status));
      return std::nullopt;
    } catch (const Report& e) {
      return e.message();
    }
  }

  std::filesystem::path binding() const { return dir / "state/binding"; }

  TempDir dir;
  FakeZephlar zephlar;
  std::shared_ptr<LogCapture> log;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  // The daemon's checks of its token, against the fake service.
  std::shared_ptr<zephlar_client::TokenChecks> checks =
      std::make_shared<zephlar_client::TokenChecks>(http::make_http_client(rt.executor()));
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
    auto bound = rt.block_on(state->bound_customer());
    EXPECT_EQ(bound ? std::optional<std::string>(bound->str()) : std::nullopt, c.bound);
  }
  write_file(binding(), "acm\u00e9");
  EXPECT_THROW(rt.block_on(state->bound_customer()), Report);
  EXPECT_EQ(validate("x", {}), "customer name contains non-ascii characters");
  rt.block_on(state->unbind());
  EXPECT_FALSE(std::filesystem::exists(binding()));
  rt.block_on(state->unbind());  // nothing to remove is fine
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
  // Bound: the token is not read (here it could not be).
  std::filesystem::create_directories(dir / "state/token");
  EXPECT_EQ(bind("acme"), std::nullopt);
  EXPECT_EQ(log->count("requesting binding to customer 'acme' and we're already bound to that"), 1u);
  EXPECT_EQ(bind("other"),
            "installation is already bound to customer 'acme'. You must run `quorveld auth reset` as root, before "
            "binding to 'other'.");
  rt.block_on(state->unbind());
  std::filesystem::remove(dir / "state/token");

  write_file(dir / "state/token", "tok\n");
  zephlar.add_token("tok", FakeZephlar::user("Alice", {"first", "Acme"}));
  EXPECT_EQ(bind("alice"), std::nullopt);
  rt.block_on(state->unbind());
  EXPECT_EQ(bind("acme"), std::nullopt);
  EXPECT_EQ(log->count("proposed bound customer (acme) was present in user's list of organizations"), 1u);
  rt.block_on(state->unbind());
  EXPECT_EQ(bind("nobody"),
            "Binding failed because quorveld is already logged in to Zephlar, but the current session is not "
            "associated with the requested customer name.");
  EXPECT_FALSE(std::filesystem::exists(binding()));
  zephlar.script(FakeZephlar::Route::TokenStatus, testing::respond(503, "down"));
  EXPECT_EQ(bind("acme"), "user's token is invalid; aborting binding");
  EXPECT_FALSE(std::filesystem::exists(binding()));
}

// The token's check runs outside the lock that serialises binds and unbinds: while it
// hangs, an unbind and a bind that needs no check go through. Under the lock each bind that
// waited for it reads the binding again: another name bound meanwhile refuses it, and the
// same name needs no write.
TEST_F(BindingTest, TheTokenCheckHoldsNoLockAndTheBindingIsReadAgainUnderIt) {
  write_file(dir / "state/token", "tok");
  auto service = std::make_shared<GatedHttpClient>(FakeHttpClient::answer(
      200, R"({"owner":{"actor_id":"a1","name":"alice","type":"User","organizations":["acme"]}})"));
  // The binds' time never runs out: their check ends when the test opens it.
  auto gated = std::make_shared<zephlar_client::TokenChecks>(
      service, zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  auto as_alice = bind_aside("alice", gated);
  auto as_acme = bind_aside("acme", gated);
  eventually([&] { return service->waiting() == 1 && gated->joined() == 2; });

  auto unbound = runtime::spawn(rt.executor(), "unbind", state->unbind());
  eventually([&] { return unbound.is_finished(); });
  EXPECT_TRUE(rt.block_on(unbound.join()).ok());
  std::filesystem::remove(dir / "state/token");
  auto meanwhile = bind_aside("acme", gated);
  eventually([&] { return meanwhile.is_finished(); });
  EXPECT_EQ(rt.block_on(meanwhile.join()).value(), std::nullopt);
  struct stat written {};
  ASSERT_EQ(::stat(binding().c_str(), &written), 0);

  service->open();
  EXPECT_EQ(rt.block_on(as_alice.join()).value(),
            "installation is already bound to customer 'acme'. You must run `quorveld auth reset` as root, before "
            "binding to 'alice'.");
  EXPECT_EQ(rt.block_on(as_acme.join()).value(), std::nullopt);
  struct stat after {};
  ASSERT_EQ(::stat(binding().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, written.st_ino);
  EXPECT_EQ(read_file(binding()), "acme");
  EXPECT_EQ(log->count("requesting binding to customer 'acme' and we're already bound to that"), 1u);
  EXPECT_EQ(service->requests().size(), 1u);
}

// The owners of the test tokens as the service answers them.
std::shared_ptr<TokenOwners> owners(const std::set<std::string>& gated) {
  auto status = [](std::string_view name, std::string_view organizations) {
    return fmt::format(R"({{"owner":{{"actor_id":"a","name":"{}","type":"User","organizations":[{}]}}}})", name,
                       organizations);
  };
  return std::make_shared<TokenOwners>(
      std::map<std::string, std::string>{{"tok-alice", status("alice", R"("OrgOne")")},
                                         {"tok-bob", status("bob", "")},
                                         {"tok-carol", status("carol", R"("orgone")")},
                                         {"tok-dave", status("dave", R"("OrgOne")")}},
      gated);
}

// Log-ins replace the token while a bind checks it: the name is judged on, and written for,
// the token stored as it would be written, each replaced token checked in turn; no token is a
// logged-out bind. Past the time of one check, a bind still chasing log-ins is refused for
// what happened.
TEST_F(BindingTest, ABindJudgesTheTokenStoredAsItWrites) {
  const std::string not_associated =
      "Binding failed because quorveld is already logged in to Zephlar, but the current session is not associated "
      "with the requested customer name.";
  const std::string changed = "the stored token changed while it was checked; aborting binding";
  struct Case {
    std::string name;
    // The token stored as the bind begins.
    std::string first;
    // What the log-ins store while the first check hangs (none: a log-out); with two, the
    // second is stored while the check of the first hangs.
    std::vector<std::optional<std::string>> stored;
    std::optional<std::string> refused;
    std::vector<std::string> asked;
    // The bind's time is up before the first check ends.
    bool late = false;
  };
  const Case cases[] = {
      {"replaced by a token of another organisation", "tok-alice", {"tok-bob"}, not_associated, {"tok-alice", "tok-bob"}},
      {"replaced by a token of the same organisation", "tok-alice", {"tok-carol"}, std::nullopt,
       {"tok-alice", "tok-carol"}},
      {"logged out", "tok-alice", {std::nullopt}, std::nullopt, {"tok-alice"}},
      {"replaced twice", "tok-alice", {"tok-carol", "tok-dave"}, std::nullopt, {"tok-alice", "tok-carol", "tok-dave"}},
      {"a refused token replaced by a good one", "tok-expired", {"tok-carol"}, std::nullopt,
       {"tok-expired", "tok-carol"}},
      {"replaced after its time was up", "tok-alice", {"tok-carol"}, changed, {"tok-alice"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on(state->unbind());
    write_file(dir / "state/token", c.first);
    auto service = owners({c.first, "tok-carol"});
    auto clock = std::make_shared<runtime::ManualClock>();
    auto checks = std::make_shared<zephlar_client::TokenChecks>(service, zephlar_client::TokenChecksOptions{.clock = clock});
    auto bind = bind_aside("OrgOne", checks);
    eventually([&] { return service->asked().size() == 1; });
    auto store = [&](const std::optional<std::string>& token) {
      if (token)
        write_file(dir / "state/token", *token);
      else
        std::filesystem::remove(dir / "state/token");
    };
    store(c.stored[0]);
    if (c.late) clock->advance(std::chrono::seconds(10));
    service->open(c.first);
    if (c.stored.size() > 1) {
      eventually([&] { return service->asked().size() == 2; });
      store(c.stored[1]);
    }
    if (c.stored[0] == "tok-carol") service->open("tok-carol");
    EXPECT_EQ(rt.block_on(bind.join()).value(), c.refused);
    EXPECT_EQ(service->asked(), c.asked);
    if (c.refused)
      EXPECT_FALSE(std::filesystem::exists(binding()));
    else
      EXPECT_EQ(read_file(binding()), "orgone");
  }
  EXPECT_EQ(log->count("WARN"), 1u) << log->all();
}

// A log-in that stores a token while a bind's check hangs moves the bind to that token at
// once, within the bind's time: a good one is written for, and one whose check does not end
// by then refuses it as a check that timed out, with that check's lines.
TEST_F(BindingTest, ABindFollowsALogInWithinItsTime) {
  struct Case {
    std::string name;
    // The log-in's token, and whether its check is answered.
    std::string stored;
    bool answered;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"a good token", "tok-carol", true, std::nullopt},
      {"a token whose check is never answered", "tok-dave", false, "user's token is invalid; aborting binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on(state->unbind());
    log->clear();
    write_file(dir / "state/token", "tok-alice");
    auto service = owners({"tok-alice", "tok-dave"});
    auto clock = std::make_shared<runtime::ManualClock>();
    auto checks = std::make_shared<zephlar_client::TokenChecks>(service, zephlar_client::TokenChecksOptions{.clock = clock});
    auto bind = bind_aside("OrgOne", checks);
    eventually([&] { return service->asked().size() == 1 && checks->joined() == 1; });
    clock->advance(std::chrono::seconds(1));
    write_file(dir / "state/token", c.stored);
    state->token_changed();
    if (!c.answered) {
      eventually([&] { return service->asked().size() == 2 && clock->sleepers() == 1; });
      clock->advance(std::chrono::seconds(9));
    }
    EXPECT_EQ(rt.block_on(bind.join()).value(), c.refused);
    EXPECT_EQ(service->asked(), (std::vector<std::string>{"tok-alice", c.stored}));
    if (c.refused) {
      EXPECT_FALSE(std::filesystem::exists(binding()));
      EXPECT_EQ(log->count("ERROR quorveld::zephlar_client::token: Failed to execute a request to validate the token"), 1u)
          << log->all();
      EXPECT_EQ(log->count("ERROR quorveld::daemon_state::binding: user's token is invalid; aborting binding"), 1u);
    } else {
      EXPECT_EQ(read_file(binding()), "orgone");
    }
    service->open("tok-alice");
    service->open("tok-dave");
  }
}

// A bind is answered within its time whatever holds it up, and its answer names what did: a
// silent service's check ends at the service's own time-out, with its lines, whatever the
// bind's time; past its time a bind does not wait for a lock others hold: it is refused for
// what it judged, or, had it been written, for the wait.
TEST_F(BindingTest, ABindIsAnsweredWithinItsTimeAndNamesWhatStoppedIt) {
  const std::string busy = "other changes held the binding until the bind's time was up; aborting binding";
  const std::string not_associated =
      "Binding failed because quorveld is already logged in to Zephlar, but the current session is not associated "
      "with the requested customer name.";
  {
    SCOPED_TRACE("a silent service");
    write_file(dir / "state/token", "tok-alice");
    // The gate stands for the service's own time-out.
    auto silent = std::make_shared<GatedHttpClient>(
        http::Result(boost::system::in_place_error,
                     http::TransportError{{}, http::TransportErrorKind::timed_out, "timed out", 0, 0, true}));
    auto clock = std::make_shared<runtime::ManualClock>();
    auto checks = std::make_shared<zephlar_client::TokenChecks>(silent, zephlar_client::TokenChecksOptions{.clock = clock});
    auto bind = bind_aside("OrgOne", checks);
    eventually([&] { return silent->waiting() == 1 && checks->joined() == 1; });
    EXPECT_EQ(clock->sleepers(), 0u);
    clock->advance(std::chrono::seconds(11));
    silent->open();
    EXPECT_EQ(rt.block_on(bind.join()).value(), "user's token is invalid; aborting binding");
    EXPECT_EQ(log->count("ERROR quorveld::zephlar_client::token: Failed to execute a request to validate the token, e: "
                         "error sending request for url ("),
              1u)
        << log->all();
    EXPECT_EQ(log->count("ERROR quorveld::daemon_state::binding: user's token is invalid; aborting binding"), 1u);
  }
  struct Case {
    std::string name;
    std::string token;
    std::string refused;
  };
  const Case cases[] = {
      {"it would write", "tok-alice", busy},
      {"its token's owner is not of the organisation", "tok-bob", not_associated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "state/token", c.token);
    auto service = owners({});
    auto clock = std::make_shared<runtime::ManualClock>();
    auto checks = std::make_shared<zephlar_client::TokenChecks>(service, zephlar_client::TokenChecksOptions{.clock = clock});
    std::shared_ptr<void> held = rt.block_on(state->hold_binding());
    auto bind = bind_aside("OrgOne", checks);
    eventually([&] { return state->waiting_to_hold_binding() == 1 && clock->sleepers() == 1; });
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(rt.block_on(bind.join()).value(), c.refused);
    EXPECT_FALSE(std::filesystem::exists(binding()));
    EXPECT_EQ(state->waiting_to_hold_binding(), 0u);
  }
}

// A log-in's store of its token holds binds off: a bind whose check ended meanwhile writes
// its name only after the token is stored, and so judges it.
TEST_F(BindingTest, ABindWaitsForALogInsStoreOfItsToken) {
  write_file(dir / "state/token", "tok-alice");
  auto service = owners({});
  // The bind's time never runs out while it waits for the hold.
  auto checks = std::make_shared<zephlar_client::TokenChecks>(
      service, zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  auto hold = std::make_shared<std::shared_ptr<void>>(rt.block_on(state->hold_binding()));
  auto bind = bind_aside("OrgOne", checks);
  // The check of alice's token has ended: the bind waits for the hold.
  eventually([&] { return service->asked().size() == 1 && checks->waiting() == 0; });
  // The log-in stores bob's token, then lets go.
  write_file(dir / "state/token", "tok-bob");
  EXPECT_FALSE(bind.is_finished());
  hold->reset();
  EXPECT_EQ(rt.block_on(bind.join()).value(),
            "Binding failed because quorveld is already logged in to Zephlar, but the current session is not "
            "associated with the requested customer name.");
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

// A bind waiting for the binding when the state's other holders are gone (the daemon
// ending) keeps the state, and its lock, while it waits.
TEST(DaemonState, ABindWaitingForTheBindingKeepsTheState) {
  TempDir dir;
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2});
  config::DaemonConfig config(config::DaemonInnerConfig{}, Secret<config::NetrcDocument>{},
                              ServiceEndpoints::from_options(Url::parse("https://api.invalid"), std::nullopt, std::nullopt,
                                                             Url::parse("https://install.invalid")),
                              &service_token::OVERRIDE_CACHES);
  auto state = rt.block_on(QuorveldStateInner::create(std::move(config), nullptr, StatePaths{dir / "state"}));
  auto checks = std::make_shared<zephlar_client::TokenChecks>(
      std::make_shared<GatedHttpClient>(FakeHttpClient::answer(401, "nope")),
      zephlar_client::TokenChecksOptions{.clock = std::make_shared<runtime::ManualClock>()});
  std::shared_ptr<void> held = rt.block_on(state->hold_binding());
  auto bind = runtime::spawn(rt.executor(), "bind", state->bind(CustomerName::make("acme"), std::move(checks)));
  eventually([&] { return state->waiting_to_hold_binding() == 1; });
  state.reset();
  held.reset();
  auto end = rt.block_on(bind.join());
  EXPECT_TRUE(end.ok()) << end.describe();
  EXPECT_EQ(read_file(dir / "state/binding"), "acme");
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
