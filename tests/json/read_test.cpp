#include "json/read.hpp"

#include <gtest/gtest.h>

namespace quorveld::json {
namespace {

TEST(JsonRead, Placeholder) { EXPECT_EQ(from_str<std::uint64_t>("1"), 1u); }

}  // namespace
}  // namespace quorveld::json
