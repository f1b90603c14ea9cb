/*
 * Thin Python entry points that hand their single argument to the JSON bridge and return its
 * result as is.
 */
#include "py_json.hpp"

#include "frame/json_bridge.hpp"

namespace py_json {

PyObject* normalize_for_json(frame::Args& a) { return json_bridge::normalize_python_json(a[0]); }

PyObject* dumps_http_json(frame::Args& a) { return json_bridge::dumps_http_json(a[0]); }

PyObject* container_to_jsonable(frame::Args& a) { return json_bridge::to_jsonable(a[0]); }

}  // namespace py_json
