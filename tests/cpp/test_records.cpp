/*
 * Exercises the records codec, which reads and writes plain structs through static descriptor
 * tables. Each test type has an overload of record_desc taking a pointer to it (or enum_desc
 * taking the enum). Its FieldDesc array lists the fields in declaration order using req for
 * required, dflt for defaulted, opt for plain optional and flat for a flattened member. Tests
 * drive from_json, from_text, to_json, to_text and write through these tables, and pin the exact
 * error text, the positions reported by text reads, the escaping used in messages and the calls a
 * Sink receives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "records.hpp"
#include "text.hpp"

using records::Json;

namespace rec_test {

// Enumerators match the wire names in enum_desc by position, so the two lists must stay in the
// same order.
enum class Color { RED, GREEN, BLUE_SKY };
const records::EnumDesc& enum_desc(Color) {
  // Both arrays are static so the returned reference stays valid after the call.
  static constexpr std::string_view kWire[] = {"red", "green", "blue_sky"};
  static constexpr records::EnumDesc kDesc{"Color", kWire};
  return kDesc;
}

// A small nested record with a required string and a defaulted optional integer, read in the tests
// both as an object and as a two-element array.
struct Inner {
  std::string name;
  std::optional<std::int32_t> n;
  bool operator==(const Inner&) const = default;
};
// The pointer argument only selects this overload by type; the function never uses it.
const records::RecordDesc& record_desc(const Inner*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&Inner::name>("name"),
      records::dflt<&Inner::n>("n"),
  };
  static constexpr records::RecordDesc kDesc{"Inner", kFields};
  return kDesc;
}

// Every field kind the codec offers.
struct Sample {
  std::string id;
  // count has an in-class default but is declared required below, so readers still demand it.
  std::int32_t count = 0;
  // Defaulted fields left out of the input keep the struct's own initialiser: weight reads back as
  // 1.0, not 0.
  double weight = 1.0;
  bool flag = false;
  Color color = Color::GREEN;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::map<std::string, double> scores;
  Json extra;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  // The unsigned and narrow integer fields exercise range checks: -1 is refused for u64 and 65536
  // for u16.
  std::uint64_t big = 0;
  std::int64_t signed_big = 0;
  std::uint16_t port = 0;
  // Defaulted equality lets tests compare whole records read by different routes.
  bool operator==(const Sample&) const = default;
};
const records::RecordDesc& record_desc(const Sample*) {
  // Table order sets the array positions, the writer's output order and the order of the
  // missing-field check, and the 15 entries are the length quoted in array-form error messages.
  static constexpr records::FieldDesc kFields[] = {
      records::req<&Sample::id>("id"),
      records::req<&Sample::count>("count"),
      records::dflt<&Sample::weight>("weight"),
      records::dflt<&Sample::flag>("flag"),
      records::dflt<&Sample::color>("color"),
      records::dflt<&Sample::note>("note"),
      records::dflt<&Sample::tags>("tags"),
      records::dflt<&Sample::labels>("labels"),
      records::dflt<&Sample::scores>("scores"),
      records::dflt<&Sample::extra>("extra"),
      records::dflt<&Sample::inner>("inner"),
      records::dflt<&Sample::inners>("inners"),
      records::dflt<&Sample::big>("big"),
      records::dflt<&Sample::signed_big>("signed_big"),
      records::dflt<&Sample::port>("port"),
  };
  static constexpr records::RecordDesc kDesc{"Sample", kFields};
  return kDesc;
}

// A field with an alias, required after a defaulted one.
struct Status {
  std::optional<std::string> error;
  // Read from overall_status or its alias status; both spellings in one object count as a
  // duplicate field.
  std::string overall;
};
const records::RecordDesc& record_desc(const Status*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&Status::error>("error"),
      records::req<&Status::overall>("overall_status", "status"),
  };
  static constexpr records::RecordDesc kDesc{"Status", kFields};
  return kDesc;
}

// Plain optionals: absent keys are fine, but the array form needs every position.
struct AllOpt {
  std::optional<std::string> a;
  std::optional<double> b;
};
const records::RecordDesc& record_desc(const AllOpt*) {
  static constexpr records::FieldDesc kFields[] = {
      records::opt<&AllOpt::a>("a"),
      records::opt<&AllOpt::b>("b"),
  };
  static constexpr records::RecordDesc kDesc{"AllOpt", kFields};
  return kDesc;
}

// A record whose writer leaves absent optionals out.
struct Doc {
  std::string url;
  std::optional<std::string> description;
  std::optional<Json> extensions;
};
const records::RecordDesc& record_desc(const Doc*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&Doc::url>("url"),
      records::opt<&Doc::description>("description"),
      records::opt<&Doc::extensions>("extensions"),
  };
  // With omit_absent the writers drop fields whose optional is empty, but an optional holding a
  // JSON null is still present and is written.
  static constexpr records::RecordDesc kDesc{"Doc", kFields, /*omit_absent=*/true};
  return kDesc;
}

// A nested record plus a flattened one read from the remaining top-level keys.
struct Body {
  std::optional<AllOpt> detail;
  // flat reads this member from the top-level keys that remain after the named fields, and writes
  // its fields inline beside them.
  AllOpt top;
};
const records::RecordDesc& record_desc(const Body*) {
  // A record with a flattened member accepts only objects: an array is a type error, as
  // FlattenedMember shows.
  static constexpr records::FieldDesc kFields[] = {
      records::opt<&Body::detail>("detail"),
      records::flat<&Body::top>(),
  };
  static constexpr records::RecordDesc kDesc{"Body", kFields};
  return kDesc;
}

}  // namespace rec_test

namespace {

using namespace rec_test;

// Parses test input. A parse failure is recorded as a test failure and yields a null value, so the
// test goes on with a null document.
Json J(std::string_view text) {
  auto r = json_text::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// Returns the reader's display text for its error, or <ok> on success, so each case compares one
// string.
template <class T>
std::string read_error(std::string_view text) {
  auto r = records::from_json<T>(J(text));
  if (r.ok()) return "<ok>";
  return r.error().display();
}

// The same for from_text, whose messages end with a line and column.
template <class T>
std::string text_error(std::string_view text) {
  auto r = records::from_text<T>(text);
  if (r.ok()) return "<ok>";
  return r.error().display();
}

// The writer's output for a Sample holding only id "a" and count 1: every field in declaration
// order, defaults written out, doubles with a decimal point and empty optionals as null.
constexpr const char* kMinimalText =
    "{\"id\":\"a\",\"count\":1,\"weight\":1.0,\"flag\":false,\"color\":\"green\",\"note\":null,\"tags\":[],"
    "\"labels\":{},\"scores\":{},\"extra\":null,\"inner\":null,\"inners\":[],\"big\":0,\"signed_big\":0,\"port\":0}";

// Unknown keys are ignored however deep they nest, and absent defaulted fields take their struct
// defaults. The array form fills positions in declaration order, so ["a", 1] gives the same record
// as the object.
TEST(RecordCodec, DefaultsAndDeclarationOrderText) {
  auto r = records::from_json<Sample>(J(R"({"count": 1, "id": "a", "unknown": [1, {"x": null}]})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->weight, 1.0);
  EXPECT_EQ(r->color, Color::GREEN);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->extra.is_null());
  // to_text follows declaration order, not the sorted key order of the parsed Json value.
  EXPECT_EQ(records::to_text(*r), kMinimalText);
  // the array form: positions in declaration order, defaults after its end
  auto a = records::from_json<Sample>(J(R"(["a", 1])"));
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(*a, *r);
}

// Shows the accepted forms of each kind: an integer where a double is expected, an enum as a
// one-key map whose value is null, nested records as objects or arrays, and the full ranges of
// i32, u64, i64 and u16.
TEST(RecordCodec, ValuesOfEveryKind) {
  auto r = records::from_json<Sample>(J(R"({
      "id": "x", "count": -2147483648, "weight": 2, "flag": true, "color": {"blue_sky": null},
      "note": "n", "tags": ["t1", "t2"], "labels": {"k": "v"}, "scores": {"s": 1, "t": 0.5},
      "extra": {"any": [1, "two"]}, "inner": ["in", 3], "inners": [{"name": "a"}, ["b", null]],
      "big": 18446744073709551615, "signed_big": -9223372036854775808, "port": 65535})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->count, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r->weight, 2.0);
  EXPECT_EQ(r->color, Color::BLUE_SKY);
  EXPECT_EQ(r->scores.at("s"), 1.0);
  EXPECT_EQ(r->inner, (Inner{"in", 3}));
  ASSERT_EQ(r->inners.size(), 2u);
  EXPECT_EQ(r->inners[1], (Inner{"b", std::nullopt}));
  EXPECT_EQ(r->big, std::numeric_limits<std::uint64_t>::max());
  // Doubles always print with a fraction, so 2 comes back as 2.0, and an enum read from the map
  // form is written as a plain string. A nested record is written with all its fields, its absent
  // n as null, even when it was read from an array.
  EXPECT_EQ(records::to_text(*r),
            "{\"id\":\"x\",\"count\":-2147483648,\"weight\":2.0,\"flag\":true,\"color\":\"blue_sky\",\"note\":\"n\","
            "\"tags\":[\"t1\",\"t2\"],\"labels\":{\"k\":\"v\"},\"scores\":{\"s\":1.0,\"t\":0.5},"
            "\"extra\":{\"any\":[1,\"two\"]},\"inner\":{\"name\":\"in\",\"n\":3},"
            "\"inners\":[{\"name\":\"a\",\"n\":null},{\"name\":\"b\",\"n\":null}],"
            "\"big\":18446744073709551615,\"signed_big\":-9223372036854775808,\"port\":65535}");
  // the JSON value holds the same content (keys sorted), and reads back
  const Json v = records::to_json(*r);
  // to_json builds a Json value whose keys are sorted, so its first key is big, while to_text
  // keeps declaration order; the contents still match.
  EXPECT_EQ(v, J(records::to_text(*r)));
  EXPECT_EQ(v.begin().key(), "big");
  auto back = records::from_json<Sample>(v);
  ASSERT_TRUE(back.ok());
  // Reading the written value back must reproduce the record exactly.
  EXPECT_EQ(*back, *r);
}

struct MessageCase {
  const char* input;
  const char* message;
};

TEST(RecordCodec, ReaderMessages) {
  // In the weight-and-count case, count sorts before weight, so count's error is reported even
  // though weight comes first in the text; the text-read test shows the reverse. A float with a
  // zero fraction such as 3.0, and 1e20, are still type errors for integer fields. A short array
  // reports its length and the field count, and a long one reports only its own length.
  const MessageCase cases[] = {
      // missing fields: after the scan, first in declaration order
      {R"({})", "missing field `id`"},
      {R"({"count": 1})", "missing field `id`"},
      {R"({"id": "a"})", "missing field `count`"},
      // the first bad value in byte order of the keys wins, before missing fields
      {R"({"weight": "w", "count": "c"})", "invalid type: string \"c\", expected i32"},
      {R"({"tags": 1})", "invalid type: integer `1`, expected a sequence"},
      // null is not absent for fields that are not optional
      {R"({"id": "a", "count": 1, "weight": null})", "invalid type: null, expected f64"},
      {R"({"id": "a", "count": 1, "color": null})", "invalid type: null, expected string or map"},
      {R"({"id": "a", "count": 1, "tags": null})", "invalid type: null, expected a sequence"},
      {R"({"id": "a", "count": 1, "labels": null})", "invalid type: null, expected a map"},
      {R"({"id": null, "count": 1})", "invalid type: null, expected a string"},
      {R"({"id": "a", "count": 1, "flag": 1})", "invalid type: integer `1`, expected a boolean"},
      // integer ranges: a fraction is a type error, a wide value a value error
      {R"({"id": "a", "count": 1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"id": "a", "count": 3.0})", "invalid type: floating point `3.0`, expected i32"},
      {R"({"id": "a", "count": 3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"id": "a", "count": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"id": "a", "count": 1, "big": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id": "a", "count": 1, "port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id": "a", "count": 1, "signed_big": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id": "a", "count": 1, "big": 1e20})", "invalid type: floating point `1e20`, expected u64"},
      // element and map values
      {R"({"id": "a", "count": 1, "tags": ["t", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"id": "a", "count": 1, "labels": {"k": false}})", "invalid type: boolean `false`, expected a string"},
      {R"({"id": "a", "count": 1, "scores": {"k": null}})", "invalid type: null, expected f64"},
      {R"({"id": "a", "count": 1, "color": "Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue_sky`"},
      // nested records report their own message, without a path
      {R"({"id": "a", "count": 1, "inner": {}})", "missing field `name`"},
      {R"({"id": "a", "count": 1, "inner": {"name": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"id": "a", "count": 1, "inner": "x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"id": "a", "count": 1, "inners": [{"name": "a"}, []]})",
       "invalid length 0, expected struct Inner with 2 elements"},
      // the array form
      {R"(["a"])", "invalid length 1, expected struct Sample with 15 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 15 elements"},
      {R"(["a", 1, 1, false, "red", null, [], {}, {}, null, null, [], 0, 0, 0, 0])",
       "invalid length 16, expected fewer elements in array"},
      {R"(["a", "b"])", "invalid type: string \"b\", expected i32"},
      // neither object nor array
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"(-5)", "invalid type: integer `-5`, expected struct Sample"},
      {R"(2.5)", "invalid type: floating point `2.5`, expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("a\"b\\c\n\t\r\u0001\u0000\u007f'é")",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\0\\u{7f}'é\", expected struct Sample"},
  };
  // Every case reads into Sample, so the array-form messages quote its 15 fields.
  for (const auto& c : cases) EXPECT_EQ(read_error<Sample>(c.input), c.message) << c.input;
}

// The escaping behind reader messages, key lists and diagnostic lines works
// on whole characters: only control characters (C0, DEL, C1) are escaped, and
// each byte of ill-formed UTF-8 becomes \xNN.
TEST(RecordCodec, DebugStringEscapesWholeCharacters) {
  struct Case {
    std::string input;
    std::string quoted;   // append_debug_string
    std::string control;  // append_control_escaped
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "plain"},
      // text beyond Latin-1: continuation bytes 0x80..0x9F inside characters
      {"привет", "\"привет\"", "привет"},              // р = D1 80
      {"задача-日本", "\"задача-日本\"", "задача-日本"},  // 日 = E6 97 A5
      {"😀🎉", "\"😀🎉\"", "😀🎉"},                    // F0 9F 98 80
      {"Straße", "\"Straße\"", "Straße"},              // ß = C3 9F
      {"Āé ŀ", "\"Āé ŀ\"", "Āé ŀ"},                    // Ā = C4 80, ŀ = C5 80
      {"\xC2\xA0", "\"\xC2\xA0\"", "\xC2\xA0"},        // U+00A0 follows the C1 block
      // C1 controls as whole code points
      {"a\xC2\x80z", "\"a\\u{80}z\"", "a\\u{80}z"},
      {"\xC2\x85\xC2\x9B\xC2\x9F", "\"\\u{85}\\u{9b}\\u{9f}\"", "\\u{85}\\u{9b}\\u{9f}"},
      // C0 and DEL; quotes and backslashes only in the quoted form
      {std::string("\x1b[31m\x7f\x01", 7), "\"\\u{1b}[31m\\u{7f}\\u{1}\"", "\\u{1b}[31m\\u{7f}\\u{1}"},
      {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\"", "\\n\\r\\t\\0"},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\"", "say \"hi\" \\ bye"},
      // ill-formed UTF-8: every byte that starts no character
      {"\xFF", "\"\\xff\"", "\\xff"},
      {"\x80x", "\"\\x80x\"", "\\x80x"},                          // stray continuation
      {"a\xE6\x97", "\"a\\xe6\\x97\"", "a\\xe6\\x97"},            // cut-off CJK character
      {"\xC0\xAF", "\"\\xc0\\xaf\"", "\\xc0\\xaf"},               // overlong "/"
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\"", "\\xed\\xa0\\x80"}, // surrogate
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xD0\xBF\xD1", "\"п\\xd1\"", "п\\xd1"},
  };
  for (const auto& c : cases) {
    std::string quoted;
    records::append_debug_string(quoted, c.input);
    EXPECT_EQ(quoted, c.quoted) << c.input;
    std::string control;
    records::append_control_escaped(control, c.input);
    EXPECT_EQ(control, c.control) << c.input;
  }
  // The reader's description of a string goes through the same routine.
  EXPECT_EQ(records::describe(Json("привет")), "string \"привет\"");
  // A string quoted in a reader error keeps non-ASCII text unescaped too.
  EXPECT_EQ(read_error<Sample>(R"({"id": "a", "count": "日本"})"), "invalid type: string \"日本\", expected i32");
}

// Whatever the bytes, the escaped text is valid UTF-8 without a raw control
// character: every one- and two-byte input, and every three-byte one that
// starts a multi-byte character.
TEST(RecordCodec, DebugStringAlwaysValidText) {
  // Escapes the input, requires valid UTF-8, then decodes it character by character and rejects
  // any raw C0 control, DEL or C1 control left in the output.
  auto clean = [](const std::string& in) {
    std::string out;
    records::append_debug_string(out, in);
    if (!text::is_valid_utf8(out)) return false;
    std::size_t i = 0;
    char32_t c = 0;
    while (i < out.size()) {
      // The loop relies on decode_next moving i past one character; a failure means the output
      // does not decode.
      if (!text::decode_next(out, i, c)) return false;
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
  };
  // Covers all 256 single bytes and all 65,536 byte pairs; ASSERT stops at the first failure so
  // one bad pattern does not flood the log.
  for (int a = 0; a < 256; ++a) {
    ASSERT_TRUE(clean(std::string(1, static_cast<char>(a)))) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(clean(two)) << a << ' ' << b;
      // Bytes 0xE0 to 0xF4 start three- or four-byte sequences, so a third byte from the bottom,
      // middle and top of the continuation range, plus one ASCII letter, probes sequences that run
      // on, end early or break off.
      if (a >= 0xE0 && a <= 0xF4) {
        for (int z : {0x80, 0x9F, 0xBF, 0x41}) ASSERT_TRUE(clean(two + static_cast<char>(z))) << a << ' ' << b;
      }
    }
  }
}

// An alias is a second spelling of one field, so the duplicate check covers both spellings
// together. A null for the required field is a type error even though the field can come from
// either key.
TEST(RecordCodec, AliasesAndPlainOptionals) {
  const MessageCase cases[] = {
      {R"({"status": "ok"})", "<ok>"},
      {R"({"overall_status": "ok", "error": null})", "<ok>"},
      {R"({"overall_status": "a", "status": "b"})", "duplicate field `overall_status`"},
      {R"({"error": "e"})", "missing field `overall_status`"},
      {R"({"overall_status": null})", "invalid type: null, expected a string"},
      {R"(["e"])", "invalid length 1, expected struct Status with 2 elements"},
      // reported at the required position, the defaulted one before it counting as read
      {R"([])", "invalid length 1, expected struct Status with 2 elements"},
      {R"([null, "ok"])", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Status>(c.input), c.message) << c.input;
  // The alias alone fills overall exactly as the primary key does.
  EXPECT_EQ(records::from_json<Status>(J(R"({"status": "s"})"))->overall, "s");

  // A null at an array position counts as supplying that field, so [null, null] is accepted while
  // [] is not, and a third element is one too many.
  const MessageCase opt_cases[] = {
      {R"({})", "<ok>"},
      {R"({"a": null, "b": null})", "<ok>"},
      {R"([null, null])", "<ok>"},
      {R"([])", "invalid length 0, expected struct AllOpt with 2 elements"},
      {R"(["x"])", "invalid length 1, expected struct AllOpt with 2 elements"},
      {R"(["x", 1, 2])", "invalid length 3, expected fewer elements in array"},
      {R"({"b": "1"})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : opt_cases) EXPECT_EQ(read_error<AllOpt>(c.input), c.message) << c.input;
}

TEST(RecordCodec, FlattenedMember) {
  // The optional nested detail is read from an array, and the flattened member takes a and b from
  // the top level, while an unknown key such as zzz is ignored.
  auto r = records::from_json<Body>(J(R"({"detail": ["d", 2], "a": "top", "b": 1, "zzz": 0})"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->detail->a, "d");
  EXPECT_EQ(r->top.a, "top");
  EXPECT_EQ(r->top.b, 1.0);
  // Writing puts detail first and the flattened fields inline after it, with the doubles shown as
  // 2.0 and 1.0.
  EXPECT_EQ(records::to_text(*r), "{\"detail\":{\"a\":\"d\",\"b\":2.0},\"a\":\"top\",\"b\":1.0}");
  const MessageCase cases[] = {
      {R"({})", "<ok>"},
      {R"({"detail": null})", "<ok>"},
      {R"({"detail": "x"})", "invalid type: string \"x\", expected struct AllOpt"},
      {R"({"b": "x"})", "invalid type: string \"x\", expected f64"},
      {R"([])", "invalid type: sequence, expected struct Body"},
      {R"("x")", "invalid type: string \"x\", expected struct Body"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Body>(c.input), c.message) << c.input;
  // text reads offer the remaining keys the same way
  auto t = records::from_text<Body>(R"({"a": "top", "detail": {"b": 3}})");
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(t->top.a, "top");
  EXPECT_EQ(t->detail->b, 3.0);
  // The error lands at column 11, the closing brace, not at the bad value, which ends at column
  // 10.
  EXPECT_EQ(text_error<Body>(R"({"b": true})"), "invalid type: boolean `true`, expected f64 at line 1 column 11");
}

// Text reads see keys in the order they appear, and can catch duplicates, which a parsed Json
// value cannot hold. Counting columns from 1 shows where errors land: a duplicate key at the colon
// after it, a bad value at its last character, a missing field at the closing brace, and empty
// input at column 0.
TEST(RecordCodec, FromTextSeesKeysInTextOrder) {
  const MessageCase cases[] = {
      {R"({"id":"a","count":1,"id":"b"})", "duplicate field `id` at line 1 column 25"},
      {R"({"id":"a","count":1,"inner":{"name":"x","name":"y"}})", "duplicate field `name` at line 1 column 47"},
      // first bad value in text order, not byte order
      {R"({"weight":"w","count":"c"})", "invalid type: string \"w\", expected f64 at line 1 column 13"},
      {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":1} x)", "trailing characters at line 1 column 22"},
      {R"({"id":"a","count":1,"zz":[1,]})", "trailing comma at line 1 column 29"},
      {R"({"id":"a","count":1,"zz":[1,}})", "expected value at line 1 column 29"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 15 elements at line 1 column 5"},
      {R"(["a",1,1,false,"red",null,[],{},{},null,null,[],0,0,0,0])",
       "invalid length 16, expected fewer elements in array at line 1 column 56"},
      {R"({"id":"a","count":1,"inners":[{"name":1}]})", "invalid type: integer `1`, expected a string at line 1 column 39"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Sample>(c.input), c.message) << c.input;
  // Alias first and primary key second is still a duplicate, reported at the colon after the
  // second key.
  EXPECT_EQ(text_error<Status>(R"({"status":"a","overall_status":"b"})"),
            "duplicate field `overall_status` at line 1 column 31");
  // the same document read from text and from a value gives the same record
  const char* doc = R"({"id":"x","count":3,"tags":["a"],"inner":{"name":"n","n":null},"extra":{"k":[1]}})";
  auto from_text = records::from_text<Sample>(doc);
  auto from_value = records::from_json<Sample>(J(doc));
  ASSERT_TRUE(from_text.ok()) << from_text.error().display();
  ASSERT_TRUE(from_value.ok());
  // For a document without duplicates, both read routes must give the same record.
  EXPECT_EQ(*from_text, *from_value);
}

// With omit_absent, to_text and to_json both leave out empty optionals, and once set the optionals
// are written in declaration order.
TEST(RecordCodec, OmitAbsentWriter) {
  Doc d{"u", std::nullopt, std::nullopt};
  EXPECT_EQ(records::to_text(d), "{\"url\":\"u\"}");
  EXPECT_EQ(records::to_json(d), J(R"({"url":"u"})"));
  d.description = "d";
  d.extensions = Json(nullptr);  // present, holding null: still written
  EXPECT_EQ(records::to_text(d), "{\"url\":\"u\",\"description\":\"d\",\"extensions\":null}");
}

// Neither writer has a JSON form for NaN or infinity, so both become null, in plain fields and in
// map values alike.
TEST(RecordCodec, NonFiniteFloats) {
  Sample s;
  s.id = "a";
  s.weight = std::numeric_limits<double>::quiet_NaN();
  s.scores["inf"] = std::numeric_limits<double>::infinity();
  const std::string text = records::to_text(s);
  EXPECT_NE(text.find("\"weight\":null"), std::string::npos);
  EXPECT_NE(text.find("\"scores\":{\"inf\":null}"), std::string::npos);
  const Json v = records::to_json(s);
  EXPECT_TRUE(v["weight"].is_null());
  EXPECT_TRUE(v["scores"]["inf"].is_null());
}

// A sink that logs what it receives, as the Python writer will.
class LogSink final : public records::Sink {
 public:
  // Each call appends one token followed by a space, so a test can compare the whole call sequence
  // as one string.
  std::string log;
  void write_null() override { log += "null "; }
  void write_bool(bool v) override { log += v ? "true " : "false "; }
  void write_i64(std::int64_t v) override { log += "i" + std::to_string(v) + " "; }
  void write_u64(std::uint64_t v) override { log += "u" + std::to_string(v) + " "; }
  // NaN is logged by name instead of going through the float formatter; other values use
  // json_text's formatting.
  void write_f64(double v) override { log += std::isnan(v) ? "f:nan " : "f" + json_text::format_float(v) + " "; }
  void write_string(std::string_view v) override { log += "s:" + std::string(v) + " "; }
  // Containers announce their element count up front, so the log shows it right after the opening
  // bracket.
  void begin_object(std::size_t n) override { log += "{" + std::to_string(n) + " "; }
  void write_key(std::string_view k) override { log += std::string(k) + "= "; }
  void end_object() override { log += "} "; }
  void begin_array(std::size_t n) override { log += "[" + std::to_string(n) + " "; }
  void end_array() override { log += "] "; }
  void write_json(const Json& v) override { log += "json:" + json_text::dump_compact(v) + " "; }
};

// write walks fields in declaration order and hands the sink raw values. NaN arrives as a double
// instead of null, unsigned fields (u16 included) go through write_u64 and signed ones through
// write_i64. A nested record opens an object with its own field count, and the Json field is
// passed whole to write_json.
TEST(RecordCodec, SinkSeesDeclarationOrderAndRawFloats) {
  Sample s;
  s.id = "a";
  s.weight = std::numeric_limits<double>::quiet_NaN();
  s.inner = Inner{"in", 4};
  s.extra = Json::object({{"k", 1}});
  LogSink sink;
  records::write(sink, s);
  EXPECT_EQ(sink.log,
            "{15 id= s:a count= i0 weight= f:nan flag= false color= s:green note= null tags= [0 ] labels= {0 } "
            "scores= {0 } extra= json:{\"k\":1} inner= {2 name= s:in n= i4 } inners= [0 ] big= u0 signed_big= i0 "
            "port= u0 } ");
}

}  // namespace
