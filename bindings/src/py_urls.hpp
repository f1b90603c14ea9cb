// Python functions over backend URL resolution and the URL helpers.
#pragma once

#include "frame/frame.hpp"

namespace py_urls {

// Each entry reads its inputs from the positional frame::Args and returns the converted result.
PyObject* normalize_backend_base(frame::Args& a);
PyObject* normalize_inference_base(frame::Args& a);
PyObject* make_container_url(frame::Args& a);
PyObject* validate_container_url(frame::Args& a);
// These six ignore their arguments and return the resolved base URLs.
PyObject* backend_url_base(frame::Args& a);
PyObject* backend_url_api(frame::Args& a);
PyObject* backend_url_orvan_research_base(frame::Args& a);
PyObject* backend_url_orvan_research_openai(frame::Args& a);
PyObject* backend_url_orvan_research_anthropic(frame::Args& a);
PyObject* frontend_url_base(frame::Args& a);
// join_url takes base then path; local_backend_url takes host then a 16-bit port.
PyObject* join_url(frame::Args& a);
PyObject* local_backend_url(frame::Args& a);
PyObject* backend_health_url(frame::Args& a);
PyObject* backend_me_url(frame::Args& a);
PyObject* backend_demo_keys_url(frame::Args& a);

}  // namespace py_urls
