#include "json/write.hpp"

#include <gtest/gtest.h>

namespace quorveld::json {
namespace {

TEST(JsonWrite, Placeholder) { EXPECT_EQ(to_string(Value(1)), "1"); }

}  // namespace
}  // namespace quorveld::json
