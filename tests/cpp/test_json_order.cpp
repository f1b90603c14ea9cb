/*
 * Tests json_order::compare, a total order over JSON values that can treat numbers in two ways.
 * Numbers::by_value compares signed, unsigned and float numbers by their exact value.
 * Numbers::kinds_apart, as the tables show, puts every integer before every float and orders by
 * value only within a kind; signed and unsigned count as one kind. expect_table checks each row in
 * both directions and both modes, and a second test checks every pair of edge numbers against long
 * double arithmetic. equals_itself reports whether a value holds a NaN anywhere inside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json_order.hpp"

using json_order::compare;
using json_order::Json;
using json_order::Numbers;

namespace {

// Builders that fix the Json number kind (signed, unsigned or float), so each row states exactly
// which kind it compares.
Json I(std::int64_t v) { return Json(v); }
Json U(std::uint64_t v) { return Json(v); }
Json F(double v) { return Json(v); }

// compare may return any magnitude, so results are reduced to -1, 0 or 1 before they are checked
// against the table.
int sign(int c) { return (c > 0) - (c < 0); }

constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// These doubles are exactly 2^53, 2^63 and 2^64, the points where doubles stop holding every
// integer and where int64 and uint64 run out.
constexpr double kF2to53 = 9007199254740992.0;
constexpr double kF2to63 = 9223372036854775808.0;
constexpr double kF2to64 = 18446744073709551616.0;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected signs of compare(a, b), one for each number mode; the same row also fixes the reversed
// pair to the negated sign.
struct Case {
  Json a, b;
  int by_value, kinds_apart;  // sign of compare(a, b)
};

// Each row is also checked the other way round, where the sign flips.
void expect_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The row text goes into every failure message so a bad row names itself.
    const std::string row = c.a.dump() + " vs " + c.b.dump();
    EXPECT_EQ(sign(compare(c.a, c.b, Numbers::by_value)), c.by_value) << row;
    EXPECT_EQ(sign(compare(c.b, c.a, Numbers::by_value)), -c.by_value) << row;
    EXPECT_EQ(sign(compare(c.a, c.b, Numbers::kinds_apart)), c.kinds_apart) << row;
    EXPECT_EQ(sign(compare(c.b, c.a, Numbers::kinds_apart)), -c.kinds_apart) << row;
  }
}

// Worked reading of the first row: I(1) against F(1.0) is 0 by value but -1 in kinds_apart,
// because there the integer kind sorts before the float kind whatever the values are.
TEST(JsonOrder, NumbersCompareByExactValue) {
  expect_table({
      {I(1), F(1.0), 0, -1},
      {U(1), F(1.0), 0, -1},
      {U(1), I(1), 0, 0},
      {I(0), F(-0.0), 0, -1},
      {U(0), F(-0.0), 0, -1},
      {F(0.0), F(-0.0), 0, 0},
      {I(-1), F(-0.0), -1, -1},
      {F(0.5), U(0), 1, 1},
      {F(0.5), U(1), -1, 1},
      {F(-0.5), I(0), -1, 1},
      {F(-0.5), I(-1), 1, 1},
      {F(1.0), I(2), -1, 1},
      // Past 2^53 an integer equals only a float of exactly its value.
      {U(kTwo53), F(kF2to53), 0, -1},
      {U(kTwo53 + 1), F(kF2to53), 1, -1},
      {U(kTwo53 - 1), F(kF2to53), -1, -1},
      {U(kTwo53 + 1), F(kF2to53 + 2), -1, -1},
      {U(kTwo53 + 1), U(kTwo53), 1, 1},
      {I(-static_cast<std::int64_t>(kTwo53) - 1), F(-kF2to53), -1, -1},
      // Around 2^63, where int64 ends and uint64 goes on.
      {U(kTwo63), F(kF2to63), 0, -1},
      {I(kI64Max), F(kF2to63), -1, -1},
      {U(kTwo63), I(kI64Max), 1, 1},
      {U(kTwo63), I(kI64Min), 1, 1},
      // 2^64 - 1 is neither -1 nor the float 2^64 it rounds to.
      {U(kU64Max), I(-1), 1, 1},
      {U(kU64Max), F(-1.0), 1, -1},
      {U(kU64Max), F(kF2to64), -1, -1},
      {U(kU64Max), F(std::nextafter(kF2to64, 0.0)), 1, -1},
      {I(kI64Min), F(-kF2to63), 0, -1},
      {I(kI64Min), F(std::nextafter(-kF2to63, -kInf)), 1, -1},
      {I(kI64Min + 1), F(-kF2to63), 1, -1},
      {F(1e300), U(kU64Max), 1, 1},
      {F(-1e300), I(kI64Min), -1, 1},
      {F(-1e300), U(0), -1, 1},
      {F(kInf), U(kU64Max), 1, 1},
      {F(-kInf), I(kI64Min), -1, 1},
      {F(-kInf), F(-1e300), -1, -1},
      // NaN keeps a place after every number, so the order stays total.
      {F(kNaN), F(kInf), 1, 1},
      {F(kNaN), U(kU64Max), 1, 1},
      {F(kNaN), F(kNaN), 0, 0},
  });
}

// Every pair of a list of edge numbers against a wider type that holds each
// of them exactly, where the platform has one.
TEST(JsonOrder, NumbersAgreeWithExactArithmetic) {
  // A long double with at least 64 mantissa bits holds every int64, uint64 and double exactly, so
  // its built-in comparison serves as the ground truth; with a narrower long double the test is
  // skipped.
  if constexpr (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no exact wider type";
  struct Number {
    Json json;
    long double exact;
  };
  std::vector<Number> numbers;
  for (const std::uint64_t u : {std::uint64_t{0}, std::uint64_t{1}, kTwo53 - 1, kTwo53, kTwo53 + 1,
                                kTwo63 - 1, kTwo63, kTwo63 + 1, kU64Max - 1, kU64Max})
    numbers.push_back({U(u), static_cast<long double>(u)});
  for (const std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, -static_cast<std::int64_t>(kTwo53) - 1,
                               -static_cast<std::int64_t>(kTwo53), kI64Min + 1, kI64Min, kI64Max})
    numbers.push_back({I(i), static_cast<long double>(i)});
  for (const double d : {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, kF2to53, kF2to53 + 2, -kF2to53, kF2to63,
                         std::nextafter(kF2to63, 0.0), -kF2to63, std::nextafter(-kF2to63, -kInf), kF2to64,
                         std::nextafter(kF2to64, 0.0), 1e300, -1e300, kInf, -kInf})
    numbers.push_back({F(d), static_cast<long double>(d)});
  for (const Number& x : numbers)
    for (const Number& y : numbers) {
      // No NaN is in the list, so the exact comparison is total here and the sign is well defined
      // for every pair.
      const int exact = (x.exact > y.exact) - (x.exact < y.exact);
      EXPECT_EQ(sign(compare(x.json, y.json, Numbers::by_value)), exact) << x.json.dump() << " vs " << y.json.dump();
      const bool xf = x.json.is_number_float(), yf = y.json.is_number_float();
      // In kinds_apart mode, two floats or two integers follow the exact order; mixed kinds give 1
      // when x is the float and -1 when x is the integer.
      const int apart = xf == yf ? exact : xf ? 1 : -1;
      EXPECT_EQ(sign(compare(x.json, y.json, Numbers::kinds_apart)), apart) << x.json.dump() << " vs " << y.json.dump();
    }
}

// The kind rows fix null before booleans, booleans and strings before numbers, and objects before
// arrays. Arrays compare element by element and then by length, so [2] > [1,5] and [1] < [1,0].
// Objects compare by key and then by value: {a:1} < {b:0}, {a:1} < {a:1,b:0}, and {a:2} >
// {a:1,b:0}. Binary values with the same bytes sort the one without a subtype first.
TEST(JsonOrder, KindsStringsArraysAndObjects) {
  const Json obj_a1 = {{"a", 1}};
  const Json obj_a1f = {{"a", 1.0}};
  const Json obj_a1_b0 = {{"a", 1}, {"b", 0}};
  const Json obj_a2 = {{"a", 2}};
  const Json obj_b0 = {{"b", 0}};
  expect_table({
      {Json(true), I(1), -1, -1},
      {Json(false), Json(true), -1, -1},
      {Json("1"), I(1), -1, -1},
      {Json(nullptr), Json(false), -1, -1},
      {Json(nullptr), Json(nullptr), 0, 0},
      {Json::array(), Json::object(), 1, 1},
      // Bytewise, so text beyond ASCII sorts after it, by script.
      {Json("z"), Json("\xc3\xa9"), -1, -1},            // é
      {Json("\xd0\x96"), Json("\xe4\xb8\xad"), -1, -1},  // Ж, 中
      {Json("\xe4\xb8\xad"), Json("\xf0\x9f\x99\x82"), -1, -1},
      {Json("ab"), Json("a"), 1, 1},
      {Json::array({1}), Json::array({1.0}), 0, -1},
      {Json::array({1}), Json::array({1, 0}), -1, -1},
      {Json::array({2}), Json::array({1, 5}), 1, 1},
      {Json::array({Json::array({1}), Json::object()}), Json::array({Json::array({1.0}), Json::object()}), 0, -1},
      {obj_a1, obj_a1f, 0, -1},
      {obj_a1, obj_b0, -1, -1},
      {obj_a1, obj_a1_b0, -1, -1},
      {obj_a2, obj_a1_b0, 1, 1},
      {Json::binary({1, 2}), Json::binary({1, 2}, 3), -1, -1},
      {Json::binary({1, 2}, 3), Json::binary({1, 2}, 3), 0, 0},
  });
}

// A NaN at any depth makes a value unequal to itself, and so does a discarded value; infinity,
// strings and null do not.
TEST(JsonOrder, ValuesHoldingNaNEqualNothing) {
  EXPECT_FALSE(json_order::equals_itself(F(kNaN)));
  EXPECT_FALSE(json_order::equals_itself(Json::array({1, Json{{"a", kNaN}}})));
  EXPECT_FALSE(json_order::equals_itself(Json(Json::value_t::discarded)));
  EXPECT_TRUE(json_order::equals_itself(Json{{"a", Json::array({1, kInf, "x", nullptr})}}));
}

}  // namespace
