/*
 * Tests the text and environment helpers: whitespace trimming by the Unicode White_Space property,
 * locale-free full case mapping, character counting and cutting on UTF-8 boundaries, strict number
 * parsing, saturating float-to-integer conversion, exponent-free number formatting and
 * environment-variable lookup. Each test drives a table of inputs through the helpers and compares
 * exact results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "env.hpp"
#include "text.hpp"

namespace {

// One trim input with its expected result from trimming both ends, only the start and only the
// end.
struct TrimCase {
  std::string in, both, start, end;
};

TEST(Text, TrimUsesTheWhiteSpaceProperty) {
  const TrimCase cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      // NEL, NBSP, ogham, en quad..hair space, line/paragraph separators,
      // narrow NBSP, medium math space, ideographic space.
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000y\u3000", "y",
       "y\u3000", "\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000y"},
      // Not White_Space: information separators, zero-width space, BOM.
      {"\x1c\u200B\uFEFFz\x1f", "\x1c\u200B\uFEFFz\x1f", "\x1c\u200B\uFEFFz\x1f",
       "\x1c\u200B\uFEFFz\x1f"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      // Ill-formed bytes stop trimming instead of being eaten.
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  // A string counts as blank exactly when trimming both ends leaves nothing, so is_blank is
  // checked against the two-sided result.
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
    EXPECT_EQ(text::is_blank(c.in), c.both.empty()) << c.in;
  }
}

// Lowering and uppering use full mappings, so the output may differ in length from the input: one
// character upper-cases to two letters, and ill-formed bytes pass through unchanged between mapped
// letters.
TEST(Text, FullCaseMappingIsLocaleFree) {
  const std::pair<std::string, std::string> lower[] = {
      {"PROD", "prod"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"İ", "i\u0307"},
      {"ÀÉÎ", "àéî"},
      {"already", "already"},
      {"A\xff" "B", "a\xff" "b"},
  };
  for (const auto& [in, out] : lower) EXPECT_EQ(text::to_lower(in), out) << in;
  EXPECT_EQ(text::to_upper("straße"), "STRASSE");
  EXPECT_EQ(text::to_upper("ﬁ"), "FI");
}

TEST(Text, CharacterCountingAndCutting) {
  const std::string s = "aé€😀b";  // 1, 2, 3, 4, 1 bytes
  // Counts code points, not bytes: the 11 bytes of s hold 5 characters.
  EXPECT_EQ(text::char_count(s), 5u);
  EXPECT_EQ(text::truncate_chars(s, 0), "");
  EXPECT_EQ(text::truncate_chars(s, 3), "aé€");
  EXPECT_EQ(text::truncate_chars(s, 5), s);
  EXPECT_EQ(text::truncate_chars(s, 99), s);
  // Each pair maps a byte offset to the largest character start at or below it. Offset 2 falls
  // inside the two-byte character at bytes 1 to 2, so it goes back to 1. Offsets 4 and 5 fall
  // inside bytes 3 to 5 and give 3, 9 gives 6, and 99 is clamped to the length 11.
  const std::pair<std::size_t, std::size_t> boundaries[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11}, {99, 11}};
  for (auto [in, out] : boundaries) EXPECT_EQ(text::floor_char_boundary(s, in), out) << in;
  EXPECT_TRUE(text::is_valid_utf8(s));
  EXPECT_FALSE(text::is_valid_utf8("\xc3"));
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // encoded surrogate
}

TEST(Text, NumberParsingIsStrictAndLocaleFree) {
  EXPECT_EQ(text::parse_i64("-42"), -42);
  EXPECT_EQ(text::parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // Only an optional minus and decimal digits are accepted, with no sign plus, no surrounding
  // spaces, no fraction or hex form, and nothing past the int64 maximum.
  for (const char* bad : {"", "+1", " 1", "1 ", "9223372036854775808", "1.0", "0x10"}) {
    EXPECT_FALSE(text::parse_i64(bad)) << bad;
  }
  EXPECT_EQ(text::parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // Unsigned parsing rejects any sign, even on zero.
  EXPECT_FALSE(text::parse_u64("-0"));
  EXPECT_EQ(text::parse_f64("+1.5"), 1.5);
  EXPECT_EQ(text::parse_f64("-.5e1"), -5.0);
  // A value that underflows to zero is rejected like one that overflows.
  EXPECT_EQ(text::parse_f64("1e-400"), std::nullopt);  // underflow is out of range too
  for (const char* bad : {"", "+", "-", "inf", "nan", "nan(1)", "1e400", "1,5", "+-1", "1.5x"}) {
    EXPECT_FALSE(text::parse_f64(bad)) << bad;
  }
}

TEST(Text, SaturatingConversions) {
  // NaN maps to 0, infinities and out-of-range values clamp to the target type's limits, and
  // in-range values truncate toward zero, so -2.9 gives -2 and 62.99 gives 62.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(text::saturating_f64_to_i64(nan), 0);
  EXPECT_EQ(text::saturating_f64_to_i64(inf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(text::saturating_f64_to_i64(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(text::saturating_f64_to_i64(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(text::saturating_f64_to_i64(-2.9), -2);
  EXPECT_EQ(text::saturating_f64_to_u64(-1.0), 0u);
  EXPECT_EQ(text::saturating_f64_to_u64(1.9e19), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(text::saturating_f64_to_i32(3e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(text::saturating_f64_to_i32(62.99), 62);
}

TEST(Text, FixedShortestNeverUsesAnExponent) {
  const std::pair<double, const char*> cases[] = {
      {5, "5"}, {2.5, "2.5"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
      {0.1, "0.1"}, {-3, "-3"}, {1.5, "1.5"}};
  for (auto [v, s] : cases) EXPECT_EQ(text::format_fixed_shortest(v), s) << v;
}

TEST(Env, NonBlankRuleAndModeSelectorRule) {
  ::setenv("ORVAN_TEST_A", "  ", 1);
  ::setenv("ORVAN_TEST_B", " value ", 1);
  ::setenv("ORVAN_TEST_BAD", "\xff", 1);
  ::unsetenv("ORVAN_TEST_UNSET");
  // get returns the raw value, even when it is only spaces.
  EXPECT_EQ(env::get("ORVAN_TEST_A"), "  ");
  EXPECT_FALSE(env::get_nonblank("ORVAN_TEST_A"));
  // get_nonblank rejects a whitespace-only value but does not trim a value it keeps.
  EXPECT_EQ(env::get_nonblank("ORVAN_TEST_B"), " value ");
  // A value that is not valid UTF-8 reads as if the variable were unset.
  EXPECT_FALSE(env::get("ORVAN_TEST_BAD"));
  // first_set skips unset and unreadable names and returns the first one present, even if it is
  // blank.
  EXPECT_EQ(env::first_set({"ORVAN_TEST_UNSET", "ORVAN_TEST_BAD", "ORVAN_TEST_A", "ORVAN_TEST_B"}), "  ");
  EXPECT_EQ(env::first_nonblank({"ORVAN_TEST_UNSET", "ORVAN_TEST_A", "ORVAN_TEST_B"}), " value ");
  env::set("ORVAN_TEST_A", "x");
  EXPECT_EQ(env::get("ORVAN_TEST_A"), "x");
  env::unset("ORVAN_TEST_A");
  EXPECT_FALSE(env::get("ORVAN_TEST_A"));
  ::unsetenv("ORVAN_TEST_B");
  ::unsetenv("ORVAN_TEST_BAD");
}

}  // namespace
