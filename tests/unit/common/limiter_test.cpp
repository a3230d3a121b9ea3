#include "common/limiter.hpp"

#include <gtest/gtest.h>

namespace tarnel::common {
namespace {

TEST(Limiter, PermitsAreRefusedWhenNoneAreFreeAndComeBackHoweverTheyAreDropped) {
  Limiter limiter(2);
  auto first = limiter.try_acquire();
  auto second = limiter.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limiter.try_acquire());

  // A permit assigned over another gives the overwritten one back.
  *first = std::move(*second);
  EXPECT_EQ(limiter.available(), 1u);
  auto moved = std::move(*first);
  first.reset();
  EXPECT_EQ(limiter.available(), 1u);
}

}  // namespace
}  // namespace tarnel::common
