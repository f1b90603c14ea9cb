// The backoff rule shared by every poller: exponential growth from a base
// delay, capped both in exponent and in total delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace polling {

struct BackoffConfig {
  std::uint64_t base_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint32_t max_exponent = 0;
};

// Attempt 0 gives `base_ms` as it is (not limited by `max_ms`); attempt n >= 1
// gives min(max_ms, base_ms * 2^min(n - 1, max_exponent)), saturating instead
// of wrapping.
std::chrono::milliseconds calculate_backoff(const BackoffConfig& config, std::uint32_t attempt) noexcept;

// The same rule in plain milliseconds with the exponent capped at 4.
std::uint64_t calculate_backoff_ms(std::uint64_t base_ms, std::uint64_t max_ms,
                                   std::uint32_t consecutive) noexcept;

// The longest wait a caller may ask for (about 146 years): timers add it to
// the clock's current reading, which must not overflow.
inline constexpr std::chrono::nanoseconds kMaxWait{std::int64_t{1} << 62};

// A caller's number of seconds as a wait, kept to the nanosecond; none when
// it cannot be waited: NaN, infinite, negative, or beyond kMaxWait.
std::optional<std::chrono::nanoseconds> wait_from_seconds(double secs) noexcept;

}  // namespace polling
