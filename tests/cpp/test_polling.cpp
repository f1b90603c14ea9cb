/*
 * Pins the two backoff calculations of the polling module with tables of inputs and exact results.
 * calculate_backoff_ms takes a base, a maximum and a count of consecutive attempts and returns a
 * plain number. calculate_backoff takes a BackoffConfig and an attempt and returns a std::chrono
 * duration. Both keep the base for the first two attempts, then double it, cap the result at the
 * maximum and saturate on overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "polling.hpp"

namespace {

// The largest delay, used to show saturation where a product would otherwise wrap.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct BackoffMsCase {
  std::uint64_t base_ms;
  std::uint64_t max_ms;
  // Attempts so far; 0 and 1 both give the base delay.
  std::uint32_t consecutive;
  std::uint64_t expected;
};

// For counts of 2 or more the delay is base * 2^(consecutive - 1), with the exponent stopping at 4
// and the result capped at max_ms. So base 1000 gives 2000, 4000 and 8000, then 16000 from five
// attempts on, even at the largest count. A zero base or zero maximum gives 0, except that attempt
// 0 returns the base even above the maximum.
TEST(PollingBackoffMs, FollowsTheDoublingRuleWithCaps) {
  const BackoffMsCase cases[] = {
      {1000, 60000, 0, 1000},
      {1000, 60000, 1, 1000},
      {1000, 60000, 2, 2000},
      {1000, 60000, 3, 4000},
      {1000, 60000, 4, 8000},
      {1000, 60000, 5, 16000},
      {1000, 60000, 10, 16000},
      {1000, 60000, std::numeric_limits<std::uint32_t>::max(), 16000},
      {50000, 60000, 3, 60000},
      // Attempt 0 is not limited by the maximum; later attempts are.
      {70000, 60000, 0, 70000},
      {70000, 60000, 1, 60000},
      {0, 60000, 7, 0},
      {1000, 0, 3, 0},
      // The product saturates instead of wrapping around to a small delay.
      {std::uint64_t{1} << 63, kU64Max, 2, kU64Max},
      {std::uint64_t{1} << 63, kU64Max - 1, 5, kU64Max - 1},
      {kU64Max, kU64Max, 5, kU64Max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polling::calculate_backoff_ms(c.base_ms, c.max_ms, c.consecutive), c.expected)
        << "base " << c.base_ms << " max " << c.max_ms << " consecutive " << c.consecutive;
  }
}

struct BackoffCase {
  polling::BackoffConfig config;
  std::uint32_t attempt;
  // Signed so it can be compared with the count() of std::chrono::milliseconds.
  std::int64_t expected_ms;
};

// The same rule with the exponent cap taken from max_exponent. A cap of 0 keeps every attempt at
// the base, and a cap of 4 stops at 16 times the base. With base 1 and cap 10, attempt 20 gives
// 2^10 = 1024. As before, attempt 0 bypasses max_ms.
TEST(PollingBackoff, HonoursTheConfiguredExponentCap) {
  const BackoffCase cases[] = {
      {{1000, 60000, 0}, 0, 1000},
      {{1000, 60000, 0}, 1, 1000},
      {{1000, 60000, 0}, 9, 1000},
      {{90000, 60000, 0}, 5, 60000},
      {{90000, 60000, 0}, 0, 90000},
      {{1000, 60000, 4}, 3, 4000},
      {{1000, 60000, 4}, 9, 16000},
      {{1000, 60000, 4}, 7, 16000},
      {{1, kU64Max, 10}, 20, 1024},
      // Exponents of 64 and more saturate the multiplier itself.
      {{1, 1u << 30, 100}, 70, 1u << 30},
      {{1, 1u << 30, 64}, 65, 1u << 30},
      {{0, 1000, 100}, 70, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polling::calculate_backoff(c.config, c.attempt).count(), c.expected_ms)
        << "base " << c.config.base_ms << " max " << c.config.max_ms << " cap " << c.config.max_exponent
        << " attempt " << c.attempt;
  }
}

// A delay of the largest 64-bit count does not fit in signed milliseconds, so the result is
// clamped to the duration's largest count instead of being converted with wrap-around.
TEST(PollingBackoff, ClampsDelaysBeyondTheDurationRange) {
  const polling::BackoffConfig config{kU64Max, kU64Max, 4};
  EXPECT_EQ(polling::calculate_backoff(config, 3).count(),
            std::numeric_limits<std::chrono::milliseconds::rep>::max());
}

}  // namespace
