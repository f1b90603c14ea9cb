/*
 * Tests json_text, a JSON writer and reader. On the writer side it checks format_float's shortest
 * round-trip text, string escaping, compact and pretty output with keys in byte order, agreement
 * with Python's json.dumps and with the library's own dump, and writing of very deep values on a
 * small thread stack. On the reader side it checks error messages with line and column, the depth
 * limits (including stopping when the thread's stack runs short), string scanning around
 * sixteen-byte steps, and which number kind each literal becomes. The deep cases run on pthreads
 * with a set stack size and are joined before their shared result struct is read.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "build_config.hpp"
#include "json_text.hpp"

using json_text::Json;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

// The table shows the rules. Integral values keep ".0". Plain decimals are used from 0.00001 up to
// just below 1e16, and exponent form is used outside that range (1e16, 1e-6). NaN and both
// infinities are written as null. 1234567890123456.7 comes out as "...6.8" because the text is the
// shortest one that reads back to the same double, not the literal as typed.
TEST(JsonTextFloat, ShortestTextTable) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.2345678901234567e19, "1.2345678901234567e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::format_float(c.value), c.text) << c.text;
}

// Random bit patterns: every finite double's text reads back to the same bits,
// both through from_chars and through our own reader.
TEST(JsonTextFloat, TextReadsBackToSameDouble) {
  // A fixed seed makes the 200000 bit patterns the same on every run, so any failure can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Patterns whose exponent bits are all set (NaN and infinity) are skipped, because they are
    // written as null and cannot read back.
    if (!std::isfinite(v)) continue;
    const std::string s = json_text::format_float(v);
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    // from_chars must succeed and consume the whole text; a trailing character left unread would
    // fail here.
    ASSERT_EQ(r.ec, std::errc()) << s;
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    ASSERT_EQ(back_bits, bits) << s;
    auto parsed = json_text::parse(s);
    ASSERT_TRUE(parsed.ok()) << s;
    // The text must come back as a float, not an integer. This is why integral values keep their
    // ".0".
    ASSERT_TRUE(parsed->is_number_float()) << s;
    const double p = parsed->get<double>();
    std::memcpy(&back_bits, &p, sizeof p);
    ASSERT_EQ(back_bits, bits) << s;
    ++checked;
  }
  // About one pattern in 2048 has all exponent bits set, so roughly 100 of the 200000 are skipped;
  // the bound fails only if far more were lost.
  EXPECT_GT(checked, 190000);
}

TEST(JsonTextWriter, EscapesOnlyQuoteBackslashAndC0) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  EXPECT_EQ(json_text::dump_compact(Json(all)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(json_text::dump_compact(Json("a\"b\\c/d\x7f\xc3\xa9\xe2\x80\xa8")),
            "\"a\\\"b\\\\c/d\x7f\xc3\xa9\xe2\x80\xa8\"");
}

// Keys are sorted by raw bytes: "B" (uppercase) before "a", "a" before its extension "aa", and the
// multibyte key last. uint64 max is written in full, and 2.0 keeps its ".0".
TEST(JsonTextWriter, CompactKeysInByteOrder) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({true, false, nullptr, -3, 2.0});
  v["B"] = Json::object();
  v["\xc3\xa9"] = "x";
  v["aa"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(json_text::dump_compact(v),
            "{\"B\":{},\"a\":[true,false,null,-3,2.0],\"aa\":18446744073709551615,\"b\":1,\"\xc3\xa9\":\"x\"}");
}

// The pretty form indents by two spaces per level and writes ": " after each key. Empty containers
// stay as {} or [] on one line, and the output has no trailing newline.
TEST(JsonTextWriter, PrettyForm) {
  Json v = Json::object();
  v["b"] = Json::array({1, Json::object({{"k", "v"}}), Json::array()});
  v["a"] = Json::object();
  v["c"] = 0.5;
  EXPECT_EQ(json_text::dump_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": 0.5\n"
            "}");
  EXPECT_EQ(json_text::dump_pretty(Json::object()), "{}");
  EXPECT_EQ(json_text::dump_pretty(Json(3)), "3");
}

struct ErrorCase {
  std::string text;
  const char* message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonTextReader, ErrorMessagesWithPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"<empty>", "expected value", 1, 1},
      {"\n\n  x", "expected value", 3, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12g4\"", "invalid escape", 1, 6},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru", "EOF while parsing a value", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e3", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"1000e306", "number out of range", 1, 8},
      {std::string(200, '['), "recursion limit exceeded", 1, 129},
  };
  for (const auto& c : cases) {
    auto r = json_text::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  // display() appends " at line L column C" to the message.
  EXPECT_EQ(json_text::parse("<empty>").error().display(), "expected value at line 1 column 1");
}

// Text of our own making is read as deep as the module writes values;
// past kMaxDepth the reader also stops when its thread's stack runs short,
// so that a deep text never overruns a small stack.
TEST(JsonTextReader, DeeperBoundForOwnText) {
  // nest(d) builds d opening brackets followed by d closing ones, so the text is nested exactly d
  // levels deep.
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const int m = json_text::kMaxValueDepth;
  // With m passed as the bound, every depth up to m parses; m + 1 and 100000 fail with "recursion
  // limit exceeded". The depths around kMaxDepth show that the deeper bound replaces the default
  // one.
  for (int depth : {json_text::kMaxDepth, json_text::kMaxDepth + 1, m - 1, m, m + 1, 100000}) {
    auto r = json_text::parse(nest(depth), m);
    EXPECT_EQ(r.ok(), depth <= m) << depth;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "recursion limit exceeded") << depth;
    }
  }
  // Without the second argument, the default bound still refuses one level past kMaxDepth.
  EXPECT_FALSE(json_text::parse(nest(json_text::kMaxDepth + 1)).ok());

  // Shared with the thread by pointer; pthread_join below makes its writes visible before they are
  // read.
  struct Run {
    std::string text;
    bool done = false;
    bool ok = false;
  } run{nest(m), false, false};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // Room for the levels read before the stack is checked (frames are far
  // larger under the sanitizers), yet far from enough for them all.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* r = static_cast<Run*>(arg);
                  auto parsed = json_text::parse(r->text, json_text::kMaxValueDepth);
                  r->ok = parsed.ok();
                  // ok ends up true if the parse succeeded or failed for any other reason, so the
                  // expectation below passes only on a clean "recursion limit exceeded".
                  if (!parsed.ok()) r->ok = parsed.error().message != "recursion limit exceeded";
                  r->done = true;
                  return nullptr;
                },
                &run),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(run.done);
  EXPECT_FALSE(run.ok);  // stopped for want of stack, not crashed
}

// Strings are first looked at sixteen bytes at a time while that many are
// left, then byte by byte: texts, escapes, bad bytes and the end of the text
// on both sides of each sixteen-byte step read and fail as anywhere else.
TEST(JsonTextReader, StringsAroundBlockBoundaries) {
  // k steps through values just before, at and just after multiples of 8 and 16, so each special
  // byte lands on both sides of a block edge.
  for (std::size_t k : {0, 1, 7, 8, 14, 15, 16, 17, 31, 32, 33, 47, 48}) {
    const std::string plain(k, 'a');
    const std::string tail(20, 'b');
    // Three probes for each k: plain text, an escape followed by a 20-byte tail (so a full block
    // still follows it), and plain text ending in a two-byte character.
    auto value = json_text::parse("[\"" + plain + "\",\"" + plain + "\\n" + tail + "\",\"" + plain + "\u044f\"]");
    ASSERT_TRUE(value.ok()) << k;
    EXPECT_EQ(*value, Json::array({plain, plain + "\n" + tail, plain + "\u044f"})) << k;
    struct Bad {
      std::string text;
      const char* message;
      std::size_t column;
    };
    std::string cyrillic;
    for (std::size_t i = 0; i < k; ++i) cyrillic += "\u044f";
    const char* const control = "control character (\\u0000-\\u001F) found while parsing a string";
    // The opening quote is column 1, so a bad byte after k plain bytes is at column k+2. For
    // example, with k=16 the control byte is at 18 and the invalid escape letter at 19. Each
    // Cyrillic character is two bytes, so a cut-off lead byte after k of them sits at 2k+2. An
    // unterminated string reports its last byte, k+1.
    const Bad bad[] = {
        {"\"" + plain + "\x01" + tail + "\"", control, k + 2},
        {"\"" + plain + "\xff" + tail + "\"", "invalid unicode code point", k + 2},
        {"\"" + cyrillic + "\xd1" + tail + "\"", "invalid unicode code point", 2 * k + 2},
        {"\"" + plain + "\\q" + tail + "\"", "invalid escape", k + 3},
        {"\"" + plain, "EOF while parsing a string", k + 1},
    };
    for (const Bad& b : bad) {
      auto r = json_text::parse(b.text);
      ASSERT_FALSE(r.ok()) << b.text;
      EXPECT_EQ(r.error().message, b.message) << b.text;
      EXPECT_EQ(r.error().line, 1u) << b.text;
      EXPECT_EQ(r.error().column, b.column) << b.text;
    }
  }
}

// Values that must parse. An integer above uint64 max or below int64 min becomes a float, and so
// does a negative 19-digit one. "-0" is integer 0. Underflow gives 0.0, and "0e999" is zero rather
// than out of range. A surrogate pair decodes to one four-byte character. With a duplicate key,
// the last value wins.
TEST(JsonTextReader, Values) {
  struct Case {
    const char* text;
    Json expected;
  };
  const Case cases[] = {
      {" {\"b\": [1, -2, 1.5], \"a\": null} ", Json::object({{"a", nullptr}, {"b", Json::array({1, -2, 1.5})}})},
      {"18446744073709551615", Json(std::numeric_limits<std::uint64_t>::max())},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      // Nineteen digits, the most read along with the scan.
      {"9999999999999999999", Json(std::uint64_t{9999999999999999999ULL})},
      {"-9999999999999999999", Json(-9999999999999999999.0)},
      {"-9223372036854775807", Json(std::int64_t{-9223372036854775807LL})},
      {"1000000000000000000", Json(std::uint64_t{1000000000000000000ULL})},
      {"-0", Json(std::int64_t{0})},
      {"1e-400", Json(0.0)},
      {"0.000001e-400", Json(0.0)},
      {"1e-320", Json(1e-320)},
      {"0e999", Json(0.0)},
      {"2.5E+2", Json(250.0)},
      {"\"\\ud83d\\ude00\\u00e9\\/\\b\"", Json("\xf0\x9f\x98\x80\xc3\xa9/\b")},
      {"{\"a\":1,\"a\":2}", Json::object({{"a", 2}})},
  };
  for (const auto& c : cases) {
    auto r = json_text::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // integers keep their kind: non-negative unsigned, negative signed
  EXPECT_TRUE(json_text::parse("5")->is_number_unsigned());
  EXPECT_TRUE(json_text::parse("-5")->is_number_integer());
  EXPECT_TRUE(json_text::parse("5.0")->is_number_float());
  auto neg_zero = json_text::parse("-1e-400");
  // -1e-400 underflows, yet keeps its sign as negative zero.
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
}

// ---------------------------------------------------------------------------
// The compact writer against Python's json.dumps(sort_keys=True,
// separators=(",", ":"), ensure_ascii=False) on generated documents, with
// floats in the range where both use the same notation.

class DocGen {
 public:
  // Builds random documents from a seed. The same seed gives the same documents, so the comparison
  // with Python is repeatable.
  explicit DocGen(std::uint64_t seed) : rng_(seed) {}

  Json value(int depth) {
    // Beyond depth 3 only the six scalar kinds can be drawn, so arrays and objects stop nesting
    // and every document stays finite.
    const int kind = static_cast<int>(rng_() % (depth > 3 ? 6 : 8));
    switch (kind) {
      case 0: return nullptr;
      case 1: return (rng_() & 1) != 0;
      // Shifting by a random 0–63 bits spreads values over every magnitude. The arithmetic shift
      // keeps negative values negative.
      case 2: return static_cast<std::int64_t>(rng_()) >> (rng_() % 64);
      case 3: return rng_() >> (rng_() % 64);
      case 4: return floating();
      case 5: return string();
      case 6: {
        Json a = Json::array();
        const int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        const int n = static_cast<int>(rng_() % 5);
        // A generated key that repeats overwrites the earlier entry, so an object may end up with
        // fewer than n members.
        for (int i = 0; i < n; ++i) o[string()] = value(depth + 1);
        return o;
      }
    }
  }

 private:
  double floating() {
    // |x| in [1e-4, 1e16), or zero
    if (rng_() % 16 == 0) return (rng_() & 1) ? 0.0 : 1.0;
    std::uniform_real_distribution<double> exp(-4.0, 16.0);
    double v = std::pow(10.0, exp(rng_));
    // Rounding about one value in four yields integral floats, which exercise the ".0" rule
    // against Python's output.
    if (rng_() % 4 == 0) v = std::round(v);
    if (v >= 1e16) v = 9.5e15;
    if (v < 1e-4) v = 1e-4;
    return (rng_() & 1) ? -v : v;
  }
  std::string string() {
    // The pieces include quote, backslash, slash, C0 controls, DEL and multibyte characters, so
    // escaping on both sides is compared along with plain text.
    static const char* const kPieces[] = {"a", "Z", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                          "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", " ", "key", "0"};
    std::string s;
    const int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) s += kPieces[rng_() % (sizeof kPieces / sizeof kPieces[0])];
    return s;
  }
  std::mt19937_64 rng_;
};

TEST(JsonTextWriter, MatchesPythonJsonDumps) {
  // The test is skipped when python3 cannot be run, so the suite also passes on machines without
  // it.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  const std::filesystem::path script =
      std::filesystem::path(build_config::kCoreSourceDir) / ".." / ".." / "tests" / "tools" / "json_compare.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  // A directory named after the process id keeps concurrent runs from writing to the same file.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvan-json-compare-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(dir);
  const auto input = dir / "docs.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    DocGen gen(7);
    for (int i = 0; i < 3000; ++i) {
      // 3000 documents are written as one compact line each; the script reads the file, and its
      // exit code alone decides the result.
      std::string line = json_text::dump_compact(gen.value(0));
      out << line << '\n';
    }
  }
  const std::string cmd = "python3 '" + script.string() + "' '" + input.string() + "'";
  const int rc = std::system(cmd.c_str());
  // The directory is removed before the check, so a failing run leaves no files behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << "the compact writer differs from json.dumps (details above)";
}

}  // namespace

// Around the depth the writer keeps without allocating, and past it: the
// same text as the library's own writer, in both forms.
TEST(JsonTextWrite, DepthsAroundTheKeptStackMatchTheLibrary) {
  // Each level alternates an object wrapper and an array wrapper, and the depths straddle 16 and
  // 32 levels.
  for (int levels : {1, 15, 16, 17, 33, 64}) {
    Json v = "é";
    for (int i = 0; i < levels; ++i) {
      v = i % 2 ? Json::array({std::move(v), i}) : Json{{"k", std::move(v)}, {"n", nullptr}};
    }
    // The library's dump with ensure_ascii off keeps "é" raw, as json_text does. Indent -1 gives
    // the compact form and 2 the pretty form.
    EXPECT_EQ(json_text::dump_compact(v), v.dump(-1, ' ', false)) << levels;
    EXPECT_EQ(json_text::dump_pretty(v), v.dump(2, ' ', false)) << levels;
  }
}

// A value nested far deeper than a small thread stack could hold in
// recursive calls: every writer writes it whole there, as on a full stack.
TEST(JsonTextWrite, DeepValuesAreWrittenWholeOnASmallStack) {
  // 3000 rounds, each adding an object layer and an array layer, give 6000 levels of nesting.
  Json deep = Json::object();
  for (int i = 0; i < 3000; ++i) {
    Json outer = Json::object();
    outer[i % 2 ? "a" : "b"] = Json::array({std::move(deep), i});
    deep = std::move(outer);
  }
  struct Case {
    const char* name;
    std::string (*write)(const Json&);
  };
  static const Case kCases[] = {
      {"compact", [](const Json& v) { return json_text::dump_compact(v); }},
      {"pretty", [](const Json& v) { return json_text::dump_pretty(v); }},
      {"pretty, indented", [](const Json& v) {
         std::string out;
         json_text::append_pretty(out, v, 3);
         return out;
       }},
  };
  struct Run {
    const Case* c;
    const Json* v;
    std::string out;
  };
  for (const Case& c : kCases) {
    Run run{&c, &deep, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 64 KiB of stack, far too little for 6000 nested recursive calls, so the output must come out
    // whole without that depth of recursion.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* p) -> void* {
                    auto* r = static_cast<Run*>(p);
                    r->out = r->c->write(*r->v);
                    return nullptr;
                  },
                  &run),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    // The output on the small stack must equal the same writer's output on the main thread.
    EXPECT_EQ(run.out, c.write(deep)) << c.name;
    // A short mixed value written by each writer must parse back equal, so every form stays
    // readable.
    EXPECT_EQ(json_text::parse(c.write(Json{{"x", Json::array({Json::object(), Json::array(), 1})}})).value(),
              (Json{{"x", Json::array({Json::object(), Json::array(), 1})}}))
        << c.name;
  }
  // The text itself, at a depth small enough to spell out.
  const Json small = Json{{"a", Json::array({Json{{"b", Json::object()}}, Json::array(), "c"})}, {"d", 1}};
  // Compact output has no spaces, and empty containers stay {} and [] in both forms.
  EXPECT_EQ(json_text::dump_compact(small), R"({"a":[{"b":{}},[],"c"],"d":1})");
  EXPECT_EQ(json_text::dump_pretty(small),
            "{\n  \"a\": [\n    {\n      \"b\": {}\n    },\n    [],\n    \"c\"\n  ],\n  \"d\": 1\n}");
}
