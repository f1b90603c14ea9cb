// Class members beside the methods of classes.hpp: read-only properties and
// static methods, entered through the same guard, binder and borrow flags.
#pragma once

#include <string>

#include <fmt/format.h>

#include "classes.hpp"
#include "frame.hpp"

namespace frame {

// A static method of class T: `body` gets the bound arguments only; the
// text signature has no "$self".
template <class T>
struct StaticMethod {
  using Owner = T;
  const char* name;
  const char* signature;
  PyObject* (*body)(Args& args);
};

namespace detail {

template <const auto& M>
PyObject* static_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using T = typename std::remove_cvref_t<decltype(M)>::Owner;
  return guard(M.name, [&]() -> PyObject* {
    static const Signature sig = Signature::parse(M.signature, fmt::format("{}.{}()", T::kPythonName, M.name));
    Args a;
    if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
    return M.body(a);
  });
}

template <class T, PyObject* (*Get)(const T&)>
PyObject* property_entry(PyObject* self, void*) noexcept {
  return guard(T::kPythonName, [&]() -> PyObject* {
    Entered<T> entered(self, Access::Shared);
    return Get(entered.value());
  });
}

}  // namespace detail

template <const auto& M>
PyMethodDef static_method() {
  static const std::string doc = std::string(M.name) + M.signature + "\n--\n\n";
  PyMethodDef def{};
  def.ml_name = M.name;
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::static_entry<M>));
  def.ml_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
  def.ml_doc = doc.c_str();
  return def;
}

// A read-only property with an empty docstring.
template <class T, PyObject* (*Get)(const T&)>
PyGetSetDef property(const char* name) {
  return PyGetSetDef{name, &detail::property_entry<T, Get>, nullptr, nullptr, nullptr};
}

}  // namespace frame
