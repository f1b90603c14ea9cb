// Python functions over the optimization API route builders and the polling
// backoff rule.
#pragma once

#include "frame/frame.hpp"

namespace py_routes {

PyObject* offline_jobs_base(frame::Args& a);
PyObject* offline_job_path(frame::Args& a);
PyObject* offline_job_subpath(frame::Args& a);
PyObject* online_sessions_base(frame::Args& a);
PyObject* online_session_path(frame::Args& a);
PyObject* online_session_subpath(frame::Args& a);
PyObject* policy_systems_base(frame::Args& a);
PyObject* policy_system_path(frame::Args& a);
// The GEPA and eval routes share this body.
PyObject* v2_api_version(frame::Args& a);
PyObject* mipro_api_version(frame::Args& a);

PyObject* calculate_backoff(frame::Args& a);

}  // namespace py_routes
