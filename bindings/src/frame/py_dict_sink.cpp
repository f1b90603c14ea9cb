#include "py_dict_sink.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "json_bridge.hpp"

namespace py_dict_sink {

namespace {

// A text that is not UTF-8 fails as the JSON bridge does, with a ValueError
// carrying the decoder's message: `r` passes through otherwise.
PyObject* decoded(PyObject* r) {
  if (r != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return r;
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  PyObject* text = exc != nullptr ? PyObject_Str(exc) : nullptr;
  Py_XDECREF(type);
  Py_XDECREF(exc);
  Py_XDECREF(tb);
  if (text != nullptr) {
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* make_str(std::string_view s) { return decoded(json_bridge::utf8_str(s)); }

// Member names repeat from record to record: shared strs.
PyObject* make_key(std::string_view s) { return decoded(json_bridge::key_text(s)); }

// Field names live in the records' static tables: one str per name, found
// by the name's address (a borrowed reference, kept for the process). The
// table has room for every name of the program (several hundred): a name
// mostly sits in its own slot, else in one of the few after it. A str once
// handed out is never released (the sink's open levels borrow it), so when
// all of those slots are taken the name is made from its text each time.
class FieldNames {
 public:
  PyObject* get(std::string_view name) {
    const Slot& slot = slots_[home(name)];
    if (slot.data == name.data() && slot.size == name.size()) return slot.str;
    return find_or_make(name);
  }

 private:
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    PyObject* str = nullptr;
  };
  static constexpr unsigned kSlotBits = 11;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::size_t kProbes = 8;

  static std::size_t home(std::string_view name) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(name.data()) * 0x9E3779B97F4A7C15ULL) >>
                                    (64 - kSlotBits));
  }

  // Kept out of line: the common case above stays a few instructions.
  [[gnu::noinline]] PyObject* find_or_make(std::string_view name) {
    const std::size_t first = home(name);
    Slot* free_slot = slots_[first].data == nullptr ? &slots_[first] : nullptr;
    for (std::size_t i = 1; free_slot == nullptr && i < kProbes; ++i) {
      Slot& slot = slots_[(first + i) & (kSlots - 1)];
      if (slot.data == name.data() && slot.size == name.size()) return slot.str;
      if (slot.data == nullptr) free_slot = &slot;
    }
    if (free_slot == nullptr) return nullptr;  // no exception: the caller makes the key
    PyObject* str = make_key(name);
    if (str == nullptr) return nullptr;
    *free_slot = Slot{name.data(), name.size(), str};
    return str;
  }

  Slot slots_[kSlots];
};

FieldNames g_field_names;

// Byte order of two keys (short ones: no call to memcmp).
bool key_before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

}  // namespace

PyDictSink::~PyDictSink() {
  for (auto& level : stack_) {
    if (level.container != nullptr) frame::release(level.container);
  }
  if (root_ != nullptr) frame::release(root_);
}

void PyDictSink::fail() {
  failed_ = true;
  for (auto& level : stack_) Py_XDECREF(level.container);
  stack_.clear();
  Py_CLEAR(root_);
}

void PyDictSink::put(PyObject* v) {
  if (failed_) {
    Py_XDECREF(v);
    return;
  }
  if (v == nullptr) return fail();
  if (stack_.empty()) {
    Py_XDECREF(root_);
    root_ = v;
    return;
  }
  Level& top = stack_.back();
  if (!top.is_object) {
    if (top.filled < top.size) {
      PyList_SET_ITEM(top.container, top.filled++, v);
      return;
    }
    const int rc = PyList_Append(top.container, v);
    Py_DECREF(v);
    if (rc < 0) fail();
    return;
  }
  if (order_ == KeyOrder::Sorted) {
    // Records write their fields sorted and maps come sorted: keys almost
    // always arrive in order and go straight in.
    if (PyDict_GET_SIZE(top.container) != 0 && !key_before(top.last_key, key_)) top.disordered = true;
    top.last_key = key_;
  }
  PyObject* k = field_key_ != nullptr ? (Py_INCREF(field_key_), field_key_) : make_key(key_);
  if (k == nullptr) {
    Py_DECREF(v);
    return fail();
  }
  const int rc = PyDict_SetItem(top.container, k, v);
  Py_DECREF(k);
  Py_DECREF(v);
  if (rc < 0) fail();
}

void PyDictSink::push(const Level& level) {
  // Records nest a few levels deep: room for them at once, not by doubling.
  if (stack_.empty()) stack_.reserve(8);
  stack_.push_back(level);
}

void PyDictSink::write_null() {
  Py_INCREF(Py_None);
  put(Py_None);
}
void PyDictSink::write_bool(bool v) { put(PyBool_FromLong(v ? 1 : 0)); }
void PyDictSink::write_i64(std::int64_t v) { put(PyLong_FromLongLong(v)); }
void PyDictSink::write_u64(std::uint64_t v) { put(PyLong_FromUnsignedLongLong(v)); }
void PyDictSink::write_f64(double v) {
  if (order_ == KeyOrder::Sorted && !std::isfinite(v)) return write_null();
  put(PyFloat_FromDouble(v));
}
void PyDictSink::write_string(std::string_view v) {
  if (failed_) return;
  put(make_str(v));
}

void PyDictSink::begin_object(std::size_t size) {
  if (failed_) return;
#if PY_VERSION_HEX >= 0x030D0000
  (void)size;
  PyObject* d = PyDict_New();
#else
  PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
#endif
  if (d == nullptr) return fail();
  push(Level{d, true, key_, field_key_, {}, false, 0, 0});
}

void PyDictSink::write_key(std::string_view key) {
  if (failed_) return;
  key_ = key;
  field_key_ = nullptr;
}

void PyDictSink::write_field_name(std::string_view name) {
  if (failed_) return;
  key_ = name;
  field_key_ = g_field_names.get(name);
  if (field_key_ == nullptr && PyErr_Occurred()) fail();  // else put() makes the key from key_
}

namespace {

// The dict again with its keys in code point order (the byte order of
// their UTF-8), which a repeated key cannot disturb: the dict holds each
// key once, with its last value.
PyObject* sorted_copy(PyObject* dict) {
  std::vector<std::pair<PyObject*, PyObject*>> items;
  items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(k, v);
  bool failed = false;
  std::sort(items.begin(), items.end(), [&failed](const auto& a, const auto& b) {
    const int c = PyUnicode_Compare(a.first, b.first);
    if (c == -1 && PyErr_Occurred()) failed = true;
    return c < 0;
  });
  if (failed) return nullptr;
  PyObject* out = PyDict_New();
  if (out == nullptr) return nullptr;
  for (const auto& [key, value] : items) {
    if (PyDict_SetItem(out, key, value) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

}  // namespace

void PyDictSink::end_object() {
  if (failed_) return;
  Level level = stack_.back();
  stack_.pop_back();
  if (level.disordered) {
    PyObject* sorted = sorted_copy(level.container);
    Py_DECREF(level.container);
    if (sorted == nullptr) return fail();
    level.container = sorted;
  }
  key_ = level.key;
  field_key_ = level.field_key;
  put(level.container);
}

void PyDictSink::begin_array(std::size_t size) {
  if (failed_) return;
  // The size is a promise of the writer; the list is made whole and filled
  // in place, and cut or grown at the end should the promise not hold.
  PyObject* l = PyList_New(static_cast<Py_ssize_t>(size));
  if (l == nullptr) return fail();
  push(Level{l, false, key_, field_key_, {}, false, 0, static_cast<Py_ssize_t>(size)});
}

void PyDictSink::end_array() {
  if (failed_) return;
  Level level = stack_.back();
  stack_.pop_back();
  if (level.filled < level.size && PyList_SetSlice(level.container, level.filled, level.size, nullptr) < 0) {
    Py_DECREF(level.container);
    return fail();
  }
  key_ = level.key;
  field_key_ = level.field_key;
  put(level.container);
}

void PyDictSink::write_json(const records::Json& v) {
  if (failed_) return;
  put(json_bridge::value_to_pyobject(v));
}

PyObject* PyDictSink::take() noexcept {
  if (failed_) return nullptr;
  if (root_ == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "nothing was written");
  return std::exchange(root_, nullptr);
}

}  // namespace py_dict_sink
