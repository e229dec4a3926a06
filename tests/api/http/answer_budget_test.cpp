#include "api/http/answer_budget.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"

namespace quorveld::api::http {
namespace {

using Text = std::shared_ptr<const std::string>;
using User = AnswerBudget::User;

// An answer of the given texts, whole, between two literal pieces.
SharedBody body_of(const std::vector<Text>& texts) {
  SharedBody body;
  body.append(SharedPiece{nullptr, 0, "["});
  for (const auto& text : texts) body.append(SharedPiece{text, text->size(), *text});
  body.append(SharedPiece{nullptr, 0, "]"});
  return body;
}

struct Budget : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<AnswerBudget> budget = std::make_shared<AnswerBudget>(250);
  Text a = std::make_shared<const std::string>(100, 'a');
  Text b = std::make_shared<const std::string>(100, 'b');
  Text c = std::make_shared<const std::string>(100, 'c');
  const User alice = 1000;
  const User bob = 1001;
  const User nobody = std::nullopt;

  SharedBody charge(User user, std::vector<Text> texts) {
    std::function<SharedBody()> make = [texts] { return body_of(texts); };
    return rt.block_on(budget->charge(user, std::move(make)));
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

TEST_F(Budget, ARequestPastTheBoundWaitsHoldingNothingUntilItsUsersAnswersDrain) {
  SharedBody first = charge(alice, {a});
  SharedBody second = charge(alice, {b});
  // What it made last, and how often it made one, as the charging task made them.
  std::mutex mutex;
  int made = 0;
  std::weak_ptr<const std::string> made_last;
  std::function<SharedBody()> make = [&] {
    auto fresh = std::make_shared<const std::string>(100, 'n');
    std::lock_guard lock(mutex);
    ++made;
    made_last = fresh;
    return body_of({fresh});
  };
  auto waiting = runtime::spawn(rt.executor(), "charge", budget->charge(alice, std::move(make)));
  // It made one, and holds nothing of it while it waits.
  quorveld::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return made == 1 && made_last.expired();
  });
  EXPECT_FALSE(waiting.is_finished());
  // One of her answers gives its text back: it is made again, and now fits.
  first = SharedBody();
  auto third = rt.block_on(waiting.join());
  ASSERT_TRUE(third.ok());
  EXPECT_GE(made, 2);
  EXPECT_EQ(bytes(alice), 200u);
  EXPECT_FALSE(made_last.expired());
}

}  // namespace
}  // namespace quorveld::api::http
