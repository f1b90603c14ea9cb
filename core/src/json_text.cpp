/*
 * Writes JSON values as text and reads text back into them. On the writing side, `write_float`
 * lays out the shortest round-trip digits of a double itself, and containers are walked with an
 * explicit stack in compact or pretty form, appending to a caller's string. On the reading side, a
 * `Cursor` advances `pos_` over a `string_view` and keeps only its first error, with a line and
 * column. Strings are skipped quickly over plain bytes, their UTF-8 is validated, and they are
 * copied into scratch only when an escape appears. Numbers come out as unsigned, signed or float.
 * `parse_value` and `skip_value` drive `read_events` with a builder or a do-nothing handler, and
 * `parse` also requires that nothing but white space follows the value.
 */
#include "json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <boost/container/small_vector.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_text {

// ================================================================ writing

char* write_float(char* out, double v) {
  // `put` copies bytes and advances `out` without bounds checks; `append_float` gives this
  // function a buffer of `kMaxFloatText` bytes.
  auto put = [&out](const char* text, std::size_t n) {
    std::memcpy(out, text, n);
    out += n;
  };
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    put("null", 4);
    return out;
  }
  // Zero keeps its sign, and the ".0" keeps both zeros reading back as floats rather than
  // integers.
  if (v == 0) {
    if (std::signbit(v)) *out++ = '-';
    put("0.0", 3);
    return out;
  }
  // std::to_chars without a precision gives the shortest round-trip digits;
  // the scientific form hands them over with their exponent, which we lay
  // out ourselves.
  char buf[40];
  // For example, 1234.5 comes back as "1.2345e+03". The loops below split that into the digits
  // "12345" (n = 5) and exp10 = 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  // A double's shortest round-trip form has at most 17 significant digits, which fits this buffer.
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < end) {  // 'e'
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
    if (neg) exp10 = -exp10;
  }
  // For 1234.5, kk = 4. The second branch applies and writes "1234" "." "5".
  const int kk = exp10 + 1;  // position of the decimal point after the first digit
  // Integral values with at most 16 digits before the point. For 1e15: n = 1 and kk = 16, giving
  // "1", fifteen zeros, then ".0". For 1e16, kk = 17, so it falls to the exponent form "1e16".
  if (n <= kk && kk <= 16) {
    put(digits, static_cast<std::size_t>(n));
    std::memset(out, '0', static_cast<std::size_t>(kk - n));
    out += kk - n;
    put(".0", 2);
  } else if (0 < kk && kk <= 16) {
    put(digits, static_cast<std::size_t>(kk));
    *out++ = '.';
    put(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (-5 < kk && kk <= 0) {
    put("0.", 2);
    std::memset(out, '0', static_cast<std::size_t>(-kk));
    out += -kk;
    put(digits, static_cast<std::size_t>(n));
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      put(digits + 1, static_cast<std::size_t>(n - 1));
    }
    *out++ = 'e';
    // The exponent is written with no plus sign and no padding: "1.5e-7", "1e16".
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

void append_float(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, write_float(buf, v));
}

std::string format_float(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

namespace {

// Twenty-four bytes hold the 20 digits of the largest uint64, or 19 digits plus a sign.
void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_integer(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A newline, then two spaces for each level.
void append_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

}  // namespace

// Bytes that need no escape are appended in runs, from `run` up to the next escaped byte. A
// nonzero `kEscape` entry is the letter written after the backslash. The letter 'u' is followed by
// "00" and the byte's two lower-case hex digits.
void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out += '\\';
    out += e;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

namespace {

// A value that holds no other value.
void append_scalar(std::string& out, const Json& v) {
  // Unsigned integers keep their own case, so values above the int64 maximum are written exactly.
  switch (v.type()) {
    case Json::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    default:  // null, and the binary/discarded kinds we never create
      out += "null";
      return;
  }
}

// An open container and how far it is written.
struct Open {
  const Json* node;
  // Only one of these two positions is used, depending on whether `node` is an object or an array.
  Json::object_t::const_iterator member;  // objects: the next member
  std::size_t element;                    // arrays: the next element
};

// Both forms: containers are walked with a stack of their own rather than
// by recursion, since values built from Python may nest thousands of levels
// and the thread writing them may have a small stack. `depth` < 0 writes
// the compact form, otherwise the pretty form starting at that depth.
void write_value(std::string& out, const Json& root, int depth) {
  // A negative depth means compact output. In that case `inner` below is computed but never used
  // for indentation.
  const bool pretty = depth >= 0;
  // The usual depths live on this frame: an ordinary value is written
  // without allocating; deeper ones move to the heap.
  boost::container::small_vector<Open, 16> open;
  const Json* v = &root;
  while (v != nullptr) {
    // Empty containers are written whole as "{}" or "[]". No entry is pushed for them, so the
    // pretty form never breaks a line between their brackets.
    if (v->is_object() && !v->get_ref<const Json::object_t&>().empty()) {
      out += '{';
      open.push_back({v, v->get_ref<const Json::object_t&>().begin(), 0});
    } else if (v->is_array() && !v->get_ref<const Json::array_t&>().empty()) {
      out += '[';
      open.push_back({v, {}, 0});
    } else if (v->is_object()) {
      out += "{}";
    } else if (v->is_array()) {
      out += "[]";
    } else {
      append_scalar(out, *v);
    }
    // The next value to write, closing the containers that are done.
    v = nullptr;
    // Finds the next value to write. Containers whose members are all written are closed on the
    // way out.
    while (v == nullptr && !open.empty()) {
      Open& o = open.back();
      // `inner` is the depth of the open container's members. With depth 0 and one open container,
      // members are indented at 1 and its closing bracket at 0.
      const int inner = depth + static_cast<int>(open.size());
      if (o.node->is_object()) {
        const auto& obj = o.node->get_ref<const Json::object_t&>();
        if (o.member != obj.end()) {
          // The iterator is already past `begin` for every member but the first, so only the first
          // member goes without a comma.
          if (o.member != obj.begin()) out += ',';
          if (pretty) append_indent(out, inner);
          append_quoted(out, o.member->first);
          out += pretty ? ": " : ":";
          v = &o.member->second;
          // `o` refers into `open`, which the child's `push_back` may reallocate. The entry is
          // advanced here, before the child is written, and `o` is not touched again after
          // `continue`.
          ++o.member;
          continue;
        }
        if (pretty) append_indent(out, inner - 1);
        out += '}';
      } else {
        const auto& arr = o.node->get_ref<const Json::array_t&>();
        if (o.element < arr.size()) {
          if (o.element != 0) out += ',';
          if (pretty) append_indent(out, inner);
          v = &arr[o.element++];
          continue;
        }
        if (pretty) append_indent(out, inner - 1);
        out += ']';
      }
      // Once a container is closed, the loop goes on with its parent, if any.
      open.pop_back();
    }
  }
}

}  // namespace

// Scalars go straight to `append_scalar` without setting up the stack.
void append_compact(std::string& out, const Json& v) {
  if (v.is_structured()) {
    write_value(out, v, -1);
  } else {
    append_scalar(out, v);
  }
}

std::string dump_compact(const Json& v) {
  std::string s;
  append_compact(s, v);
  return s;
}

// `depth` sets the indentation that nested lines and the closing bracket start from. The opening
// bracket itself is not indented, so the caller has already placed it.
void append_pretty(std::string& out, const Json& v, int depth) {
  if (v.is_structured()) {
    write_value(out, v, depth);
  } else {
    append_scalar(out, v);
  }
}

std::string dump_pretty(const Json& v) {
  std::string s;
  append_pretty(s, v, 0);
  return s;
}

// ================================================================ reading

std::string ReadError::display() const {
  if (line == 0) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80),
// or 0 when it is not valid.
std::size_t utf8_len(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

// A zero return cannot tell the end of input from a NUL byte in the text. `expect_end` therefore
// also checks `pos_`.
char Cursor::skip_white_space() noexcept {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  return pos_ < s_.size() ? s_[pos_] : 0;
}

bool Cursor::fail_at(std::size_t consumed, std::string message) {
  if (failed()) return false;
  if (consumed > s_.size()) consumed = s_.size();
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (s_[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  error_.message = std::move(message);
  error_.line = line;
  error_.column = col;
  return false;
}

bool Cursor::fail(std::string message) { return fail_at(pos_, std::move(message)); }
// This counts the offending byte itself as consumed, so the column points at it rather than before
// it.
bool Cursor::fail_peek(std::string message) { return fail_at(pos_ + 1, std::move(message)); }

bool Cursor::expect_end() {
  if (peek_token() != 0 || pos_ < s_.size()) return fail_peek("trailing characters");
  return true;
}

// `key` is assigned only on a positive result from the view-based overload.
int Cursor::next_key(std::string& key) {
  std::string_view view;
  TextInfo info;
  const int r = next_key(view, info);
  if (r > 0) key.assign(view);
  return r;
}

// On a mismatch, the column points at the first differing byte. When the input runs out, `pos_`
// moves to the end so the error reports the end of the text.
bool Cursor::parse_literal(std::string_view word) {
  // the first byte is already known to match
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= s_.size()) {
      pos_ = s_.size();
      return fail("EOF while parsing a value");
    }
    if (s_[pos_ + i] != word[i]) return fail_at(pos_ + i + 1, "expected ident");
  }
  pos_ += word.size();
  return true;
}

// Reads exactly four hex digits of either case; for example "00e9" gives 0xE9. On a bad digit,
// `pos_` stays on it and `fail_peek` points the column at it.
bool Cursor::parse_hex4(std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    const char c = s_[pos_];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail_peek("invalid escape");
    }
    cp = cp * 16 + d;
    ++pos_;
  }
  return true;
}

// Returns the first byte at or above 0x80, the first byte that `kEscape` marks, or `end`.
const char* plain_text_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = stop_mask16(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  // Eight bytes at a time; the byte loop below finds which one stops.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (word_stops(w)) break;
    p += 8;
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || kEscape[c] != 0) break;
    ++p;
  }
  return p;
}

// `out` views the input itself when no escape appears, and `scratch` otherwise, so it is valid
// only while both stay unchanged. For a raw "é" (C3 A9), `extra` is 1 and the two bytes give
// `chars` = 1 and `max_char` = 0xFF.
bool Cursor::scan_string_slow(std::string_view& out, TextInfo& info, std::string& scratch) {
  // the opening quote is consumed
  const auto* base = reinterpret_cast<const unsigned char*>(s_.data());
  const auto* end = base + s_.size();
  const unsigned char* const start = base + pos_;
  const unsigned char* p = start;
  const unsigned char* run = start;  // text not yet copied to scratch
  bool copying = false;              // an escape was seen: the text is built in scratch
  std::uint32_t max_char = 0;
  std::size_t extra = 0;  // UTF-8 continuation bytes
  for (;;) {
    p = reinterpret_cast<const unsigned char*>(
        plain_text_end(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
    if (p == end) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    const unsigned char c = *p;
    if (c == '"') {
      pos_ = static_cast<std::size_t>(p + 1 - base);
      info.max_char = max_char;
      const auto tail = static_cast<std::size_t>(p - run);
      // Both the raw UTF-8 and the decoded escapes have added their continuation bytes to `extra`.
      // Subtracting it from the total byte count leaves the number of code points.
      info.chars = (copying ? scratch.size() + tail : tail) - extra;
      if (copying) {
        scratch.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out = scratch;
      } else {
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
      }
      return true;
    }
    if (c >= 0x80) {
      // A run of characters beyond ASCII (a word in most scripts), checked
      // one after the other before looking for plain text again.
      do {
        const std::size_t n = utf8_len(p, end);
        if (n == 0) {
          pos_ = static_cast<std::size_t>(p - base);
          return fail_peek("invalid unicode code point");
        }
        // The lead byte tells the character's range: C2/C3 lead U+0080..U+00FF.
        const std::uint32_t top = n == 2 ? (*p <= 0xC3 ? 0xFF : 0x7FF) : n == 3 ? 0xFFFF : 0x10FFFF;
        if (top > max_char) max_char = top;
        extra += n - 1;
        p += n;
      } while (p < end && *p >= 0x80);
      continue;
    }
    pos_ = static_cast<std::size_t>(p - base);
    // JSON requires bytes below 0x20 to be escaped inside strings.
    if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    // backslash
    if (!copying) {
      scratch.clear();
      copying = true;
    }
    scratch.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    ++pos_;
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    const char e = s_[pos_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= s_.size()) return fail("EOF while parsing a string");
          if (s_[pos_] != '\\') return fail("lone leading surrogate in hex escape");
          ++pos_;
          if (pos_ >= s_.size()) return fail("EOF while parsing a string");
          if (s_[pos_] != 'u') return fail_peek("lone leading surrogate in hex escape");
          ++pos_;
          std::uint32_t lo;
          if (!parse_hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (cp > max_char) max_char = cp;
        // Counts the continuation bytes that `append_utf8` is about to write.
        extra += cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
        append_utf8(scratch, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
    // Scanning resumes after the escape, with a new run of uncopied text starting there.
    p = base + pos_;
    run = p;
  }
}

namespace {

// from_chars reports underflow and overflow alike. A number underflowed when
// its first significant digit lies below the units place after applying the
// exponent (it then reads as zero).
bool underflows(std::string_view int_digits, std::string_view frac_digits, std::string_view exp_digits,
                bool exp_negative) {
  // For "123", lead = 2; for "0.005", lead = -3. Adding the exponent to that, as in 1e-400 giving
  // 0 - 400, tells whether the value lies below the units place.
  long long lead = 0;  // decimal exponent of the first significant digit
  bool found = false;
  for (std::size_t i = 0; i < int_digits.size() && !found; ++i)
    if (int_digits[i] != '0') lead = static_cast<long long>(int_digits.size() - i) - 1, found = true;
  for (std::size_t i = 0; i < frac_digits.size() && !found; ++i)
    if (frac_digits[i] != '0') lead = -static_cast<long long>(i) - 1, found = true;
  long long e = 0;
  for (char c : exp_digits)
    if (e < 1000000000) e = e * 10 + (c - '0');
  return lead + (exp_negative ? -e : e) < 0;
}

}  // namespace

bool Cursor::parse_number(Number& out) {
  const std::size_t start = pos_;
  const std::size_t n = s_.size();
  auto digits_from = [&](std::size_t from) {
    while (pos_ < n && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return s_.substr(from, pos_ - from);
  };
  const bool neg = s_[pos_] == '-';
  if (neg) ++pos_;
  if (pos_ >= n) return fail("EOF while parsing a value");
  std::string_view int_digits;
  // The integer part's value, read along (exact up to 19 digits).
  std::uint64_t int_value = 0;
  // A leading zero must stand alone, so "01" is rejected with the column on the second digit.
  if (s_[pos_] == '0') {
    int_digits = s_.substr(pos_++, 1);
    if (pos_ < n && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_peek("invalid number");
  } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
    const std::size_t from = pos_;
    while (pos_ < n && s_[pos_] >= '0' && s_[pos_] <= '9') int_value = int_value * 10 + (s_[pos_++] - '0');
    int_digits = s_.substr(from, pos_ - from);
  } else {
    return fail_peek("invalid number");
  }
  std::string_view frac_digits, exp_digits;
  bool is_float = false, exp_negative = false;
  if (pos_ < n && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value");
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail_peek("invalid number");
    frac_digits = digits_from(pos_);
  }
  if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) exp_negative = s_[pos_++] == '-';
    if (pos_ >= n) return fail("EOF while parsing a value");
    if (s_[pos_] < '0' || s_[pos_] > '9') return fail_peek("invalid number");
    exp_digits = digits_from(pos_);
  }
  const char* first = s_.data() + start;
  const char* last = s_.data() + pos_;
  // Any 19-digit value is below 2^64. A negative one is accepted down to a magnitude of 2^63:
  // -9223372036854775808 maps to the int64 minimum, since +2^63 itself does not fit int64.
  if (!is_float && int_digits.size() <= 19) {
    // Fits 64 bits unsigned; as a negative number down to -2^63.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!neg) {
      out.kind = Number::Unsigned;
      out.u = int_value;
      return true;
    }
    if (int_value <= kMinMagnitude) {
      out.kind = Number::Signed;
      out.i = int_value == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(int_value);
      return true;
    }
  }
  // Twenty-digit values up to 2^64 - 1 still fit uint64. A value such as 18446744073709551616, or
  // a negative below -2^63, fails here and is read as a float.
  if (!is_float) {
    // non-negative integers are unsigned, negative ones signed; wider ones
    // fall through and are read as floats
    if (neg) {
      std::int64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        out.kind = Number::Signed;
        out.i = v;
        return true;
      }
    } else {
      std::uint64_t v;
      auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        out.kind = Number::Unsigned;
        out.u = v;
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // "-1e-400" becomes -0.0, while "1e400" is not an underflow and fails below as out of range.
  if (r.ec == std::errc::result_out_of_range && underflows(int_digits, frac_digits, exp_digits, exp_negative)) {
    out.kind = Number::Float;
    out.d = neg ? -0.0 : 0.0;
    return true;
  }
  // A finite-looking text that parses to infinity is rejected rather than stored.
  if (r.ec != std::errc() || !std::isfinite(d)) return fail("number out of range");
  out.kind = Number::Float;
  out.d = d;
  return true;
}

namespace {

// Checks the syntax and drops the value.
struct Skipper {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool integer(std::int64_t) { return true; }
  bool unsigned_integer(std::uint64_t) { return true; }
  bool floating(double) { return true; }
  bool string(std::string_view, const TextInfo&) { return true; }
  bool begin_object() { return true; }
  bool key(std::string_view, const TextInfo&) { return true; }
  bool end_object() { return true; }
  bool begin_array() { return true; }
  bool end_array() { return true; }
};

}  // namespace

// `ValueBuilder` builds `out` from the events that `read_events` reports.
bool Cursor::parse_value(Json& out) {
  ValueBuilder builder(out);
  return read_events(builder);
}

bool Cursor::skip_value() {
  Skipper skipper;
  return read_events(skipper);
}

// `max_depth` goes to the cursor. A valid value followed by anything but white space fails with
// "trailing characters" and that position.
Result<Json, ReadError> parse(std::string_view text, int max_depth) {
  Cursor c(text, max_depth);
  Json v;
  if (!c.parse_value(v) || !c.expect_end()) return err(c.take_error());
  return v;
}

}  // namespace json_text
