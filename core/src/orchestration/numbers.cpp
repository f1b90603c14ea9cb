/*
 * Implements the lenient, locale-free number readings: text to double with a sign, infinities, NaN
 * and saturation; JSON values to double or int64; and strict integer text. parse_float_text
 * removes one sign and checks the special words. It then checks the decimal grammar before calling
 * std::from_chars, so from_chars never sees a sign, white space or a hex form. When from_chars
 * reports out of range, overflows tells whether the result saturates to infinity or to zero.
 */
#include "orchestration/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace orchestration::numbers {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Compares against a pattern that is already lower case, folding only ASCII A to Z in s.
bool equals_folded(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The decimal exponent of the first significant digit of an unsigned
// decimal text already checked by the grammar (mantissa digits, point,
// exponent); used only to tell overflow from underflow.
bool overflows(std::string_view s) noexcept {
  std::int64_t exponent = 0;
  const std::size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool negative = false;
    if (!x.empty() && (x.front() == '+' || x.front() == '-')) {
      negative = x.front() == '-';
      x.remove_prefix(1);
    }
    // The exponent saturates at one billion, so a long run of exponent digits cannot overflow
    // int64; the grammar has already checked that they are all digits.
    for (char c : x) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
    s = s.substr(0, e);
  }
  const std::size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  const std::size_t first = whole.find_first_not_of('0');
  // For "123.4e2" the first significant digit is at place 3 - 0 - 1 + 2 = 4, which is above zero,
  // so the text overflows.
  if (first != std::string_view::npos) return static_cast<std::int64_t>(whole.size() - first) - 1 + exponent > 0;
  const std::size_t nonzero = fraction.find_first_not_of('0');
  if (nonzero == std::string_view::npos) return false;  // zero
  // For "0.005e-400", nonzero is 2, so the place is -3 - 400 = -403; that is underflow, and the
  // value reads as zero.
  return -static_cast<std::int64_t>(nonzero + 1) + exponent > 0;
}

// At least one mantissa digit is needed on either side of the point, so ".5" and "5." pass but "."
// fails; an exponent needs at least one digit, so "1e" and "1e+" fail.
bool decimal_grammar(std::string_view s) noexcept {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_float_text(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_folded(s, "inf") || equals_folded(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_folded(s, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                               : std::numeric_limits<double>::quiet_NaN();
  if (!decimal_grammar(s)) return std::nullopt;
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // "1e400" becomes infinity and "1e-400" becomes 0.0, and a leading minus then makes that -0.0.
  if (ec == std::errc::result_out_of_range) {
    v = overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> number(const Json& v) noexcept {
  // Every JSON number kind converts to double, so integers beyond 2^53 may lose precision.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<double> float_or_text(const Json& v) noexcept {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> integer(const Json& v) noexcept {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Unsigned values above INT64_MAX give no value rather than wrapping to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> parse_i64_text(std::string_view s) noexcept {
  std::string_view digits = s;
  // Only one sign is removed, so "+-5" fails the digit check below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  // from_chars takes a leading '-' but not '+'.
  const std::string_view text = !s.empty() && s.front() == '+' ? digits : s;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value beyond int64 makes from_chars report an error, which gives no value.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads as int64 and then checks the range, so "2147483648" gives no value while "-2147483648"
// fits.
std::optional<std::int32_t> parse_i32_text(std::string_view s) noexcept {
  const auto v = parse_i64_text(s);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

}  // namespace orchestration::numbers
