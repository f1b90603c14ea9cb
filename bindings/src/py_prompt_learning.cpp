/*
 * Implements the Python ProgressTracker and PromptLearningJob on top of Guarded core values held
 * by shared_ptr. Every method goes through with_locked, which try-locks the value, refuses a
 * re-entrant call with RuntimeError, refuses a poisoned value and runs one lambda on it. Job
 * operations are asynchronous core calls driven to completion by runtime::block_on inside that
 * lambda, and value_or_raise turns their CoreResult errors into ValueError. The lambda returns
 * plain C++ data, and Python objects are built from it only after the lock is released.
 */
#include "py_prompt_learning.hpp"

#include <optional>
#include <string>
#include <utility>

#include "frame/json_bridge.hpp"
#include "frame/members.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/py_source.hpp"
#include "frame/runtime.hpp"
#include "orchestration/events.hpp"

namespace py_prompt_learning {
namespace {

using frame::PyErrSet;
using orchestration::PromptLearningJob;
using orchestration::ProgressTracker;

// Tracker poisoning surfaces as ValueError, while job poisoning uses the frame's internal failure
// type.
[[noreturn]] void raise_tracker_poisoned() { frame::raise(PyExc_ValueError, "progress tracker lock poisoned"); }

[[noreturn]] void raise_job_poisoned() {
  PyObject* type = frame::internal_failure_type();
  // A null type is treated as a Python error already set, and that error is propagated instead.
  if (type == nullptr) throw PyErrSet{};
  frame::raise(type, "PromptLearningJob lock poisoned by an earlier failure");
}

// Runs `f` on the guarded value with its mutex held. A Python exception
// (a signal's, raised between two steps of an operation) leaves the value
// whole, and so does the thread's end at exit (the value stays usable by the
// thread that shuts the interpreter down); any other exception poisons it.
template <class T, class F>
auto with_locked(Guarded<T>& g, void (*poisoned)(), F&& f) -> decltype(f(g.value)) {
  std::unique_lock lock(g.mutex, std::try_to_lock);
  // The unique_lock releases on every exit path, including the rethrows below.
  if (!lock.owns_lock()) frame::raise(PyExc_RuntimeError, "Already borrowed");
  // This is checked before f runs, so once the value is poisoned every later call fails before
  // touching it.
  if (g.poisoned) poisoned();
  try {
    return f(g.value);
  } catch (const PyErrSet&) {
    throw;
  } catch (...) {
    if (!frame::thread_exit_in_flight()) g.poisoned = true;
    throw;
  }
}

template <class T>
T value_or_raise(CoreResult<T>&& r) {
  // The error's display text goes into a ValueError; on success the value is moved out of the
  // result.
  if (!r) frame::raise_value_error(r.error());
  return std::move(r).value();
}

std::optional<std::string> opt_string(const frame::Args& a, std::size_t i) {
  auto v = frame::opt_str_arg(a, i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

template <class T>
PyObject* in_declaration_order(const T& record) {
  return frame::check(py_dict_sink::to_python(record, py_dict_sink::KeyOrder::Declaration));
}

PyObject* json_to_python(nlohmann::json v) {
  json_bridge::Owned owned(std::move(v));
  return frame::check(json_bridge::value_to_pyobject(*owned));
}

// Runs one job operation to completion under the job's lock.
template <class Op>
auto run_job(PromptLearningJobPy& self, Op op) {
  // The lock is held for the whole block_on, so any same-thread re-entry while the job is waiting
  // gets "Already borrowed".
  return with_locked(*self.state, &raise_job_poisoned,
                     [&](PromptLearningJob& job) { return runtime::block_on(op(job)); });
}

PyObject* wrap_job(PromptLearningJob job) {
  // Each factory result gets a fresh Guarded value with its own mutex and poison flag.
  return frame::wrap(PromptLearningJobPy{std::make_shared<Guarded<PromptLearningJob>>(std::move(job))});
}

}  // namespace

// ---------------------------------------------------------------------------
// ProgressTracker

ProgressTrackerPy ProgressTrackerPy::construct(frame::Args&) {
  return ProgressTrackerPy{std::make_shared<Guarded<ProgressTracker>>(ProgressTracker())};
}

namespace {

using StateParts = ProgressTracker::StateParts;

PyObject* list_of(const std::vector<std::shared_ptr<const nlohmann::json>>& forms) {
  // PyList_SET_ITEM steals each item. If a later conversion throws, the Ref frees the list along
  // with the items stored so far, and slots not yet set are still null, which list deallocation
  // accepts.
  frame::Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(forms.size())));
  for (std::size_t i = 0; i < forms.size(); ++i) {
    PyObject* item = frame::check(json_bridge::value_to_pyobject(*forms[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The state object as a dict, keys in byte order. Built from parts taken
// under the tracker's lock, after it was released.
PyObject* state_to_python(StateParts parts) {
  frame::Ref dict = frame::check_ref(PyDict_New());
  // put takes ownership of value. PyDict_SetItemString does not steal, so the Ref drops the extra
  // reference after insertion, and a null value throws before insertion.
  auto put = [&](const char* key, PyObject* value) {
    frame::Ref v = frame::check_ref(value);
    if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) throw PyErrSet{};
  };
  put("baseline", json_to_python(std::move(parts.baseline)));
  put("candidates", list_of(parts.candidates));
  put("frontier", json_to_python(std::move(parts.frontier)));
  put("frontier_history", list_of(parts.frontier_history));
  put("generation_history", list_of(parts.generation_history));
  put("last_seq", frame::to_py(parts.last_seq));
  put("progress", json_to_python(std::move(parts.progress)));
  return dict.release();
}

}  // namespace

PyObject* ProgressTrackerPy::update(ProgressTrackerPy& self, frame::Args& a) {
  // The payload is converted and parsed before the lock is taken, so a bad payload raises without
  // touching the tracker.
  json_bridge::Owned payload;
  if (!json_bridge::from_python_direct(a[0], *payload)) throw PyErrSet{};
  auto event = orchestration::EventParser::parse(std::move(*payload));
  // Update and snapshot happen under one lock, so the returned state always includes this event.
  auto parts = with_locked(*self.state, &raise_tracker_poisoned, [&](ProgressTracker& t) {
    t.update(std::move(event));
    return t.state_parts();
  });
  return state_to_python(std::move(parts));
}

PyObject* ProgressTrackerPy::current_state(ProgressTrackerPy& self, frame::Args&) {
  auto parts = with_locked(*self.state, &raise_tracker_poisoned, [](ProgressTracker& t) { return t.state_parts(); });
  return state_to_python(std::move(parts));
}

std::vector<PyMethodDef> ProgressTrackerPy::methods() { return {frame::method<kUpdate>(), frame::method<kState>()}; }

// ---------------------------------------------------------------------------
// PromptLearningJob

PyObject* PromptLearningJobPy::from_dict(frame::Args& a) {
  const auto api_key = frame::opt_str_arg(a, 1);
  const auto base_url = frame::opt_str_arg(a, 2);
  auto token = opt_string(a, 3);
  json_bridge::Owned config;
  // Conversion failures are reported with the prefix "invalid config: "; positions 1 to 3 are
  // api_key, base_url and the container worker token.
  py_source::read_json_value(a[0], *config, "invalid config: ");
  return wrap_job(value_or_raise(PromptLearningJob::from_dict(std::move(*config), api_key, base_url, std::move(token))));
}

PyObject* PromptLearningJobPy::from_job_id(frame::Args& a) {
  std::string job_id(frame::str_arg(a, 0));
  const auto api_key = frame::opt_str_arg(a, 1);
  const auto base_url = frame::opt_str_arg(a, 2);
  return wrap_job(value_or_raise(PromptLearningJob::from_job_id(std::move(job_id), api_key, base_url)));
}

PyObject* PromptLearningJobPy::submit(PromptLearningJobPy& self, frame::Args&) {
  return frame::to_py(value_or_raise(run_job(self, [](PromptLearningJob& job) { return job.submit(); })));
}

PyObject* PromptLearningJobPy::get_status(PromptLearningJobPy& self, frame::Args&) {
  return in_declaration_order(value_or_raise(run_job(self, [](PromptLearningJob& job) { return job.get_status(); })));
}

PyObject* PromptLearningJobPy::poll_until_complete(PromptLearningJobPy& self, frame::Args& a) {
  // Both values are passed unchanged as seconds, matching the Python defaults of 3600.0 and 15.0.
  const double timeout = frame::f64_arg(a, 0);
  const double interval = frame::f64_arg(a, 1);
  return in_declaration_order(value_or_raise(
      run_job(self, [&](PromptLearningJob& job) { return job.poll_until_complete(timeout, interval); })));
}

PyObject* PromptLearningJobPy::stream_until_complete(PromptLearningJobPy& self, frame::Args& a) {
  const double timeout = frame::f64_arg(a, 0);
  return in_declaration_order(
      value_or_raise(run_job(self, [&](PromptLearningJob& job) { return job.stream_until_complete(timeout); })));
}

PyObject* PromptLearningJobPy::cancel(PromptLearningJobPy& self, frame::Args& a) {
  auto reason = opt_string(a, 0);
  // The reason is moved into the core call, and the result carries only a possible error, so
  // success returns None; pause and resume follow the same pattern.
  auto r = run_job(self, [&](PromptLearningJob& job) { return job.cancel(std::move(reason)); });
  if (!r) frame::raise_value_error(r.error());
  return frame::none();
}

PyObject* PromptLearningJobPy::pause(PromptLearningJobPy& self, frame::Args& a) {
  auto reason = opt_string(a, 0);
  auto r = run_job(self, [&](PromptLearningJob& job) { return job.pause(std::move(reason)); });
  if (!r) frame::raise_value_error(r.error());
  return frame::none();
}

PyObject* PromptLearningJobPy::resume(PromptLearningJobPy& self, frame::Args& a) {
  auto reason = opt_string(a, 0);
  auto r = run_job(self, [&](PromptLearningJob& job) { return job.resume(std::move(reason)); });
  if (!r) frame::raise_value_error(r.error());
  return frame::none();
}

PyObject* PromptLearningJobPy::get_results(PromptLearningJobPy& self, frame::Args&) {
  return in_declaration_order(value_or_raise(run_job(self, [](PromptLearningJob& job) { return job.get_results(); })));
}

PyObject* PromptLearningJobPy::tracker_summary(PromptLearningJobPy& self, frame::Args&) {
  // Unlike the operations above, there is no block_on: the summary is built from the job's tracker
  // under the lock and converted to Python afterwards.
  auto summary = with_locked(*self.state, &raise_job_poisoned,
                             [](PromptLearningJob& job) { return job.tracker().to_summary(); });
  return json_to_python(std::move(summary));
}

PyObject* PromptLearningJobPy::job_id(const PromptLearningJobPy& self) {
  // The id is read under the lock even though the getter takes a const self, and None is returned
  // when the core job has no id.
  auto id = with_locked(*self.state, &raise_job_poisoned, [](PromptLearningJob& job) { return job.job_id(); });
  return id ? frame::to_py(*id) : frame::none();
}

std::vector<PyMethodDef> PromptLearningJobPy::methods() {
  // The two factories are registered as static methods; every other entry takes self.
  return {frame::static_method<kFromDict>(),   frame::static_method<kFromJobId>(),
          frame::method<kSubmit>(),            frame::method<kGetStatus>(),
          frame::method<kPollUntilComplete>(), frame::method<kStreamUntilComplete>(),
          frame::method<kCancel>(),            frame::method<kPause>(),
          frame::method<kResume>(),            frame::method<kGetResults>(),
          frame::method<kTrackerSummary>()};
}

std::vector<PyGetSetDef> PromptLearningJobPy::getset() {
  // job_id is exposed as a property backed by the getter above, not as a method.
  return {frame::property<PromptLearningJobPy, &job_id>("job_id")};
}

}  // namespace py_prompt_learning
