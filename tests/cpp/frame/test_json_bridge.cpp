// The JSON bridge operations that no registered function reaches on its own
// yet (direct conversion, the normalising retry, keyword arguments, maps),
// driven in the embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/json_bridge.hpp"
#include "json_text.hpp"
#include "py_env.hpp"

namespace {

using frame::Ref;
using json_bridge::Json;

// Python source run once into the shared namespace. WithToDict's to_dict result holds a bytes
// value and an int key, which only the retry path can convert. GuardedToDict raises
// PermissionError as soon as to_dict is looked up, which shows whether an error from that lookup
// escapes. Mapping is a collections.abc.Mapping that is not a dict.
constexpr const char* kPrelude = R"(
import collections.abc, datetime

class WithToDict:
    def to_dict(self):
        return {"b": b"z", 1: (2,)}

class GuardedToDict:
    @property
    def to_dict(self):
        raise PermissionError("denied")

class Mapping(collections.abc.Mapping):
    def __init__(self, data): self.data = data
    def __getitem__(self, k): return self.data[k]
    def __iter__(self): return iter(self.data)
    def __len__(self): return len(self.data)
)";

// Evaluates `expr` in a namespace holding the prelude's names.
Ref make(const std::string& expr) {
  // Built on the first call and kept for the rest of the run, so the prelude's classes are defined
  // once and every later expression sees the same names.
  static PyObject* ns = [] {
    PyObject* d = PyDict_New();
    // The prelude's import and class statements need the built-ins, which a bare dict passed as
    // globals does not supply on its own.
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    // Py_file_input runs statements and returns None or null. A failure is only reported, and the
    // namespace is still returned, so later expressions that use the prelude's names fail too.
    PyObject* r = PyRun_String(kPrelude, Py_file_input, d, d);
    EXPECT_NE(r, nullptr) << py_env::take_error();
    Py_XDECREF(r);
    return d;
  }();
  // Py_eval_input takes a single expression. steal takes over the new reference, which is null
  // when evaluation raised.
  Ref r = Ref::steal(PyRun_String(expr.c_str(), Py_eval_input, ns, ns));
  EXPECT_TRUE(r) << expr << ": " << py_env::take_error();
  return r;
}

// Compact text of a converted value, or the raised "{Type}: {message}".
template <class Convert>
std::string outcome(const std::string& expr, Convert convert) {
  // Each call evaluates the expression afresh, so the direct and retry conversions of one case
  // never share an object.
  Ref obj = make(expr);
  if (!obj) return "<no object>";
  Json value;
  // A false return must leave a Python error pending; its text becomes the "raised {Type}:
  // {message}" outcome.
  if (!convert(obj.get(), value)) return "raised " + py_env::take_error();
  // A successful conversion must not leave an exception behind.
  EXPECT_FALSE(PyErr_Occurred()) << expr;
  // The expected strings show object keys in sorted order, whatever order the Python object had.
  return json_text::dump_compact(value);
}

// One Python expression with its expected outcome under each of the two conversions.
struct Case {
  std::string expr;
  std::string direct;      // from_python_direct
  std::string with_retry;  // value_from_pyobject
};

TEST(JsonBridge, DirectConversionAndNormalisingRetry) {
  // The rows where the two columns differ show what the retry adds: bytes and bytearray become
  // text, the int key 1 becomes "1", a date becomes "2020-01-02", and a to_dict result is used and
  // itself normalised. The object(), 2**64 and -2**200 rows fail both ways. 2**64 - 1 still fits
  // as an unsigned number, while 2**64 does not. For [GuardedToDict()], the retry reports the
  // PermissionError from the to_dict lookup in place of "unsupported type".
  const std::vector<Case> cases = {
      {R"({"b": 1, "a": [1.5, None, True, (2, -3)]})", R"({"a":[1.5,null,true,[2,-3]],"b":1})",
       R"({"a":[1.5,null,true,[2,-3]],"b":1})"},
      {"[2**64 - 1, -2**63, float('nan'), float('-inf')]", "[18446744073709551615,-9223372036854775808,null,null]",
       "[18446744073709551615,-9223372036854775808,null,null]"},
      {"frozenset(['x'])", R"(["x"])", R"(["x"])"},
      {"Mapping({'b': [1], 'a': range(2)})", R"({"a":[0,1],"b":[1]})", R"({"a":[0,1],"b":[1]})"},
      {"b'x'", "raised ValueError: invalid type: byte array, expected any valid JSON value", R"("eA==")"},
      {"bytearray(b'x')", "raised ValueError: unexpected type: 'bytearray' object cannot be converted to 'PyBytes'",
       R"("eA==")"},
      {"{1: 2}", "raised ValueError: unexpected type: 'int' object cannot be converted to 'PyString'", R"({"1":2})"},
      {"datetime.date(2020, 1, 2)", "raised ValueError: unsupported type date", R"("2020-01-02")"},
      {"WithToDict()", "raised ValueError: unsupported type WithToDict", R"({"1":[2],"b":"eg=="})"},
      {"object()", "raised ValueError: unsupported type object", "raised ValueError: unsupported type object"},
      {"2**64", "raised ValueError: JSON number out of range", "raised ValueError: JSON number out of range"},
      {"[-2**200]", "raised OverflowError: int too big to convert", "raised OverflowError: int too big to convert"},
      {"[GuardedToDict()]", "raised ValueError: unsupported type GuardedToDict", "raised PermissionError: denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.expr, json_bridge::from_python_direct), c.direct) << c.expr;
    EXPECT_EQ(outcome(c.expr, json_bridge::value_from_pyobject), c.with_retry) << c.expr;
  }
}

// Sign decides the number kind, not the Python type.
TEST(JsonBridge, IntegersKeepTheirSign) {
  Json v;
  ASSERT_TRUE(json_bridge::from_python_direct(make("[5, -5, 0]").get(), v));
  EXPECT_EQ(v[0].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(v[1].type(), Json::value_t::number_integer);
  // Zero counts as unsigned, so only negative integers become number_integer.
  EXPECT_EQ(v[2].type(), Json::value_t::number_unsigned);
}

TEST(JsonBridge, KeywordArguments) {
  Json v;
  // A null kwargs pointer, as when no keyword arguments were passed, gives an empty object rather
  // than a failure.
  ASSERT_TRUE(json_bridge::kwargs_to_value(nullptr, v));
  EXPECT_EQ(json_text::dump_compact(v), "{}");

  // Unlike value_from_pyobject, bytes become a "<bytes len=N>" marker instead of encoded text.
  // This holds inside a to_dict result too: WithToDict's b"z" gives "<bytes len=1>". Range errors
  // and the to_dict lookup error still fail the whole call.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "{}"},
      {"dict(a=b'xy', n=None, d=datetime.date(2020, 1, 2), w=WithToDict())",
       R"({"a":"<bytes len=2>","d":"2020-01-02","n":null,"w":{"1":[2],"b":"<bytes len=1>"}})"},
      {"dict(x=2**64)", "raised ValueError: JSON number out of range"},
      {"dict(g=GuardedToDict())", "raised PermissionError: denied"},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(outcome(expr, json_bridge::kwargs_to_value), expected) << expr;
}

TEST(JsonBridge, PyToMap) {
  // Copies the unordered map into a Json object so dump_compact prints keys sorted and the result
  // can be compared as text.
  auto to_map = [](PyObject* o, Json& out) {
    json_bridge::UnorderedJsonMap map;
    if (!json_bridge::py_to_map(o, map)) return false;
    out = Json::object();
    for (auto& [k, v] : map) out[k] = v;
    return true;
  };
  // py_to_map does no normalising retry: a list of pairs, a non-string key and a date all fail.
  // None gives an empty map.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"None", "{}"},
      {R"({"b": [1], "a": {"c": None}})", R"({"a":{"c":null},"b":[1]})"},
      {"Mapping({'k': 1.5})", R"({"k":1.5})"},
      {"[('a', 1)]", "raised ValueError: unexpected type: 'list' object cannot be converted to 'Mapping'"},
      {"{1: 2}", "raised ValueError: unexpected type: 'int' object cannot be converted to 'PyString'"},
      {"{'d': datetime.date(2020, 1, 2)}", "raised ValueError: unsupported type date"},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(outcome(expr, to_map), expected) << expr;

  json_bridge::UnorderedJsonMap map;
  // A null object is accepted and leaves the map empty.
  EXPECT_TRUE(json_bridge::py_to_map(nullptr, map));
  EXPECT_TRUE(map.empty());
}

TEST(JsonBridge, MergeJsonMap) {
  json_bridge::JsonMap target = Json::parse(R"({"a":1,"b":2})").get<json_bridge::JsonMap>();
  // Keys of the source object replace the target's values ("b" goes from 2 to {"x":3}) or are
  // added ("c"). Keys the source lacks ("a") are kept.
  json_bridge::merge_json_map(target, Json::parse(R"({"b":{"x":3},"c":4})"));
  EXPECT_EQ(json_text::dump_compact(Json(target)), R"({"a":1,"b":{"x":3},"c":4})");
  // A source that is not an object leaves the target as it was, with no failure.
  for (const char* other : {"[1]", "null", "\"s\"", "5"}) {
    json_bridge::merge_json_map(target, Json::parse(other));
    EXPECT_EQ(json_text::dump_compact(Json(target)), R"({"a":1,"b":{"x":3},"c":4})") << other;
  }
}

TEST(JsonBridge, ValueToPyobject) {
  // Returns the repr together with either the element type names (for a list) or the key order
  // (list(o) of a dict).
  auto repr_of = [](const Json& v) {
    Ref o = Ref::steal(json_bridge::value_to_pyobject(v));
    if (!o) return "raised " + py_env::take_error();
    return py_env::eval("(repr(o), [type(x).__name__ for x in o] if isinstance(o, list) else list(o))",
                        {{"o", o.get()}});
  };
  // Keys reach the Python dict in the Json value's byte order, a, b, then é, because é encodes to
  // bytes above any ASCII letter. 2.0 stays a float and -1 an int.
  EXPECT_EQ(repr_of(Json::parse(R"({"é":1,"b":[true,null],"a":{"z":2.0,"y":-1}})")),
            R"(("{'a': {'y': -1, 'z': 2.0}, 'b': [True, None], 'é': 1}", ['a', 'b', 'é']))");
  // Both uint64 max and int64 min become Python ints. 1.0 stays a float.
  EXPECT_EQ(repr_of(Json::parse(R"([18446744073709551615, -9223372036854775808, 1.0, "s"])")),
            R"(("[18446744073709551615, -9223372036854775808, 1.0, 's']", ['int', 'int', 'float', 'str']))");
  // A string holding the lone byte 0xff is not UTF-8. rfind with position 0 checks only that the
  // result starts with the ValueError text.
  const std::string bad = repr_of(Json(std::string("\xff")));
  EXPECT_EQ(bad.rfind("raised ValueError: ", 0), 0u) << bad;
}

// The direct reader (text to Python objects) against the tree reader followed
// by value_to_pyobject: the same objects, keys in byte order, the last of
// repeated keys; the same failures at the same places.
TEST(JsonBridge, TextToPyobjectMatchesTheTreeReader) {
  auto direct = [](const std::string& text) {
    json_text::ReadError error;
    Ref o = Ref::steal(json_bridge::text_to_pyobject(text, error));
    // A parse failure fills error.message. An empty message with a null result means a Python
    // exception was raised instead.
    if (!o) return error.message.empty() ? "raised " + py_env::take_error() : "error " + error.display();
    // The second element lists the key order of a top-level dict only; for anything else it is [].
    return py_env::eval("(repr(o), [list(d) for d in ([o] if isinstance(o, dict) else [])])", {{"o", o.get()}});
  };
  // Yields the same text format as the direct reader, so the two outcomes compare as strings.
  auto via_tree = [](const std::string& text) {
    auto v = json_text::parse(text);
    if (!v) return "error " + v.error().display();
    Ref o = Ref::steal(json_bridge::value_to_pyobject(*v));
    if (!o) return "raised " + py_env::take_error();
    return py_env::eval("(repr(o), [list(d) for d in ([o] if isinstance(o, dict) else [])])", {{"o", o.get()}});
  };
  std::vector<std::string> texts = {
      // values
      R"({"b":1,"a":[true,false,null],"é":{"y":-1,"x":2.5e-3}})",
      R"({"z":1,"a":2,"z":3,"m":{"k":1,"k":[1]}})",  // repeated keys, out of order
      // objects of one shape, of the same keys in another order, with a key repeated
      R"([{"b":1,"a":2},{"b":3,"a":4},{"a":5,"b":6},{"b":7,"a":8,"b":9},{"b":7,"a":8},{"a":1}])",
      R"({"ab":1,"a":2,"abc\u0000":3,"ab\u0000":4,"\u00e9":5,"\ud83d\ude00":6,"\uffff":7,"é":8})",
      R"([18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,0,-0,1e-400,-1e-400])",
      R"(["","a\"b\\c\/\b\f\n\r\t","\u0041\u00e9\u4e2d\ud834\udd1e","é中𝄞","lätin","Ωmega",0.1,1E2,-3e+2])",
      " \t\r\n[ {\"k\" : \"v\" } , [ ] , { } ] \n",
      R"({"a_long_member_name_that_is_still_short_enough":1,"and_one_over_sixty_four_bytes_which_is_not_cached_at_all_xxxxx":2})",
      // failures (the reader's own table of texts and places)
      "", "   ", "<empty>", "{", "{\"a\"", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{1:2}", "{\"a\":1,}", "[", "[1 2]",
      "[1,]", "{} x", "1 2", "\"abc", "\"a\nb\"", "\"\\x\"", "\"\\u12g4\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\xff\"", "\"\xed\xa0\x80\"", "nul", "nulx", "tru", "01", "-", "-a", "1.", "1.e3",
      "1e", "1e400", "-1e400", "[1,{\"a\":[2,\"\xc3\"]}]", "{\"k\":\"v\"\n,\n\"k2\" 3}",
  };
  // Nesting at the depth bound and one beyond it.
  texts.push_back(std::string(json_text::kMaxDepth, '[') + std::string(json_text::kMaxDepth, ']'));
  // One level past the bound has to fail the same way in both readers.
  texts.push_back(std::string(json_text::kMaxDepth + 1, '[') + std::string(json_text::kMaxDepth + 1, ']'));
  // Here the innermost levels are objects, not arrays, so the depth check is exercised across both
  // kinds of container.
  texts.push_back(std::string(json_text::kMaxDepth - 1, '[') + "{\"a\":{}}" + std::string(json_text::kMaxDepth - 1, ']'));
  for (const std::string& text : texts) EXPECT_EQ(direct(text), via_tree(text)) << text;
  // For repeated "b", the later value 3 wins, and the keys come out as a then b.
  EXPECT_EQ(direct(R"({"b":1,"a":2,"b":3})"), R"(("{'a': 2, 'b': 3}", [['a', 'b']]))");
  // In "[1,]", the comma is column 3 and the error is placed at column 4, the closing bracket that
  // follows it.
  EXPECT_EQ(direct("[1,]"), "error trailing comma at line 1 column 4");
}

// Text laid out at its final size and kind against the interpreter's own
// decoder: the same str (same kind, ASCII or not) for well-formed text, the
// same error for ill-formed text, with the odd character after ASCII runs
// that end on and around the block sizes and before further text.
TEST(JsonBridge, Utf8StrMatchesTheInterpretersDecoder) {
  const std::vector<std::string> samples = {
      // well-formed: the ends of each kind and each sequence length
      "", "a", std::string(1, '\0'), "\x7f", "\xc2\x80", "\xc3\xbf", "\xc4\x80", "\xdf\xbf", "\xe0\xa0\x80",
      "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
      "\xd0\x9f\xd1\x80\xd0\xb8", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "na\xc3\xafve",
      // ill-formed: stray, overlong, truncated, surrogate, beyond U+10FFFF
      "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xc2", "\xc2" "A", "\xe0\x80\x80", "\xe0\xa0", "\xed\xa0\x80",
      "\xf0\x80\x80\x80", "\xf0\x9f\x98", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80",
      "\xff"};
  // Further text after the sample in each UTF-8 sequence length, plus nine ASCII bytes, so
  // decoding has to resume correctly after the odd character.
  const std::vector<std::string> tails = {"", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "abcdefghi"};
  // The comparison covers the str's contents and length, and also its internal kind and ASCII
  // flag. A str equal in value but stored at another width would still fail.
  auto decoded = [](const std::string& s, bool ours) -> std::string {
    Ref str = Ref::steal(ours ? json_bridge::utf8_str(s)
                              : PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    if (!str) return "raised " + py_env::take_error();
    // The bit length of the largest code point fixes which kind the interpreter must choose.
    // default=0 covers the empty string.
    return py_env::eval("(s, len(s), s.isascii(), max(map(ord, s), default=0).bit_length())", {{"s", str.get()}}) +
           " kind " + std::to_string(PyUnicode_KIND(str.get())) + " ascii " +
           std::to_string(PyUnicode_IS_ASCII(str.get()));
  };
  // ASCII run lengths just below, at and above 8, 16 and 32 bytes place the sample at each
  // position around the block boundaries the comment names.
  for (std::size_t run : {0, 1, 2, 7, 8, 9, 15, 16, 17, 33}) {
    for (const std::string& sample : samples) {
      for (const std::string& tail : tails) {
        const std::string s = std::string(run, 'x') + sample + tail;
        EXPECT_EQ(decoded(s, true), decoded(s, false)) << run << " " << testing::PrintToString(sample + tail);
      }
    }
  }
  // A single Latin-1 character is the interpreter's shared str of it.
  for (const std::string s : {"a", "\xc2\x80", "\xc3\xa9", "\xc3\xbf"}) {
    Ref ours = Ref::steal(json_bridge::utf8_str(s));
    Ref theirs = Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
    // A pointer comparison: each result must be the very object the interpreter's decoder returns,
    // not an equal copy.
    EXPECT_EQ(ours.get(), theirs.get()) << testing::PrintToString(s);
  }
}

// Writing a str leaves it as it was: no UTF-8 copy is cached on it (which
// the interpreter's own UTF-8 accessors would add to every non-ASCII str).
TEST(JsonBridge, WritingLeavesStrsAsTheyWere) {
  // Non-ASCII keys and values, each character repeated 50 times, make any cached UTF-8 copy show
  // up in getsizeof.
  Ref doc = make(R"({"clé": ["é" * 50, "中" * 50, "😀" * 50, "plain"], "Ω": {"ä": "x\n"}})");
  py_env::exec("import sys");
  // The size of every key and string in the document, taken before and after writing.
  const std::string sizes =
      "[sys.getsizeof(x) for x in (*d, *d['clé'], *d['Ω'], d['Ω']['ä'])]";
  const std::string first = py_env::eval(sizes, {{"d", doc.get()}});
  std::string text;
  // Both overloads of dumps_http_json run, as does value_from_pyobject, before sizes are measured
  // again.
  ASSERT_TRUE(json_bridge::dumps_http_json(doc.get(), text)) << py_env::take_error();
  Ref str = Ref::steal(json_bridge::dumps_http_json(doc.get()));
  ASSERT_TRUE(str) << py_env::take_error();
  Json value;
  ASSERT_TRUE(json_bridge::value_from_pyobject(doc.get(), value)) << py_env::take_error();
  EXPECT_EQ(py_env::eval(sizes, {{"d", doc.get()}}), first);
  // The text overload must produce exactly the compact dump of the converted value.
  EXPECT_EQ(text, json_text::dump_compact(value));
}

}  // namespace

