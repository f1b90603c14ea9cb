/*
 * Python functions over the API route builders, each taking an api_version string as its last
 * argument. version_arg turns that string into an ApiVersion, or raises ValueError. The base
 * routes depend only on the version, so kept_route builds each one once per version and keeps it
 * as a Python string. The two version-name functions keep their text the same way.
 * calculate_backoff forwards its three integers to the polling rule.
 */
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
  // The usual spellings need no folding.
  if (text == "v1") return ApiVersion::V1;
  if (text == "v2") return ApiVersion::V2;
  // Other spellings go to ApiVersion::from_str, which decides what it accepts.
  const std::optional<ApiVersion> v = ApiVersion::from_str(text);
  // The message quotes the argument exactly as the caller passed it, not a folded form.
  if (!v) frame::raise(PyExc_ValueError, "unsupported api version: " + std::string(text));
  return *v;
}

// A route that depends on the version alone, made once per version.
template <std::string (*Route)(ApiVersion)>
PyObject* kept_route(const frame::Args& a) {
  // One static slot for each version value, indexed by v.value(); it lasts for the life of the
  // process.
  static PyObject* kept[2] = {};
  const ApiVersion v = version_arg(a, 0);
  PyObject*& slot = kept[v.value()];
  // The first call for a version builds the route and gives kept_str the slot to fill.
  if (slot == nullptr) return frame::kept_str(slot, Route(v));
  // The slot holds its own reference, so each later caller gets a new one to own.
  Py_INCREF(slot);
  return slot;
}

}  // namespace

PyObject* offline_jobs_base(frame::Args& a) { return kept_route<&api::routes::offline_jobs_base>(a); }

// Argument order is (job_id, api_version); the route itself is rebuilt on every call.
PyObject* offline_job_path(frame::Args& a) {
  const auto job_id = frame::str_arg(a, 0);
  return frame::to_py(api::routes::offline_job_path(job_id, version_arg(a, 1)));
}

// Argument order is (job_id, suffix, api_version).
PyObject* offline_job_subpath(frame::Args& a) {
  const auto job_id = frame::str_arg(a, 0);
  const auto suffix = frame::str_arg(a, 1);
  return frame::to_py(api::routes::offline_job_subpath(job_id, suffix, version_arg(a, 2)));
}

PyObject* online_sessions_base(frame::Args& a) { return kept_route<&api::routes::online_sessions_base>(a); }

PyObject* online_session_path(frame::Args& a) {
  const auto session_id = frame::str_arg(a, 0);
  return frame::to_py(api::routes::online_session_path(session_id, version_arg(a, 1)));
}

PyObject* online_session_subpath(frame::Args& a) {
  const auto session_id = frame::str_arg(a, 0);
  const auto suffix = frame::str_arg(a, 1);
  return frame::to_py(api::routes::online_session_subpath(session_id, suffix, version_arg(a, 2)));
}

PyObject* policy_systems_base(frame::Args& a) { return kept_route<&api::routes::policy_systems_base>(a); }

PyObject* policy_system_path(frame::Args& a) {
  const auto system_id = frame::str_arg(a, 0);
  return frame::to_py(api::routes::policy_system_path(system_id, version_arg(a, 1)));
}

// Returns V2's text, kept in its own static after the first call.
PyObject* v2_api_version(frame::Args&) {
  static PyObject* kept = nullptr;
  return frame::kept_str(kept, ApiVersion(ApiVersion::V2).text());
}

// Returns V1's text, kept in a separate static from v2_api_version's.
PyObject* mipro_api_version(frame::Args&) {
  static PyObject* kept = nullptr;
  return frame::kept_str(kept, ApiVersion(ApiVersion::V1).text());
}

// Reads base_ms and max_ms as uint64 and consecutive as uint32, then returns
// polling::calculate_backoff_ms unchanged as a Python integer.
PyObject* calculate_backoff(frame::Args& a) {
  const auto base_ms = frame::int_arg<std::uint64_t>(a, 0);
  const auto max_ms = frame::int_arg<std::uint64_t>(a, 1);
  const auto consecutive = frame::int_arg<std::uint32_t>(a, 2);
  return frame::to_py(polling::calculate_backoff_ms(base_ms, max_ms, consecutive));
}

}  // namespace py_routes
