// UTC timestamps of the trace records: whole seconds since the Unix epoch
// plus nanoseconds, read from relaxed RFC 3339 text (any offset, converted
// to UTC) and written as RFC 3339 text in UTC.
//
// Seconds are 64-bit because the reader accepts years 0000 to 9999 and
// beyond (with a sign), which 64-bit nanosecond counts cannot hold. A leap
// second (":60") is kept as nanoseconds from 1e9 up in the 59th second, so
// it is written back as ":60".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records.hpp"
#include "result.hpp"

namespace tracing {

struct UtcTimestamp {
  std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;       // 0..1'999'999'999 (from 1e9: leap second)

  // The system clock at full precision.
  static UtcTimestamp now() noexcept;

  bool operator==(const UtcTimestamp&) const = default;
  auto operator<=>(const UtcTimestamp&) const = default;
};

// Relaxed RFC 3339: "T", "t" or a blank between date and time, blanks
// allowed before numbers, seconds required, any number of fraction digits
// (those past the ninth ignored), then "Z"/"z", "UTC" in any case, or a
// signed offset (+, - or U+2212) of hours and minutes with or without a
// colon or blanks between; trailing blanks allowed. Failures carry the
// date parser's messages ("input contains invalid characters", "premature
// end of input", "trailing input", "input is out of range", ...).
Result<UtcTimestamp, std::string> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the fraction only when
// non-zero, in the fewest groups of three digits that hold it exactly.
// Years outside 0..9999 carry a sign and at least four digits.
std::string format_rfc3339(UtcTimestamp t);
void append_rfc3339(std::string& out, UtcTimestamp t);
// The same text with the offset written "+00:00" (the database's form).
std::string format_rfc3339_offset(UtcTimestamp t);

// What a reader of a timestamp field expects.
inline constexpr std::string_view kTimestampExpectation = "an RFC 3339 formatted date and time string";

}  // namespace tracing

namespace records {

template <>
struct Codec<tracing::UtcTimestamp> {
  static bool read(const Json& v, tracing::UtcTimestamp& out, std::string& e);
  static bool read_text(json_text::Cursor& c, tracing::UtcTimestamp& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, tracing::UtcTimestamp& out, std::string& e) {
    return detail::read_source_via_json(src, out, e);
  }
  static void write(Sink& s, const tracing::UtcTimestamp& v);
};

}  // namespace records
