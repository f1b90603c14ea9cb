/*
 * Checks that Result holds either a value, read with *, or an error made with err().
 */
#include <gtest/gtest.h>

#include "result.hpp"

TEST(Result, HoldsValueOrError) {
  Result<int, int> ok = 3;
  Result<int, int> bad = err(4);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), 4);
}
