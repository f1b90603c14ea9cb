/*
 * Turns UtcTime into RFC 3339 text and back, and hooks both into the records JSON codec. parse
 * drives a Scanner through the text. Each Scanner step returns null or one of five fixed error
 * texts, and the first text returned becomes the error. Fields are range-checked as they are read,
 * and the offset is subtracted so that the stored seconds are UTC. append reverses this through
 * civil_date.
 */
#include "utc_time.hpp"

#include <chrono>
#include <cstdio>

#include "civil_date.hpp"
#include "text.hpp"

namespace {

using civil_date::days_from_civil;
using civil_date::days_in_month;

// Returned as const char* so that a null pointer from a Scanner step means success and the first
// non-null text ends parsing.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const noexcept { return i_ >= s_.size(); }
  char peek() const noexcept { return at_end() ? '\0' : s_[i_]; }
  void skip_space() noexcept {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Exactly `n` digits.
  const char* digits(unsigned n, unsigned& out) {
    out = 0;
    for (unsigned k = 0; k < n; ++k) {
      if (at_end()) return kTooShort;
      const char c = s_[i_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return nullptr;
  }
  const char* expect(char c, bool space_before) {
    // White space is skipped only before the separator, so "2024 -05" parses while "2024- 05" does
    // not.
    if (space_before) skip_space();
    if (at_end()) return kTooShort;
    if (s_[i_] != c) return kInvalid;
    ++i_;
    return nullptr;
  }
  void advance() noexcept { ++i_; }
  std::string_view rest() const noexcept { return s_.substr(i_); }
  void skip(std::size_t n) noexcept { i_ += n; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Division truncates toward zero, so 1.5 s before the epoch gives -1 and -500000000, corrected to
// -2 and 500000000 to keep nanos in range.
UtcTime UtcTime::now() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return UtcTime{s, static_cast<std::uint32_t>(n)};
}

namespace utc_time {

void append(std::string& out, const UtcTime& t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t secs = t.seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const civil_date::Date date = civil_date::civil_from_days(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
                        date.month, date.day,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  out.append(buf, static_cast<std::size_t>(n));
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 1500000 nanos is a whole microsecond
  // but not a whole millisecond, so it is written ".001500".
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
}

std::string format(const UtcTime& t) {
  std::string out;
  append(out, t);
  return out;
}

Result<UtcTime, std::string> parse(std::string_view text) {
  Scanner sc(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const char* e = nullptr;
  if ((e = sc.digits(4, year))) return err(std::string(e));
  if ((e = sc.expect('-', true))) return err(std::string(e));
  if ((e = sc.digits(2, month))) return err(std::string(e));
  if (month < 1 || month > 12) return err(std::string(kOutOfRange));
  if ((e = sc.expect('-', true))) return err(std::string(e));
  if ((e = sc.digits(2, day))) return err(std::string(e));
  // Only 1 to 31 is checked here; the month's real length is checked after the whole text is read,
  // so trailing text is reported before an impossible date.
  if (day < 1 || day > 31) return err(std::string(kOutOfRange));
  if (sc.at_end()) return err(std::string(kTooShort));
  if (char c = sc.peek(); c == 'T' || c == 't' || c == ' ') {
    sc.advance();
  } else {
    return err(std::string(kInvalid));
  }
  if ((e = sc.digits(2, hour))) return err(std::string(e));
  if (hour > 23) return err(std::string(kOutOfRange));
  if ((e = sc.expect(':', true))) return err(std::string(e));
  if ((e = sc.digits(2, minute))) return err(std::string(e));
  if (minute > 59) return err(std::string(kOutOfRange));
  if ((e = sc.expect(':', true))) return err(std::string(e));
  if ((e = sc.digits(2, second))) return err(std::string(e));
  // 60 is let through and adds a full minute, so 23:59:60 gives the same instant as the next day's
  // 00:00:00.
  if (second > 60) return err(std::string(kOutOfRange));
  std::uint32_t nanos = 0;
  if (sc.peek() == '.') {
    sc.advance();
    unsigned count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
      ++count;
      sc.advance();
    }
    if (count == 0) return err(std::string(sc.at_end() ? kTooShort : kInvalid));
    // Scales to nanoseconds: ".5" is read as 5 with count 1, then multiplied by ten eight times,
    // giving 500000000.
    for (unsigned k = count; k < 9; ++k) nanos *= 10;
  }
  sc.skip_space();
  if (sc.at_end()) return err(std::string(kTooShort));
  std::int64_t offset = 0;
  const char c = sc.peek();
  if (c == 'Z' || c == 'z') {
    sc.advance();
  } else if (sc.rest().size() >= 3 && text::ascii_iequals(sc.rest().substr(0, 3), "UTC")) {
    sc.skip(3);
  } else if (c == '+' || c == '-') {
    sc.advance();
    unsigned oh = 0, om = 0;
    if ((e = sc.digits(2, oh))) return err(std::string(e));
    // The colon is optional, so "+0530" and "+05:30" both give 19800 seconds, which are
    // subtracted: 12:00+05:30 is 06:30Z.
    if (sc.peek() == ':') sc.advance();
    if ((e = sc.digits(2, om))) return err(std::string(e));
    if (oh > 23 || om > 59) return err(std::string(kOutOfRange));
    offset = static_cast<std::int64_t>(oh) * 3600 + om * 60;
    if (c == '-') offset = -offset;
  } else {
    return err(std::string(kInvalid));
  }
  if (!sc.at_end()) return err(std::string(kTooLong));
  if (day > days_in_month(year, month)) return err(std::string(kImpossible));
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return UtcTime{secs - offset, nanos};
}

}  // namespace utc_time

namespace records {

// A non-string gives a type error and a bad string gives the parser's own text; out is changed
// only on success.
bool Codec<UtcTime>::read(const Json& v, UtcTime& out, std::string& e) {
  if (!v.is_string()) return e = invalid_type(v, "an RFC 3339 formatted date and time string"), false;
  auto r = utc_time::parse(v.get_ref<const std::string&>());
  if (!r) return e = std::move(r).error(), false;
  out = *r;
  return true;
}

// Always written in UTC with Z, so a value read with an offset comes back as the same instant in
// another spelling.
void Codec<UtcTime>::write(Sink& s, const UtcTime& v) { s.write_string(utc_time::format(v)); }

}  // namespace records
