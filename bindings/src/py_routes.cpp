#include "py_routes.hpp"

#include <string>

#include "api/routes.hpp"
#include "polling.hpp"

namespace py_routes {
namespace {

using api::ApiVersion;

// Reads the api_version argument; the message shows it as passed.
ApiVersion version_arg(const frame::Args& a, std::size_t i) {
  const std::string_view text = frame::str_arg(a, i);
  const std::optional<ApiVersion> v = ApiVersion::from_str(text);
  if (!v) frame::raise(PyExc_ValueError, "unsupported api version: " + std::string(text));
  return *v;
}

}  // namespace

PyObject* offline_jobs_base(frame::Args& a) {
  return frame::to_py(api::routes::offline_jobs_base(version_arg(a, 0)));
}

PyObject* offline_job_path(frame::Args& a) {
  const auto job_id = frame::str_arg(a, 0);
  return frame::to_py(api::routes::offline_job_path(job_id, version_arg(a, 1)));
}

PyObject* offline_job_subpath(frame::Args& a) {
  const auto job_id = frame::str_arg(a, 0);
  const auto suffix = frame::str_arg(a, 1);
  return frame::to_py(api::routes::offline_job_subpath(job_id, suffix, version_arg(a, 2)));
}

PyObject* online_sessions_base(frame::Args& a) {
  return frame::to_py(api::routes::online_sessions_base(version_arg(a, 0)));
}

PyObject* online_session_path(frame::Args& a) {
  const auto session_id = frame::str_arg(a, 0);
  return frame::to_py(api::routes::online_session_path(session_id, version_arg(a, 1)));
}

PyObject* online_session_subpath(frame::Args& a) {
  const auto session_id = frame::str_arg(a, 0);
  const auto suffix = frame::str_arg(a, 1);
  return frame::to_py(api::routes::online_session_subpath(session_id, suffix, version_arg(a, 2)));
}

PyObject* policy_systems_base(frame::Args& a) {
  return frame::to_py(api::routes::policy_systems_base(version_arg(a, 0)));
}

PyObject* policy_system_path(frame::Args& a) {
  const auto system_id = frame::str_arg(a, 0);
  return frame::to_py(api::routes::policy_system_path(system_id, version_arg(a, 1)));
}

PyObject* v2_api_version(frame::Args&) { return frame::to_py(ApiVersion(ApiVersion::V2).text()); }

PyObject* mipro_api_version(frame::Args&) { return frame::to_py(ApiVersion(ApiVersion::V1).text()); }

PyObject* calculate_backoff(frame::Args& a) {
  const auto base_ms = frame::int_arg<std::uint64_t>(a, 0);
  const auto max_ms = frame::int_arg<std::uint64_t>(a, 1);
  const auto consecutive = frame::int_arg<std::uint32_t>(a, 2);
  return frame::to_py(polling::calculate_backoff_ms(base_ms, max_ms, consecutive));
}

}  // namespace py_routes
