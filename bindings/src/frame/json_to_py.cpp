// JSON to Python objects: JSON text read straight into new objects (the
// reader's events build them, with no JSON value in between), a JSON value
// converted into new objects, and the shared strs of short keys that both
// hand out.
#include "json_bridge_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json_bridge {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Shared key strs. JSON answers and record forms repeat the same member
// names over and over: one str per short name, with its hash computed
// once, saves an allocation, a copy and a hash per member. The table holds
// its strs for the life of the process; a slot taken by another name is
// simply overwritten. Only touched with the interpreter lock held.

bool is_ascii(std::string_view s) {
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  return ascii_run_end(reinterpret_cast<const unsigned char*>(s.data()), end) == end;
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
    for (PyObject* o : stack_) frame::release(o);
    for (const Shape& shape : shapes_)
      for (std::size_t i = 0; i < shape.n; ++i) frame::release(shape.keys[i]);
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
    Ref owned = Ref::steal(o);  // released by the unwind when the stack cannot grow
    stack_.push_back(o);
    (void)owned.release();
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

}  // namespace

// ---------------------------------------------------------------------------
// Public operations (json_bridge.hpp).

PyObject* value_to_pyobject(const Json& value) {
  return frame::or_memory_error([&]() -> PyObject* {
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
  });
}

PyObject* text_to_pyobject(std::string_view text, json_text::ReadError& error) {
  return frame::or_memory_error([&]() -> PyObject* {
    json_text::Cursor c(text);
    GcPause pause;
    PyBuilder builder;
    if (c.read_events(builder) && c.expect_end()) return builder.take();
    // A reader failure carries its text and leaves no Python exception; a
    // builder failure (memory) is the Python exception already set.
    if (c.failed()) error = c.take_error();
    return nullptr;
  });
}

PyObject* key_text(std::string_view utf8) {
  return frame::or_memory_error([&] { return key_str(utf8); });
}

}  // namespace json_bridge
