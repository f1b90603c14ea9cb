#include "classes.hpp"

#include <cstring>

#include "registration.hpp"

namespace frame {

Borrow::Borrow(BorrowFlag& flag, Access access) : flag_(flag), access_(access) {
  if (access == Access::Shared) {
    if (flag.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag.state;
  } else {
    if (flag.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag.state = -1;
  }
}

// A thread ended at exit leaves the borrow held: it no longer holds the
// interpreter lock, and the value may be half-way through a change.
Borrow::~Borrow() {
  if (!may_touch_python()) return;
  if (access_ == Access::Shared) {
    --flag_.state;
  } else {
    flag_.state = 0;
  }
}

namespace detail {

const char* constructor_signature(const char* python_name) {
  const registration::Row* row = registration::find(python_name);
  if (row == nullptr || row->kind != registration::Kind::Class || row->signature == nullptr) {
    throw InternalFailure(fmt::format("class {} has no constructor row", python_name));
  }
  return row->signature;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return guard("__new__", [&]() -> PyObject* {
    std::string name = "<unknown>";
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
    if (n != nullptr && PyUnicode_Check(n)) {
      if (const char* s = PyUnicode_AsUTF8(n)) name = s;
    }
    Py_XDECREF(n);
    discard_error_or_throw();
    raise(PyExc_TypeError, "No constructor defined for " + name);
  });
}

PyTypeObject* create_type(TypeSpec spec) {
  // Type names, docs and tables must live as long as the type: the process.
  const registration::Row* row = registration::find(spec.python_name);
  const char* ctor = row != nullptr && row->kind == registration::Kind::Class ? row->signature : nullptr;
  if (spec.tp_new != nullptr && ctor == nullptr) {
    throw InternalFailure(fmt::format("class {} has a constructor but its row has no signature", spec.python_name));
  }
  auto* qualified = new std::string(std::string("builtins.") + spec.python_name);
  auto* doc = new std::string(spec.tp_new ? std::string(spec.python_name) + ctor + "\n--\n\n" : std::string());

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : &no_constructor)});
  slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
  if (!spec.methods.empty()) {
    auto* methods = new std::vector<PyMethodDef>(std::move(spec.methods));
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods->data()});
  }
  if (!spec.getset.empty()) {
    auto* getset = new std::vector<PyGetSetDef>(std::move(spec.getset));
    getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getset->data()});
  }
  slots.insert(slots.end(), spec.extra_slots.begin(), spec.extra_slots.end());
  slots.push_back({0, nullptr});

  // Final (no Py_TPFLAGS_BASETYPE) and, where the interpreter offers it,
  // immutable: replacing __new__ from Python (as mocking libraries do) would
  // make objects that skip the constructor. Before 3.10 the type stays
  // mutable and every entry refuses such an object instead.
  unsigned long flags = Py_TPFLAGS_DEFAULT;
#if PY_VERSION_HEX >= 0x030A0000
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  auto* type_spec = new PyType_Spec{qualified->c_str(), static_cast<int>(spec.basicsize), 0,
                                    static_cast<unsigned int>(flags), slots.data()};
  auto* kept_slots = new std::vector<PyType_Slot>(std::move(slots));
  type_spec->slots = kept_slots->data();
  PyObject* type = PyType_FromSpec(type_spec);
  if (type == nullptr) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
  // Before 3.10 the copied doc loses the signature line; put the full text
  // back so that __text_signature__ is found.
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  char* full = static_cast<char*>(PyObject_Malloc(doc->size() + 1));
  if (full == nullptr) {
    Py_DECREF(type);
    PyErr_NoMemory();
    return nullptr;
  }
  std::memcpy(full, doc->c_str(), doc->size() + 1);
  PyObject_Free(const_cast<char*>(tp->tp_doc));
  tp->tp_doc = full;
#endif
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace detail
}  // namespace frame
