// What the pieces of the JSON bridge share: a few C-API helpers, the
// encoding of str data read in place (inline: it is the inner loop of the
// text writer), the text coding functions of py_text.cpp, the recursion
// bound and the direct conversion's raising form. Included by the bridge's
// own files only (py_text.cpp, json_to_py.cpp, py_normalize.cpp,
// py_json_writer.cpp); callers use json_bridge.hpp.
#pragma once

#include "json_bridge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame.hpp"
#include "json_text.hpp"
#include "stack_room.hpp"

namespace json_bridge::detail {

// ---------------------------------------------------------------------------
// Small C-API helpers

using frame::Ref;

inline PyObject* new_ref(PyObject* p) noexcept {
  Py_INCREF(p);
  return p;
}

inline PyObject* ascii_text(std::string_view s) {
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (r != nullptr) std::copy(s.begin(), s.end(), static_cast<char*>(PyUnicode_DATA(r)));
  return r;
}

// The str() of the pending exception, which is cleared; empty (with the
// str() failure set) when that cannot be made.
inline Ref take_error_text() {
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Ref owned_type = Ref::steal(type);
  Ref owned_exc = Ref::steal(exc);
  Ref owned_tb = Ref::steal(tb);
  return Ref::steal(owned_exc ? PyObject_Str(owned_exc.get()) : nullptr);
}

// ---------------------------------------------------------------------------
// Text coding (py_text.cpp)

// A str of UTF-8 text of unknown make; ill-formed text fails with the
// interpreter's UnicodeDecodeError.
PyObject* utf8_text(std::string_view s);

// A str of UTF-8 text the reader has checked, of the shape it found.
PyObject* text_str(std::string_view s, const json_text::TextInfo& info);

// A plain str with the text of a str or subclass, lone surrogates replaced
// by U+FFFD.
PyObject* lenient_copy(PyObject* s);

// Appends the UTF-8 text of a str or subclass to `out`; UnicodeEncodeError
// at a lone surrogate.
bool append_utf8(PyObject* s, std::string& out);

// The lenient UTF-8 text of an object that should be a str.
bool lenient_utf8(PyObject* obj, std::string& out);

// ---------------------------------------------------------------------------
// Encoding of str data (inline: the inner loop of the text writer)

// UTF-8 of str data read in place. The interpreter's own UTF-8 accessors
// leave a UTF-8 copy cached on every non-ASCII str they are given, so that
// writing a caller's data would grow the caller's objects (by as much as the
// text again): every text this bridge reads is encoded from the str's own
// characters instead.

// Room needed per character: 4 bytes of UTF-8, or 6 for "\u00xx".
inline constexpr std::size_t kMaxUtf8PerChar = 4;
inline constexpr std::size_t kMaxEscapedPerChar = 6;

// Writes the character c < 0x80 at p, escaped as in JSON text when `Escape`.
template <bool Escape>
inline char* put_ascii(char* p, unsigned c) {
  if constexpr (Escape) {
    const char e = json_text::kEscape[c];
    if (e != 0) {
      *p++ = '\\';
      *p++ = e;
      if (e == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      }
      return p;
    }
  }
  *p++ = static_cast<char>(c);
  return p;
}

// Copies bytes from s while they need no escape and are ASCII; stops at
// the first that does (or at end).
inline void copy_plain(const unsigned char*& s, const unsigned char* end, char*& p) {
  const auto* stop = reinterpret_cast<const unsigned char*>(
      json_text::plain_text_end(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(end)));
  std::memcpy(p, s, static_cast<std::size_t>(stop - s));
  p += stop - s;
  s = stop;
}

// The 8 bytes at p, as a number (for comparing and hashing, not ordering).
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether the n bytes at a and b are equal, compared in whole words (the
// last one overlapping the one before): keys are short, and a call to
// memcmp costs more than the comparing.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Encodes n characters of one str kind at p (room for n * 6 bytes when
// escaping, n * 4 otherwise), adding the number of UTF-8 continuation bytes
// written to `extra`. nullptr at a lone surrogate. Inlined, like
// encode_str, into its one caller per mode (the text writer's inner loop and
// append_utf8).
template <bool Escape, class Char>
[[gnu::always_inline]] inline char* encode_chars(const Char* s, Py_ssize_t n, char* p, std::size_t& extra) {
  if constexpr (Escape && sizeof(Char) == 1) {
    // Mostly ASCII, usually: copy the plain runs whole.
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = b + n;
    while (b < end) {
      copy_plain(b, end, p);
      if (b == end) break;
      const unsigned c = *b++;
      if (c < 0x80) {
        p = put_ascii<true>(p, c);
      } else {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
        ++extra;
      }
    }
    return p;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::uint32_t c = s[i];
    if (c < 0x80) {
      p = put_ascii<Escape>(p, c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      extra += 1;
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return nullptr;
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      extra += 2;
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
      extra += 3;
    }
  }
  return p;
}

// Encodes a str's characters at p, which has room for its length times
// kMaxEscapedPerChar (Escape) or kMaxUtf8PerChar. nullptr at a lone
// surrogate.
template <bool Escape>
[[gnu::always_inline]] inline char* encode_str(PyObject* s, char* p, std::size_t& extra) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return encode_chars<Escape>(static_cast<const Py_UCS1*>(data), n, p, extra);
    case PyUnicode_2BYTE_KIND:
      return encode_chars<Escape>(static_cast<const Py_UCS2*>(data), n, p, extra);
    default:
      return encode_chars<Escape>(static_cast<const Py_UCS4*>(data), n, p, extra);
  }
}

inline bool ready(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(s) == 0;
#else
  (void)s;
  return true;
#endif
}

// Code point order of two strs, which is the byte order of their UTF-8.
inline bool str_less(PyObject* a, PyObject* b) {
  const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
  const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
  const int ka = PyUnicode_KIND(a);
  const int kb = PyUnicode_KIND(b);
  const Py_ssize_t n = std::min(na, nb);
  if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
    // Keys are short: a plain loop beats a call to memcmp.
    const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
    const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (pa[i] != pb[i]) return pa[i] < pb[i];
    return na < nb;
  }
  const void* da = PyUnicode_DATA(a);
  const void* db = PyUnicode_DATA(b);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 ca = PyUnicode_READ(ka, da, i);
    const Py_UCS4 cb = PyUnicode_READ(kb, db, i);
    if (ca != cb) return ca < cb;
  }
  return na < nb;
}

// The end of the run of ASCII bytes at p.
inline const unsigned char* ascii_run_end(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0) p += 16;
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

// The first 8 bytes of a text, big-endian, zero-padded: the byte order of
// these numbers is the byte order of the texts' first 8 bytes.
inline std::uint64_t text_prefix(std::string_view s) {
  // Built from whole loads (overlapping ones for 4 to 7 bytes), not
  // through a copy of the bytes into a word: reading a word just written
  // byte by byte stalls.
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) return __builtin_bswap64(load8(p));  // the first byte most significant
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return (std::uint64_t{__builtin_bswap32(head)} << 32) | (std::uint64_t{__builtin_bswap32(tail)} << (8 * (8 - n)));
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  return v;
}

// ---------------------------------------------------------------------------
// Recursion bound

// Bounds the recursion of the conversions without a depth limit of their
// own (self-containing or extremely deep structures): RecursionError.
// The interpreter's limit alone is not enough: a program may raise it far
// beyond what the C stack holds (some libraries set 100000 on import), and a
// thread may have a small stack, so the native depth has a cap of its own
// and the stack that is left is checked as well.
inline constexpr const char* kToJson = " while converting a Python object to JSON";
inline constexpr const char* kFromJson = " while converting JSON to Python objects";

class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = kToJson) noexcept {
    if (depth_ >= kMaxNativeDepth || !stack_room::enough()) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      ok_ = false;
      return;
    }
    ok_ = Py_EnterRecursiveCall(where) == 0;
    if (ok_) ++depth_;
  }
  ~RecursionGuard() {
    if (ok_) {
      --depth_;
      if (frame::may_touch_python()) Py_LeaveRecursiveCall();
    }
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  // The same bound as the store's reader of JSON text (json_text::parse with
  // kMaxValueDepth): a value converted here can always be read back.
  static constexpr int kMaxNativeDepth = json_text::kMaxValueDepth;
  static inline thread_local int depth_ = 0;
  bool ok_;
};

// ---------------------------------------------------------------------------
// Direct conversion (py_normalize.cpp)

// Converts `obj` directly into `out` and raises the conversion's message as
// ValueError.
bool direct_or_raise(PyObject* obj, Json& out);

}  // namespace json_bridge::detail
