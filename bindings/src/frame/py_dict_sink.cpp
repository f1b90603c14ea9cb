#include "py_dict_sink.hpp"

#include <algorithm>
#include <cmath>

#include "json_bridge.hpp"

namespace py_dict_sink {

namespace {

// The text as str; a text that is not UTF-8 fails as the JSON bridge does,
// with a ValueError carrying the decoder's message.
PyObject* make_str(std::string_view s) {
  PyObject* r = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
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

void release_members(std::vector<std::pair<std::string_view, PyObject*>>& members) {
  for (auto& m : members) Py_XDECREF(m.second);
  members.clear();
}

}  // namespace

PyDictSink::~PyDictSink() {
  for (auto& level : stack_) {
    release_members(level.members);
    Py_XDECREF(level.container);
  }
  Py_XDECREF(root_);
}

void PyDictSink::fail() {
  failed_ = true;
  for (auto& level : stack_) {
    release_members(level.members);
    Py_XDECREF(level.container);
  }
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
    const int rc = PyList_Append(top.container, v);
    Py_DECREF(v);
    if (rc < 0) fail();
    return;
  }
  if (order_ == KeyOrder::Sorted) {
    top.members.emplace_back(key_, v);
    return;
  }
  PyObject* k = make_str(key_);
  if (k == nullptr) {
    Py_DECREF(v);
    return fail();
  }
  const int rc = PyDict_SetItem(top.container, k, v);
  Py_DECREF(k);
  Py_DECREF(v);
  if (rc < 0) fail();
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

void PyDictSink::begin_object(std::size_t) {
  if (failed_) return;
  PyObject* d = PyDict_New();
  if (d == nullptr) return fail();
  stack_.push_back(Level{d, true, key_, {}});
}

void PyDictSink::write_key(std::string_view key) {
  if (!failed_) key_ = key;
}

void PyDictSink::end_object() {
  if (failed_) return;
  Level level = std::move(stack_.back());
  stack_.pop_back();
  if (order_ == KeyOrder::Sorted) {
    // Byte order of UTF-8 keys is code point order; a stable sort keeps the
    // last of equal keys last, so it wins as in a JSON object.
    std::stable_sort(level.members.begin(), level.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, v] : level.members) {
      PyObject* key = make_str(k);
      const int rc = key == nullptr ? -1 : PyDict_SetItem(level.container, key, v);
      Py_XDECREF(key);
      if (rc < 0) {
        release_members(level.members);
        Py_DECREF(level.container);
        return fail();
      }
    }
    release_members(level.members);
  }
  key_ = level.key;
  put(level.container);
}

void PyDictSink::begin_array(std::size_t) {
  if (failed_) return;
  PyObject* l = PyList_New(0);
  if (l == nullptr) return fail();
  stack_.push_back(Level{l, false, key_, {}});
}

void PyDictSink::end_array() {
  if (failed_) return;
  Level level = std::move(stack_.back());
  stack_.pop_back();
  key_ = level.key;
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
