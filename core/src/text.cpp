/*
 * UTF-8 text helpers covering Unicode white-space trimming, validation, lossy conversion and case
 * mapping through ICU. Lossy conversion replaces each ill-formed subpart with U+FFFD, while case
 * mapping leaves ill-formed bytes as they are. Also here are byte-level character counting and
 * cutting, strict number parsing, saturating double-to-integer conversion and fixed-notation
 * formatting. Decoding through ICU's U8_NEXT and U8_PREV underlies trimming, validation, lossy
 * conversion and case mapping, whereas counting and cutting look only at continuation bytes.
 */
#include "text.hpp"

#include <unicode/casemap.h>
#include <unicode/bytestream.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace text {
namespace {

// The character at `i`: its value, or a negative one for an ill-formed
// sequence, and its length (for an ill-formed sequence that of its maximal
// subpart, which Python's decoder replaces by one U+FFFD). ICU indexes are
// 32-bit, so it sees a window of at most four bytes, the longest character:
// the outcome is the same as over the whole text, whatever its size.
struct Decoded {
  UChar32 c;
  std::size_t length;
};

Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  // Callers pass i < s.size(). The window never reaches past the text, so a sequence cut short at
  // the end is ill-formed.
  const auto window = static_cast<int32_t>(std::min<std::size_t>(s.size() - i, 4));
  int32_t idx = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + i), idx, window, c);
  return {c, static_cast<std::size_t>(idx)};
}

// Decodes the character starting at `i`; returns false for an ill-formed
// sequence. On success `i` moves past it.
bool decode_forward(std::string_view s, std::size_t& i, char32_t& out) noexcept {
  const Decoded d = decode_at(s, i);
  if (d.c < 0) return false;
  i += d.length;
  out = static_cast<char32_t>(d.c);
  return true;
}

bool decode_backward(std::string_view s, std::size_t& end, char32_t& out) noexcept {
  // Looks at most four bytes back from end and requires end > 0; on failure end is left unchanged.
  const std::size_t start = end > 4 ? end - 4 : 0;
  auto idx = static_cast<int32_t>(end - start);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data() + start), 0, idx, c);
  if (c < 0) return false;
  end = start + static_cast<std::size_t>(idx);
  out = static_cast<char32_t>(c);
  return true;
}

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

template <bool kLower>
std::string map_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // ASCII maps to ASCII, letter by letter: no need for ICU.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(s);
    for (char& c : out) {
      if (kLower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!kLower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // ICU maps a valid run at a time so that ill-formed bytes pass through
  // untouched instead of becoming U+FFFD.
  std::size_t i = 0;
  while (i < s.size()) {
    // Extends run_end over well-formed characters until the first ill-formed one or the end of the
    // text.
    std::size_t run_end = i;
    while (run_end < s.size()) {
      std::size_t j = run_end;
      char32_t c;
      if (!decode_forward(s, j, c)) break;
      run_end = j;
    }
    if (run_end > i) {
      icu::StringByteSink<std::string> sink(&out);
      UErrorCode status = U_ZERO_ERROR;
      icu::StringPiece piece(s.data() + i, static_cast<int32_t>(run_end - i));
      if constexpr (kLower) {
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
      } else {
        icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
      }
      // When ICU reports a failure, the run is kept as its original bytes.
      if (U_FAILURE(status)) out.append(s.data() + i, run_end - i);
      i = run_end;
    }
    // The run stopped at an ill-formed sequence, which is copied one byte at a time: to_lower
    // turns "Ä\xFFB" into "ä\xFFb".
    if (i < s.size()) {
      std::size_t j = i;
      char32_t c;
      if (!decode_forward(s, j, c)) out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

// Exactly the 25 characters of Unicode's White_Space property, with U+2000 to U+200A in the
// default range.
bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  // Stops at the first non-space character or ill-formed sequence, so a leading invalid byte is
  // never trimmed and such a text is not blank.
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c;
    if (!decode_forward(s, j, c) || !is_white_space(c)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t j = end;
    char32_t c;
    if (!decode_backward(s, j, c) || !is_white_space(c)) break;
    end = j;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    // ASCII eight bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // No byte of the word has its high bit set, so all eight are ASCII; memcpy reads them
      // without any alignment demand.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!decode_forward(s, i, c)) return false;
  }
  return true;
}

bool decode_next(std::string_view s, std::size_t& i, char32_t& out) noexcept {
  // Returns false at the end of the text or on an ill-formed sequence; i moves only on success.
  return i < s.size() && decode_forward(s, i, out);
}

std::string utf8_lossy(std::string_view s) { return utf8_lossy_prefix(s, std::numeric_limits<std::size_t>::max()); }

std::string utf8_lossy_prefix(std::string_view s, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(s.size(), max_chars));
  std::size_t i = 0;
  // n counts output characters, each U+FFFD included, so max_chars bounds characters rather than
  // bytes. "a\xC3(" gives a, U+FFFD and (, and a max_chars of 2 stops after the replacement.
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const Decoded d = decode_at(s, i);
    if (d.c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + i, d.length);
    }
    i += d.length;
  }
  return out;
}

std::string to_lower(std::string_view s) { return map_case<true>(s); }
std::string to_upper(std::string_view s) { return map_case<false>(s); }

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // Counts the bytes that are not 10xxxxxx continuation bytes, which for valid UTF-8 is the number
  // of characters: "héllo" gives 5.
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t count = 0;
  // Cuts before the lead byte of character n+1: "héllo" with n 2 gives "hé", which is 3 bytes. An
  // n at or above the count returns the whole text.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t index) noexcept {
  // An index at or past the end gives the size; otherwise the index steps back to a lead byte, so
  // index 1 inside "é" gives 0.
  if (index >= s.size()) return s.size();
  while (index > 0 && is_continuation(static_cast<unsigned char>(s[index]))) --index;
  return index;
}

std::optional<std::int64_t> parse_i64(std::string_view s) noexcept {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars rejects a leading '+' and out-of-range values, and trailing text such as "12 "
  // fails because p must reach the end.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
  std::uint64_t v = 0;
  // A leading '-' is refused outright, so "-0" does not parse.
  if (s.empty() || s.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view s) noexcept {
  // One leading '+' is accepted and stripped, but "+-1" is refused. After the optional sign a
  // digit or point must follow, so "inf" and "nan" are refused while "+.5" gives 0.5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // from_chars also takes "inf" and "nan(...)"; a number starts with a digit
  // or a point after the optional sign.
  std::size_t first = s.front() == '-' ? 1 : 0;
  if (first >= s.size()) return std::nullopt;
  char c = s[first];
  if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out-of-range text such as "1e400" fails through ec, and non-finite results are refused.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {
template <class I>
I saturate(double v) noexcept {
  // NaN maps to 0, and other values are clamped and truncated toward zero. To_i32(3e9) gives
  // 2147483647, to_i32(-2.7) gives -2, and to_u64(-0.5) gives 0 because lo is 0.
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // 2^bits as a double is exact; anything >= it saturates.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
}  // namespace

std::int64_t saturating_f64_to_i64(double v) noexcept { return saturate<std::int64_t>(v); }
std::uint64_t saturating_f64_to_u64(double v) noexcept { return saturate<std::uint64_t>(v); }
std::int32_t saturating_f64_to_i32(double v) noexcept { return saturate<std::int32_t>(v); }

std::string format_fixed_shortest(double v) {
  char buf[400];
  // Fixed notation with the shortest digits that read back as v: 0.1 gives "0.1" and 1e20 gives
  // "100000000000000000000". The buffer holds the longest finite double in this form.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  return std::string(buf, p);
}

}  // namespace text
