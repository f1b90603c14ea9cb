// Python functions over the JSON bridge.
#pragma once

#include "frame/frame.hpp"

namespace py_json {

PyObject* normalize_for_json(frame::Args& a);
PyObject* dumps_http_json(frame::Args& a);
PyObject* container_to_jsonable(frame::Args& a);

}  // namespace py_json
