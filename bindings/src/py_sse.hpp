// stream_sse_events and SseEventIterator: a server-sent event stream at any
// URL, read by Python one JSON-object payload at a time.
//
// The iterator's reading runs as a task on the process-wide runtime, which
// reads ahead into a bounded queue guarded by a mutex and a condition
// variable; __next__ waits on that queue with the interpreter lock released
// (the one call of the module that releases it), so other Python threads
// run meanwhile. An interrupted __next__ leaves the pending read to the
// task, so no event is lost. The task never touches Python objects, and
// Python objects are made only after the queue's lock is released.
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
