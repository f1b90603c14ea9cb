// The compact JSON text of Python objects (dumps_http_json). Built-in values
// are written straight from the objects, keys in byte order, the key text of
// dictionaries of a repeated shape kept and copied; anything else is
// normalised first, and what the straight writer still cannot take goes
// through a JSON value and the core's writer.
#include "json_bridge_internal.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace json_bridge {

using namespace detail;

namespace {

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

  // Inlined into write, with write_sorted: a dictionary's members are the
  // writer's hot loop, and a call per dictionary costs more than it saves.
  [[gnu::always_inline]] bool write_dict(PyObject* o, int depth) {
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
  [[gnu::always_inline]] bool write_sorted(std::size_t base, int depth) {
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

  // Kept out of line: inlined into write, where every key of a shaped
  // dictionary is checked, it makes the writer's loop larger and slower.
  [[gnu::noinline]] static bool same_key_text(const char* a, const char* b, std::size_t n) {
    return same_bytes(a, b, n);
  }

  static bool same_key(const Shape& s, std::size_t i, PyObject* k) {
    const std::size_t bytes = static_cast<std::size_t>(PyUnicode_GET_LENGTH(k)) * PyUnicode_KIND(k);
    return s.key_kind[i] == PyUnicode_KIND(k) && static_cast<std::size_t>(s.key_at[i + 1] - s.key_at[i]) == bytes &&
           same_key_text(s.key_data + s.key_at[i], static_cast<const char*>(PyUnicode_DATA(k)), bytes);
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
  Ref normalized = Ref::steal(normalize_python_json(obj));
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
// Public operations (json_bridge.hpp).

bool dumps_http_json(PyObject* obj, std::string& out) {
  return frame::or_memory_error([&] {
    out.clear();
    TextBuffer text;
    TextShape shape;
    if (!dumps_text(obj, text, shape)) return false;
    out.assign(text.view());
    return true;
  });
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
  return frame::or_memory_error([&]() -> PyObject* {
    scratch.clear();
    TextShape shape;
    if (!dumps_text(obj, scratch, shape)) return nullptr;
    return text_of(scratch.view(), shape);
  });
}

}  // namespace json_bridge
