// The Python job classes and functions: OrvanClient (submit, inspect, pause,
// resume, cancel and poll offline jobs), JobLifecycle (the local state
// machine of one job) and the job-status word functions. Every failure of
// the classes is ValueError with the core error's full display text.
#pragma once

#include <vector>

#include "api/client.hpp"
#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "jobs.hpp"

namespace py_jobs {

// Python OrvanClient: a thin holder of one api::OrvanClient whose methods are static functions
// taking the holder by reference. The constexpr Method entries below pair each function with its
// Python name, text signature and access mode, and methods() and getset() build the CPython tables
// from them.
struct OrvanClientPy {
  static constexpr const char* kPythonName = "OrvanClient";

  // The core client every method forwards to; base_url reads it through a const self and has no
  // Method entry.
  api::OrvanClient client;

  static OrvanClientPy construct(frame::Args& a);

  static PyObject* submit_gepa(OrvanClientPy& self, frame::Args& a);
  static PyObject* submit_mipro(OrvanClientPy& self, frame::Args& a);
  static PyObject* submit_job_raw(OrvanClientPy& self, frame::Args& a);
  static PyObject* get_job_status(OrvanClientPy& self, frame::Args& a);
  static PyObject* poll_job(OrvanClientPy& self, frame::Args& a);
  static PyObject* cancel_job(OrvanClientPy& self, frame::Args& a);
  static PyObject* pause_job(OrvanClientPy& self, frame::Args& a);
  static PyObject* resume_job(OrvanClientPy& self, frame::Args& a);
  static PyObject* base_url(const OrvanClientPy& self);

  static constexpr frame::Method<OrvanClientPy> kSubmitGepa{"submit_gepa", "($self, request)", frame::Access::Shared,
                                                            &submit_gepa};
  static constexpr frame::Method<OrvanClientPy> kSubmitMipro{"submit_mipro", "($self, request)",
                                                             frame::Access::Shared, &submit_mipro};
  // Only the raw submission accepts container_worker_token, and it defaults to None; submit_gepa
  // and submit_mipro take the request alone.
  static constexpr frame::Method<OrvanClientPy> kSubmitJobRaw{
      "submit_job_raw", "($self, request, container_worker_token=None)", frame::Access::Shared, &submit_job_raw};
  static constexpr frame::Method<OrvanClientPy> kGetJobStatus{"get_job_status", "($self, job_id)",
                                                              frame::Access::Shared, &get_job_status};
  // The defaults are in seconds by their names, a one-hour limit and a 15-second interval, and
  // apply when Python omits them.
  static constexpr frame::Method<OrvanClientPy> kPollJob{
      "poll_job", "($self, job_id, timeout_secs=3600.0, interval_secs=15.0)", frame::Access::Shared, &poll_job};
  // cancel, pause and resume share one shape: a job id and an optional reason that defaults to
  // None.
  static constexpr frame::Method<OrvanClientPy> kCancelJob{"cancel_job", "($self, job_id, reason=None)",
                                                           frame::Access::Shared, &cancel_job};
  static constexpr frame::Method<OrvanClientPy> kPauseJob{"pause_job", "($self, job_id, reason=None)",
                                                          frame::Access::Shared, &pause_job};
  static constexpr frame::Method<OrvanClientPy> kResumeJob{"resume_job", "($self, job_id, reason=None)",
                                                           frame::Access::Shared, &resume_job};

  static std::vector<PyMethodDef> methods();
  static std::vector<PyGetSetDef> getset();
};

// Python JobLifecycle over one jobs::JobLifecycle; unlike the client, its state-changing calls
// (start, complete, fail, cancel) are declared Access::Exclusive, while events stays Shared.
struct JobLifecyclePy {
  static constexpr const char* kPythonName = "JobLifecycle";

  jobs::JobLifecycle lifecycle;

  static JobLifecyclePy construct(frame::Args& a);

  static PyObject* start(JobLifecyclePy& self, frame::Args& a);
  static PyObject* complete(JobLifecyclePy& self, frame::Args& a);
  static PyObject* fail(JobLifecyclePy& self, frame::Args& a);
  static PyObject* cancel(JobLifecyclePy& self, frame::Args& a);
  static PyObject* events(JobLifecyclePy& self, frame::Args& a);
  // status, job_id and elapsed_seconds take a const self and have no Method entry, unlike the
  // calls above.
  static PyObject* status(const JobLifecyclePy& self);
  static PyObject* job_id(const JobLifecyclePy& self);
  static PyObject* elapsed_seconds(const JobLifecyclePy& self);

  static constexpr frame::Method<JobLifecyclePy> kStart{"start", "($self, data=None, message=None)",
                                                        frame::Access::Exclusive, &start};
  static constexpr frame::Method<JobLifecyclePy> kComplete{"complete", "($self, data=None, message=None)",
                                                           frame::Access::Exclusive, &complete};
  // fail takes error before data, the reverse of start and complete, which take data first and
  // message second.
  static constexpr frame::Method<JobLifecyclePy> kFail{"fail", "($self, error=None, data=None)",
                                                       frame::Access::Exclusive, &fail};
  static constexpr frame::Method<JobLifecyclePy> kCancel{"cancel", "($self, message=None)", frame::Access::Exclusive,
                                                         &cancel};
  static constexpr frame::Method<JobLifecyclePy> kEvents{"events", "($self)", frame::Access::Shared, &events};

  static std::vector<PyMethodDef> methods();
  static std::vector<PyGetSetDef> getset();
};

// Free functions rather than class members, so they carry no object state between calls.
PyObject* job_status_from_str(frame::Args& a);
PyObject* job_status_is_terminal(frame::Args& a);

}  // namespace py_jobs
