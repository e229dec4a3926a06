/*
 * Checks that on Linux the builder command is refused for its platform before its arguments
 * matter: the JSON file named does not exist, yet the error does not mention it.
 */
#include "command/builder/builder.hpp"

#include <gtest/gtest.h>

#include "base/report.hpp"
#include "support/async.hpp"

namespace quorveld::command::builder {
namespace {

using testing::run_async;

TEST(BuilderCommand, RefusesOnLinuxWithoutReadingItsArguments) {
  cli::Builder args;
  args.builder_json = "/does/not/exist.json";
  try {
    run_async(run(args));
    FAIL();
  } catch (const Report& e) {
    EXPECT_EQ(e.message(), "The Native Linux Builder is only supported on macOS");
  }
}

}  // namespace
}  // namespace quorveld::command::builder
