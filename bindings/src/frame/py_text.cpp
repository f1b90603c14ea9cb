// Text coding between the interpreter's str and UTF-8: strs laid out straight
// from UTF-8 (checked here, or already checked by the JSON reader), with the
// SIMD decoders; the UTF-8 of str data encoded in place (the encoders
// themselves are inline in json_bridge_internal.hpp, for the text writer);
// and lenient copies of the texts of str() and repr() results.
#include "json_bridge_internal.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_bridge {

using namespace detail;

namespace {

bool has_surrogates(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) < 0) return false;
#endif
  const int kind = PyUnicode_KIND(s);
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

// Sets the interpreter's own UnicodeEncodeError for a str that UTF-8 cannot
// hold, without caching anything on it.
bool raise_unencodable(PyObject* s) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(s));
  if (bytes && !PyErr_Occurred()) PyErr_SetString(PyExc_UnicodeEncodeError, "surrogates not allowed");
  return false;
}

#if defined(__SSE2__)
// Stores the 16 bytes of `v` at `out`, each widened to Char.
template <class Char>
inline void widen16(__m128i v, Char* out) {
  if constexpr (sizeof(Char) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero);
    const __m128i hi = _mm_unpackhi_epi8(v, zero);
    if constexpr (sizeof(Char) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
    }
  }
}
#endif

// Copies the run of ASCII bytes at p, widened to Char, in blocks while
// whole blocks are ASCII; the caller goes on byte by byte from where it
// stops.
template <class Char>
void copy_ascii_blocks(const unsigned char*& p, const unsigned char* end, Char*& out) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(v) != 0) break;
    widen16(v, out);  // 16 ASCII bytes: widen them at once
    p += 16;
    out += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
    for (int i = 0; i < 8; ++i) out[i] = p[i];
    p += 8;
    out += 8;
  }
}

// Known valid UTF-8 (as our writer makes it, or as the reader checked it)
// into the `out_end - out` characters of a new str of the right kind.
template <class Char>
void decode_utf8_into(const unsigned char* p, const unsigned char* end, Char* out, Char* const out_end) {
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen bytes are widened and stored at once, wherever there is room
    // for them: all of them when they are ASCII, else those before the
    // first other byte (the rest is written over).
    if (end - p >= 16 && out_end - out >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      widen16(v, out);
      const int mask = _mm_movemask_epi8(v);
      if (mask == 0) {
        p += 16;
        out += 16;
        continue;
      }
      const int ascii = __builtin_ctz(static_cast<unsigned>(mask));
      p += ascii;
      out += ascii;
    }
#else
    copy_ascii_blocks(p, end, out);
    if (p == end) break;
#endif
    if (*p < 0x80) {
      *out++ = static_cast<Char>(*p++);
      continue;
    }
    // A run of characters beyond ASCII (a word in most scripts).
    do {
      const unsigned c = *p;
      if (c < 0xE0) {
        *out++ = static_cast<Char>(((c & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
      } else if (c < 0xF0) {
        *out++ = static_cast<Char>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        p += 3;
      } else {
        *out++ = static_cast<Char>(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
        p += 4;
      }
    } while (p < end && *p >= 0x80);
  }
}

// UTF-8 of unknown make into `out`, checking each sequence as it goes:
// false at the first stray or missing continuation byte, overlong form,
// surrogate or value beyond U+10FFFF. `out` has room for one character per
// byte that is not a continuation byte, and its kind holds every character
// whose lead byte is in the text; a well-formed text fills it exactly, and
// nothing is written past it before a failure.
template <class Char>
bool decode_checked_into(const unsigned char* p, const unsigned char* end, Char* out) {
  // Characters of one length come in runs (a word of Cyrillic, of CJK):
  // each length has its own loop, left when the next lead byte differs.
  // A continuation byte becomes 0x00..0x3F here, any other byte more.
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      *out++ = static_cast<Char>(c);
      ++p;
      if (p < end && *p < 0x80) {  // a run (a lone space between words is not)
        copy_ascii_blocks(p, end, out);
        while (p < end && *p < 0x80) *out++ = static_cast<Char>(*p++);
      }
    } else if (c < 0xE0) {
      do {
        if (c < 0xC2 || end - p < 2) return false;
        const unsigned c1 = p[1] ^ 0x80U;
        if (c1 > 0x3F) return false;
        *out++ = static_cast<Char>(((c & 0x1F) << 6) | c1);
        p += 2;
      } while (p < end && ((c = *p) & 0xE0) == 0xC0);
    } else if (c < 0xF0) {
      do {
        if (end - p < 3) return false;
        const unsigned c1 = p[1] ^ 0x80U;
        const unsigned c2 = p[2] ^ 0x80U;
        if ((c1 | c2) > 0x3F) return false;
        const std::uint32_t cp = ((c & 0x0F) << 12) | (c1 << 6) | c2;
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        *out++ = static_cast<Char>(cp);
        p += 3;
      } while (p < end && ((c = *p) & 0xF0) == 0xE0);
    } else {
      if (c > 0xF4 || end - p < 4) return false;  // F5..FF lead no character
      const unsigned c1 = p[1] ^ 0x80U;
      const unsigned c2 = p[2] ^ 0x80U;
      const unsigned c3 = p[3] ^ 0x80U;
      if ((c1 | c2 | c3) > 0x3F) return false;
      const std::uint32_t cp = ((c & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      *out++ = static_cast<Char>(cp);
      p += 4;
    }
  }
  return true;
}

// What bytes tell of UTF-8 text before it is checked. When it is
// well-formed, each character has one byte that is not a continuation byte,
// and its largest lead byte gives its kind: C2/C3 lead U+0080..U+00FF,
// C4..EF the rest of the two-byte range, F0 and above four-byte characters.
struct ByteShape {
  std::uint64_t high = 0;    // bit 7 of a byte: some byte is 0x80 or above
  std::uint64_t wide = 0;    // ... 0xC4 or above
  std::uint64_t astral = 0;  // ... 0xF0 or above
  std::size_t continuations = 0;

  // Eight bytes at once; no carry crosses a byte, and zero bytes count for
  // nothing.
  void add(std::uint64_t w) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    mark(w);
    const std::uint64_t continuation = (w & ~(w << 1) & kHigh) >> 7;  // bits 7..6 are 10
    continuations += static_cast<std::size_t>((continuation * kOnes) >> 56);
  }
  // The largest bytes only.
  void mark(std::uint64_t w) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t low7 = w & ~kHigh;
    high |= w;
    wide |= (low7 + kOnes * 0x3C) & w;
    astral |= (low7 + kOnes * 0x10) & w;
  }
  Py_UCS4 max_char() const {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    return (astral & kHigh) != 0 ? 0x10FFFF : (wide & kHigh) != 0 ? 0xFFFF : (high & kHigh) != 0 ? 0xFF : 0x7F;
  }
};

ByteShape byte_shape(const unsigned char* p, const unsigned char* end) {
  ByteShape shape;
  const auto size = static_cast<std::size_t>(end - p);
#if defined(__SSE2__)
  if (end - p >= 16) {
    // Sixteen bytes at once: the largest byte of each lane, and the
    // continuation bytes (below 0xC0 when read as signed) summed.
    const __m128i lead = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i one = _mm_set1_epi8(1);
    __m128i top = _mm_setzero_si128();
    __m128i sums = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      top = _mm_max_epu8(top, v);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_cmplt_epi8(v, lead), one), _mm_setzero_si128()));
    }
    std::uint64_t words[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), top);
    shape.mark(words[0]);
    shape.mark(words[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), sums);
    shape.continuations = static_cast<std::size_t>(words[0] + words[1]);
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    shape.add(w);
  }
  if (p == end) return shape;
  std::uint64_t w = 0;
  if (std::endian::native == std::endian::little && size >= 8) {
    // The last eight bytes, less the first ones, already counted: they are
    // the low end of the word.
    std::memcpy(&w, end - 8, 8);
    w >>= 8 * (8 - (end - p));
  } else {
    for (unsigned i = 0; p + i < end; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  }
  shape.add(w);
  return shape;
}

// Makes `out` a new str of `s` and gives true (`out` is nullptr, with
// MemoryError set, when there is no room for it). False, with nothing made,
// for a single Latin-1 character and for text that is not well-formed.
bool shaped_text(std::string_view s, PyObject*& out) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const unsigned char* rest = ascii_run_end(begin, end);
  if (rest == end) {
    out = ascii_text(s);
    return true;
  }
  const ByteShape shape = byte_shape(rest, end);
  const std::size_t chars = s.size() - shape.continuations;
  const Py_UCS4 max_char = shape.max_char();
  if (chars == 0 || (chars == 1 && max_char <= 0xFF)) return false;
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(chars), max_char);
  if (r == nullptr) return true;
  bool ok = false;
  switch (PyUnicode_KIND(r)) {
    case PyUnicode_1BYTE_KIND:
      ok = decode_checked_into(begin, end, static_cast<Py_UCS1*>(PyUnicode_DATA(r)));
      break;
    case PyUnicode_2BYTE_KIND:
      ok = decode_checked_into(begin, end, static_cast<Py_UCS2*>(PyUnicode_DATA(r)));
      break;
    default:
      ok = decode_checked_into(begin, end, static_cast<Py_UCS4*>(PyUnicode_DATA(r)));
      break;
  }
  if (!ok) {
    Py_DECREF(r);
    return false;
  }
  out = r;
  return true;
}

}  // namespace

namespace detail {

// Text of unknown make (record fields, values the core built). The
// interpreter's decoder widens and copies its str each time a character of a
// larger kind turns up (Cyrillic, then CJK, then an emoji); text is rather
// laid out at its final size and kind. A single Latin-1 character is left to
// the decoder, which hands out the interpreter's shared str of it, and so is
// ill-formed text, for the decoder's error.
PyObject* utf8_text(std::string_view s) {
  PyObject* r = nullptr;
  if (s.size() > 1 && shaped_text(s, r)) return r;
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

// A plain str with the text of `s` (a str or a subclass), lone surrogates
// replaced by U+FFFD: results of str() and repr() are taken leniently.
PyObject* lenient_copy(PyObject* s) {
  if (!has_surrogates(s)) {
    if (PyUnicode_CheckExact(s)) return new_ref(s);
    return PyUnicode_Substring(s, 0, PyUnicode_GET_LENGTH(s));
  }
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  std::vector<Py_UCS4> chars(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    chars[static_cast<std::size_t>(i)] = (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
  }
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), len);
}

// Appends the UTF-8 text of a str or subclass to `out`. Fails
// (UnicodeEncodeError set) on lone surrogates.
bool append_utf8(PyObject* s, std::string& out) {
  if (!ready(s)) return false;
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  if (PyUnicode_IS_ASCII(s)) {
    out.append(static_cast<const char*>(PyUnicode_DATA(s)), n);
    return true;
  }
  const std::size_t start = out.size();
  out.resize(start + n * kMaxUtf8PerChar);
  std::size_t extra = 0;
  char* end = encode_str<false>(s, out.data() + start, extra);
  if (end == nullptr) {
    out.resize(start);
    return raise_unencodable(s);
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return true;
}

// The lenient UTF-8 text of an object that should be a str (non-str objects
// are passed through str() first).
bool lenient_utf8(PyObject* obj, std::string& out) {
  Ref s = Ref::borrow(obj);
  if (!PyUnicode_Check(obj)) {
    s = Ref::steal(PyObject_Str(obj));
    if (!s) return false;
  }
  Ref clean = Ref::steal(lenient_copy(s.get()));
  if (!clean) return false;
  out.clear();
  return append_utf8(clean.get(), out);
}

// A str of checked UTF-8 of the given shape, laid out straight from it.
PyObject* text_str(std::string_view s, const json_text::TextInfo& info) {
  if (info.ascii()) return ascii_text(s);
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(info.chars), info.max_char);
  if (r == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto decode = [&](auto* out) { decode_utf8_into(p, end, out, out + info.chars); };
  switch (PyUnicode_KIND(r)) {
    case PyUnicode_1BYTE_KIND:
      decode(static_cast<Py_UCS1*>(PyUnicode_DATA(r)));
      break;
    case PyUnicode_2BYTE_KIND:
      decode(static_cast<Py_UCS2*>(PyUnicode_DATA(r)));
      break;
    default:
      decode(static_cast<Py_UCS4*>(PyUnicode_DATA(r)));
      break;
  }
  return r;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public operations (json_bridge.hpp).

PyObject* utf8_str(std::string_view utf8) { return utf8_text(utf8); }

}  // namespace json_bridge
