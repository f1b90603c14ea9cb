// poll_events: one page of a job's events, as a dictionary, without a
// client object. Failures are raised through map_core_err.
#pragma once

#include "frame/frame.hpp"

namespace py_events {

PyObject* poll_events(frame::Args& a);

}  // namespace py_events
