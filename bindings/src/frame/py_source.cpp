#include "py_source.hpp"

#include "json_bridge.hpp"

namespace py_source {

using frame::Ref;

namespace {

// Takes the pending exception as a reader message when it is the bridge's
// ValueError; any other exception stays pending for the caller to raise.
bool take_conversion_message(std::string& error) {
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(tb);
  Ref text = Ref::steal(value ? PyObject_Str(value) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    error = "invalid value";
  } else {
    error = utf8;
  }
  return true;
}

// The reader's "invalid type" message for a container that has the wrong
// kind, described through its JSON form when it has one.
std::string wrong_kind(PyObject* obj, std::string_view expected) {
  records::Json v;
  if (json_bridge::from_python_direct(obj, v)) return records::invalid_type(v, expected);
  PyErr_Clear();
  return "invalid type: " + std::string(Py_TYPE(obj)->tp_name) + ", expected " + std::string(expected);
}

bool is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
  if (!mapping) {
    PyErr_Clear();
    return false;
  }
  const int r = PyObject_IsInstance(obj, mapping.get());
  if (r < 0) PyErr_Clear();
  return r > 0;
}

bool key_text(PyObject* key, std::string_view& out, std::string& error) {
  if (!PyUnicode_Check(key)) {
    error = std::string(records::kKeyNotText);
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(key, &n);
  if (p == nullptr) return false;  // lone surrogates: the UnicodeEncodeError stays pending
  out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool PySource::is_null() { return obj_ == Py_None; }

bool PySource::read_json(records::Json& out, std::string& error) {
  if (json_bridge::from_python_direct(obj_, out)) return true;
  take_conversion_message(error);
  return false;
}

bool PySource::read_seq(records::FnRef<bool(Source&, std::string&)> each, std::string& error) {
  if (!PyList_Check(obj_) && !PyTuple_Check(obj_)) {
    error = wrong_kind(obj_, "a sequence");
    return false;
  }
  // A list can change while it is read only through code run by the
  // conversions; each element is held for its step.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj_); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(obj_, i));
    PySource element(item.get());
    if (!each(element, error)) return false;
  }
  return true;
}

bool PySource::read_map(records::FnRef<bool(std::string_view, Source&, std::string&)> each, std::string& error) {
  if (PyDict_Check(obj_)) {
    // Iterate over a snapshot of the items: nothing read may depend on the
    // dict staying unchanged.
    Ref items = Ref::steal(PyDict_Items(obj_));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string_view key;
      if (!key_text(PyTuple_GET_ITEM(pair, 0), key, error)) return false;
      PySource value(PyTuple_GET_ITEM(pair, 1));
      if (!each(key, value, error)) return false;
    }
    return true;
  }
  if (!is_mapping(obj_)) {
    error = wrong_kind(obj_, "a map");
    return false;
  }
  Ref items = Ref::steal(PyMapping_Items(obj_));
  if (!items) return false;
  Ref fast = Ref::steal(PySequence_Fast(items.get(), "mapping items must be a sequence"));
  if (!fast) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      error = "mapping items must be (key, value) pairs";
      return false;
    }
    std::string_view key;
    if (!key_text(PyTuple_GET_ITEM(pair, 0), key, error)) return false;
    PySource value(PyTuple_GET_ITEM(pair, 1));
    if (!each(key, value, error)) return false;
  }
  return true;
}

}  // namespace py_source
