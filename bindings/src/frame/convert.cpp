// Conversion of bound arguments to C++ values, with the wrapping of
// conversion TypeErrors into "argument '{}': {}".
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "frame.hpp"

namespace frame {
namespace {

// The type name as the interpreter prints it ("int", not "builtins.int").
std::string short_type_name(PyObject* o) {
  // Keeps what follows the last dot: "builtins.Foo" gives "Foo", and a name without a dot is
  // returned whole.
  const char* full = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot ? std::string(dot + 1) : std::string(full);
}

[[noreturn]] void raise_overflow() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// The argument as an int object (through __index__), or fails the argument.
Ref index_of(const Args& a, std::size_t i) {
  // Accepts int and any object with __index__; a float raises a TypeError, which fail_arg prefixes
  // with the parameter name.
  PyObject* v = PyNumber_Index(a[i]);
  if (v == nullptr) fail_arg(a, i);
  return Ref::steal(v);
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
  // Copied so that the message is null-terminated; every path of raise ends in a throw.
  PyErr_SetString(type, std::string(message).c_str());
  throw PyErrSet{};
}

void raise_not_initialized(std::string_view class_name) {
  raise(PyExc_TypeError, fmt::format("{} object is not initialized", class_name));
}

// Only a TypeError is rewritten; OverflowError, UnicodeEncodeError and the rest propagate
// unchanged. Example via fail_arg_type: "argument 'path': 'int' object cannot be converted to
// 'PyString'".
void fail_arg(const Args& a, std::size_t i) {
  if (!PyErr_Occurred()) raise(PyExc_SystemError, "argument conversion failed without an exception");
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    throw PyErrSet{};
  }
  // Normalizing makes `value` an exception instance, whose str is the message and whose __cause__
  // can be read.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref type_ref = Ref::steal(type);
  Ref value_ref = Ref::steal(value);
  Ref tb_ref = Ref::steal(tb);
  Ref text = check_ref(PyObject_Str(value));
  Py_ssize_t n = 0;
  const char* msg = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (msg == nullptr) throw PyErrSet{};
  const std::string wrapped = fmt::format("argument '{}': {}", a.name(i), std::string_view(msg, n));
  Ref exc = check_ref(PyObject_CallFunction(PyExc_TypeError, "s#", wrapped.data(), static_cast<Py_ssize_t>(wrapped.size())));
  // Carries an explicit cause over to the new TypeError so that the exception chain survives the
  // rewrite.
  if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(exc.get(), cause);  // steals cause
  PyErr_SetObject(PyExc_TypeError, exc.get());
  throw PyErrSet{};
}

void fail_arg_type(const Args& a, std::size_t i, const char* target) {
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("'{}' object cannot be converted to '{}'", short_type_name(a[i]), target).c_str());
  fail_arg(a, i);
}

std::string_view str_arg_general(const Args& a, std::size_t i) {
  PyObject* o = a[i];
  if (!PyUnicode_Check(o)) fail_arg_type(a, i, "PyString");
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) fail_arg(a, i);  // lone surrogates: UnicodeEncodeError, unchanged
  return {p, static_cast<std::size_t>(n)};
}

std::optional<std::string_view> opt_str_arg(const Args& a, std::size_t i) {
  if (a[i] == Py_None) return std::nullopt;
  return str_arg(a, i);
}

std::string_view c_str_arg(const Args& a, std::size_t i) {
  const std::string_view text = str_arg(a, i);
  // Raised directly rather than through fail_arg, so this ValueError carries no "argument" prefix.
  if (text.find('\0') != std::string_view::npos) raise(PyExc_ValueError, "embedded null byte");
  return text;
}

std::optional<std::string_view> opt_c_str_arg(const Args& a, std::size_t i) {
  if (a[i] == Py_None) return std::nullopt;
  return c_str_arg(a, i);
}

std::filesystem::path path_arg(const Args& a, std::size_t i) {
  return std::filesystem::path(std::string(c_str_arg(a, i)));
}

std::optional<std::filesystem::path> opt_path_arg(const Args& a, std::size_t i) {
  if (a[i] == Py_None) return std::nullopt;
  return path_arg(a, i);
}

bool bool_arg(const Args& a, std::size_t i) {
  // Only True and False pass; 1 or 0 is refused with a conversion error, and None is refused
  // unless an opt_ variant checked it first.
  if (!PyBool_Check(a[i])) fail_arg_type(a, i, "PyBool");
  return a[i] == Py_True;
}

std::optional<bool> opt_bool_arg(const Args& a, std::size_t i) {
  if (a[i] == Py_None) return std::nullopt;
  return bool_arg(a, i);
}

std::int64_t i64_arg(const Args& a, std::size_t i) {
  Ref v = index_of(a, i);
  const long long r = PyLong_AsLongLong(v.get());
  // -1 is a valid value, so only a pending error marks failure; an OverflowError from a huge int
  // passes through fail_arg without the prefix.
  if (r == -1 && PyErr_Occurred()) fail_arg(a, i);
  return r;
}

std::uint64_t u64_arg(const Args& a, std::size_t i) {
  Ref v = index_of(a, i);
  const unsigned long long r = PyLong_AsUnsignedLongLong(v.get());
  // A negative int raises OverflowError here, which is not wrapped.
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_arg(a, i);
  return r;
}

double f64_arg(const Args& a, std::size_t i) {
  const double r = PyFloat_AsDouble(a[i]);
  // -1.0 is a valid result; ints and objects that convert to float are accepted, and other types
  // give a TypeError that gets the argument prefix.
  if (r == -1.0 && PyErr_Occurred()) fail_arg(a, i);
  return r;
}

std::optional<double> opt_f64_arg(const Args& a, std::size_t i) {
  if (a[i] == Py_None) return std::nullopt;
  return f64_arg(a, i);
}

template <class Int>
Int int_arg(const Args& a, std::size_t i) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if constexpr (std::is_signed_v<Int>) {
    const std::int64_t v = i64_arg(a, i);
    // The narrowing check runs after the 64-bit conversion: 200 for int8_t exceeds 127 and raises
    // OverflowError directly, without the argument prefix.
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) raise_overflow();
    return static_cast<Int>(v);
  } else {
    const std::uint64_t v = u64_arg(a, i);
    if (v > std::numeric_limits<Int>::max()) raise_overflow();
    return static_cast<Int>(v);
  }
}

// The template is defined only in this file, so these eight instantiations are the only widths
// that other files can link against.
template std::int8_t int_arg<std::int8_t>(const Args&, std::size_t);
template std::int16_t int_arg<std::int16_t>(const Args&, std::size_t);
template std::int32_t int_arg<std::int32_t>(const Args&, std::size_t);
template std::int64_t int_arg<std::int64_t>(const Args&, std::size_t);
template std::uint8_t int_arg<std::uint8_t>(const Args&, std::size_t);
template std::uint16_t int_arg<std::uint16_t>(const Args&, std::size_t);
template std::uint32_t int_arg<std::uint32_t>(const Args&, std::size_t);
template std::uint64_t int_arg<std::uint64_t>(const Args&, std::size_t);

}  // namespace frame
