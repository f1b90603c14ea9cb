// Python classes backed by a C++ value: heap types named "builtins.{Name}",
// constructors and methods bound by the same binder as module functions,
// and run-time borrow flags that refuse conflicting access to one object.
//
// A class is a C++ type T with
//   static constexpr const char* kPythonName = "Name";   // its registration row
//   static T construct(frame::Args&);   // optional: without it, calling the
//                                       // class raises "No constructor defined for {}"
//   static std::vector<PyMethodDef> methods();   // optional, of frame::method<>()
//   static std::vector<PyGetSetDef> getset();    // optional, of frame::property<>()
//   static std::vector<PyType_Slot> slots();     // optional, of frame::slot<>()
// The constructor's text signature comes from the class's registration row.
//
// Every entry into an object goes through one wrapper of this file, which
// refuses an object that holds no value (see detail::Entered): build the
// tables only from method<>, property<> and slot<>. The types are final and,
// where the interpreter supports it, immutable, so that Python code cannot
// swap their __new__ for one that skips the constructor.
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

// A method of class T: its text signature starts with "$self". `doc`, when
// given, follows the signature in the docstring.
template <class T>
struct Method {
  using Owner = T;
  const char* name;
  const char* signature;
  Access access;
  PyObject* (*body)(T& self, Args& args);
  const char* doc = nullptr;
};

// An attribute of class T computed by `get` (shared borrow) and, unless
// `set` is null, assigned by `set` (exclusive borrow). Deleting it is
// refused.
template <class T>
struct Property {
  using Owner = T;
  const char* name;
  PyObject* (*get)(T& self);
  void (*set)(T& self, PyObject* value);
};

// A type slot of class T that takes only the object (Py_tp_repr,
// Py_tp_str, Py_tp_iter, Py_tp_iternext).
template <class T>
struct Slot {
  using Owner = T;
  int id;
  const char* name;  // for the failure report
  Access access;
  PyObject* (*body)(T& self);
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
  // Zero-filled: flag free, not constructed. Released on the way out if
  // the value cannot be moved in (by the unwind, not in a handler).
  Ref obj = check_ref(type->tp_alloc(type, 0));
  auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
  new (inst->storage) T(std::move(value));
  inst->constructed = true;
  return obj.release();
}

// The one way into an object of class T for the length of a call: refuses
// an object whose constructor never ran (allocated by tp_alloc alone, or by
// a __new__ that Python code put on a mutable type), then holds the borrow.
template <class T>
class Entered {
 public:
  Entered(PyObject* self, Access access) : inst_(initialized(self)), borrow_(inst_->flag, access) {}
  T& value() noexcept { return inst_->value(); }

  static Instance<T>* initialized(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (!inst->constructed) raise_not_initialized(T::kPythonName);
    return inst;
  }

 private:
  Instance<T>* inst_;
  Borrow borrow_;
};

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
    Entered<T> entered(self, M.access);
    return M.body(entered.value(), a);
  });
}

template <const auto& P>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  using T = typename std::remove_cvref_t<decltype(P)>::Owner;
  return guard(P.name, [&]() -> PyObject* {
    Entered<T> entered(self, Access::Shared);
    return P.get(entered.value());
  });
}

template <const auto& P>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  using T = typename std::remove_cvref_t<decltype(P)>::Owner;
  return guard(P.name, [&]() -> int {
    Entered<T> entered(self, Access::Exclusive);
    if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
    P.set(entered.value(), value);
    return 0;
  });
}

template <const auto& S>
PyObject* slot_entry(PyObject* self) noexcept {
  using T = typename std::remove_cvref_t<decltype(S)>::Owner;
  return guard(S.name, [&]() -> PyObject* {
    Entered<T> entered(self, S.access);
    return S.body(entered.value());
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
  static const std::string doc = std::string(M.name) + M.signature + "\n--\n\n" + (M.doc != nullptr ? M.doc : "");
  PyMethodDef def{};
  def.ml_name = M.name;
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_entry<M>));
  def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def.ml_doc = doc.c_str();
  return def;
}

// The PyGetSetDef of property P (a static constexpr Property<T>).
template <const auto& P>
PyGetSetDef property() {
  PyGetSetDef def{};
  def.name = P.name;
  def.get = &detail::getter_entry<P>;
  if (P.set != nullptr) def.set = &detail::setter_entry<P>;
  return def;
}

// The PyType_Slot of slot S (a static constexpr Slot<T>).
template <const auto& S>
PyType_Slot slot() {
  return PyType_Slot{S.id, reinterpret_cast<void*>(&detail::slot_entry<S>)};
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
    if constexpr (requires { T::slots(); }) spec.extra_slots = T::slots();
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

// The value of `obj` when it is an initialized instance of class T, else
// nullptr.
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

// Parameter `i` as an object of class T, for an entry that takes one as an
// argument: another type fails as a conversion ("argument '{}': ..."), an
// object whose constructor never ran with "{T} object is not initialized".
// Take its borrow through borrow_flag before using the value.
template <class T>
T& instance_arg(const Args& a, std::size_t i) {
  PyTypeObject* type = class_type<T>();
  if (type == nullptr) throw PyErrSet{};
  if (Py_TYPE(a[i]) != type) fail_arg_type(a, i, T::kPythonName);
  return detail::Entered<T>::initialized(a[i])->value();
}

// The borrow flag of an instance of class T (for taking a borrow of an
// argument object).
template <class T>
BorrowFlag& borrow_flag(PyObject* obj) noexcept {
  return reinterpret_cast<Instance<T>*>(obj)->flag;
}

}  // namespace frame
