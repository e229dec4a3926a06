#include "api/http/answer_budget.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"

namespace quorveld::api::http {
namespace {

using namespace std::chrono_literals;
using Text = std::shared_ptr<const std::string>;
using User = AnswerBudget::User;
using Charged = runtime::JoinHandle<std::optional<SharedBody>>;

// An answer of the given texts, whole, between two literal pieces.
SharedBody body_of(const std::vector<Text>& texts) {
  SharedBody body;
  body.append(SharedPiece{nullptr, 0, "["});
  for (const auto& text : texts) body.append(SharedPiece{text, text->size(), *text});
  body.append(SharedPiece{nullptr, 0, "]"});
  return body;
}

Text text(std::size_t size, char c) { return std::make_shared<const std::string>(size, c); }

struct Budget : ::testing::Test {
  static constexpr auto kWaitLimit = 10s;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<AnswerBudget> budget = std::make_shared<AnswerBudget>(250, kWaitLimit, clock);
  Text a = text(100, 'a');
  Text b = text(100, 'b');
  Text c = text(100, 'c');
  const User alice = 1000;
  const User bob = 1001;
  const User nobody = std::nullopt;

  // A request that must not wait.
  SharedBody charge(User user, std::vector<Text> texts) {
    std::function<SharedBody()> make = [texts] { return body_of(texts); };
    Charged task = runtime::spawn(rt.executor(), "charge", budget->charge(user, std::move(make)));
    quorveld::testing::eventually([&] { return task.is_finished() || budget->held(user).waiting > 0; });
    if (!task.is_finished()) {
      ADD_FAILURE() << "it waits";
      task.abort();
    }
    auto body = rt.block_on(task.join());
    if (!body.ok() || !body.value()) {
      ADD_FAILURE() << "not charged";
      return {};
    }
    return std::move(*body.value());
  }
  std::size_t bytes(User user) const { return budget->held(user).bytes; }
};

TEST_F(Budget, EachTextCountsOncePerUserAndEachUserHasItsOwnAccount) {
  SharedBody first = charge(alice, {a, b});
  SharedBody second = charge(alice, {b, a, a});
  EXPECT_EQ(bytes(alice), 200u);
  EXPECT_EQ(budget->held(alice).answers, 2u);
  // Bob, and the peers without credentials, are held up by nothing of alice's.
  SharedBody bobs = charge(bob, {a, b, c});
  SharedBody none = charge(nobody, {c});
  EXPECT_EQ(bytes(bob), 300u);  // past the bound, but he held nothing before
  EXPECT_EQ(bytes(nobody), 100u);
  // An answer of literals alone holds nothing.
  SharedBody literal = charge(alice, {});
  EXPECT_EQ(budget->held(alice).answers, 2u);
  first = SharedBody();
  EXPECT_EQ(bytes(alice), 200u);  // the second still refers to both
  second = SharedBody();
  bobs = SharedBody();
  none = SharedBody();
  for (User user : {alice, bob, nobody}) EXPECT_EQ(budget->held(user).answers, 0u);
}

TEST_F(Budget, AnAnswerThatAddsNothingNeverWaits) {
  // Past the bound with her first answer; a second over the same texts (or some of them)
  // adds nothing, so it is charged at once however far past the bound she is.
  SharedBody first = charge(alice, {a, b, c});
  SharedBody again = charge(alice, {c, a, b});
  SharedBody some = charge(alice, {b});
  EXPECT_EQ(bytes(alice), 300u);
  EXPECT_EQ(budget->held(alice).answers, 3u);
}

TEST_F(Budget, ARequestPastTheBoundWaitsHoldingNothingUntilItsUsersAnswersDrain) {
  SharedBody first = charge(alice, {a});
  SharedBody second = charge(alice, {b});
  // What it made last, and how often it made one, as the charging task made them.
  std::mutex mutex;
  int made = 0;
  std::weak_ptr<const std::string> made_last;
  std::function<SharedBody()> make = [&] {
    auto fresh = text(100, 'n');
    std::lock_guard lock(mutex);
    ++made;
    made_last = fresh;
    return body_of({fresh});
  };
  auto waiting = runtime::spawn(rt.executor(), "charge", budget->charge(alice, std::move(make)));
  // It made one, and holds nothing of it while it waits.
  quorveld::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return made == 1 && made_last.expired() && budget->held(alice).waiting == 1;
  });
  EXPECT_FALSE(waiting.is_finished());
  // One of her answers gives its text back: it is made again, and now fits.
  first = SharedBody();
  auto third = rt.block_on(waiting.join());
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.value().has_value());
  EXPECT_EQ(made, 2);
  EXPECT_EQ(bytes(alice), 200u);
  EXPECT_FALSE(made_last.expired());
}

// Requests that wait, in line, each with a text of its own; how often each made its body.
struct Line {
  std::mutex mutex;
  std::vector<int> made;

  Charged wait(Budget& t, User user, std::size_t size) {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      index = made.size();
      made.push_back(0);
    }
    std::function<SharedBody()> make = [this, index, size] {
      {
        std::lock_guard lock(mutex);
        ++made[index];
      }
      return body_of({text(size, 'w')});
    };
    return runtime::spawn(t.rt.executor(), "charge", t.budget->charge(user, std::move(make)));
  }
  std::vector<int> counts() {
    std::lock_guard lock(mutex);
    return made;
  }
};

TEST_F(Budget, AReleaseWakesOnlyTheRequestsItLetsGoInTheOrderTheyCame) {
  SharedBody first = charge(alice, {a});
  SharedBody second = charge(alice, {b});
  constexpr int kWaiting = 50;
  Line line;
  std::vector<Charged> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(line.wait(*this, alice, 100));
    // Each in line before the next comes.
    quorveld::testing::eventually([&] { return budget->held(alice).waiting == static_cast<std::size_t>(i + 1); });
  }
  // Room for one of them: the first is made again, and no other.
  first = SharedBody();
  auto one = rt.block_on(waiting[0].join());
  ASSERT_TRUE(one.ok() && one.value().has_value());
  std::vector<int> expected(kWaiting, 1);
  expected[0] = 2;
  EXPECT_EQ(line.counts(), expected);
  EXPECT_EQ(budget->held(alice).waiting, kWaiting - 1u);
  // Room for two (what the first now holds and b go): the next two.
  second = SharedBody();
  one.value().reset();
  std::vector<SharedBody> kept;
  for (int i : {1, 2}) {
    auto next = rt.block_on(waiting[i].join());
    ASSERT_TRUE(next.ok() && next.value().has_value());
    kept.push_back(std::move(*next.value()));
    expected[i] = 2;
  }
  EXPECT_EQ(line.counts(), expected);
  EXPECT_EQ(budget->held(alice).waiting, kWaiting - 3u);
  // Those still in line give up when their time is up, holding nothing.
  clock->advance(kWaitLimit);
  for (int i = 3; i < kWaiting; ++i) {
    auto late = rt.block_on(waiting[i].join());
    ASSERT_TRUE(late.ok());
    EXPECT_FALSE(late.value().has_value());
  }
  EXPECT_EQ(line.counts(), expected);
  EXPECT_EQ(budget->held(alice).waiting, 0u);
}

TEST_F(Budget, ARequestThatGivesUpHandsItsTurnOn) {
  struct Case {
    std::string what;
    std::size_t first_needs;  // the first in line
    bool first_cancelled;     // else its time is up
  };
  const Case cases[] = {
      // It needs more than the bound leaves beside her answer; the one behind it fits.
      {"its time is up", 200, false},
      {"its client left", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedBody held = charge(alice, {a});
    SharedBody more = charge(alice, {b});
    Line line;
    Charged first = line.wait(*this, alice, c.first_needs);
    quorveld::testing::eventually([&] { return budget->held(alice).waiting == 1; });
    // The second comes later: its time is up later.
    clock->advance(kWaitLimit / 2);
    Charged second = line.wait(*this, alice, 100);
    quorveld::testing::eventually([&] { return budget->held(alice).waiting == 2; });
    // Room for the second, not the first, which holds it up.
    more = SharedBody();
    EXPECT_EQ(budget->held(alice).waiting, 2u);
    if (c.first_cancelled) {
      first.abort();
    } else {
      clock->advance(kWaitLimit / 2);
    }
    auto gave_up = rt.block_on(first.join());
    EXPECT_TRUE(gave_up.ok() ? !gave_up.value().has_value() : c.first_cancelled);
    auto served = rt.block_on(second.join());
    ASSERT_TRUE(served.ok());
    EXPECT_TRUE(served.value().has_value());
    EXPECT_EQ(bytes(alice), 200u);
    served.value().reset();
    held = SharedBody();
    EXPECT_EQ(budget->held(alice).answers, 0u);
    EXPECT_EQ(budget->held(alice).waiting, 0u);
  }
}

}  // namespace
}  // namespace quorveld::api::http
