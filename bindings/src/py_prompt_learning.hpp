// The Python ProgressTracker (a local tracker fed with raw events, handing
// back its whole state) and PromptLearningJob (one prompt-learning job:
// submit, status, poll, stream into its tracker, pause, cancel, resume,
// results). Each keeps its core value between calls behind a lock of its
// own; Python objects are made only after that lock is released.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "orchestration/progress_tracker.hpp"
#include "orchestration/prompt_learning.hpp"

namespace py_prompt_learning {

using frame::Access;

// A core value behind a mutex. The interpreter lock is held by every
// caller, so the mutex is never contended by another thread: a failed
// try_lock means the same thread came back in (a signal handler or a
// finaliser during the call), which is refused instead of deadlocking. A
// call that breaks off with a C++ exception while holding it poisons it.
template <class T>
struct Guarded {
  explicit Guarded(T v) : value(std::move(v)) {}
  std::mutex mutex;
  bool poisoned = false;
  T value;
};

struct ProgressTrackerPy {
  static constexpr const char* kPythonName = "ProgressTracker";

  std::shared_ptr<Guarded<orchestration::ProgressTracker>> state;

  static ProgressTrackerPy construct(frame::Args& a);
  static PyObject* update(ProgressTrackerPy& self, frame::Args& a);
  static PyObject* current_state(ProgressTrackerPy& self, frame::Args& a);

  static constexpr frame::Method<ProgressTrackerPy> kUpdate{"update", "($self, payload)", Access::Shared, &update};
  static constexpr frame::Method<ProgressTrackerPy> kState{"state", "($self)", Access::Shared, &current_state};

  static std::vector<PyMethodDef> methods();
};

struct PromptLearningJobPy {
  static constexpr const char* kPythonName = "PromptLearningJob";

  std::shared_ptr<Guarded<orchestration::PromptLearningJob>> state;

  static PyObject* from_dict(frame::Args& a);
  static PyObject* from_job_id(frame::Args& a);
  static PyObject* submit(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* get_status(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* poll_until_complete(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* stream_until_complete(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* cancel(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* pause(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* resume(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* get_results(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* tracker_summary(PromptLearningJobPy& self, frame::Args& a);
  static PyObject* job_id(const PromptLearningJobPy& self);

  static constexpr frame::StaticMethod<PromptLearningJobPy> kFromDict{
      "from_dict", "(config, api_key=None, base_url=None, container_worker_token=None)", &from_dict};
  static constexpr frame::StaticMethod<PromptLearningJobPy> kFromJobId{
      "from_job_id", "(job_id, api_key=None, base_url=None)", &from_job_id};
  static constexpr frame::Method<PromptLearningJobPy> kSubmit{"submit", "($self)", Access::Shared, &submit};
  static constexpr frame::Method<PromptLearningJobPy> kGetStatus{"get_status", "($self)", Access::Shared,
                                                                 &get_status};
  static constexpr frame::Method<PromptLearningJobPy> kPollUntilComplete{
      "poll_until_complete", "($self, timeout_secs=3600.0, interval_secs=15.0)", Access::Shared,
      &poll_until_complete};
  static constexpr frame::Method<PromptLearningJobPy> kStreamUntilComplete{
      "stream_until_complete", "($self, timeout_secs=3600.0)", Access::Shared, &stream_until_complete};
  static constexpr frame::Method<PromptLearningJobPy> kCancel{"cancel", "($self, reason=None)", Access::Shared,
                                                              &cancel};
  static constexpr frame::Method<PromptLearningJobPy> kPause{"pause", "($self, reason=None)", Access::Shared, &pause};
  static constexpr frame::Method<PromptLearningJobPy> kResume{"resume", "($self, reason=None)", Access::Shared,
                                                              &resume};
  static constexpr frame::Method<PromptLearningJobPy> kGetResults{"get_results", "($self)", Access::Shared,
                                                                  &get_results};
  static constexpr frame::Method<PromptLearningJobPy> kTrackerSummary{"tracker_summary", "($self)", Access::Shared,
                                                                      &tracker_summary};

  static std::vector<PyMethodDef> methods();
  static std::vector<PyGetSetDef> getset();
};

}  // namespace py_prompt_learning
