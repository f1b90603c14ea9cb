// A shorthand beside classes.hpp's Property: a read-only attribute from a
// getter of a const object, entered through the same guard, initialisation
// check and borrow flags.
#pragma once

#include <string>

#include <fmt/format.h>

#include "classes.hpp"
#include "frame.hpp"

namespace frame {

namespace detail {

template <class T, PyObject* (*Get)(const T&)>
PyObject* property_entry(PyObject* self, void*) noexcept {
  return guard(T::kPythonName, [&]() -> PyObject* {
    Entered<T> entered(self, Access::Shared);
    return Get(entered.value());
  });
}

}  // namespace detail

// A read-only property with an empty docstring.
template <class T, PyObject* (*Get)(const T&)>
PyGetSetDef property(const char* name) {
  return PyGetSetDef{name, &detail::property_entry<T, Get>, nullptr, nullptr, nullptr};
}

}  // namespace frame
