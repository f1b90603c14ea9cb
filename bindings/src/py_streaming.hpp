// The Python streaming classes: StreamConfig and StreamEndpoints (plain
// values, changed in place by their setters) and JobStreamer, which follows
// one job by polling; its failures are ValueError with the core error's
// full display text.
#pragma once

#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "frame/members.hpp"
#include "streaming/config.hpp"
#include "streaming/endpoints.hpp"
#include "streaming/streamer.hpp"

namespace py_streaming {

using frame::Access;

// Python wrapper around one streaming::StreamConfig. construct turns the call arguments into a new
// wrapper value. The descriptors below send each Python method to one of the static functions
// here, and bound methods receive the wrapper as self.
struct StreamConfigPy {
  static constexpr const char* kPythonName = "StreamConfig";

  // This is the wrapper's only state, so every in-place setter can change nothing but this value.
  streaming::StreamConfig config;

  static StreamConfigPy construct(frame::Args& a);

  // The four presets take no instance, so they cannot alter an existing config. Each builds its
  // returned Python object from the call alone.
  static PyObject* all(frame::Args& a);
  static PyObject* minimal(frame::Args& a);
  static PyObject* errors_only(frame::Args& a);
  static PyObject* metrics_only(frame::Args& a);
  static PyObject* enable_stream(StreamConfigPy& self, frame::Args& a);
  static PyObject* disable_stream(StreamConfigPy& self, frame::Args& a);
  static PyObject* include_event_type(StreamConfigPy& self, frame::Args& a);
  static PyObject* exclude_event_type(StreamConfigPy& self, frame::Args& a);
  static PyObject* with_levels(StreamConfigPy& self, frame::Args& a);
  static PyObject* with_interval(StreamConfigPy& self, frame::Args& a);
  static PyObject* with_sample_rate(StreamConfigPy& self, frame::Args& a);
  static PyObject* without_deduplication(StreamConfigPy& self, frame::Args& a);
  static PyObject* set_max_events_per_poll(StreamConfigPy& self, frame::Args& a);

  // Each descriptor pairs the Python name, a text signature and the function. In CPython's
  // text-signature form, $self marks a bound method, so the static presets have none.
  static constexpr frame::StaticMethod<StreamConfigPy> kAll{"all", "()", &all};
  static constexpr frame::StaticMethod<StreamConfigPy> kMinimal{"minimal", "()", &minimal};
  static constexpr frame::StaticMethod<StreamConfigPy> kErrorsOnly{"errors_only", "()", &errors_only};
  static constexpr frame::StaticMethod<StreamConfigPy> kMetricsOnly{"metrics_only", "()", &metrics_only};
  // The setters are Exclusive because each one writes config. Two calls on one object therefore
  // never overlap, the same rule the JobStreamer methods follow.
  static constexpr frame::Method<StreamConfigPy> kEnableStream{"enable_stream", "($self, stream_type)",
                                                               Access::Exclusive, &enable_stream};
  static constexpr frame::Method<StreamConfigPy> kDisableStream{"disable_stream", "($self, stream_type)",
                                                                Access::Exclusive, &disable_stream};
  static constexpr frame::Method<StreamConfigPy> kIncludeEventType{"include_event_type", "($self, event_type)",
                                                                   Access::Exclusive, &include_event_type};
  static constexpr frame::Method<StreamConfigPy> kExcludeEventType{"exclude_event_type", "($self, event_type)",
                                                                   Access::Exclusive, &exclude_event_type};
  static constexpr frame::Method<StreamConfigPy> kWithLevels{"with_levels", "($self, levels)", Access::Exclusive,
                                                             &with_levels};
  static constexpr frame::Method<StreamConfigPy> kWithInterval{"with_interval", "($self, seconds)",
                                                               Access::Exclusive, &with_interval};
  static constexpr frame::Method<StreamConfigPy> kWithSampleRate{"with_sample_rate", "($self, rate)",
                                                                 Access::Exclusive, &with_sample_rate};
  static constexpr frame::Method<StreamConfigPy> kWithoutDeduplication{"without_deduplication", "($self)",
                                                                       Access::Exclusive, &without_deduplication};
  // The signature gives max_events a default of None, so Python may call this with no argument at
  // all.
  static constexpr frame::Method<StreamConfigPy> kSetMaxEventsPerPoll{
      "set_max_events_per_poll", "($self, max_events=None)", Access::Exclusive, &set_max_events_per_poll};

  // Returns the PyMethodDef table Python is given for this class's methods.
  static std::vector<PyMethodDef> methods();
};

// Python wrapper around one streaming::StreamEndpoints. Four static constructors take a single
// job_id, and custom takes each endpoint separately.
struct StreamEndpointsPy {
  static constexpr const char* kPythonName = "StreamEndpoints";

  // This is the wrapper's only state, read by the getters and rewritten by the strict setters.
  streaming::StreamEndpoints endpoints;

  static StreamEndpointsPy construct(frame::Args& a);

  static PyObject* learning(frame::Args& a);
  static PyObject* prompt_learning(frame::Args& a);
  static PyObject* sft(frame::Args& a);
  static PyObject* graph_optimization(frame::Args& a);
  static PyObject* custom(frame::Args& a);
  // The two strict setters are Exclusive because they change endpoints in place.
  static PyObject* with_status_strict(StreamEndpointsPy& self, frame::Args& a);
  static PyObject* with_event_strict(StreamEndpointsPy& self, frame::Args& a);
  // This is the only method on this class registered with Access::Shared rather than Exclusive.
  static PyObject* events_stream_url(StreamEndpointsPy& self, frame::Args& a);
  // These four take a const self and no call arguments, so they can read endpoints but never
  // change it. Unlike the functions above, they have no method descriptor.
  static PyObject* status(const StreamEndpointsPy& self);
  static PyObject* events(const StreamEndpointsPy& self);
  static PyObject* metrics(const StreamEndpointsPy& self);
  static PyObject* timeline(const StreamEndpointsPy& self);

  static constexpr frame::StaticMethod<StreamEndpointsPy> kLearning{"learning", "(job_id)", &learning};
  static constexpr frame::StaticMethod<StreamEndpointsPy> kPromptLearning{"prompt_learning", "(job_id)",
                                                                          &prompt_learning};
  static constexpr frame::StaticMethod<StreamEndpointsPy> kSft{"sft", "(job_id)", &sft};
  static constexpr frame::StaticMethod<StreamEndpointsPy> kGraphOptimization{"graph_optimization", "(job_id)",
                                                                             &graph_optimization};
  // Every endpoint is a keyword with a default of None, so any subset of the four may be given.
  static constexpr frame::StaticMethod<StreamEndpointsPy> kCustom{
      "custom", "(status=None, events=None, metrics=None, timeline=None)", &custom};
  static constexpr frame::Method<StreamEndpointsPy> kWithStatusStrict{"with_status_strict", "($self, endpoint)",
                                                                      Access::Exclusive, &with_status_strict};
  static constexpr frame::Method<StreamEndpointsPy> kWithEventStrict{"with_event_strict", "($self, endpoint)",
                                                                     Access::Exclusive, &with_event_strict};
  static constexpr frame::Method<StreamEndpointsPy> kEventsStreamUrl{"events_stream_url", "($self)", Access::Shared,
                                                                     &events_stream_url};

  static std::vector<PyMethodDef> methods();
  // The attribute table, kept separate from the method table returned by methods().
  static std::vector<PyGetSetDef> getset();
};

// Python wrapper around one streaming::JobStreamer. Every method on it is Exclusive, for the
// reason given below.
struct JobStreamerPy {
  static constexpr const char* kPythonName = "JobStreamer";

  // Holds the state that carries from one poll to the next, so calling again on the same object
  // continues from where the last call stopped.
  streaming::JobStreamer streamer;

  static JobStreamerPy construct(frame::Args& a);

  static PyObject* poll_status(JobStreamerPy& self, frame::Args& a);
  static PyObject* poll_events(JobStreamerPy& self, frame::Args& a);
  static PyObject* poll_metrics(JobStreamerPy& self, frame::Args& a);
  static PyObject* stream_until_terminal(JobStreamerPy& self, frame::Args& a);

  // Every method changes the streamer (its cursor, its remembered keys):
  // calls on one object never overlap.
  static constexpr frame::Method<JobStreamerPy> kPollStatus{"poll_status", "($self)", Access::Exclusive,
                                                            &poll_status};
  static constexpr frame::Method<JobStreamerPy> kPollEvents{"poll_events", "($self)", Access::Exclusive,
                                                            &poll_events};
  static constexpr frame::Method<JobStreamerPy> kPollMetrics{"poll_metrics", "($self)", Access::Exclusive,
                                                             &poll_metrics};
  static constexpr frame::Method<JobStreamerPy> kStreamUntilTerminal{"stream_until_terminal", "($self)",
                                                                     Access::Exclusive, &stream_until_terminal};

  // Returns the PyMethodDef table for the four polling methods.
  static std::vector<PyMethodDef> methods();
};

}  // namespace py_streaming
