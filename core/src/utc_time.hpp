// An instant in UTC with nanosecond resolution, and its RFC 3339 forms.
// Written always in UTC with "Z" ("2024-05-01T12:00:01.500Z": a fraction
// only when not zero, with 3, 6 or 9 digits); read leniently from any
// offset. Years 0000 to 9999.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records.hpp"
#include "result.hpp"

struct UtcTime {
  std::int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;    // 0..999'999'999

  static UtcTime now() noexcept;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

namespace utc_time {

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
std::string format(const UtcTime& t);
void append(std::string& out, const UtcTime& t);

// Date, "T"/"t"/" ", time with an optional fraction (digits past the ninth
// are dropped), then "Z", "z", "UTC" in any case, or +hh:mm / +hhmm. White
// space may stand before each "-" and ":" and before the offset. Errors:
// "input contains invalid characters", "premature end of input", "trailing
// input", "input is out of range", "no possible date and time matching
// input".
Result<UtcTime, std::string> parse(std::string_view text);

}  // namespace utc_time

namespace records {

template <>
struct Codec<UtcTime> {
  static bool read(const Json& v, UtcTime& out, std::string& e);
  static bool read_text(json_text::Cursor& c, UtcTime& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, UtcTime& out, std::string& e) { return detail::read_source_via_json(src, out, e); }
  static void write(Sink& s, const UtcTime& v);
};

}  // namespace records
