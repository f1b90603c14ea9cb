#include "json_bridge.hpp"

#include <datetime.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base64.hpp"
#include "frame.hpp"
#include "json_text.hpp"
#include "stack_room.hpp"

namespace json_bridge {
namespace {

// ---------------------------------------------------------------------------
// Small C-API helpers

using frame::Ref;

PyObject* new_ref(PyObject* p) noexcept {
  Py_INCREF(p);
  return p;
}

// 1: found (in `out`), 0: missing (an AttributeError is swallowed), -1: any
// other failure, left set.
int lookup_attr(PyObject* obj, PyObject* name, Ref& out) {
  PyObject* r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int rc = PyObject_GetOptionalAttr(obj, name, &r);
#else
  const int rc = _PyObject_LookupAttr(obj, name, &r);
#endif
  out = Ref::steal(r);
  return rc;
}

PyObject* call_no_args(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallNoArgs(callable);
#else
  return PyObject_CallObject(callable, nullptr);
#endif
}

PyObject* ascii_text(std::string_view s) {
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (r != nullptr) std::copy(s.begin(), s.end(), static_cast<char*>(PyUnicode_DATA(r)));
  return r;
}

bool shaped_text(std::string_view s, PyObject*& out);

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

// ---------------------------------------------------------------------------
// Names and lazily imported types. Everything here is created under the
// interpreter lock on first need and kept for the life of the process (the
// module lives in one interpreter only).

struct Names {
  PyObject* to_dict;
  PyObject* isoformat;
  PyObject* item;
  PyObject* value;
  PyObject* dataclass_fields;
  PyObject* model_dump;
  PyObject* dict;
  PyObject* to_json;
  PyObject* items;
  PyObject* dunder_dict;
  PyObject* shape;
  PyObject* dtype;
  PyObject* tolist;
  PyObject* exclude_none;
  PyObject* name;
  PyObject* qualname;
  PyObject* datetime_module;
  PyObject* numpy_module;
  PyObject* exclude_none_kwargs;  // {"exclude_none": False}
};

const Names* names() {
  static Names* cached = nullptr;
  if (cached != nullptr) return cached;
  static const char* const texts[] = {
      "to_dict", "isoformat", "item",  "value", "__dataclass_fields__", "model_dump", "dict",     "to_json",
      "items",   "__dict__",  "shape", "dtype", "tolist",               "exclude_none", "__name__", "__qualname__",
      "datetime", "numpy"};
  constexpr std::size_t kCount = sizeof texts / sizeof texts[0];
  PyObject* made[kCount] = {};
  for (std::size_t i = 0; i < kCount; ++i) {
    made[i] = PyUnicode_InternFromString(texts[i]);
    if (made[i] == nullptr) {
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(made[j]);
      return nullptr;
    }
  }
  PyObject* kwargs = PyDict_New();
  if (kwargs == nullptr || PyDict_SetItem(kwargs, made[13], Py_False) < 0) {
    Py_XDECREF(kwargs);
    for (PyObject* p : made) Py_DECREF(p);
    return nullptr;
  }
  auto* n = new Names{made[0],  made[1],  made[2],  made[3],  made[4],  made[5],  made[6],
                      made[7],  made[8],  made[9],  made[10], made[11], made[12], made[13],
                      made[14], made[15], made[16], made[17], kwargs};
  cached = n;
  return cached;
}

// An attribute of a module imported by name; nullptr with the error set.
PyObject* import_attr(const char* module, const char* attr) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod.get(), attr);
}

// A type or function imported once; nullptr (error set) while the import
// fails, so a later call tries again.
class LazyImport {
 public:
  constexpr LazyImport(const char* module, const char* attr) : module_(module), attr_(attr) {}
  PyObject* get() {
    if (value_ != nullptr) return value_;
    // The import runs Python code, so another thread may have filled the
    // slot meanwhile; keep the first value.
    PyObject* v = import_attr(module_, attr_);
    if (v == nullptr) return nullptr;
    if (value_ == nullptr) {
      value_ = v;
    } else {
      Py_DECREF(v);
    }
    return value_;
  }

 private:
  const char* module_;
  const char* attr_;
  PyObject* value_ = nullptr;
};

LazyImport g_enum_type("enum", "Enum");
LazyImport g_asdict("dataclasses", "asdict");
LazyImport g_decimal_type("decimal", "Decimal");
LazyImport g_sequence_abc("collections.abc", "Sequence");
LazyImport g_mapping_abc("collections.abc", "Mapping");

// Date and datetime instances can only exist once the datetime module is
// loaded, so the check never imports it.
bool datetime_loaded(const Names& n) {
  if (PyDateTimeAPI != nullptr) return true;
  Ref mod = Ref::steal(PyImport_GetModule(n.datetime_module));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// numpy's "ndarray" and "generic", once numpy has been imported by someone.
// Importing numpy ourselves would cost a large import for objects that
// cannot be numpy values anyway.
struct NumpyTypes {
  PyObject* ndarray = nullptr;
  PyObject* generic = nullptr;
  bool loaded = false;
};

const NumpyTypes* numpy_types(const Names& n) {
  static NumpyTypes types;
  if (types.loaded) return &types;
  Ref mod = Ref::steal(PyImport_GetModule(n.numpy_module));
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  types.ndarray = PyObject_GetAttrString(mod.get(), "ndarray");
  if (types.ndarray == nullptr) PyErr_Clear();
  types.generic = PyObject_GetAttrString(mod.get(), "generic");
  if (types.generic == nullptr) PyErr_Clear();
  types.loaded = true;
  return &types;
}

// What dataclasses.is_dataclass answers: whether the object's class (or the
// object itself when it is a class) carries the dataclass field table.
// -1 with the error set when the lookup fails.
int is_dataclass(const Names& n, PyObject* obj) {
  PyObject* cls = PyType_Check(obj) ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref fields;
  return lookup_attr(cls, n.dataclass_fields, fields);
}

// ---------------------------------------------------------------------------
// Text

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

// UTF-8 of str data read in place. The interpreter's own UTF-8 accessors
// leave a UTF-8 copy cached on every non-ASCII str they are given, so that
// writing a caller's data would grow the caller's objects (by as much as the
// text again): every text this bridge reads is encoded from the str's own
// characters instead.

// Room needed per character: 4 bytes of UTF-8, or 6 for "\u00xx".
constexpr std::size_t kMaxUtf8PerChar = 4;
constexpr std::size_t kMaxEscapedPerChar = 6;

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

// Copies the n ASCII bytes at s to p (room for n bytes) and tells how many
// of them, from the start, need no escape: all of them usually, for keys
// and short values. Unlike plain_text_end it copies while it looks and takes
// even short texts in whole words: the last word overlaps the one before
// rather than reading or writing past the text. Below 16 bytes a text with
// an escape counts as none plain.
inline std::size_t copy_plain_ascii(const unsigned char* s, std::size_t n, char* p) {
#if defined(__SSE2__)
  if (n >= 16) {
    // The position of the first byte in the 16 at `at` that needs an
    // escape, or n.
    auto block = [&](std::size_t at) -> std::size_t {
      std::memcpy(p + at, s + at, 16);
      const unsigned mask = json_text::stop_mask16(reinterpret_cast<const char*>(s) + at);
      return mask == 0 ? n : at + static_cast<std::size_t>(__builtin_ctz(mask));
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const std::size_t stop = block(i);
      if (stop != n) return stop;
    }
    return i == n ? n : block(n - 16);
  }
#endif
  if (n >= 8) {
    bool plain = true;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t w = load8(reinterpret_cast<const char*>(s) + i);
      std::memcpy(p + i, &w, 8);
      plain = plain && !json_text::word_stops(w);
    }
    if (i < n) {
      const std::uint64_t w = load8(reinterpret_cast<const char*>(s) + n - 8);
      std::memcpy(p + n - 8, &w, 8);
      plain = plain && !json_text::word_stops(w);
    }
    return plain ? n : 0;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    return json_text::word_stops(a) || json_text::word_stops(b) ? 0 : n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (json_text::kEscape[s[i]] != 0) return i;
    p[i] = static_cast<char>(s[i]);
  }
  return n;
}

// Encodes n characters of one str kind at p (room for n * 6 bytes when
// escaping, n * 4 otherwise), adding the number of UTF-8 continuation bytes
// written to `extra`. nullptr at a lone surrogate.
template <bool Escape, class Char>
char* encode_chars(const Char* s, Py_ssize_t n, char* p, std::size_t& extra) {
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
char* encode_str(PyObject* s, char* p, std::size_t& extra) {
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

bool ready(PyObject* s) {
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

// Sorts [first, last) by `less`: insertion sort for the few members of a
// usual object, std::sort beyond.
template <class T, class Less>
void sort_small(T* first, T* last, Less less) {
  if (last - first > 16) {
    std::sort(first, last, less);
    return;
  }
  for (T* i = first + 1; i < last; ++i) {
    T v = *i;
    T* j = i;
    for (; j > first && less(v, j[-1]); --j) *j = j[-1];
    *j = v;
  }
}

// Sets the interpreter's own UnicodeEncodeError for a str that UTF-8 cannot
// hold, without caching anything on it.
bool raise_unencodable(PyObject* s) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(s));
  if (bytes && !PyErr_Occurred()) PyErr_SetString(PyExc_UnicodeEncodeError, "surrogates not allowed");
  return false;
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

// The str() of the pending exception, which is cleared; empty (with the
// str() failure set) when that cannot be made.
Ref take_error_text() {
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

// The type's `__name__` (markers of to_jsonable_inner); failures are raised.
bool type_name(const Names& n, PyObject* obj, std::string& out) {
  Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n.name));
  if (!name) return false;
  return lenient_utf8(name.get(), out);
}

// The type's `__qualname__` for conversion messages, "unknown" when it
// cannot be read.
std::string type_qualname(PyObject* obj) {
  const Names* n = names();
  std::string out;
  if (n != nullptr) {
    Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n->qualname));
    if (name && PyUnicode_Check(name.get()) && lenient_utf8(name.get(), out)) return out;
  }
  PyErr_Clear();
  return "unknown";
}

std::string cannot_convert(PyObject* obj, const char* target) {
  return "unexpected type: '" + type_qualname(obj) + "' object cannot be converted to '" + target + "'";
}

// ---------------------------------------------------------------------------
// Dictionary iteration that notices changes made by the code it calls back.

class DictIter {
 public:
  explicit DictIter(PyObject* dict) noexcept
      : dict_(dict), size_(PyDict_GET_SIZE(dict)), left_(size_) {}

  // 1: an entry (strong references), 0: the end, -1: RuntimeError set.
  int next(Ref& key, Ref& value) {
    if (PyDict_GET_SIZE(dict_) != size_) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict_, &pos_, &k, &v)) return 0;
    if (left_ == 0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return -1;
    }
    --left_;
    key = Ref::borrow(k);
    value = Ref::borrow(v);
    return 1;
  }

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t left_;
  Py_ssize_t pos_ = 0;
};

// Bounds the recursion of the conversions without a depth limit of their
// own (self-containing or extremely deep structures): RecursionError.
// The interpreter's limit alone is not enough: a program may raise it far
// beyond what the C stack holds (some libraries set 100000 on import), and a
// thread may have a small stack, so the native depth has a cap of its own
// and the stack that is left is checked as well.
constexpr const char* kToJson = " while converting a Python object to JSON";
constexpr const char* kFromJson = " while converting JSON to Python objects";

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
      Py_LeaveRecursiveCall();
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
// Direct conversion: Python object to JSON value.
//
// A failure either carries a converter message (`message` set, no Python
// exception) or is a Python exception that passes through.

class Direct {
 public:
  std::string message;

  // A failed UTF-8 extraction. A str that UTF-8 cannot hold (a lone
  // surrogate) is a value JSON cannot take: the encoder's text becomes the
  // conversion's message. Any other failure passes through.
  bool unencodable() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    Ref text = take_error_text();
    std::string out;
    if (!text || !lenient_utf8(text.get(), out)) return false;
    return fail(std::move(out));
  }

  bool convert(PyObject* o, Json& out) {
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    if (PyBool_Check(o)) {
      out = (o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) return convert_int(o, out);
    if (PyList_Check(o)) return convert_list(o, out);
    if (PyTuple_Check(o)) return convert_tuple(o, out);
    if (PyDict_Check(o)) return convert_dict(o, out);
    if (PyUnicode_Check(o)) {
      std::string s;
      if (!append_utf8(o, s)) return unencodable();
      out = std::move(s);
      return true;
    }
    if (PyBytes_Check(o)) return fail("invalid type: byte array, expected any valid JSON value");
    if (PyByteArray_Check(o)) return fail(cannot_convert(o, "PyBytes"));
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      if (std::isfinite(d)) {
        out = d;
      } else {
        out = nullptr;
      }
      return true;
    }
    if (PyAnySet_Check(o)) return convert_iterable(o, out);
    PyObject* seq_abc = g_sequence_abc.get();
    if (seq_abc == nullptr) return false;
    int r = PyObject_IsInstance(o, seq_abc);
    if (r < 0) return false;
    if (r) return convert_sequence(o, out);
    PyObject* map_abc = g_mapping_abc.get();
    if (map_abc == nullptr) return false;
    r = PyObject_IsInstance(o, map_abc);
    if (r < 0) return false;
    if (r) return convert_mapping(o, out);
    return fail("unsupported type " + type_qualname(o));
  }

 private:
  std::string key_;  // the text of the key being stored

  bool fail(std::string m) {
    message = std::move(m);
    return false;
  }

  bool convert_int(PyObject* o, Json& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return false;
      if (v >= 0) {
        out = static_cast<std::uint64_t>(v);
      } else {
        out = static_cast<std::int64_t>(v);
      }
      return true;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(u);
        return true;
      }
      PyErr_Clear();
    }
    // Beyond 64 bits. Within 128 bits the value is simply out of the JSON
    // number range; beyond that the interpreter's own overflow error (from
    // reading the upper half) passes through.
    Ref shift = Ref::steal(PyLong_FromLong(64));
    if (!shift) return false;
    Ref high = Ref::steal(PyNumber_Rshift(o, shift.get()));
    if (!high) return false;
    if (overflow > 0) {
      PyLong_AsUnsignedLongLong(high.get());
    } else {
      PyLong_AsLongLong(high.get());
    }
    if (PyErr_Occurred()) return false;
    return fail("JSON number out of range");
  }

  bool convert_list(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    // Re-read the size: code called back for an element may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      arr.emplace_back();
      if (!convert(item.get(), arr.back())) return false;
    }
    return true;
  }

  bool convert_tuple(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      arr.emplace_back();
      if (!convert(PyTuple_GET_ITEM(o, i), arr.back())) return false;
    }
    return true;
  }

  bool put_entry(JsonMap& map, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return fail(cannot_convert(key, "PyString"));
    key_.clear();
    if (!append_utf8(key, key_)) return unencodable();
    return convert(value, map[key_]);
  }

  bool convert_dict(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    out = Json::object();
    auto& map = out.get_ref<JsonMap&>();
    DictIter it(o);
    Ref k;
    Ref v;
    for (;;) {
      const int r = it.next(k, v);
      if (r < 0) return false;
      if (r == 0) return true;
      if (!put_entry(map, k.get(), v.get())) return false;
    }
  }

  bool convert_iterable(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      arr.emplace_back();
      if (!convert(item.get(), arr.back())) return false;
    }
    return !PyErr_Occurred();
  }

  bool convert_sequence(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(o, i));
      if (!item) return false;
      arr.emplace_back();
      if (!convert(item.get(), arr.back())) return false;
    }
    return true;
  }

  bool convert_mapping(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    Ref keys = Ref::steal(PyMapping_Keys(o));
    if (!keys) return false;
    Ref values = Ref::steal(PyMapping_Values(o));
    if (!values) return false;
    out = Json::object();
    auto& map = out.get_ref<JsonMap&>();
    const Py_ssize_t n = std::min(PyList_GET_SIZE(keys.get()), PyList_GET_SIZE(values.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref k = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
      Ref v = Ref::borrow(PyList_GET_ITEM(values.get(), i));
      if (!put_entry(map, k.get(), v.get())) return false;
    }
    return true;
  }
};

// Releases `v` when the scope ends without success(): the partial result of
// a failed conversion, which may be what exhausted memory.
class ReleaseUnlessKept {
 public:
  explicit ReleaseUnlessKept(Json& v) noexcept : v_(v) {}
  ~ReleaseUnlessKept() {
    if (!kept_) release(v_);
  }
  ReleaseUnlessKept(const ReleaseUnlessKept&) = delete;
  ReleaseUnlessKept& operator=(const ReleaseUnlessKept&) = delete;
  bool keep() noexcept { return kept_ = true; }

 private:
  Json& v_;
  bool kept_ = false;
};

// Runs a direct conversion and raises its message as ValueError.
bool direct_or_raise(PyObject* obj, Json& out) {
  ReleaseUnlessKept partial(out);
  Direct d;
  if (d.convert(obj, out)) return partial.keep();
  if (!d.message.empty()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, d.message.c_str());
  }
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

// The end of the run of ASCII bytes at p.
const unsigned char* ascii_run_end(const unsigned char* p, const unsigned char* end) {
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

// ---------------------------------------------------------------------------
// Shared key strs. JSON answers and record forms repeat the same member
// names over and over: one str per short name, with its hash computed
// once, saves an allocation, a copy and a hash per member. The table holds
// its strs for the life of the process; a slot taken by another name is
// simply overwritten. Only touched with the interpreter lock held.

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

bool is_ascii(std::string_view s) {
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  return ascii_run_end(reinterpret_cast<const unsigned char*>(s.data()), end) == end;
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

constexpr std::size_t kMaxCachedKey = 64;

// Keys of up to kMaxCachedKey bytes. ASCII keys are compared with their
// str's own characters; other keys (`kKeepsText`) with a copy of their
// UTF-8 kept in the slot.
template <bool kKeepsText, unsigned kSlotBits>
class KeyCache {
 public:
  // A new reference to a str of the checked UTF-8 text `s` (at most
  // kMaxCachedKey bytes, ASCII unless kKeepsText) of the given shape, whose
  // text_prefix is `prefix`.
  PyObject* get(std::string_view s, std::uint64_t prefix, const json_text::TextInfo& info) {
    // Most keys are at most 8 bytes: their prefix and length are the key.
    // Longer ones add their next words, the last one read flush with the
    // end (overlapping the one before).
    // Multiplicative hashing: the top bits of the product mix all the bits
    // of the key, so they pick the slot.
    const std::size_t n = s.size();
    std::uint64_t h = (prefix ^ n) * 0x9E3779B97F4A7C15ULL;
    if (n > 8) {
      for (std::size_t i = 8; i + 8 < n; i += 8) h = (h ^ load8(s.data() + i)) * 0xBF58476D1CE4E5B9ULL;
      h = (h ^ load8(s.data() + n - 8)) * 0x94D049BB133111EBULL;
    }
    Slot& slot = slots_[h >> (64 - kSlotBits)];
    if (slot.str != nullptr && slot.prefix == prefix && slot.length == n && (n <= 8 || same_text(slot, s))) {
      Py_INCREF(slot.str);
      return slot.str;
    }
    PyObject* str = text_str(s, info);
    if (str == nullptr) return nullptr;
    if (PyObject_Hash(str) == -1) {  // kept on the str, so every dict it enters reuses it
      Py_DECREF(str);
      return nullptr;
    }
    Py_XDECREF(slot.str);
    slot.str = str;
    slot.prefix = prefix;
    slot.length = n;
    if constexpr (kKeepsText) std::memcpy(slot.text, s.data(), n);
    Py_INCREF(str);
    return str;
  }

 private:
  struct NarrowSlot {
    PyObject* str = nullptr;
    std::uint64_t prefix = 0;
    std::size_t length = 0;
  };
  struct WideSlot : NarrowSlot {
    char text[kMaxCachedKey] = {};
  };
  using Slot = std::conditional_t<kKeepsText, WideSlot, NarrowSlot>;

  // Whether the cached key's bytes equal those of `s` (of the same length).
  static bool same_text(const Slot& slot, std::string_view s) {
    if constexpr (kKeepsText) {
      return same_bytes(slot.text, s.data(), s.size());
    } else {
      return same_bytes(static_cast<const char*>(PyUnicode_DATA(slot.str)), s.data(), s.size());
    }
  }

  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  Slot slots_[kSlots];
};

KeyCache<false, 11> g_keys;
// Fewer keys beyond ASCII, each with its bytes.
KeyCache<true, 9> g_wide_keys;

PyObject* key_str(std::string_view s, const json_text::TextInfo& info, std::uint64_t prefix) {
  if (s.size() > kMaxCachedKey) return text_str(s, info);
  return info.ascii() ? g_keys.get(s, prefix, info) : g_wide_keys.get(s, prefix, info);
}

// A key that no reader has looked at (keys of JSON values, field names).
PyObject* key_str(std::string_view s) {
  if (s.size() <= kMaxCachedKey && is_ascii(s)) {
    json_text::TextInfo info;
    info.chars = s.size();
    return g_keys.get(s, text_prefix(s), info);
  }
  return utf8_text(s);
}

// ---------------------------------------------------------------------------
// JSON text straight to Python objects: the reader's events build the
// objects on a stack, each container made once its members are known. Object
// keys end in byte order, as in a JSON value, and a repeated key keeps its
// last value: members that arrive in order (the common case) go straight
// into a dict of the right size, others are sorted first.

#if PY_VERSION_HEX >= 0x030D0000
PyObject* new_dict(Py_ssize_t) { return PyDict_New(); }
#else
PyObject* new_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }
#endif

class PyBuilder {
 public:
  PyBuilder() = default;
  PyBuilder(const PyBuilder&) = delete;
  PyBuilder& operator=(const PyBuilder&) = delete;
  ~PyBuilder() {
    for (PyObject* o : stack_) Py_DECREF(o);
    for (const Shape& shape : shapes_)
      for (std::size_t i = 0; i < shape.n; ++i) Py_DECREF(shape.keys[i]);
  }

  bool null() { return push(new_ref(Py_None)); }
  bool boolean(bool v) { return push(new_ref(v ? Py_True : Py_False)); }
  bool integer(std::int64_t v) { return push(PyLong_FromLongLong(v)); }
  bool unsigned_integer(std::uint64_t v) { return push(PyLong_FromUnsignedLongLong(v)); }
  bool floating(double v) { return push(PyFloat_FromDouble(v)); }
  bool string(std::string_view v, const json_text::TextInfo& info) { return push(text_str(v, info)); }
  // Keys go onto the stack too, each before its value; their first bytes
  // (big-endian) are kept aside, so that ordering them rarely needs more.
  bool key(std::string_view k, const json_text::TextInfo& info) {
    const std::uint64_t prefix = text_prefix(k);
    prefixes_.push_back(prefix);
    return push(key_str(k, info, prefix));
  }
  bool begin_object() {
    open_.push_back(stack_.size());
    return true;
  }
  bool begin_array() {
    open_.push_back(stack_.size());
    return true;
  }
  bool end_array() {
    const std::size_t base = open_.back();
    open_.pop_back();
    const std::size_t n = stack_.size() - base;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) return false;
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack_[base + i]);
    stack_.resize(base);
    stack_.push_back(list);
    return true;
  }
  bool end_object() {
    const std::size_t base = open_.back();
    open_.pop_back();
    PyObject** members = stack_.data() + base;
    const std::size_t n = (stack_.size() - base) / 2;
    const std::size_t* order = nullptr;  // nullptr: already in order
    if (!ordered_like_before(members, n, order)) order = order_keys(members, n);
    Ref dict = Ref::steal(new_dict(static_cast<Py_ssize_t>(n)));
    if (!dict) return false;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = order != nullptr ? order[k] : k;
      if (PyDict_SetItem(dict.get(), members[2 * i], members[2 * i + 1]) < 0) return false;
    }
    for (std::size_t i = base; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(base);
    prefixes_.resize(prefixes_.size() - n);
    stack_.push_back(dict.release());
    return true;
  }

  // The finished value (a new reference).
  PyObject* take() {
    PyObject* r = stack_.back();
    stack_.pop_back();
    return r;
  }

 private:
  // Objects of one shape (the same keys in the same order, as in a list of
  // records) need their keys ordered once: the last few shapes are kept
  // with their order. Keys are matched by identity, so only shared (cached)
  // keys can match, and a kept shape holds its keys, so that no other str
  // can take their place.
  static constexpr std::size_t kMaxShapeKeys = 16;
  static constexpr std::size_t kShapes = 8;
  struct Shape {
    std::size_t n = 0;
    bool in_order = false;
    PyObject* keys[kMaxShapeKeys] = {};
    std::size_t order[kMaxShapeKeys] = {};
  };

  Shape& shape_slot(PyObject** members, std::size_t n) {
    return shapes_[((reinterpret_cast<std::uintptr_t>(members[0]) >> 4) ^ n) & (kShapes - 1)];
  }

  // Whether the keys are those of a kept shape; `order` is then its order.
  bool ordered_like_before(PyObject** members, std::size_t n, const std::size_t*& order) {
    if (n < 2 || n > kMaxShapeKeys) return n < 2;
    const Shape& shape = shape_slot(members, n);
    if (shape.n != n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (shape.keys[i] != members[2 * i]) return false;
    order = shape.in_order ? nullptr : shape.order;
    return true;
  }

  // Orders the keys (nullptr: they are in order already) and keeps the
  // shape when it is small enough.
  const std::size_t* order_keys(PyObject** members, std::size_t n) {
    const std::uint64_t* prefix = prefixes_.data() + (prefixes_.size() - n);
    // UTF-8 byte order is code point order, so differing prefixes decide;
    // equal ones (or a shorter key padded with zeros) need the whole keys.
    auto less = [members, prefix](std::size_t a, std::size_t b) {
      if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
      return str_less(members[2 * a], members[2 * b]);
    };
    bool in_order = true;
    for (std::size_t i = 1; i < n && in_order; ++i) in_order = less(i - 1, i);
    if (!in_order) {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = i;
      // Stable: of equal keys the last stays last, and its value wins.
      if (n <= kMaxShapeKeys) {
        for (std::size_t i = 1; i < n; ++i) {
          const std::size_t v = order_[i];
          std::size_t j = i;
          for (; j > 0 && less(v, order_[j - 1]); --j) order_[j] = order_[j - 1];
          order_[j] = v;
        }
      } else {
        std::stable_sort(order_.begin(), order_.end(), less);
      }
    }
    if (n > kMaxShapeKeys) return in_order ? nullptr : order_.data();
    Shape& shape = shape_slot(members, n);
    for (std::size_t i = 0; i < shape.n; ++i) Py_DECREF(shape.keys[i]);
    shape.n = n;
    shape.in_order = in_order;
    for (std::size_t i = 0; i < n; ++i) {
      shape.keys[i] = members[2 * i];
      Py_INCREF(shape.keys[i]);
      shape.order[i] = in_order ? i : order_[i];
    }
    return in_order ? nullptr : shape.order;
  }

  [[gnu::always_inline]] bool push(PyObject* o) {
    if (o == nullptr) return false;
    if (stack_.size() == stack_.capacity()) return push_growing(o);
    stack_.push_back(o);  // room is there: cannot throw
    return true;
  }
  bool push_growing(PyObject* o) {
    try {
      stack_.push_back(o);
    } catch (...) {
      Py_DECREF(o);
      throw;
    }
    return true;
  }

  std::vector<PyObject*> stack_;  // finished values, and the keys of open objects
  std::vector<std::size_t> open_;  // where each open container's members start
  std::vector<std::size_t> order_;
  std::vector<std::uint64_t> prefixes_;  // of the keys on the stack
  Shape shapes_[kShapes];
};

// ---------------------------------------------------------------------------
// Reverse conversion: JSON value to Python objects.

PyObject* to_python(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return new_ref(Py_None);
    case Json::value_t::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string:
      return utf8_text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Values the core builds (a dotted key of deep_update makes one level
      // per dot) may nest deeper than the C stack allows.
      RecursionGuard guard(kFromJson);
      if (!guard.ok()) return nullptr;
      const auto& arr = v.get_ref<const Json::array_t&>();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const Json& item : arr) {
        PyObject* p = to_python(item);
        if (p == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, p);
      }
      return list.release();
    }
    case Json::value_t::object: {
      RecursionGuard guard(kFromJson);
      if (!guard.ok()) return nullptr;
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : v.get_ref<const JsonMap&>()) {
        Ref k = Ref::steal(key_str(key));
        if (!k) return nullptr;
        Ref val = Ref::steal(to_python(item));
        if (!val) return nullptr;
        if (PyDict_SetItem(dict.get(), k.get(), val.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    default:
      PyErr_SetString(PyExc_ValueError, "unsupported JSON value kind");
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// to_jsonable_inner

std::string decimal_text(std::size_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

class Jsonable {
 public:
  Jsonable(const Names& n, SeenSet& seen) : n_(n), seen_(seen) {}

  PyObject* run(PyObject* o, std::size_t depth) {
    if (depth > kMaxJsonableDepth) return marker("<max_depth type=", o);
    if (o == Py_None) return new_ref(o);
    if (PyFloat_Check(o) || PyBool_Check(o) || PyUnicode_Check(o) || PyLong_Check(o)) return new_ref(o);

    // Built-in containers carry none of the probed attributes and are no
    // numpy, enum or dataclass values: straight to their own step.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyDict_Type) {
      if (seen_.count(o) != 0) return marker("<circular type=", o);
      return convert_dict(o, depth);
    }
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type) {
      if (seen_.count(o) != 0) return marker("<circular type=", o);
      return convert_sequence(o, depth);
    }

    if (datetime_loaded(n_) && PyDate_Check(o)) {
      PyObject* iso = PyObject_CallMethodObjArgs(o, n_.isoformat, nullptr);
      if (iso != nullptr) return iso;
      PyErr_Clear();
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
      Py_ssize_t len = PyObject_Size(o);
      if (len < 0) {
        PyErr_Clear();
        len = 0;
      }
      return ascii_text("<bytes len=" + decimal_text(static_cast<std::size_t>(len)) + ">");
    }
    if (seen_.count(o) != 0) return marker("<circular type=", o);

    if (const NumpyTypes* np = numpy_types(n_)) {
      if (np->ndarray != nullptr) {
        const int r = PyObject_IsInstance(o, np->ndarray);
        if (r < 0) return nullptr;
        if (r) return ndarray_text(o);
      }
      if (np->generic != nullptr) {
        const int r = PyObject_IsInstance(o, np->generic);
        if (r < 0) return nullptr;
        if (r) {
          Ref item = Ref::steal(PyObject_CallMethodObjArgs(o, n_.item, nullptr));
          if (item) return run(item.get(), depth + 1);
          PyErr_Clear();
        }
      }
    }

    if (PyObject* enum_type = g_enum_type.get()) {
      const int r = PyObject_IsInstance(o, enum_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref value = Ref::steal(PyObject_GetAttr(o, n_.value));
        if (value) return run(value.get(), depth + 1);
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }

    const int dc = is_dataclass(n_, o);
    if (dc < 0) {
      PyErr_Clear();
    } else if (dc) {
      if (PyObject* asdict = g_asdict.get()) {
        Ref d = Ref::steal(PyObject_CallOneArg(asdict, o));
        if (d) return run(d.get(), depth + 1);
      }
      PyErr_Clear();
    }

    for (PyObject* name : {n_.model_dump, n_.dict, n_.to_dict, n_.to_json}) {
      Ref method;
      const int found = lookup_attr(o, name, method);
      if (found < 0) return nullptr;
      if (found == 0 || !PyCallable_Check(method.get())) continue;
      Ref result = Ref::steal(call_no_args(method.get()));
      if (!result) {
        PyErr_Clear();
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!no_args) return nullptr;
        result = Ref::steal(PyObject_Call(method.get(), no_args.get(), n_.exclude_none_kwargs));
        if (!result) {
          PyErr_Clear();
          continue;
        }
      }
      return run(result.get(), depth + 1);
    }

    if (PyDict_Check(o)) return convert_dict(o, depth);

    Ref items;
    const int has_items = lookup_attr(o, n_.items, items);
    if (has_items < 0) return nullptr;
    if (has_items) {
      Ref result = Ref::steal(call_no_args(items.get()));
      if (result) return convert_items(o, result.get(), depth);
      PyErr_Clear();
    }

    if (PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o)) return convert_sequence(o, depth);

    Ref attrs;
    const int has_attrs = lookup_attr(o, n_.dunder_dict, attrs);
    if (has_attrs < 0) return nullptr;
    if (has_attrs && PyDict_Check(attrs.get())) return run(attrs.get(), depth + 1);

    Ref repr = Ref::steal(PyObject_Repr(o));
    if (!repr) return nullptr;
    return lenient_copy(repr.get());
  }

 private:
  PyObject* marker(const char* prefix, PyObject* o) {
    std::string name;
    if (!type_name(n_, o, name)) return nullptr;
    return utf8_text(prefix + name + ">");
  }

  // repr() of an attribute for the ndarray text; a missing attribute reads
  // as None, a failing repr as the given fallback.
  std::string attr_repr(PyObject* o, PyObject* name, const char* fallback) {
    Ref value = Ref::steal(PyObject_GetAttr(o, name));
    if (!value) {
      PyErr_Clear();
      value = Ref::borrow(Py_None);
    }
    Ref repr = Ref::steal(PyObject_Repr(value.get()));
    std::string out;
    if (repr && lenient_utf8(repr.get(), out)) return out;
    PyErr_Clear();
    return fallback;
  }

  PyObject* ndarray_text(PyObject* o) {
    std::string text = "<ndarray shape=" + attr_repr(o, n_.shape, "<shape>") +
                       " dtype=" + attr_repr(o, n_.dtype, "<dtype>") + ">";
    return utf8_text(text);
  }

  PyObject* key_text(PyObject* key) {
    Ref s = Ref::steal(PyObject_Str(key));
    if (!s) return nullptr;
    return lenient_copy(s.get());
  }

  PyObject* convert_dict(PyObject* o, std::size_t depth) {
    seen_.insert(o);
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    DictIter it(o);
    Ref k;
    Ref v;
    for (;;) {
      const int r = it.next(k, v);
      if (r < 0) return nullptr;
      if (r == 0) break;
      Ref key = Ref::steal(key_text(k.get()));
      if (!key) return nullptr;
      Ref value = Ref::steal(run(v.get(), depth + 1));
      if (!value) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    seen_.erase(o);
    return out.release();
  }

  PyObject* convert_items(PyObject* o, PyObject* items, std::size_t depth) {
    seen_.insert(o);
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return nullptr;
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
      if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) continue;
      Ref key = Ref::steal(key_text(PyTuple_GET_ITEM(pair.get(), 0)));
      if (!key) return nullptr;
      Ref value = Ref::steal(run(PyTuple_GET_ITEM(pair.get(), 1), depth + 1));
      if (!value) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    seen_.erase(o);
    return out.release();
  }

  bool append(PyObject* list, PyObject* item, std::size_t depth) {
    Ref value = Ref::steal(run(item, depth + 1));
    return value && PyList_Append(list, value.get()) == 0;
  }

  PyObject* convert_sequence(PyObject* o, std::size_t depth) {
    seen_.insert(o);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    if (PyList_Check(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
        if (!append(out.get(), item.get(), depth)) return nullptr;
      }
    } else if (PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
        if (!append(out.get(), PyTuple_GET_ITEM(o, i), depth)) return nullptr;
      }
    } else {
      Ref it = Ref::steal(PyObject_GetIter(o));
      if (!it) return nullptr;
      while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!append(out.get(), item.get(), depth)) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    seen_.erase(o);
    return out.release();
  }

  const Names& n_;
  SeenSet& seen_;
};

// ---------------------------------------------------------------------------
// normalize_python_json

PyObject* base64_text(const char* data, std::size_t len) {
  return ascii_text(base64::encode(std::string_view(data, len), sodium_base64_VARIANT_ORIGINAL));
}

// The collector is paused while the normaliser rebuilds built-in values
// (dicts of str keys, lists, tuples, sets, scalars), which runs no Python
// code: its many new containers would otherwise start collection after
// collection. The pause ends for good before the first Python code runs (a
// lookup or call on another object, str() of another key), so that code,
// and any finalizer it lets run, sees the collector as the caller left it;
// until then the input is held unchanged by the caller, so nothing of it
// can be freed.
class Normalizer {
 public:
  explicit Normalizer(const Names& n) : n_(n) {}
  Normalizer(const Normalizer&) = delete;
  Normalizer& operator=(const Normalizer&) = delete;

  PyObject* run(PyObject* o) {
    RecursionGuard guard;
    if (!guard.ok()) return nullptr;
    return step(o);
  }

 private:
  PyObject* step(PyObject* o) {
    if (o == Py_None) return new_ref(o);
    // Built-in types have no "to_dict" and are no dataclasses: straight to
    // their own step.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type) return new_ref(o);
    if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o)) ? new_ref(o) : new_ref(Py_None);
    if (t == &PyDict_Type) return convert_dict(o);
    if (t == &PyList_Type) return convert_list(o);
    if (t == &PyTuple_Type) return convert_tuple(o);
    if (t == &PySet_Type) return convert_set(o);
    if (t == &PyBytes_Type) return base64_text(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));

    gc_pause_.end();
    Ref to_dict;
    const int found = lookup_attr(o, n_.to_dict, to_dict);
    if (found < 0) return nullptr;
    if (found) {
      Ref result = Ref::steal(call_no_args(to_dict.get()));
      if (result) return run(result.get());
      PyErr_Clear();
    }

    if (!PyType_Check(o)) {
      const int dc = is_dataclass(n_, o);
      if (dc < 0) {
        PyErr_Clear();
      } else if (dc) {
        if (PyObject* asdict = g_asdict.get()) {
          Ref d = Ref::steal(PyObject_CallOneArg(asdict, o));
          if (d) return run(d.get());
        }
        PyErr_Clear();
      }
    }

    if (PyDict_Check(o)) return convert_dict(o);
    if (PyList_Check(o)) return convert_list(o);
    if (PyTuple_Check(o)) return convert_tuple(o);
    if (PySet_Check(o)) return convert_set(o);

    if (datetime_loaded(n_) && PyDate_Check(o)) {
      PyObject* iso = PyObject_CallMethodObjArgs(o, n_.isoformat, nullptr);
      if (iso != nullptr) return iso;
      PyErr_Clear();
    }
    if (PyBytes_Check(o)) return base64_text(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    if (PyByteArray_Check(o)) {
      return base64_text(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    }

    if (PyObject* enum_type = g_enum_type.get()) {
      const int r = PyObject_IsInstance(o, enum_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref value = Ref::steal(PyObject_GetAttr(o, n_.value));
        if (value) return run(value.get());
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }

    if (PyObject* decimal_type = g_decimal_type.get()) {
      const int r = PyObject_IsInstance(o, decimal_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref f = Ref::steal(PyNumber_Float(o));
        if (f && PyFloat_Check(f.get()) && std::isfinite(PyFloat_AS_DOUBLE(f.get()))) return f.release();
        PyErr_Clear();
        return PyObject_Str(o);
      }
    } else {
      PyErr_Clear();
    }

    if (const NumpyTypes* np = numpy_types(n_)) {
      if (np->generic != nullptr) {
        const int r = PyObject_IsInstance(o, np->generic);
        if (r < 0) return nullptr;
        if (r) {
          Ref item = Ref::steal(PyObject_CallMethodObjArgs(o, n_.item, nullptr));
          if (item) return run(item.get());
          PyErr_Clear();
        }
      }
      if (np->ndarray != nullptr) {
        const int r = PyObject_IsInstance(o, np->ndarray);
        if (r < 0) return nullptr;
        if (r) {
          Ref list = Ref::steal(PyObject_CallMethodObjArgs(o, n_.tolist, nullptr));
          if (list) return run(list.get());
          PyErr_Clear();
        }
      }
    }

    if (PyFloat_Check(o)) {
      const double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return nullptr;
      return std::isfinite(d) ? PyFloat_FromDouble(d) : new_ref(Py_None);
    }
    return new_ref(o);
  }

  PyObject* convert_dict(PyObject* o) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    DictIter it(o);
    Ref k;
    Ref v;
    for (;;) {
      const int r = it.next(k, v);
      if (r < 0) return nullptr;
      if (r == 0) break;
      if (!PyUnicode_CheckExact(k.get())) gc_pause_.end();
      Ref s = Ref::steal(PyObject_Str(k.get()));
      if (!s) return nullptr;
      Ref key = Ref::steal(lenient_copy(s.get()));
      if (!key) return nullptr;
      Ref value = Ref::steal(run(v.get()));
      if (!value) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* convert_list(PyObject* o) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      Ref value = Ref::steal(run(item.get()));
      if (!value || PyList_Append(out.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* convert_tuple(PyObject* o) {
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    Ref out = Ref::steal(PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* value = run(PyTuple_GET_ITEM(o, i));
      if (value == nullptr) return nullptr;
      PyTuple_SET_ITEM(out.get(), i, value);
    }
    return out.release();
  }

  PyObject* convert_set(PyObject* o) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref value = Ref::steal(run(item.get()));
      if (!value || PyList_Append(out.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
  }

  const Names& n_;
  GcPause gc_pause_;
};

// ---------------------------------------------------------------------------
// Compact text written straight from Python objects.

// A growable byte buffer written through raw pointers: room() hands out
// space, commit() takes what was used of it.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(data_); }

  char* room(std::size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }
  void append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    size_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  std::string_view view() const noexcept { return {data_, size_}; }
  void clear() noexcept { size_ = 0; }
  // Empties the buffer and gives its memory back when it holds more than
  // `keep` bytes.
  void reset(std::size_t keep) noexcept {
    size_ = 0;
    if (cap_ > keep) {
      std::free(data_);
      data_ = nullptr;
      cap_ = 0;
    }
  }

 private:
  void grow(std::size_t n) {
    std::size_t cap = std::max<std::size_t>({cap_ * 2, size_ + n, 4096});
    void* p = std::realloc(data_, cap);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Used where the result is certain to equal writing the converted JSON
// value: only built-in values whose conversion runs no Python code. On
// anything else it gives up (returns false, no exception left set) and the
// caller takes the general road. `exact_only` admits only the built-in types
// themselves, as needed before normalisation (a subclass might carry a
// "to_dict"); after normalisation str and int subclasses are plain values.
// Texts are read from the strs' own characters, so nothing is left cached on
// the caller's objects.
class StraightWriter {
 public:
  StraightWriter(TextBuffer& out, bool exact_only) : out_(out), exact_only_(exact_only) {
    // A new writing: keys that kept shapes name by identity belong to
    // earlier ones and may be gone. A writer that gave up left its shapes
    // busy.
    ++epoch_;
    for (Shape& s : shapes_) s.busy = 0;
  }

  bool write(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return write_str(o);
    if (t == &PyLong_Type) return write_int(o);
    if (t == &PyFloat_Type) {
      out_.commit(json_text::write_float(out_.room(json_text::kMaxFloatText), PyFloat_AS_DOUBLE(o)));
      return true;
    }
    if (t == &PyDict_Type) return write_dict(o, depth);
    if (t == &PyList_Type) return write_items(reinterpret_cast<PyListObject*>(o)->ob_item, PyList_GET_SIZE(o), depth);
    if (o == Py_None) {
      out_.append("null", 4);
      return true;
    }
    if (o == Py_True) {
      out_.append("true", 4);
      return true;
    }
    if (o == Py_False) {
      out_.append("false", 5);
      return true;
    }
    if (t == &PyTuple_Type) {
      return write_items(reinterpret_cast<PyTupleObject*>(o)->ob_item, PyTuple_GET_SIZE(o), depth);
    }
    if (!exact_only_) {
      if (PyUnicode_Check(o)) return write_str(o);
      if (PyLong_Check(o)) return write_int(o);
    }
    return false;
  }

  // The text's shape, for making the str without decoding it again: the
  // widest str kind written (0 when all ASCII) and its length in characters.
  int max_kind() const noexcept { return max_kind_; }
  std::size_t chars(std::size_t bytes) const noexcept { return bytes - extra_; }

 private:
  // Deeper input goes the general road, which raises RecursionError at the
  // interpreter's limit.
  static constexpr int kMaxDepth = 256;

  struct Entry {
    PyObject* key;
    PyObject* value;
    // The first 8 characters of a one-byte-kind key, big-endian, so that
    // most comparisons are one integer compare; kWide for other keys.
    std::uint64_t prefix;
  };
  static constexpr std::uint64_t kWide = ~std::uint64_t{0};

  static std::uint64_t prefix_of(PyObject* k) {
    if (PyUnicode_KIND(k) != PyUnicode_1BYTE_KIND) return kWide;
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k));
    return text_prefix({static_cast<const char*>(PyUnicode_DATA(k)), n});
  }
  static bool entry_less(const Entry& a, const Entry& b) {
    // Different prefixes of narrow keys decide; equal ones (or a shorter
    // key padded with zeros) need the whole text.
    if (a.prefix != b.prefix && a.prefix != kWide && b.prefix != kWide) return a.prefix < b.prefix;
    return str_less(a.key, b.key);
  }

  // Writes the quoted text of a str at p, which has room for its length
  // times kMaxEscapedPerChar plus the quotes; notes the widest kind of a
  // non-ASCII str in `kind` and adds its UTF-8 continuation bytes to
  // `extra`. nullptr at a lone surrogate.
  static char* put_str(char* p, PyObject* s, int& kind, std::size_t& extra) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    *p++ = '"';
    if (PyUnicode_IS_ASCII(s)) {
      const auto* b = static_cast<const unsigned char*>(PyUnicode_DATA(s));
      const unsigned char* end = b + n;
      const std::size_t plain = copy_plain_ascii(b, n, p);
      b += plain;
      p += plain;
      while (b < end) {
        p = put_ascii<true>(p, *b++);
        copy_plain(b, end, p);
      }
    } else {
      // A str holds its characters in the narrowest kind that fits them.
      const int k = PyUnicode_KIND(s);
      if (k > kind) kind = k;
      p = encode_str<true>(s, p, extra);
      if (p == nullptr) return nullptr;
    }
    *p++ = '"';
    return p;
  }

  bool write_str(PyObject* s) {
    if (!ready(s)) {
      PyErr_Clear();
      return false;
    }
    char* p = out_.room(static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) * kMaxEscapedPerChar + 2);
    p = put_str(p, s, max_kind_, extra_);
    if (p == nullptr) return false;  // a lone surrogate: the general road reports it
    out_.commit(p);
    return true;
  }

  bool write_int(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    char* p = out_.room(24);
    if (overflow == 0) {
      out_.commit(std::to_chars(p, p + 24, v).ptr);
      return true;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out_.commit(std::to_chars(p, p + 24, u).ptr);
    return true;
  }

  bool write_items(PyObject* const* items, Py_ssize_t n, int depth) {
    if (depth >= kMaxDepth) return false;
    out_.put('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i != 0) out_.put(',');
      if (!write(items[i], depth + 1)) return false;
    }
    out_.put(']');
    return true;
  }

  bool write_dict(PyObject* o, int depth) {
    if (depth >= kMaxDepth) return false;
    const std::size_t base = entries_.size();
    struct Drop {  // the shared vector is left as it was found
      std::size_t base;
      ~Drop() { entries_.resize(base); }
    } drop{base};
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (exact_only_ ? !PyUnicode_CheckExact(k) : !PyUnicode_Check(k)) return false;
      if (!ready(k)) {
        PyErr_Clear();
        return false;
      }
      entries_.push_back(Entry{k, v, 0});
    }
    const std::size_t n = entries_.size() - base;
    if (n >= 2 && n <= kMaxShapeKeys) {
      if (const Shape* shape = known_shape(base, n)) return write_shaped(*shape, base, depth);
    }
    return write_sorted(base, depth);
  }

  // The members entries_[base...] in byte order of their keys.
  bool write_sorted(std::size_t base, int depth) {
    const std::size_t end = entries_.size();
    bool sorted = true;
    for (std::size_t i = base; i < end; ++i) {
      Entry& e = entries_[i];
      e.prefix = prefix_of(e.key);
      if (sorted && i > base && !entry_less(entries_[i - 1], e)) sorted = false;
    }
    if (!sorted) sort_small(entries_.data() + base, entries_.data() + end, &entry_less);
    out_.put('{');
    // Indexes, not iterators: nested dictionaries grow the vector.
    for (std::size_t i = base; i < end; ++i) {
      if (i != base) out_.put(',');
      if (!write_str(entries_[i].key)) return false;
      out_.put(':');
      if (!write(entries_[i].value, depth + 1)) return false;
    }
    out_.put('}');
    return true;
  }

  // Dictionaries of one shape (the same keys in the same order, as in a
  // list of records, or the same record written call after call) are
  // common: once a shape has been seen twice, its key order and the text of
  // its keys are kept, so that later dictionaries of that shape only copy
  // that text between their values. A kept shape holds a copy of its keys'
  // characters, checked against every dictionary it is used for; only
  // within one writing, whose input keeps every key alive (no Python code
  // runs meanwhile), are keys also matched by identity.
  static constexpr std::size_t kMaxShapeKeys = 16;
  static constexpr std::size_t kShapeSlots = 16;
  // Room per shape for its keys' characters and for their JSON text;
  // shapes needing more are written the general way.
  static constexpr std::size_t kShapeKeyData = 320;
  static constexpr std::size_t kShapeText = 480;
  // The most room a shape's keys may claim before their text is written.
  static constexpr std::size_t kShapeScratch = 4096;
  // Key text is copied in blocks of this many bytes.
  static constexpr std::size_t kBlock = 16;
  struct Shape {
    std::size_t n;        // 0: a free slot
    std::uint64_t epoch;  // the writing whose keys `keys` names
    bool built;           // `order`, `text` and `kind`/`extra` are made
    int busy;             // writings of its dictionaries under way: kept as it is
    int kind;             // widest kind among non-ASCII keys
    std::size_t extra;    // UTF-8 continuation bytes of the key text
    PyObject* keys[kMaxShapeKeys];
    std::uint8_t key_kind[kMaxShapeKeys];
    // The i-th key's characters are key_data[key_at[i]..key_at[i + 1]).
    std::uint16_t key_at[kMaxShapeKeys + 1];
    char key_data[kShapeKeyData];
    std::uint8_t order[kMaxShapeKeys];  // dictionary position of the i-th key in byte order
    // "{" or "," with the i-th key's text and ":" are text[text_at[i]..text_at[i + 1]).
    std::uint16_t text_at[kMaxShapeKeys + 1];
    char text[kShapeText + kBlock];  // the block copies may read past the end
  };

  static bool same_key(const Shape& s, std::size_t i, PyObject* k) {
    const std::size_t bytes = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k)) * PyUnicode_KIND(k);
    return s.key_kind[i] == PyUnicode_KIND(k) && static_cast<std::size_t>(s.key_at[i + 1] - s.key_at[i]) == bytes &&
           same_bytes(s.key_data + s.key_at[i], static_cast<const char*>(PyUnicode_DATA(k)), bytes);
  }

  Shape& shape_slot(const Entry* e, std::size_t n) {
    const PyObject* first = e[0].key;
    const PyObject* last = e[n - 1].key;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(first);
    const std::size_t h = n * 131 + static_cast<std::size_t>(len) * 31 +
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(last)) * 7 +
                          (len > 0 ? PyUnicode_READ_CHAR(first, 0) : 0);
    return shapes_[h % kShapeSlots];
  }

  // Keeps the keys of the members entries_[base...] in a free or unused
  // slot; false when their characters take too much room.
  bool remember(Shape& s, const Entry* e, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* k = e[i].key;
      const std::size_t bytes = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k)) * PyUnicode_KIND(k);
      if (bytes > kShapeKeyData - at) {
        s.n = 0;
        return false;
      }
      s.keys[i] = k;
      s.key_kind[i] = static_cast<std::uint8_t>(PyUnicode_KIND(k));
      s.key_at[i] = static_cast<std::uint16_t>(at);
      std::memcpy(s.key_data + at, PyUnicode_DATA(k), bytes);
      at += bytes;
    }
    s.key_at[n] = static_cast<std::uint16_t>(at);
    s.n = n;
    s.epoch = epoch_;
    s.built = false;
    return true;
  }

  // The kept shape of the members entries_[base...] (2 to kMaxShapeKeys of
  // them), or nullptr when they are not of one seen before.
  const Shape* known_shape(std::size_t base, std::size_t n) {
    const Entry* e = entries_.data() + base;
    Shape& s = shape_slot(e, n);
    bool same = s.n == n;
    const bool this_writing = s.epoch == epoch_;
    for (std::size_t i = 0; same && i < n; ++i)
      same = (this_writing && s.keys[i] == e[i].key) || same_key(s, i, e[i].key);
    if (!same) {
      if (s.busy == 0) remember(s, e, n);  // kept when it comes again
      return nullptr;
    }
    // The same characters: the keys of this writing stand for them from now
    // on (order and text stay as they are, also while busy).
    for (std::size_t i = 0; i < n; ++i) s.keys[i] = e[i].key;
    s.epoch = epoch_;
    if (!s.built && !build_shape(s, base)) return nullptr;
    return &s;
  }

  // Orders the shape's keys and writes their text; false (the shape then
  // dropped) when the text would be too long or cannot be written.
  bool build_shape(Shape& s, std::size_t base) {
    Entry* e = entries_.data() + base;
    const std::size_t n = s.n;
    std::size_t room = 0;
    for (std::size_t i = 0; i < n; ++i) {
      e[i].prefix = prefix_of(e[i].key);
      room += static_cast<std::size_t>(PyUnicode_GET_LENGTH(e[i].key)) * kMaxEscapedPerChar + 4;
    }
    // The room is the most the keys could need (every character escaped);
    // keys beyond ASCII mostly take far less, so the text is written aside
    // and kept when it fits.
    if (room > kShapeScratch) {
      s.n = 0;
      return false;
    }
    std::uint8_t order[kMaxShapeKeys];
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint8_t>(i);
    sort_small(order, order + n, [e](std::uint8_t a, std::uint8_t b) { return entry_less(e[a], e[b]); });
    char scratch[kShapeScratch];
    char* p = scratch;
    std::uint16_t text_at[kMaxShapeKeys + 1];
    int kind = 0;
    std::size_t extra = 0;
    for (std::size_t i = 0; i < n; ++i) {
      text_at[i] = static_cast<std::uint16_t>(p - scratch);
      *p++ = i == 0 ? '{' : ',';
      p = put_str(p, e[order[i]].key, kind, extra);
      if (p == nullptr) {
        s.n = 0;
        return false;
      }
      *p++ = ':';
    }
    const auto length = static_cast<std::size_t>(p - scratch);
    if (length > kShapeText) {
      s.n = 0;
      return false;
    }
    std::memcpy(s.text, scratch, length);
    std::memset(s.text + length, 0, kBlock);  // read, never used, by the block copies
    for (std::size_t i = 0; i < n; ++i) {
      s.order[i] = order[i];
      s.text_at[i] = text_at[i];
    }
    s.text_at[n] = static_cast<std::uint16_t>(length);
    s.kind = kind;
    s.extra = extra;
    s.built = true;
    return true;
  }

  bool write_shaped(const Shape& cs, std::size_t base, int depth) {
    // Not changed while busy: nested dictionaries only read it.
    Shape& s = const_cast<Shape&>(cs);
    ++s.busy;
    for (std::size_t i = 0; i < s.n; ++i) {
      const std::size_t len = s.text_at[i + 1] - s.text_at[i];
      const char* text = s.text + s.text_at[i];
      char* p = out_.room(len + kBlock);
      for (std::size_t j = 0; j < len; j += kBlock) std::memcpy(p + j, text + j, kBlock);
      out_.commit(p + len);
      if (!write(entries_[base + s.order[i]].value, depth + 1)) return false;
    }
    --s.busy;
    out_.put('}');
    if (s.kind > max_kind_) max_kind_ = s.kind;
    extra_ += s.extra;
    return true;
  }

  TextBuffer& out_;
  bool exact_only_;
  int max_kind_ = 0;
  std::size_t extra_ = 0;  // UTF-8 continuation bytes written
  // The members of the open dicts and the kept shapes. Kept between
  // writers: no Python code runs while one writes, so no other writer can
  // use them meanwhile.
  static inline std::vector<Entry> entries_;
  static inline Shape shapes_[kShapeSlots];
  static inline std::uint64_t epoch_ = 0;  // counts the writers
};

// What is known of written text: `max_kind` is the widest str kind in it
// (0: ASCII only), `chars` its length in characters; -1 when unknown.
struct TextShape {
  int max_kind = -1;
  std::size_t chars = 0;
};

bool dumps_text(PyObject* obj, TextBuffer& out, TextShape& shape) {
  {
    StraightWriter w(out, /*exact_only=*/true);
    if (w.write(obj, 0)) {
      shape.max_kind = w.max_kind();
      shape.chars = w.chars(out.view().size());
      return true;
    }
  }
  out.clear();
  const Names* n = names();
  if (n == nullptr) return false;
  Ref normalized = Ref::steal(Normalizer(*n).run(obj));
  if (!normalized) return false;
  {
    StraightWriter w(out, /*exact_only=*/false);
    if (w.write(normalized.get(), 0)) {
      shape.max_kind = w.max_kind();
      shape.chars = w.chars(out.view().size());
      return true;
    }
  }
  out.clear();
  Owned value;
  if (!direct_or_raise(normalized.get(), *value)) return false;
  std::string text;
  json_text::append_compact(text, *value);
  out.append(text.data(), text.size());
  shape.max_kind = -1;
  return true;
}

// The str of written text, made straight from its UTF-8 when its shape is
// known.
PyObject* text_of(std::string_view s, const TextShape& shape) {
  if (shape.max_kind < 0) return utf8_text(s);
  json_text::TextInfo info;
  info.chars = shape.chars;
  info.max_char = shape.max_kind == 0                        ? 0x7F
                  : shape.max_kind == PyUnicode_1BYTE_KIND   ? 0xFF
                  : shape.max_kind == PyUnicode_2BYTE_KIND   ? 0xFFFF
                                                             : 0x10FFFF;
  return text_str(s, info);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations. Memory exhaustion inside C++ containers is raised as
// MemoryError like any allocation failure of the interpreter.

PyObject* value_to_pyobject(const Json& value) {
  try {
    GcPause pause;
    PyObject* r = to_python(value);
    PyObject* failure = r == nullptr ? PyErr_Occurred() : nullptr;
    if (failure != nullptr && failure != PyExc_ValueError && failure != PyExc_MemoryError) {
      // A text that is not UTF-8 and the like: the converter's ValueError.
      Ref text = take_error_text();
      if (text) {
        PyErr_SetObject(PyExc_ValueError, text.get());
      } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ValueError, "JSON value cannot be converted to Python");
      }
    }
    return r;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* text_to_pyobject(std::string_view text, json_text::ReadError& error) {
  try {
    json_text::Cursor c(text);
    GcPause pause;
    PyBuilder builder;
    if (c.read_events(builder) && c.expect_end()) return builder.take();
    // A reader failure carries its text and leaves no Python exception; a
    // builder failure (memory) is the Python exception already set.
    if (c.failed()) error = c.take_error();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* key_text(std::string_view utf8) {
  try {
    return key_str(utf8);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* utf8_str(std::string_view utf8) { return utf8_text(utf8); }

bool from_python_direct(PyObject* obj, Json& out) {
  try {
    return direct_or_raise(obj, out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

bool value_from_pyobject(PyObject* obj, Json& out) {
  try {
    {
      ReleaseUnlessKept partial(out);
      Direct d;
      if (d.convert(obj, out)) return partial.keep();
    }
    PyErr_Clear();
    out = nullptr;
    const Names* n = names();
    if (n == nullptr) return false;
    Ref normalized = Ref::steal(Normalizer(*n).run(obj));
    if (!normalized) return false;
    return direct_or_raise(normalized.get(), out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

bool kwargs_to_value(PyObject* kwargs, Json& out) {
  if (kwargs == nullptr || (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0)) {
    out = Json::object();
    return true;
  }
  Ref jsonable = Ref::steal(to_jsonable(kwargs));
  if (!jsonable) return false;
  return from_python_direct(jsonable.get(), out);
}

PyObject* to_jsonable_inner(PyObject* obj, SeenSet& seen, std::size_t depth) {
  try {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    return Jsonable(*n, seen).run(obj, depth);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* to_jsonable(PyObject* obj) {
  SeenSet seen;
  return to_jsonable_inner(obj, seen, 0);
}

PyObject* normalize_python_json(PyObject* obj) {
  try {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    return Normalizer(*n).run(obj);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

bool dumps_http_json(PyObject* obj, std::string& out) {
  try {
    out.clear();
    TextBuffer text;
    TextShape shape;
    if (!dumps_text(obj, text, shape)) return false;
    out.assign(text.view());
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

PyObject* dumps_http_json(PyObject* obj) {
  // The text is built in a buffer kept between calls, so that large bodies
  // do not grow (copy and fault in) a fresh buffer every time; a buffer
  // beyond kKeptScratch is given back. Re-entrant calls (from dump methods
  // run while normalising) are safe: the buffer holds text only while no
  // Python code runs.
  static TextBuffer scratch;
  constexpr std::size_t kKeptScratch = std::size_t{16} << 20;
  struct Release {
    TextBuffer& b;
    ~Release() { b.reset(kKeptScratch); }
  } release{scratch};
  try {
    scratch.clear();
    TextShape shape;
    if (!dumps_text(obj, scratch, shape)) return nullptr;
    return text_of(scratch.view(), shape);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

namespace {

// Deeper than this, release() leaves the rest to the ordinary destructor,
// so that its own recursion stays small.
constexpr int kMaxReleaseDepth = 512;

void release_at(Json& v, int depth) noexcept {
  if (depth >= kMaxReleaseDepth) return;
  // Destroying a scalar or an empty container allocates nothing.
  if (auto* arr = v.get_ptr<Json::array_t*>()) {
    while (!arr->empty()) {
      release_at(arr->back(), depth + 1);
      arr->pop_back();
    }
  } else if (auto* obj = v.get_ptr<JsonMap*>()) {
    while (!obj->empty()) {
      const auto last = std::prev(obj->end());
      release_at(last->second, depth + 1);
      obj->erase(last);
    }
  }
}

}  // namespace

void release(Json& v) noexcept { release_at(v, 0); }

void merge_json_map(JsonMap& target, Json value) {
  if (!value.is_object()) return;
  for (auto& [key, item] : value.get_ref<JsonMap&>()) target.insert_or_assign(key, std::move(item));
}

bool py_to_map(PyObject* obj, UnorderedJsonMap& out) {
  out.clear();
  if (obj == nullptr || obj == Py_None) return true;
  try {
    if (!PyDict_Check(obj)) {
      PyObject* map_abc = g_mapping_abc.get();
      if (map_abc == nullptr) return false;
      const int r = PyObject_IsInstance(obj, map_abc);
      if (r < 0) return false;
      if (r == 0) {
        PyErr_SetString(PyExc_ValueError, cannot_convert(obj, "Mapping").c_str());
        return false;
      }
    }
    Owned value;
    if (!direct_or_raise(obj, *value)) return false;
    for (auto& [key, item] : value->get_ref<JsonMap&>()) out.emplace(key, std::move(item));
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

}  // namespace json_bridge
