// JSON text: our own writers (compact and pretty) and reader over
// nlohmann::json values.
//
// The value type keeps objects in a std::map, so keys come out in byte order;
// numbers are int64 (negative integers), uint64 (non-negative integers) or
// finite doubles. nlohmann's own dump() writes floats in another form
// ("1e+16") and its parser keeps duplicates silently, so neither is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "stack_room.hpp"

namespace json_text {

using Json = nlohmann::json;

// ---------------------------------------------------------------- writing

// Shortest digits that read back to the same double; positional when the
// decimal exponent lies in (-5, 16], otherwise "1e16" / "1.5e-7" (no "+", no
// zero padding). Always a fraction or an exponent: 1.0 -> "1.0",
// -0.0 -> "-0.0". A non-finite value writes "null".
void append_float(std::string& out, double v);
std::string format_float(double v);
// The same text written at `out`, which must have room for kMaxFloatText
// bytes; returns the end of the text.
inline constexpr std::size_t kMaxFloatText = 32;
char* write_float(char* out, double v);

// How the writers treat each byte of a string: 0 copies it, any other value
// is the character written after a backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
inline constexpr std::array<char, 256> kEscape = make_escape_table();

#if defined(__SSE2__)
// The bytes among the 16 at p that a JSON string cannot hold as they are
// (a quote, a backslash, a control byte or a byte above 0x7F), one bit
// each, the first byte lowest.
inline unsigned stop_mask16(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare: bytes above 0x7F are negative, so below the space.
  const __m128i quote_or_backslash =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i stop = _mm_or_si128(quote_or_backslash, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// Whether a word of text holds a byte that a JSON string cannot hold as it
// is (a quote, a backslash, a control byte or a byte above 0x7F): the "has
// a zero byte" test on the word and on its distances to the quote and the
// backslash, exact for the answer "any", which is all that is asked.
template <class Word>
constexpr bool word_stops(Word w) noexcept {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  const Word quote = w ^ (kOnes * '"');
  const Word backslash = w ^ (kOnes * '\\');
  return ((((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) &
          (kOnes * 0x80)) != 0;
}

// The end of the run of bytes from p that a JSON string holds as they are:
// it stops at a quote, a backslash, a control byte or a byte above 0x7F.
const char* plain_text_end(const char* p, const char* end) noexcept;

// Appends `s` as a quoted JSON string. Only '"', '\\' and U+0000..U+001F are
// escaped (\b \t \n \f \r by name, others as lower-case \u00xx); DEL and
// non-ASCII bytes are copied unchanged.
void append_quoted(std::string& out, std::string_view s);

// Compact form: no whitespace, object keys in the value's (byte) order.
// Neither writer recurses: a value nested any depth is written on any stack.
void append_compact(std::string& out, const Json& v);
std::string dump_compact(const Json& v);

// Pretty form: two spaces per level, one member or element per line, ": "
// after keys, empty containers as "{}" / "[]", no final line feed.
void append_pretty(std::string& out, const Json& v, int depth = 0);
std::string dump_pretty(const Json& v);

// ---------------------------------------------------------------- reading

// A reader failure. `line` is 0 when the failure has no text position (a
// typed read from a JSON value); otherwise line and column are 1-based line
// and byte-on-line counts of the place where reading stopped.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // The reader stopped within its depth bound for want of stack (a thread
  // made with a small one), not because the text nests past the bound.
  bool out_of_stack = false;

  // "{message} at line {} column {}", or the bare message without position.
  std::string display() const;
};

// What the reader learns of a string while checking it, so that a caller
// can lay out its own copy without a second look: the range of its largest
// character (an upper bound within the same one-, two- or four-byte range
// as the true largest: below 0x80 only for ASCII text, below 0x100 only when
// every character is, and so on) and its length in characters.
struct TextInfo {
  std::uint32_t max_char = 0;
  std::size_t chars = 0;

  bool ascii() const noexcept { return max_char < 0x80; }
};

// Nesting deeper than this fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// The deepest value the module builds from a caller's objects (the Python
// conversions stop there), and so the deepest it may write into a store.
// Text the module stored itself is read back with this bound rather than
// kMaxDepth, so that whatever was accepted on the way in reads back; beyond
// kMaxDepth the reader also stops when the thread's stack runs short.
inline constexpr int kMaxValueDepth = 3000;

// Parses one JSON value from UTF-8 text; only whitespace may follow it.
// A key repeated inside one object keeps its last value. `max_depth` above
// kMaxDepth is for text of our own making (kMaxValueDepth), never for
// outside input.
Result<Json, ReadError> parse(std::string_view text, int max_depth = kMaxDepth);

// Incremental reader over one text, used by `parse`, by typed reads that
// must see object members in text order (duplicate detection), and by
// readers that build their own values from events (read_events). After a
// failure the cursor holds the error; callers stop at the first false.
class Cursor {
 public:
  explicit Cursor(std::string_view text, int max_depth = kMaxDepth) noexcept : s_(text), max_depth_(max_depth) {}

  // Skips space, tab, line feed and carriage return; returns the next byte
  // or 0 at the end.
  char peek_token() noexcept {
    // Compact text has no white space between tokens: the common case.
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return s_[pos_];
    return skip_white_space();
  }
  bool at_end() noexcept { return peek_token() == 0 && pos_ >= s_.size(); }

  // Reads one whole value into `out`.
  bool parse_value(Json& out);
  // Reads one whole value and drops it.
  bool skip_value();

  // Reads one whole value and hands it to `h` as events, in text order, so
  // that a caller builds its own kind of value without a JSON value in
  // between. The handler has these members, each returning false to stop
  // reading (the handler then keeps its own failure; the cursor holds none):
  //
  //   bool null();  bool boolean(bool);  bool floating(double);
  //   bool integer(std::int64_t);            // negative integers
  //   bool unsigned_integer(std::uint64_t);  // non-negative integers
  //   bool string(std::string_view, const TextInfo&);
  //   bool begin_object();  bool key(std::string_view, const TextInfo&);  bool end_object();
  //   bool begin_array();  bool end_array();
  //
  // Texts are decoded UTF-8 and stay valid only until the next event. Syntax, depth bound and error texts are those
  // of parse_value, which is itself built on this reader.
  template <class Handler>
  bool read_events(Handler& h);

  // Object members: call begin_object() at '{', then next_key() until it
  // returns 0 (closing brace consumed); 1 means a key was read and its ':'
  // consumed, -1 a failure.
  bool begin_object();
  int next_key(std::string& key);
  // The same; the key is a view valid until the next read.
  int next_key(std::string_view& key, TextInfo& info);
  // Arrays likewise: 1 means an element follows.
  bool begin_array();
  int next_element();

  // Fails at the current position (after the last consumed byte).
  bool fail(std::string message);
  // Fails at the next byte (counting it as consumed).
  bool fail_peek(std::string message);
  // Fails "trailing characters" unless only whitespace is left.
  bool expect_end();

  bool failed() const noexcept { return !error_.message.empty(); }
  const ReadError& error() const noexcept { return error_; }
  ReadError take_error() noexcept { return std::move(error_); }
  std::size_t position() const noexcept { return pos_; }

 private:
  struct Number {
    enum Kind : unsigned char { Signed, Unsigned, Float } kind;
    union {
      std::int64_t i;
      std::uint64_t u;
      double d;
    };
  };

  // Reads the rest of a string whose opening quote is consumed. The result
  // views the text itself when the string holds no escape, else `scratch`.
  bool scan_string(std::string_view& out, TextInfo& info, std::string& scratch) {
#if defined(__SSE2__)
    // Most strings are ASCII without escapes: found here sixteen bytes at
    // a time while that many are left; anything else is read the full way.
    const char* const start = s_.data() + pos_;
    const std::size_t left = s_.size() - pos_;
    for (std::size_t i = 0; i + 16 <= left; i += 16) {
      const unsigned mask = stop_mask16(start + i);
      if (mask == 0) continue;
      const std::size_t n = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (start[n] != '"') break;
      out = std::string_view(start, n);
      info.max_char = 0;
      info.chars = n;
      pos_ += n + 1;
      return true;
    }
#endif
    return scan_string_slow(out, info, scratch);
  }
  bool scan_string_slow(std::string_view& out, TextInfo& info, std::string& scratch);
  // The step before each member or element, up to the closing `close`:
  // 1 when one follows, 0 at the end (`close` consumed), -1 on a failure
  // (`eof` at the end of the text, `expected` at another byte).
  int next_item(char close, const char* eof, const char* expected);
  bool parse_number(Number& out);
  bool parse_literal(std::string_view word);
  bool parse_hex4(std::uint32_t& cp);
  bool fail_at(std::size_t consumed, std::string message);
  char skip_white_space() noexcept;

  // One more level of nesting; fails past the bound or, beyond kMaxDepth,
  // when the stack is nearly used up.
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    if (depth_ > max_depth_) return fail_peek("recursion limit exceeded");
    if (stack_room::enough()) return true;
    fail_peek("recursion limit exceeded");
    error_.out_of_stack = true;
    return false;
  }

  std::string_view s_;
  int max_depth_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = true;  // no member/element read yet in the innermost container
  std::string scratch_;  // decoded strings that held escapes
  ReadError error_;
};

// Builds a JSON value from events: the reader's (parse_value) and the
// record writers' (records::JsonSink). Containers are filled depth first,
// so the pointers to the open ones stay valid: a parent never grows while a
// child is open. A repeated key keeps the last value.
class ValueBuilder {
 public:
  explicit ValueBuilder(Json& root) noexcept : root_(root) {}

  bool null() { return slot() = nullptr, true; }
  bool boolean(bool v) { return slot() = v, true; }
  bool integer(std::int64_t v) { return slot() = v, true; }
  bool unsigned_integer(std::uint64_t v) { return slot() = v, true; }
  bool floating(double v) { return slot() = v, true; }
  bool string(std::string_view v, const TextInfo& = {}) { return slot() = std::string(v), true; }
  // A whole value where the next one goes.
  bool value(const Json& v) { return slot() = v, true; }
  bool begin_object() {
    Json& s = slot();
    s = Json::object();
    open_.push_back(&s);
    return true;
  }
  bool key(std::string_view k, const TextInfo& = {}) { return key_.assign(k), true; }
  bool end_object() { return open_.pop_back(), true; }
  bool begin_array(std::size_t reserve = 0) {
    Json& s = slot();
    s = Json::array();
    if (reserve != 0) s.get_ref<Json::array_t&>().reserve(reserve);
    open_.push_back(&s);
    return true;
  }
  bool end_array() { return open_.pop_back(), true; }

 private:
  Json& slot() {
    if (open_.empty()) return root_;
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.emplace_back();
      return arr.back();
    }
    return top.get_ref<Json::object_t&>()[key_];
  }

  Json& root_;
  std::vector<Json*> open_;
  std::string key_;
};

// The member and element steps, inline: read_events takes one per value.
inline bool Cursor::begin_object() {
  // caller has seen '{'
  if (!enter()) return false;
  ++pos_;
  first_ = true;
  return true;
}

inline int Cursor::next_key(std::string_view& key, TextInfo& info) {
  const int r = next_item('}', "EOF while parsing an object", "expected `,` or `}`");
  if (r <= 0) return r;
  if (peek_token() != '"') return fail_peek("key must be a string"), -1;
  ++pos_;
  if (!scan_string(key, info, scratch_)) return -1;
  const char c = peek_token();
  if (c == 0) return fail("EOF while parsing an object"), -1;
  if (c != ':') return fail_peek("expected `:`"), -1;
  ++pos_;
  return 1;
}

inline bool Cursor::begin_array() {
  if (!enter()) return false;
  ++pos_;
  first_ = true;
  return true;
}

inline int Cursor::next_element() { return next_item(']', "EOF while parsing a list", "expected `,` or `]`"); }

[[gnu::always_inline]] inline int Cursor::next_item(char close, const char* eof, const char* expected) {
  char c = peek_token();
  if (c == 0) return fail(eof), -1;
  if (c == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return 0;
  }
  if (!first_) {
    if (c != ',') return fail_peek(expected), -1;
    ++pos_;
    c = peek_token();
    if (c == 0) return fail("EOF while parsing a value"), -1;
    if (c == close) return fail_peek("trailing comma"), -1;
  }
  first_ = false;
  return 1;
}

template <class Handler>
bool Cursor::read_events(Handler& h) {
  const char c = peek_token();
  switch (c) {
    case 0:
      return fail("EOF while parsing a value");
    case '{': {
      if (!begin_object() || !h.begin_object()) return false;
      std::string_view key;
      TextInfo info;
      for (;;) {
        const int r = next_key(key, info);
        if (r < 0) return false;
        if (r == 0) return h.end_object();
        if (!h.key(key, info) || !read_events(h)) return false;
      }
    }
    case '[': {
      if (!begin_array() || !h.begin_array()) return false;
      for (;;) {
        const int r = next_element();
        if (r < 0) return false;
        if (r == 0) return h.end_array();
        if (!read_events(h)) return false;
      }
    }
    case '"': {
      ++pos_;
      std::string_view s;
      TextInfo info;
      return scan_string(s, info, scratch_) && h.string(s, info);
    }
    case 't':
      return parse_literal("true") && h.boolean(true);
    case 'f':
      return parse_literal("false") && h.boolean(false);
    case 'n':
      return parse_literal("null") && h.null();
    default: {
      if (c != '-' && (c < '0' || c > '9')) return fail_peek("expected value");
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Signed:
          return h.integer(n.i);
        case Number::Unsigned:
          return h.unsigned_integer(n.u);
        default:
          return h.floating(n.d);
      }
    }
  }
}

}  // namespace json_text
