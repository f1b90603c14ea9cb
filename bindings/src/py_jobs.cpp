/*
 * Provides the Python classes OrvanClient and JobLifecycle plus two status-word helpers.
 * OrvanClient methods read a request or job id from Python and run the core's asynchronous jobs
 * call to completion on the runtime. They return either the plain value or a record converted into
 * a dictionary in declaration order. JobLifecycle wraps a local lifecycle whose transitions return
 * records the same way, with status, id and elapsed time exposed as read-only properties. Every
 * failed core result here is raised through raise_value_error rather than raise_core_err.
 */
#include "py_jobs.hpp"

#include <optional>
#include <string>
#include <utility>

#include "frame/json_bridge.hpp"
#include "frame/members.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/py_source.hpp"
#include "frame/runtime.hpp"

namespace py_jobs {
namespace {

using frame::PyErrSet;

template <class T>
T value_or_raise(CoreResult<T>&& r) {
  // A failed result never returns; a successful one has its value moved out.
  if (!r) frame::raise_value_error(r.error());
  return std::move(r).value();
}

void check_or_raise(const CoreResult<void>& r) {
  if (!r) frame::raise_value_error(r.error());
}

template <class T>
PyObject* to_python(const T& record) {
  return frame::check(py_dict_sink::to_python(record, py_dict_sink::KeyOrder::Declaration));
}

std::optional<std::string> opt_string(const frame::Args& a, std::size_t i) {
  // The view is copied into an owned string for the core calls that take the text by value; None
  // gives nothing.
  auto v = frame::opt_str_arg(a, i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// A JSON-shaped argument; None means no value.
std::optional<nlohmann::json> opt_json(PyObject* obj) {
  // None means no value rather than JSON null, so a lifecycle call given None passes no data at
  // all.
  if (obj == Py_None) return std::nullopt;
  nlohmann::json v;
  if (!json_bridge::from_python_direct(obj, v)) throw PyErrSet{};
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// OrvanClient

OrvanClientPy OrvanClientPy::construct(frame::Args& a) {
  const auto api_key = frame::opt_str_arg(a, 0);
  const auto base_url = frame::opt_str_arg(a, 1);
  const auto timeout_secs = frame::opt_int_arg<std::uint64_t>(a, 2);
  // Without an API key, the client is built from the environment and base_url and timeout are
  // ignored. With a key, a timeout selects with_timeout; otherwise create is used with no timeout.
  if (!api_key) return OrvanClientPy{value_or_raise(api::OrvanClient::from_env())};
  if (timeout_secs) return OrvanClientPy{value_or_raise(api::OrvanClient::with_timeout(*api_key, base_url, *timeout_secs))};
  return OrvanClientPy{value_or_raise(api::OrvanClient::create(*api_key, base_url))};
}

PyObject* OrvanClientPy::submit_gepa(OrvanClientPy& self, frame::Args& a) {
  // The payload is read into the typed GEPA request, and the given text is passed to the reader as
  // the prefix for its errors.
  auto request = py_source::read<api::types::GepaJobRequest>(a[0], "invalid request: ");
  return frame::to_py(value_or_raise(runtime::block_on(self.client.jobs().submit_gepa(std::move(request)))));
}

PyObject* OrvanClientPy::submit_mipro(OrvanClientPy& self, frame::Args& a) {
  auto request = py_source::read<api::types::MiproJobRequest>(a[0], "invalid request: ");
  return frame::to_py(value_or_raise(runtime::block_on(self.client.jobs().submit_mipro(std::move(request)))));
}

PyObject* OrvanClientPy::submit_job_raw(OrvanClientPy& self, frame::Args& a) {
  nlohmann::json request;
  // The raw variant keeps the request as untyped JSON; the optional second argument is the worker
  // token, passed as nothing when None.
  py_source::read_json_value(a[0], request, "invalid request: ");
  auto token = opt_string(a, 1);
  return frame::to_py(value_or_raise(
      runtime::block_on(self.client.jobs().submit_raw_with_worker_token(std::move(request), std::move(token)))));
}

PyObject* OrvanClientPy::get_job_status(OrvanClientPy& self, frame::Args& a) {
  std::string job_id(frame::str_arg(a, 0));
  return to_python(value_or_raise(runtime::block_on(self.client.jobs().get_status(std::move(job_id)))));
}

PyObject* OrvanClientPy::poll_job(OrvanClientPy& self, frame::Args& a) {
  std::string job_id(frame::str_arg(a, 0));
  const double timeout_secs = frame::f64_arg(a, 1);
  const double interval_secs = frame::f64_arg(a, 2);
  // Timeout and interval are passed as seconds in floats; the call returns only when the core's
  // poll returns, and its final status record becomes a dictionary.
  return to_python(value_or_raise(
      runtime::block_on(self.client.jobs().poll_until_complete(std::move(job_id), timeout_secs, interval_secs))));
}

PyObject* OrvanClientPy::cancel_job(OrvanClientPy& self, frame::Args& a) {
  std::string job_id(frame::str_arg(a, 0));
  // The optional second argument is passed through as text; success returns None.
  check_or_raise(runtime::block_on(self.client.jobs().cancel(std::move(job_id), opt_string(a, 1))));
  return frame::none();
}

PyObject* OrvanClientPy::pause_job(OrvanClientPy& self, frame::Args& a) {
  std::string job_id(frame::str_arg(a, 0));
  check_or_raise(runtime::block_on(self.client.jobs().pause(std::move(job_id), opt_string(a, 1))));
  return frame::none();
}

PyObject* OrvanClientPy::resume_job(OrvanClientPy& self, frame::Args& a) {
  std::string job_id(frame::str_arg(a, 0));
  check_or_raise(runtime::block_on(self.client.jobs().resume(std::move(job_id), opt_string(a, 1))));
  return frame::none();
}

PyObject* OrvanClientPy::base_url(const OrvanClientPy& self) { return frame::to_py(self.client.base_url()); }

std::vector<PyMethodDef> OrvanClientPy::methods() {
  return {frame::method<kSubmitGepa>(), frame::method<kSubmitMipro>(), frame::method<kSubmitJobRaw>(),
          frame::method<kGetJobStatus>(), frame::method<kPollJob>(), frame::method<kCancelJob>(),
          frame::method<kPauseJob>(), frame::method<kResumeJob>()};
}

std::vector<PyGetSetDef> OrvanClientPy::getset() { return {frame::property<OrvanClientPy, &base_url>("base_url")}; }

// ---------------------------------------------------------------------------
// JobLifecycle

JobLifecyclePy JobLifecyclePy::construct(frame::Args& a) {
  return JobLifecyclePy{jobs::JobLifecycle(std::string(frame::str_arg(a, 0)))};
}

PyObject* JobLifecyclePy::start(JobLifecyclePy& self, frame::Args& a) {
  // Here the message is the second argument and the data the first, whereas fail takes the error
  // text first and the data second.
  auto message = opt_string(a, 1);
  auto data = opt_json(a[0]);
  return to_python(value_or_raise(self.lifecycle.start_with_data(std::move(data), std::move(message))));
}

PyObject* JobLifecyclePy::complete(JobLifecyclePy& self, frame::Args& a) {
  auto message = opt_string(a, 1);
  auto data = opt_json(a[0]);
  return to_python(value_or_raise(self.lifecycle.complete_with_message(std::move(data), std::move(message))));
}

PyObject* JobLifecyclePy::fail(JobLifecyclePy& self, frame::Args& a) {
  auto error = opt_string(a, 0);
  // The argument order is the reverse of start and complete: the error text is at position 0 and
  // the data at position 1.
  auto data = opt_json(a[1]);
  return to_python(value_or_raise(self.lifecycle.fail_with_data(std::move(error), std::move(data))));
}

PyObject* JobLifecyclePy::cancel(JobLifecyclePy& self, frame::Args& a) {
  return to_python(value_or_raise(self.lifecycle.cancel_with_message(opt_string(a, 0))));
}

// events() returns the records directly, with no failure path to check.
PyObject* JobLifecyclePy::events(JobLifecyclePy& self, frame::Args&) { return to_python(self.lifecycle.events()); }

// The status is given as its display text, the same form job_status_from_str returns.
PyObject* JobLifecyclePy::status(const JobLifecyclePy& self) { return frame::to_py(self.lifecycle.status().display()); }

PyObject* JobLifecyclePy::job_id(const JobLifecyclePy& self) { return frame::to_py(self.lifecycle.job_id()); }

PyObject* JobLifecyclePy::elapsed_seconds(const JobLifecyclePy& self) {
  const auto secs = self.lifecycle.elapsed_seconds();
  // None when the lifecycle reports no elapsed time.
  return secs ? frame::to_py(*secs) : frame::none();
}

std::vector<PyMethodDef> JobLifecyclePy::methods() {
  return {frame::method<kStart>(), frame::method<kComplete>(), frame::method<kFail>(), frame::method<kCancel>(),
          frame::method<kEvents>()};
}

std::vector<PyGetSetDef> JobLifecyclePy::getset() {
  return {frame::property<JobLifecyclePy, &status>("status"), frame::property<JobLifecyclePy, &job_id>("job_id"),
          frame::property<JobLifecyclePy, &elapsed_seconds>("elapsed_seconds")};
}

// ---------------------------------------------------------------------------
// Status words

PyObject* job_status_from_str(frame::Args& a) {
  const auto status = jobs::JobStatus::from_str(frame::str_arg(a, 0));
  // An unknown word gives None rather than raising; a known one is returned as its display text.
  return status ? frame::to_py(status->display()) : frame::none();
}

PyObject* job_status_is_terminal(frame::Args& a) {
  const auto status = jobs::JobStatus::from_str(frame::str_arg(a, 0));
  // An unknown word counts as not terminal.
  return frame::to_py(status && status->is_terminal());
}

}  // namespace py_jobs
