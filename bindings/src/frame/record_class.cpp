#include "record_class.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "json_bridge.hpp"
#include "py_dict_sink.hpp"

namespace record_class {
namespace {

using frame::Access;
using frame::Borrow;
using py_dict_sink::KeyOrder;
using py_dict_sink::PyDictSink;

Object* as_object(PyObject* self) noexcept { return reinterpret_cast<Object*>(self); }

// Every hook that reaches the record comes through here. An object that was
// allocated without its record (by tp_alloc alone, or by a __new__ that
// Python code put on a mutable type) holds nothing to read: TypeError.
Object& initialized(PyObject* self) {
  Object* o = as_object(self);
  if (o->ops == nullptr) {
    const char* name = Py_TYPE(self)->tp_name;
    const char* dot = std::strrchr(name, '.');
    frame::raise_not_initialized(dot != nullptr ? dot + 1 : name);
  }
  return *o;
}

const RecordOps& ops_of(PyObject* self) { return *as_object(self)->ops; }

[[noreturn]] void raise_value_error(const std::string& text) { frame::raise(PyExc_ValueError, text); }

[[noreturn]] void raise_no_attribute(const RecordOps& ops, PyObject* name) {
  PyErr_Format(PyExc_AttributeError, "%s has no attribute '%U'", ops.python_name, name);
  throw frame::PyErrSet{};
}

[[noreturn]] void raise_not_exposed(const RecordOps& ops) {
  PyErr_Format(PyExc_AttributeError, "%s does not expose attributes", ops.python_name);
  throw frame::PyErrSet{};
}

// A new instance of `type` holding the record read from `v`.
PyObject* make(const RecordOps& ops, PyTypeObject* type, const Json& v) {
  frame::Ref obj = frame::check_ref(type->tp_alloc(type, 0));  // zero-filled: no record yet
  std::string error;
  if (!ops.read_into(v, as_object(obj.get())->record(), error)) raise_value_error(error);
  as_object(obj.get())->ops = &ops;
  return obj.release();
}

// The record written whole in byte order: what its JSON value gives Python.
PyObject* sorted_form(PyObject* self) {
  const RecordOps& ops = ops_of(self);
  PyDictSink sink(KeyOrder::Sorted);
  ops.write(sink, as_object(self)->record());
  return frame::check(sink.take());
}

bool per_field(const RecordOps& ops) { return ops.desc != nullptr && !ops.desc->has_flatten(); }

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw frame::PyErrSet{};
  return {p, static_cast<std::size_t>(n)};
}

// ------------------------------------------------------------ field slots

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t slot_count(const RecordOps& ops) { return per_field(ops) ? ops.desc->fields.size() : 0; }

std::size_t slots_offset(const RecordOps& ops) {
  const std::size_t end = offsetof(Object, storage) + ops.size;
  return (end + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*);
}

PyObject** value_slots(Object& o) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(&o) + slots_offset(*o.ops));
}

void clear_slots(Object& o) {
  PyObject** slots = value_slots(o);
  for (std::size_t i = 0, n = slot_count(*o.ops); i < n; ++i) {
    PyObject* v = std::exchange(slots[i], nullptr);
    if (v != nullptr) frame::release(v);
  }
}

// The index of the field named `name` (a str), or kNoField. Names written in
// code arrive interned, so identity finds them; other strs are compared by
// their text.
std::size_t field_index(const RecordOps& ops, PyObject* name) {
  const auto& fields = ops.desc->fields;
  if (ops.field_names == nullptr) {
    auto* names = new PyObject*[fields.size()]();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      PyObject* s = PyUnicode_FromStringAndSize(fields[i].name.data(), static_cast<Py_ssize_t>(fields[i].name.size()));
      if (s == nullptr) {
        for (std::size_t j = 0; j < i; ++j) Py_DECREF(names[j]);
        delete[] names;
        throw frame::PyErrSet{};
      }
      PyUnicode_InternInPlace(&s);
      names[i] = s;
    }
    ops.field_names = names;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (ops.field_names[i] == name) return i;
  const std::string_view text = utf8(name);
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == text) return i;
  return kNoField;
}

// Values that cannot change under the caller.
bool immutable_value(PyObject* v) {
  return v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v);
}

// Containers kept as the pattern of later reads: at most this deep and this
// many values, so that copying stays cheap and shallow, and a large field
// is not held twice.
constexpr int kMaxPatternDepth = 16;
constexpr std::size_t kMaxPatternValues = 256;

// Whether `v` (a field's Python value) can be kept: immutable values, or
// dicts and lists of them within the bounds above.
bool keepable(PyObject* v, int depth, std::size_t& values) {
  if (++values > kMaxPatternValues) return false;
  if (immutable_value(v)) return true;
  if (depth >= kMaxPatternDepth) return false;
  if (PyList_CheckExact(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
      if (!keepable(PyList_GET_ITEM(v, i), depth + 1, values)) return false;
    return true;
  }
  if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &k, &item))
      if (!keepable(item, depth + 1, values)) return false;
    return true;
  }
  return false;
}

// A copy of a kept value that shares nothing mutable with it: each read
// hands the caller containers of its own, as if built from the record.
PyObject* fresh_copy(PyObject* v) {
  if (PyList_CheckExact(v)) {
    const Py_ssize_t n = PyList_GET_SIZE(v);
    frame::Ref out = frame::check_ref(PyList_GetSlice(v, 0, n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(out.get(), i);
      if (immutable_value(item)) continue;
      PyObject* copy = fresh_copy(item);
      PyList_SET_ITEM(out.get(), i, copy);
      Py_DECREF(item);
    }
    return out.release();
  }
  if (PyDict_CheckExact(v)) {
    frame::Ref out = frame::check_ref(PyDict_Copy(v));
    // The copy's keys and order are the pattern's; nested containers are
    // replaced by copies of their own (no key is added or removed).
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &k, &item)) {
      if (immutable_value(item)) continue;
      frame::Ref copy = frame::Ref::steal(fresh_copy(item));
      if (PyDict_SetItem(out.get(), k, copy.get()) < 0) throw frame::PyErrSet{};
    }
    return out.release();
  }
  Py_INCREF(v);
  return v;
}

// ------------------------------------------------------------------ hooks

void dealloc(PyObject* self) noexcept {
  Object* o = as_object(self);
  if (o->ops != nullptr) {
    clear_slots(*o);
    o->ops->destroy(o->record());
  }
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* to_dict(PyObject* self, PyObject*) noexcept {
  return frame::guard("to_dict", [&]() -> PyObject* {
    Borrow b(initialized(self).flag, Access::Shared);
    const RecordOps& ops = ops_of(self);
    if (ops.dict_value != nullptr) {
      json_bridge::Owned form(ops.dict_value(as_object(self)->record()));
      return frame::check(json_bridge::value_to_pyobject(*form));
    }
    return sorted_form(self);
  });
}

PyObject* repr(PyObject* self) noexcept {
  return frame::guard("__repr__", [&]() -> PyObject* {
    Borrow b(initialized(self).flag, Access::Shared);
    const RecordOps& ops = ops_of(self);
    std::string text(ops.python_name);
    text += '(';
    {
      records::TextSink sink(text);
      ops.write(sink, as_object(self)->record());
    }
    text += ')';
    return frame::check(frame::to_py(text));
  });
}

PyObject* getattro(PyObject* self, PyObject* name) noexcept {
  return frame::guard("__getattr__", [&]() -> PyObject* {
    // Methods and the interpreter's own attributes come first. Instances
    // have no __dict__, so a name the type does not hold cannot be found by
    // the standard lookup: skip it (and the AttributeError it would make).
    // This part reads only the type, so it also serves an object without
    // its record (isinstance() reads __class__, for one).
    if (!PyUnicode_Check(name) || _PyType_Lookup(Py_TYPE(self), name) != nullptr) {
      if (PyObject* found = PyObject_GenericGetAttr(self, name)) return found;
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    }

    Object& o = initialized(self);
    const RecordOps& ops = *o.ops;
    Borrow b(o.flag, Access::Shared);
    if (per_field(ops)) {
      const std::size_t i = field_index(ops, name);
      if (i == kNoField) raise_no_attribute(ops, name);
      PyObject*& slot = value_slots(o)[i];
      if (slot != nullptr) {
        // Copying allocates, and a collection it starts may run code that
        // touches this instance: the kept value is held meanwhile.
        frame::Ref kept = frame::Ref::borrow(slot);
        return fresh_copy(kept.get());
      }
      // Every field is written on its own, so writing just this one gives
      // the value the whole record's JSON form holds under its name.
      const records::FieldDesc& f = ops.desc->fields[i];
      void* member = f.member(o.record());
      if (ops.desc->omit_absent && f.ops->is_absent != nullptr && f.ops->is_absent(member)) {
        raise_no_attribute(ops, name);
      }
      PyDictSink sink(KeyOrder::Sorted);
      f.ops->write(sink, member);
      frame::Ref value = frame::check_ref(sink.take());
      // The value is kept for the next reads: an immutable one as it is, a
      // small container as the pattern that each read copies (the caller
      // may change what it gets).
      std::size_t values = 0;
      if (!keepable(value.get(), 0, values)) return value.release();
      slot = value.release();
      return fresh_copy(slot);
    }
    frame::Ref form = frame::check_ref(sorted_form(self));
    if (!PyDict_Check(form.get())) raise_not_exposed(ops);
    PyObject* value = PyDict_GetItemWithError(form.get(), name);
    if (value == nullptr) {
      if (PyErr_Occurred()) return nullptr;
      raise_no_attribute(ops, name);
    }
    Py_INCREF(value);
    return value;
  });
}

int setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
  return frame::guard("__setattr__", [&]() -> int {
    Object& o = initialized(self);
    if (value == nullptr) frame::raise(PyExc_AttributeError, "can't delete attribute");
    // Taken before converting: the conversion may run Python code that
    // touches this very instance.
    Borrow b(o.flag, Access::Exclusive);
    const RecordOps& ops = ops_of(self);
    // Only an explicit __setattr__ call can pass a name that is not text.
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "argument 'name': '%s' object cannot be converted to 'PyString'",
                   _PyType_Name(Py_TYPE(name)));
      throw frame::PyErrSet{};
    }
    json_bridge::Owned converted;
    if (!json_bridge::value_from_pyobject(value, *converted)) throw frame::PyErrSet{};

    if (per_field(ops)) {
      // Reading the whole written object back changes nothing but this
      // field: every other field reads back as it was written (the readers
      // take what the writers give, and a record read from JSON holds no
      // value without a JSON form), and no key but this one can fail or
      // collide. So the field is read alone, with the same text on failure.
      const std::size_t i = field_index(ops, name);
      if (i == kNoField) raise_no_attribute(ops, name);
      const records::FieldDesc& f = ops.desc->fields[i];
      void* member = f.member(o.record());
      if (ops.desc->omit_absent && f.ops->is_absent != nullptr && f.ops->is_absent(member)) {
        raise_no_attribute(ops, name);
      }
      std::string error;
      if (!f.ops->assign(*converted, member, error)) raise_value_error(error);
      Py_CLEAR(value_slots(o)[i]);
      return 0;
    }

    records::JsonSink sink;
    ops.write(sink, o.record());
    json_bridge::Owned form(sink.take());
    if (!form->is_object()) raise_not_exposed(ops);
    auto& members = form->get_ref<Json::object_t&>();
    auto it = members.find(std::string(utf8(name)));
    if (it == members.end()) raise_no_attribute(ops, name);
    it->second = std::move(*converted);
    // The whole object is read again, so every default and check of the
    // reader applies; the record changes only when that succeeds.
    std::string error;
    if (!ops.replace(*form, o.record(), error)) raise_value_error(error);
    return 0;
  });
}

}  // namespace

namespace detail {

PyObject* normalize_failed() {
  if (!PyErr_ExceptionMatches(PyExc_RecursionError)) return nullptr;
  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &cause, &tb);
  PyErr_NormalizeException(&type, &cause, &tb);
  if (tb != nullptr && cause != nullptr) PyException_SetTraceback(cause, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyObject* text = cause != nullptr ? PyObject_Str(cause) : nullptr;
  if (text == nullptr) {
    Py_XDECREF(cause);
    return nullptr;  // the failure of str() stays set
  }
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  // Chained like "raise ValueError(...) from error".
  PyObject* vtype = nullptr;
  PyObject* value = nullptr;
  PyObject* vtb = nullptr;
  PyErr_Fetch(&vtype, &value, &vtb);
  PyErr_NormalizeException(&vtype, &value, &vtb);
  if (value != nullptr && cause != nullptr) {
    Py_INCREF(cause);
    PyException_SetContext(value, cause);  // steals
    PyException_SetCause(value, cause);    // steals
  } else {
    Py_XDECREF(cause);
  }
  PyErr_Restore(vtype, value, vtb);
  return nullptr;
}

SharedRecord::SharedRecord(PyObject* self)
    : object_(initialized(self)), borrow_(object_.flag, Access::Shared), record_(object_.record()) {}

PyObject* construct(const RecordOps& ops, PyTypeObject* type, PyObject* args, PyObject* kwargs,
                    const frame::Signature& sig) {
  if (args != nullptr && PyTuple_GET_SIZE(args) != 0) {
    // Only the binder's refusal of positional arguments is wanted here.
    frame::Args a;
    if (!a.bind_tuple(sig, args, kwargs)) return nullptr;
  }
  json_bridge::Owned v;
  if (!json_bridge::kwargs_to_value(kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0 ? kwargs : nullptr, *v)) {
    return nullptr;
  }
  return make(ops, type, *v);
}

PyObject* from_dict(const RecordOps& ops, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, const frame::Signature& sig) {
  frame::Args a;
  if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
  json_bridge::Owned v;
  if (!json_bridge::value_from_pyobject(a[0], *v)) return nullptr;
  return make(ops, type, *v);
}

PyTypeObject* create(const RecordOps& ops, newfunc new_entry, PyCFunction from_dict_entry) {
  // Method tables live as long as the type: the process.
  static const char* const kToDictDoc = "to_dict($self)\n--\n\n";
  static const char* const kModelDumpDoc = "model_dump($self)\n--\n\n";
  static const char* const kDictDoc = "dict($self)\n--\n\n";
  static const char* const kFromDictDoc = "from_dict(payload)\n--\n\n";

  frame::detail::TypeSpec spec{ops.python_name,
                               static_cast<Py_ssize_t>(slots_offset(ops) + slot_count(ops) * sizeof(PyObject*)),
                               &dealloc,
                               new_entry,
                               {},
                               {},
                               {}};
  if (spec.basicsize < static_cast<Py_ssize_t>(sizeof(Object))) spec.basicsize = sizeof(Object);
  spec.methods = {
      PyMethodDef{"from_dict", from_dict_entry, METH_STATIC | METH_FASTCALL | METH_KEYWORDS, kFromDictDoc},
      PyMethodDef{"to_dict", &to_dict, METH_NOARGS, kToDictDoc},
      PyMethodDef{"model_dump", &to_dict, METH_NOARGS, kModelDumpDoc},
      PyMethodDef{"dict", &to_dict, METH_NOARGS, kDictDoc},
  };
  if (ops.extra_methods != nullptr) {
    for (PyMethodDef& def : ops.extra_methods()) spec.methods.push_back(def);
  }
  spec.extra_slots = {
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {Py_tp_getattro, reinterpret_cast<void*>(&getattro)},
      {Py_tp_setattro, reinterpret_cast<void*>(&setattro)},
  };
  return frame::detail::create_type(std::move(spec));
}

}  // namespace detail
}  // namespace record_class
