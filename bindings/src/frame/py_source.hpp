// Typed records read straight from Python objects (mappings, sequences,
// scalars) by the record codec (records::Source), without an intermediate
// JSON value for the record itself: keys are visited in the mapping's own
// order, unknown keys are never looked at, and the first problem ends the
// reading. None is null; mappings are dicts and other
// collections.abc.Mapping objects with str keys; sequences are lists,
// tuples, sets and other sequences, never str, bytes or a mapping; leaf
// values go through the JSON bridge's direct conversion (no normalising
// retry).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "frame.hpp"
#include "records.hpp"

namespace py_source {

class PySource final : public records::Source {
 public:
  explicit PySource(PyObject* obj) noexcept : obj_(obj) {}

  bool is_null() override { return obj_ == Py_None; }
  bool read_json(records::Json& out, std::string& error) override;
  bool read_seq(records::FnRef<bool(Source& element, std::string& error)> each, std::string& error) override;
  bool read_map(records::FnRef<bool(std::string_view key, Source& value, std::string& error)> each,
                std::string& error) override;

 private:
  PyObject* obj_;  // borrowed for the reading
};

// Takes the pending exception and returns its str(); throws PyErrSet when
// not even that can be made.
std::string take_pending_text();

// The direct JSON conversion of `obj` into `out` (no normalising retry). A
// conversion failure (ValueError) is raised as ValueError with `prefix` in
// front of its message; any other exception (memory, recursion, an object's
// own code) stays as raised. Throws frame::PyErrSet.
void read_json_value(PyObject* obj, records::Json& out, std::string_view prefix);

// Reads T from `obj`. A reader message is raised as ValueError with
// `prefix` in front; an exception of the interpreter itself (memory, an
// interrupt, an object's own code) is raised unchanged. Throws
// frame::PyErrSet.
template <class T>
T read(PyObject* obj, std::string_view prefix = {}) {
  PySource src(obj);
  auto r = records::from_source<T>(src);
  if (r) return std::move(r).value();
  if (PyErr_Occurred()) throw frame::PyErrSet{};
  frame::raise(PyExc_ValueError, std::string(prefix) + r.error().message);
}

}  // namespace py_source
