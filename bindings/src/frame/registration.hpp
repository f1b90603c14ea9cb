// The module's registration list: every function and class of the module in
// its fixed order, with its text signature. A row without an implementation
// is skipped at import; giving it one (a body for a function, a type getter
// for a class) never changes the order of the others.
#pragma once

#include <cstddef>
#include <string_view>

#include "frame.hpp"

namespace registration {

using FunctionBody = PyObject* (*)(frame::Args&);
// The class's type object, created on its first request and kept for the
// process (borrowed); nullptr with an exception set on failure.
using TypeGetter = PyTypeObject* (*)();

enum class Kind : unsigned char { Function, Class };

struct Row {
  const char* name;
  Kind kind;
  // Functions: the text signature. Classes: the constructor's text
  // signature, or kNoConstructor.
  const char* signature;
  FunctionBody function;
  TypeGetter type;
};

inline constexpr const char* kNoConstructor = nullptr;
inline constexpr const char* kRecordConstructor = "(**kwargs)";

constexpr Row fn(const char* name, const char* signature, FunctionBody body = nullptr) {
  return Row{name, Kind::Function, signature, body, nullptr};
}
constexpr Row cls(const char* name, const char* constructor_signature, TypeGetter type = nullptr) {
  return Row{name, Kind::Class, constructor_signature, nullptr, type};
}

// The row of a name, or nullptr.
const Row* find(std::string_view name) noexcept;

// Adds every row that has an implementation to `module`, in table order,
// and lists their names in `__all__`. Returns false with an exception set
// when a step fails (the entries after it are not added).
bool register_all(PyObject* module) noexcept;

}  // namespace registration
