// stream_sse_events and SseEventIterator: a server-sent event stream at any
// URL, read by Python one JSON-object payload at a time.
//
// The iterator's reading runs as a task on the runtime thread where the
// stream's connection work runs, started as soon as the answer's head is
// in; it decodes the events and reads ahead into a bounded queue guarded by
// a mutex and a condition variable. __next__ takes the next event's data
// from that queue, waiting with the interpreter lock released while it is
// empty (the one call of the module that releases it), so other Python
// threads run meanwhile, and parses it into Python objects itself. An
// interrupted __next__ leaves the pending read to the task, so no event is
// lost. The task never touches Python objects, and Python objects are made
// and released only after the queue's lock is released.
#pragma once

#include <memory>
#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"

namespace py_sse {

struct StreamState;

struct SseEventIteratorPy {
  static constexpr const char* kPythonName = "SseEventIterator";

  explicit SseEventIteratorPy(std::shared_ptr<StreamState> state) noexcept : state(std::move(state)) {}
  SseEventIteratorPy(SseEventIteratorPy&&) noexcept = default;
  SseEventIteratorPy& operator=(SseEventIteratorPy&&) noexcept = default;
  // Closes the stream: the read-ahead task is cancelled and the connection
  // dropped.
  ~SseEventIteratorPy();

  // None once the iteration has ended.
  std::shared_ptr<StreamState> state;

  static std::vector<PyType_Slot> slots();
};

PyObject* stream_sse_events(frame::Args& a);

}  // namespace py_sse
