// Python classes backed by a C++ value: heap types named "builtins.{Name}",
// constructors and methods bound by the same binder as module functions,
// and run-time borrow flags that refuse conflicting access to one object.
//
// A class is a C++ type T with
//   static constexpr const char* kPythonName = "Name";   // its registration row
//   static T construct(frame::Args&);   // optional: without it, calling the
//                                       // class raises "No constructor defined for {}"
//   static std::vector<PyMethodDef> methods();          // optional
//   static std::vector<PyGetSetDef> getset();           // optional
// The constructor's text signature comes from the class's registration row.
#pragma once

#include <fmt/format.h>

#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "frame.hpp"

namespace frame {

enum class Access : unsigned char { Shared, Exclusive };

// 0: free; n > 0: n shared borrows; -1: one exclusive borrow. Only touched
// with the interpreter lock held.
struct BorrowFlag {
  Py_ssize_t state = 0;
};

// Holds a borrow for its lifetime; refuses a conflicting one with
// RuntimeError "Already mutably borrowed" (shared refused) or "Already
// borrowed" (exclusive refused), thrown as PyErrSet.
class Borrow {
 public:
  Borrow(BorrowFlag& flag, Access access);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  BorrowFlag& flag_;
  Access access_;
};

template <class T>
struct Instance {
  PyObject_HEAD
  BorrowFlag flag;
  bool constructed;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// A method of class T: its text signature starts with "$self".
template <class T>
struct Method {
  using Owner = T;
  const char* name;
  const char* signature;
  Access access;
  PyObject* (*body)(T& self, Args& args);
};

// A static method of class T: `signature` lists its parameters, "(path)".
template <class T>
struct StaticMethod {
  using Owner = T;
  const char* name;
  const char* signature;
  PyObject* (*body)(Args& args);
};

namespace detail {

struct TypeSpec {
  const char* python_name;
  Py_ssize_t basicsize;
  destructor dealloc;
  newfunc tp_new;  // nullptr: no constructor
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  // Further type slots (repr, attribute hooks...), added as given.
  std::vector<PyType_Slot> extra_slots;
};

// Creates the heap type; nullptr with an exception set on failure.
PyTypeObject* create_type(TypeSpec spec);

// The constructor signature of the class's registration row; throws
// InternalFailure when the class has no row.
const char* constructor_signature(const char* python_name);

PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

template <class T>
void dealloc_entry(PyObject* self) noexcept {
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  if (inst->constructed) inst->value().~T();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class T>
PyObject* alloc_instance(PyTypeObject* type, T&& value) {
  PyObject* obj = check(type->tp_alloc(type, 0));  // zero-filled: flag free, not constructed
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  try {
    new (inst->storage) T(std::move(value));
  } catch (...) {
    Py_DECREF(obj);
    throw;
  }
  inst->constructed = true;
  return obj;
}

template <class T>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard(T::kPythonName, [&]() -> PyObject* {
    static const Signature sig =
        Signature::parse(constructor_signature(T::kPythonName), fmt::format("{}.__new__()", T::kPythonName));
    Args a;
    if (!a.bind_tuple(sig, args, kwargs)) return nullptr;
    return alloc_instance<T>(type, T::construct(a));
  });
}

template <const auto& M>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using T = typename std::remove_cvref_t<decltype(M)>::Owner;
  return guard(M.name, [&]() -> PyObject* {
    static const Signature sig = Signature::parse(M.signature, fmt::format("{}.{}()", T::kPythonName, M.name));
    Args a;
    if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    Borrow borrow(inst->flag, M.access);
    return M.body(inst->value(), a);
  });
}

template <const auto& M>
PyObject* static_method_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using T = typename std::remove_cvref_t<decltype(M)>::Owner;
  return guard(M.name, [&]() -> PyObject* {
    static const Signature sig = Signature::parse(M.signature, fmt::format("{}.{}()", T::kPythonName, M.name));
    Args a;
    if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
    return M.body(a);
  });
}

}  // namespace detail

// The PyMethodDef of static method M (a static constexpr StaticMethod<T>).
template <const auto& M>
PyMethodDef static_method() {
  static const std::string doc = std::string(M.name) + M.signature + "\n--\n\n";
  PyMethodDef def{};
  def.ml_name = M.name;
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::static_method_entry<M>));
  def.ml_flags = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;
  def.ml_doc = doc.c_str();
  return def;
}

// The PyMethodDef of method M (a static constexpr Method<T>).
template <const auto& M>
PyMethodDef method() {
  static const std::string doc = std::string(M.name) + M.signature + "\n--\n\n";
  PyMethodDef def{};
  def.ml_name = M.name;
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_entry<M>));
  def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def.ml_doc = doc.c_str();
  return def;
}

// The type object of class T, created on the first request and kept for
// the process (borrowed). nullptr with an exception set on failure.
template <class T>
PyTypeObject* class_type() noexcept {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  PyObject* made = guard(T::kPythonName, [&]() -> PyObject* {
    detail::TypeSpec spec{T::kPythonName, static_cast<Py_ssize_t>(sizeof(Instance<T>)), &detail::dealloc_entry<T>,
                          nullptr, {}, {}, {}};
    if constexpr (requires(Args& a) { T::construct(a); }) spec.tp_new = &detail::new_entry<T>;
    if constexpr (requires { T::methods(); }) spec.methods = T::methods();
    if constexpr (requires { T::getset(); }) spec.getset = T::getset();
    return reinterpret_cast<PyObject*>(detail::create_type(std::move(spec)));
  });
  type = reinterpret_cast<PyTypeObject*>(made);
  return type;
}

// A new Python object of class T holding `value`.
template <class T>
PyObject* wrap(T value) {
  PyTypeObject* type = class_type<T>();
  if (type == nullptr) throw PyErrSet{};
  return detail::alloc_instance<T>(type, std::move(value));
}

// The value of `obj` when it is an instance of class T, else nullptr.
template <class T>
T* instance_value(PyObject* obj) noexcept {
  PyTypeObject* type = class_type<T>();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (Py_TYPE(obj) != type) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  return inst->constructed ? &inst->value() : nullptr;
}

// The borrow flag of an instance of class T (for taking a borrow of an
// argument object).
template <class T>
BorrowFlag& borrow_flag(PyObject* obj) noexcept {
  return reinterpret_cast<Instance<T>*>(obj)->flag;
}

}  // namespace frame
