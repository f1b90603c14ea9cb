#include "frame/py_source.hpp"

#include <cstring>

#include <fmt/format.h>

#include "frame/json_bridge.hpp"

namespace py_source {

std::string take_pending_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  frame::Ref t = frame::Ref::steal(type), v = frame::Ref::steal(value), b = frame::Ref::steal(tb);
  frame::Ref text = frame::check_ref(PyObject_Str(v ? v.get() : Py_None));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (p == nullptr) throw frame::PyErrSet{};
  return std::string(p, static_cast<std::size_t>(n));
}

namespace {

std::string short_type_name(PyObject* obj) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot ? dot + 1 : full;
}

// Takes the pending exception's text when it is a conversion failure
// (ValueError or TypeError); anything else stays pending for the caller.
bool take_conversion_error(std::string& error) {
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  error = take_pending_text();
  return true;
}

// 1 for a dict or an instance of collections.abc.Mapping, 0 for anything
// else, -1 with an exception set.
int is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return 1;
  static PyObject* mapping = nullptr;  // kept for the process
  if (mapping == nullptr) {
    frame::Ref abc = frame::Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    mapping = PyObject_GetAttrString(abc.get(), "Mapping");
    if (mapping == nullptr) return -1;
  }
  return PyObject_IsInstance(obj, mapping);
}

}  // namespace

bool PySource::read_json(records::Json& out, std::string& error) {
  if (json_bridge::from_python_direct(obj_, out)) return true;
  take_conversion_error(error);
  return false;
}

bool PySource::read_seq(records::FnRef<bool(Source&, std::string&)> each, std::string& error) {
  if (PyUnicode_Check(obj_) || PyBytes_Check(obj_) || PyByteArray_Check(obj_) || PyDict_Check(obj_) ||
      (!PySequence_Check(obj_) && !PyAnySet_Check(obj_))) {
    error = fmt::format("'{}' object cannot be converted to 'Sequence'", short_type_name(obj_));
    return false;
  }
  // A snapshot: an element's own code cannot change what is visited.
  frame::Ref items = frame::Ref::steal(PySequence_List(obj_));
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
  frame::Ref items;
  const int mapping = is_mapping(obj_);
  if (mapping < 0) throw frame::PyErrSet{};
  if (PyDict_Check(obj_)) {
    items = frame::Ref::steal(PyDict_Items(obj_));
  } else if (mapping == 1) {
    items = frame::Ref::steal(PyMapping_Items(obj_));
  } else {
    error = fmt::format("'{}' object cannot be converted to 'Mapping'", short_type_name(obj_));
    return false;
  }
  if (!items) {
    take_conversion_error(error);
    return false;
  }
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      error = "mapping items must be pairs";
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
