/*
 * Parses relaxed RFC 3339 text into UtcTimestamp and formats it back as UTC text. Parsing walks a
 * Scanner cursor through the date, the separator, the time, an optional fraction and the zone in
 * that fixed order. Any mismatch throws a Failure carrying one of the fixed messages, and
 * parse_rfc3339 turns it into an error result. Formatting splits the seconds into days and seconds
 * of the day, writes the civil date and clock fields, and leaves the zone suffix to each caller.
 * The records Codec specialization reads and writes timestamps as JSON strings through these two
 * paths.
 */
#include "tracing/timestamp.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "civil_date.hpp"
#include "text.hpp"

namespace tracing {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// The years the date type of the record format can hold.
constexpr std::int64_t kMinYear = -262'144;
constexpr std::int64_t kMaxYear = 262'143;

using civil_date::civil_from_days;
using civil_date::days_from_civil;
using civil_date::days_in_month;

// The date parser's failures.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// Thrown only inside the parser and caught in parse_rfc3339, so no Failure leaves the public
// functions.
struct Failure {
  std::string_view message;
};

// A cursor over the text with the scanning rules of the grammar above.
class Scanner {
 public:
  explicit Scanner(std::string_view s) noexcept : s_(s) {}

  std::string_view rest() const noexcept { return s_; }
  bool empty() const noexcept { return s_.empty(); }
  char peek() const noexcept { return s_.empty() ? '\0' : s_.front(); }
  void skip(std::size_t n) noexcept { s_.remove_prefix(n); }
  void trim_start() noexcept { s_ = text::trim_start(s_); }

  // Between `min` and `max` ASCII digits.
  std::int64_t number(std::size_t min, std::size_t max) {
    // Fewer than min characters left fails as too short before any digit is examined. A non-digit
    // before min digits is invalid, while one after them just ends the scan.
    if (s_.size() < min) throw Failure{kTooShort};
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s_.size() && i < max; ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') {
        if (i < min) throw Failure{kInvalid};
        break;
      }
      // Keeps n * 10 + digit within int64, so a signed year with 20 or more digits fails as out of
      // range rather than wrapping.
      if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) throw Failure{kOutOfRange};
      n = n * 10 + (c - '0');
    }
    s_.remove_prefix(i);
    return n;
  }

  // A number after optional white space.
  std::int64_t field(std::size_t max) {
    trim_start();
    return number(1, max);
  }

  void literal(char c) {
    if (s_.empty()) throw Failure{kTooShort};
    if (s_.front() != c) throw Failure{kInvalid};
    s_.remove_prefix(1);
  }

  // Skips colons and white space (the separator inside an offset).
  void colon_or_space() noexcept {
    // Loops because colons and blanks may alternate: all of " : " is skipped. It returns once a
    // pass removes nothing.
    for (;;) {
      if (!s_.empty() && s_.front() == ':') {
        s_.remove_prefix(1);
        continue;
      }
      const std::string_view t = text::trim_start(s_);
      if (t.size() == s_.size()) return;
      s_ = t;
    }
  }

 private:
  std::string_view s_;
};

// Returns v unchanged so a range check can wrap a field read inline.
std::int64_t checked_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) throw Failure{kOutOfRange};
  return v;
}

// Signed offset in seconds; the sign and two-digit fields of the grammar.
std::int64_t parse_offset(Scanner& sc) {
  const std::string_view r = sc.rest();
  // "Z" or "z" means offset zero and needs no sign.
  if (!r.empty() && (r.front() == 'Z' || r.front() == 'z')) {
    sc.skip(1);
    return 0;
  }
  bool negative = false;
  if (r.empty()) throw Failure{kTooShort};
  if (r.front() == '+') {
    sc.skip(1);
  } else if (r.front() == '-') {
    negative = true;
    sc.skip(1);
  } else if (r.substr(0, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
    negative = true;
    sc.skip(3);
  } else {
    throw Failure{kInvalid};
  }
  // Returns -1 for a non-digit and -2 when the first digit exceeds hi_max. For hours, '9' sets no
  // limit here: "+25:00" passes, giving 90000 s, and is refused later by the whole-day check on
  // the offset.
  auto two_digits = [&](std::string_view s, char hi_max) -> int {
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return -1;
    if (s[0] > hi_max) return -2;
    return (s[0] - '0') * 10 + (s[1] - '0');
  };
  std::string_view s = sc.rest();
  if (s.size() < 2) throw Failure{kTooShort};
  const int hours = two_digits(s, '9');
  if (hours < 0) throw Failure{kInvalid};
  sc.skip(2);
  sc.colon_or_space();
  s = sc.rest();
  if (s.size() < 2) throw Failure{kTooShort};
  const int minutes = two_digits(s, '5');
  // A minutes field starting with 6 to 9, such as "60", is out of range, while a non-digit is
  // invalid.
  if (minutes == -2) throw Failure{kOutOfRange};
  if (minutes < 0) throw Failure{kInvalid};
  sc.skip(2);
  // For example, "-05:30" gives -(5*3600 + 30*60) = -19800.
  const std::int64_t seconds = hours * 3600 + minutes * 60;
  return negative ? -seconds : seconds;
}

UtcTimestamp parse_or_throw(std::string_view text) {
  Scanner sc(text);
  // Date: year (a sign allows more than four digits), month, day.
  sc.trim_start();
  std::int64_t year = 0;
  // With a sign the year may have any number of digits; without one it has at most four, so
  // "12345-..." fails at the fifth digit.
  if (sc.peek() == '-' || sc.peek() == '+') {
    const bool negative = sc.peek() == '-';
    sc.skip(1);
    year = sc.number(1, std::numeric_limits<std::size_t>::max());
    if (negative) year = -year;
  } else {
    year = sc.number(1, 4);
  }
  // Only the int32 range is checked here. The narrower kMinYear..kMaxYear range and the month
  // length are checked after the whole text has been parsed, so syntax errors later in the text
  // are reported first.
  checked_range(year, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  sc.trim_start();
  sc.literal('-');
  const auto month = static_cast<unsigned>(checked_range(sc.field(2), 1, 12));
  sc.trim_start();
  sc.literal('-');
  const auto day = static_cast<unsigned>(checked_range(sc.field(2), 1, 31));

  // peek() returns '\0' both at the end and for an embedded NUL, so empty() decides between too
  // short and invalid.
  switch (sc.peek()) {
    case 'T':
    case 't':
    case ' ':
      sc.skip(1);
      break;
    case '\0':
      if (sc.empty()) throw Failure{kTooShort};
      throw Failure{kInvalid};
    default:
      throw Failure{kInvalid};
  }

  const auto hour = checked_range(sc.field(2), 0, 23);
  sc.trim_start();
  sc.literal(':');
  const auto minute = checked_range(sc.field(2), 0, 59);
  sc.trim_start();
  sc.literal(':');
  // 60 is accepted for a leap second and converted below.
  const auto second = checked_range(sc.field(2), 0, 60);
  std::int64_t nanos = 0;
  if (sc.peek() == '.') {
    sc.skip(1);
    const std::size_t before = sc.rest().size();
    // At most nine digits are read, and their count (before minus what is left) picks the scale.
    // ".5" gives 5 * 100'000'000 = 500 ms, and ".123456" gives 123456 * 1000. Index 0 is
    // unreachable because number needs at least one digit.
    const std::int64_t digits = sc.number(1, 9);
    static constexpr std::int64_t kScale[] = {0,         100'000'000, 10'000'000, 1'000'000, 100'000,
                                              10'000,    1'000,       100,        10,        1};
    nanos = digits * kScale[before - sc.rest().size()];
    while (sc.peek() >= '0' && sc.peek() <= '9') sc.skip(1);
  }
  sc.trim_start();

  std::int64_t offset = 0;
  const std::string_view r = sc.rest();
  // "UTC" in any letter case means offset zero; anything else goes to parse_offset, which also
  // takes "Z".
  if (r.size() >= 3 && (r[0] == 'U' || r[0] == 'u') && (r[1] == 'T' || r[1] == 't') && (r[2] == 'C' || r[2] == 'c')) {
    sc.skip(3);
  } else {
    offset = parse_offset(sc);
  }
  // Trailing blanks are allowed; any other leftover character is trailing input.
  if (!text::trim_start(sc.rest()).empty()) throw Failure{kTooLong};

  if (year < kMinYear || year > kMaxYear || day > days_in_month(year, month)) throw Failure{kOutOfRange};
  // Offsets must be strictly under one day in either direction.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) throw Failure{kOutOfRange};

  std::int64_t sec = second;
  if (second == 60) {  // a leap second: the 59th second, nanoseconds from 1e9
    sec = 59;
    nanos += kNanosPerSecond;
  }
  const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + sec;
  // Subtracting the offset turns local time into UTC. For example, 12:00:00+01:00 becomes
  // 11:00:00Z, possibly on the previous day.
  const std::int64_t utc = local - offset;
  // The moment must stay within the years the record format holds.
  const std::int64_t min_utc = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
  const std::int64_t max_utc = days_from_civil(kMaxYear + 1, 1, 1) * kSecondsPerDay - 1;
  // A date within the year range can still leave it once the offset is applied, for example the
  // last day of kMaxYear at a negative offset. Such input is reported as impossible.
  if (utc < min_utc || utc > max_utc) throw Failure{kImpossible};
  // nanos is at most 1'999'999'999, which fits in uint32.
  return UtcTimestamp{utc, static_cast<std::uint32_t>(nanos)};
}

void append_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  // Zero-pads to width but keeps every digit of a wider value. The 24-byte buffer holds any
  // uint64, which has at most 20 digits.
  int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

void append_body(std::string& out, UtcTimestamp t) {
  // Floors toward negative infinity so times before the epoch get a valid time of day: seconds -1
  // gives days -1 and secs 86399, which is 23:59:59 on the previous day.
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t secs = t.seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const civil_date::Date c = civil_from_days(days);
  // Years outside 0..9999 get an explicit sign: 10000 is written "+10000" and -1 is written
  // "-0001".
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out += c.year < 0 ? '-' : '+';
    append_digits(out, static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  }
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  std::uint32_t nanos = t.nanos;
  std::int64_t s = secs % 60;
  // A leap second is stored as the 59th second with nanos of 1e9 or more, so s becomes 60 and the
  // fraction is the remainder.
  if (nanos >= kNanosPerSecond) {  // leap second
    nanos -= kNanosPerSecond;
    s += 1;
  }
  append_digits(out, static_cast<std::uint64_t>(secs / 3600), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(s), 2);
  if (nanos != 0) {
    out += '.';
    // Uses the fewest groups of three digits that hold the value exactly: 500'000'000 gives
    // ".500", 2'000 gives ".000002" and 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      append_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_digits(out, nanos / 1'000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
}

}  // namespace

UtcTimestamp UtcTimestamp::now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Same floor split as append_body, so a clock before the epoch still yields nanos in
  // 0..999'999'999.
  std::int64_t s = ns / kNanosPerSecond;
  std::int64_t n = ns % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  }
  return UtcTimestamp{s, static_cast<std::uint32_t>(n)};
}

Result<UtcTimestamp, std::string> parse_rfc3339(std::string_view text) {
  try {
    return parse_or_throw(text);
  } catch (const Failure& f) {
    return err(std::string(f.message));
  }
}

void append_rfc3339(std::string& out, UtcTimestamp t) {
  append_body(out, t);
  out += 'Z';
}

std::string format_rfc3339(UtcTimestamp t) {
  std::string out;
  out.reserve(32);
  append_rfc3339(out, t);
  return out;
}

std::string format_rfc3339_offset(UtcTimestamp t) {
  std::string out;
  out.reserve(40);
  append_body(out, t);
  out += "+00:00";
  return out;
}

}  // namespace tracing

namespace records {

bool Codec<tracing::UtcTimestamp>::read(const Json& v, tracing::UtcTimestamp& out, std::string& e) {
  // A non-string fails with a type message naming kTimestampExpectation; a string that fails to
  // parse passes on the parser's own message.
  if (!v.is_string()) return e = invalid_type(v, tracing::kTimestampExpectation), false;
  auto parsed = tracing::parse_rfc3339(v.get_ref<const std::string&>());
  if (!parsed) return e = std::move(parsed).error(), false;
  out = *parsed;
  return true;
}

void Codec<tracing::UtcTimestamp>::write(Sink& s, const tracing::UtcTimestamp& v) {
  std::string text;
  text.reserve(40);
  // Always written in the "Z" form, never with "+00:00".
  tracing::append_rfc3339(text, v);
  s.write_string(text);
}

}  // namespace records
