/*
 * Provides time and id helpers that share no state. One formats the current UTC time with a
 * trimmed fraction, one turns an RFC 3339 string into epoch seconds through a
 * civil-date-to-day-count conversion, and one makes version-4 UUIDs from libsodium's random bytes.
 */
#include "container/trace_seam.hpp"

#include <sodium.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace container::trace_seam {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of the computed year. The era uses floor division so that negative years work. For
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=134685+92-3+306=135080, and
  // 4*146097+135080-719468=0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) noexcept {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string now_rfc3339_offset() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // This is the part below whole seconds. It is clamped at 0, so a negative remainder from a
  // pre-epoch clock cannot print a minus sign.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  if (nanos < 0) nanos = 0;
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is printed with 3, 6 or 9 digits, whichever is shortest without losing digits.
  // For example, 120000000 ns gives ".120", 5000 ns gives ".000005", 1500 ns gives ".000001500",
  // and 0 gives no fraction.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // digits checks bounds by itself, so the length test can come after the year. Later indexes up
  // to 18 are reached only once the size is at least 19.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    // The offset is subtracted to reach UTC. For example, "10:00:00+05:30" has an offset of 19800,
    // giving 04:30:00 UTC, and a "-" offset adds instead.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = static_cast<std::int64_t>(oh) * 3600 + om * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any character after the zone makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  // For example, "1970-01-02T00:00:00Z" gives days=1 and therefore 86400.
  return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second - offset;
}

std::string new_uuid_v4() {
  // sodium_init makes the random source safe to use from any thread; it is
  // idempotent and cannot fail once the system source is readable.
  if (sodium_init() < 0) {
    // Without an initialised library the system source is read directly.
  }
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // These two lines set the version nibble to 4 and the top variant bits to 10, as the v4 UUID
  // layout requires; the remaining 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping in 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace container::trace_seam
