/*
 * Turns a retry count into a delay and a caller's seconds into a bounded wait. Both backoff entry
 * points share one saturating helper, so a huge base or attempt count clamps to max_ms instead of
 * wrapping.
 */
#include "polling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace polling {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t max_exponent,
                         std::uint32_t attempt) noexcept {
  if (attempt == 0) return base_ms;
  // Attempt 1 uses exponent 0. For example, base 100, attempt 3 and max_exponent 4 give exponent
  // 2, multiplier 4, delay 400, and then the max_ms cap applies.
  const std::uint32_t exponent = std::min(attempt - 1, max_exponent);
  // Shifting a 64-bit one by 64 or more is undefined, so a larger exponent takes the all-ones
  // multiplier, and the multiply below then saturates.
  const std::uint64_t multiplier = exponent >= 64 ? kU64Max : (std::uint64_t{1} << exponent);
  std::uint64_t delay = 0;
  if (__builtin_mul_overflow(base_ms, multiplier, &delay)) delay = kU64Max;
  return std::min(delay, max_ms);
}

}  // namespace

std::chrono::milliseconds calculate_backoff(const BackoffConfig& config, std::uint32_t attempt) noexcept {
  const std::uint64_t ms = backoff_ms(config.base_ms, config.max_ms, config.max_exponent, attempt);
  // milliseconds::rep is signed 64-bit: a delay beyond it is clamped rather
  // than turned negative.
  constexpr auto kRepMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kRepMax)));
}

std::uint64_t calculate_backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t consecutive) noexcept {
  return backoff_ms(base_ms, max_ms, 4, consecutive);
}

std::optional<std::chrono::nanoseconds> wait_from_seconds(double secs) noexcept {
  constexpr double kMaxSecs = static_cast<double>(kMaxWait.count()) / 1e9;
  // The comparisons are false for NaN, so NaN is refused with the rest.
  if (!(secs >= 0.0 && secs <= kMaxSecs)) return std::nullopt;
  // The conversion truncates toward zero, so 1.9e-9 seconds becomes a wait of 1 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

}  // namespace polling
