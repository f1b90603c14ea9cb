// A Python object read in place by the record codec (records::Source):
// records straight from a dict or another mapping, without a JSON value in
// between. None is null; mappings need str keys; sequences are lists,
// tuples, other sequences and sets, never str or bytes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "frame.hpp"
#include "records.hpp"

namespace py_source {

class PySource final : public records::Source {
 public:
  explicit PySource(PyObject* obj) noexcept : obj_(obj) {}

  bool is_null() override { return obj_ == Py_None; }
  bool read_json(records::Json& out, std::string& error) override;
  bool read_seq(records::FnRef<bool(Source&, std::string&)> each, std::string& error) override;
  bool read_map(records::FnRef<bool(std::string_view, Source&, std::string&)> each, std::string& error) override;

 private:
  PyObject* obj_;
};

// Takes the pending exception and returns its str(); throws PyErrSet when
// not even that can be made.
std::string take_pending_text();

// Reads T from `obj`. A reader failure raises ValueError with the reader's
// message; an exception of the interpreter itself (memory, an object's own
// code) passes unchanged.
template <class T>
T read(PyObject* obj) {
  PySource src(obj);
  auto r = records::from_source<T>(src);
  if (!r) {
    if (PyErr_Occurred()) throw frame::PyErrSet{};
    frame::raise(PyExc_ValueError, r.error().message);
  }
  return std::move(r).value();
}

}  // namespace py_source
