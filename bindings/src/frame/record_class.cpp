#include "record_class.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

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

// The field of a plain record table named `name`, or nullptr. Records with
// flattened members have no such one-to-one table.
const records::FieldDesc* find_field(const records::RecordDesc& desc, std::string_view name) {
  for (const auto& f : desc.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool per_field(const RecordOps& ops) { return ops.desc != nullptr && !ops.desc->has_flatten(); }

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw frame::PyErrSet{};
  return {p, static_cast<std::size_t>(n)};
}

// ------------------------------------------------------------------ hooks

void dealloc(PyObject* self) noexcept {
  Object* o = as_object(self);
  if (o->ops != nullptr) o->ops->destroy(o->record());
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

    Borrow b(initialized(self).flag, Access::Shared);
    const RecordOps& ops = ops_of(self);
    if (per_field(ops)) {
      // Every field is written on its own, so writing just this one gives
      // the value the whole record's JSON form holds under its name.
      const records::FieldDesc* f = find_field(*ops.desc, utf8(name));
      void* record = as_object(self)->record();
      if (f == nullptr) raise_no_attribute(ops, name);
      void* member = f->member(record);
      if (ops.desc->omit_absent && f->ops->is_absent != nullptr && f->ops->is_absent(member)) {
        raise_no_attribute(ops, name);
      }
      PyDictSink sink(KeyOrder::Sorted);
      f->ops->write(sink, member);
      return frame::check(sink.take());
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
                               static_cast<Py_ssize_t>(offsetof(Object, storage) + ops.size),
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
