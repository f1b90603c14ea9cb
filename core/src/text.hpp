// Unicode text helpers shared by every module: White_Space trimming, full
// case mapping, character-based truncation and locale-free number handling.
// Texts are UTF-8 throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The Unicode White_Space property (U+0009..000D, 0020, 0085, 00A0, 1680,
// 2000..200A, 2028, 2029, 202F, 205F, 3000).
bool is_white_space(char32_t c) noexcept;

// Removes White_Space from the start, the end or both ends. Invalid UTF-8 is
// left in place (only whole, valid white-space characters are removed).
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// True when the text is empty after trimming.
bool is_blank(std::string_view s) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// Decodes the character starting at byte `i`. On success `out` holds it and
// `i` moves past it; an ill-formed sequence (stray or missing continuation
// byte, overlong form, surrogate, value beyond U+10FFFF) gives false and
// leaves `i` as it was.
bool decode_next(std::string_view s, std::size_t& i, char32_t& out) noexcept;

// Valid UTF-8 made from arbitrary bytes (a path, a file): each maximal
// ill-formed subsequence becomes one U+FFFD, as Python's
// bytes.decode("utf-8", "replace") does.
std::string utf8_lossy(std::string_view s);

// The first `max_chars` characters (Unicode scalar values, each U+FFFD
// counting as one) of utf8_lossy(s), decoding no further than they need.
std::string utf8_lossy_prefix(std::string_view s, std::size_t max_chars);

// Full Unicode case mapping, independent of the locale (final sigma,
// "ß" -> "SS", "İ" -> "i̇"). Invalid UTF-8 sequences are kept as they are.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Equal when ASCII letters are compared without case (protocol tokens:
// header names, schemes, "UTC"); other bytes must match exactly.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  constexpr auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s) noexcept;

// The first `n` scalar values of `s` (all of it when shorter).
std::string_view truncate_chars(std::string_view s, std::size_t n) noexcept;

// The largest index <= `index` that starts a character (or is the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t index) noexcept;

// Locale-free number parsing of the whole text: an optional '-' (and for
// floats an optional '+'), digits, nothing else. Floats accept the decimal
// and exponent forms and reject "nan", "inf" and out-of-range values.
std::optional<std::int64_t> parse_i64(std::string_view s) noexcept;
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept;
std::optional<double> parse_f64(std::string_view s) noexcept;

// Float to integer conversions that saturate at the type's limits; NaN
// gives 0. (A plain cast of an out-of-range double is undefined.)
std::int64_t saturating_f64_to_i64(double v) noexcept;
std::uint64_t saturating_f64_to_u64(double v) noexcept;
std::int32_t saturating_f64_to_i32(double v) noexcept;

// Shortest round-trip digits in plain positional notation, never an
// exponent, no ".0" for whole numbers: 5 -> "5", 2.5 -> "2.5",
// 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001".
std::string format_fixed_shortest(double v);

}  // namespace text
