#include "py_source.hpp"

#include "json_bridge.hpp"

namespace py_source {

using frame::Ref;

std::string take_pending_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref text = frame::check_ref(PyObject_Str(v ? v.get() : Py_None));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (p == nullptr) throw frame::PyErrSet{};
  return std::string(p, static_cast<std::size_t>(n));
}

void read_json_value(PyObject* obj, records::Json& out, std::string_view prefix) {
  if (json_bridge::from_python_direct(obj, out)) return;
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw frame::PyErrSet{};
  frame::raise(PyExc_ValueError, std::string(prefix) + take_pending_text());
}

namespace {

// Takes the pending exception's text as a reader message when it is a
// conversion failure (ValueError, lone surrogates included, or TypeError);
// anything else stays pending for the caller to raise.
bool take_conversion_error(std::string& error) {
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  error = take_pending_text();
  return true;
}

// The reader's "invalid type" message for a container of the wrong kind,
// described through its JSON form when it has one.
std::string wrong_kind(PyObject* obj, std::string_view expected) {
  records::Json v;
  if (json_bridge::from_python_direct(obj, v)) return records::invalid_type(v, expected);
  frame::discard_error_or_throw();
  return "invalid type: " + std::string(Py_TYPE(obj)->tp_name) + ", expected " + std::string(expected);
}

// 1 for a dict or an instance of collections.abc.Mapping, 0 for anything
// else, -1 with an exception set.
int is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return 1;
  static PyObject* mapping = nullptr;  // kept for the process
  if (mapping == nullptr) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    mapping = PyObject_GetAttrString(abc.get(), "Mapping");
    if (mapping == nullptr) return -1;
  }
  return PyObject_IsInstance(obj, mapping);
}

bool is_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyAnySet_Check(obj)) return true;
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || PyDict_Check(obj)) return false;
  return PySequence_Check(obj) != 0;
}

}  // namespace

bool PySource::read_json(records::Json& out, std::string& error) {
  if (json_bridge::from_python_direct(obj_, out)) return true;
  take_conversion_error(error);
  return false;
}

bool PySource::read_seq(records::FnRef<bool(Source&, std::string&)> each, std::string& error) {
  if (!is_sequence(obj_)) {
    error = wrong_kind(obj_, "a sequence");
    return false;
  }
  // A snapshot: an element's own code cannot change what is visited.
  Ref items = Ref::steal(PySequence_List(obj_));
  if (!items) {
    take_conversion_error(error);
    return false;
  }
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PySource item(PyList_GET_ITEM(items.get(), i));
    if (!each(item, error)) return false;
  }
  return true;
}

bool PySource::read_map(records::FnRef<bool(std::string_view, Source&, std::string&)> each, std::string& error) {
  const int mapping = is_mapping(obj_);
  if (mapping < 0) throw frame::PyErrSet{};
  if (mapping == 0) {
    error = wrong_kind(obj_, "a map");
    return false;
  }
  // A snapshot of the items: nothing read may depend on the mapping staying
  // unchanged.
  Ref items = Ref::steal(PyDict_Check(obj_) ? PyDict_Items(obj_) : PyMapping_Items(obj_));
  if (!items) {
    take_conversion_error(error);
    return false;
  }
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      error = "mapping items must be (key, value) pairs";
      return false;
    }
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) {
      error = std::string(records::kKeyNotText);
      return false;
    }
    Py_ssize_t len = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &len);
    if (k == nullptr) {
      take_conversion_error(error);
      return false;
    }
    PySource value(PyTuple_GET_ITEM(pair, 1));
    if (!each(std::string_view(k, static_cast<std::size_t>(len)), value, error)) return false;
  }
  return true;
}

}  // namespace py_source
