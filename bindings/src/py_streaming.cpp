/*
 * Python classes over the job-streaming library. StreamConfig and StreamEndpoints each wrap a
 * mutable value: their static methods return new preset objects, and their instance methods change
 * the wrapped value in place and return None. JobStreamer is built from a base URL, API key and
 * job id, plus optional StreamEndpoints and StreamConfig objects whose values are copied in at
 * construction. Each poll method blocks on the async streamer, turns an error result into
 * ValueError and converts the result into Python objects.
 */
#include "py_streaming.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/runtime.hpp"
#include "polling.hpp"
#include "py_config.hpp"

namespace py_streaming {
namespace {

using frame::PyErrSet;
using frame::Ref;

// Every error result in this file becomes ValueError through raise_value_error, whatever kind of
// error it carries.
template <class T>
T value_or_raise(CoreResult<T>&& r) {
  if (!r) frame::raise_value_error(r.error());
  return std::move(r).value();
}

// StreamType::from_text decides which names are known; an unknown name raises ValueError.
streaming::StreamType stream_type_arg(const frame::Args& a, std::size_t i) {
  const auto t = streaming::StreamType::from_text(frame::str_arg(a, i));
  if (!t) frame::raise(PyExc_ValueError, "unknown stream type");
  return *t;
}

// Maps an unset optional to None and a set one to a Python str.
PyObject* opt_text(const std::optional<std::string>& v) { return v ? frame::to_py(*v) : frame::none(); }

// Copies the argument's text out of the view, so the result does not depend on the Python object's
// lifetime.
std::optional<std::string> opt_string(const frame::Args& a, std::size_t i) {
  auto v = frame::opt_str_arg(a, i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The value of an argument that must be an instance of class P (or None),
// copied under a shared borrow of that object.
template <class P, class V>
std::optional<V> copied_arg(const frame::Args& a, std::size_t i, V P::*member, const char* target) {
  // None means "not given": the caller keeps its own default.
  if (a[i] == Py_None) return std::nullopt;
  P* value = frame::instance_value<P>(a[i]);
  // Anything other than an instance of P fails with a type error that names target as the expected
  // class.
  if (value == nullptr) frame::fail_arg_type(a, i, target);
  // The shared borrow blocks mutation of the object during the read; the return value is copied
  // before the borrow's destructor runs.
  frame::Borrow borrow(frame::borrow_flag<P>(a[i]), frame::Access::Shared);
  return value->*member;
}

}  // namespace

// ---------------------------------------------------------------------------
// StreamConfig

StreamConfigPy StreamConfigPy::construct(frame::Args&) { return {streaming::StreamConfig::defaults()}; }

// Static presets: all, minimal, errors_only and metrics_only each wrap a fresh StreamConfig and
// leave every existing object untouched.
PyObject* StreamConfigPy::all(frame::Args&) { return frame::wrap(StreamConfigPy{streaming::StreamConfig::all()}); }
PyObject* StreamConfigPy::minimal(frame::Args&) {
  return frame::wrap(StreamConfigPy{streaming::StreamConfig::minimal()});
}
PyObject* StreamConfigPy::errors_only(frame::Args&) {
  return frame::wrap(StreamConfigPy{streaming::StreamConfig::errors_only()});
}
PyObject* StreamConfigPy::metrics_only(frame::Args&) {
  return frame::wrap(StreamConfigPy{streaming::StreamConfig::metrics_only()});
}

// Changes the object in place; it returns None, not self, so Python calls cannot be chained.
PyObject* StreamConfigPy::enable_stream(StreamConfigPy& self, frame::Args& a) {
  self.config.enable_stream(stream_type_arg(a, 0));
  return frame::none();
}

PyObject* StreamConfigPy::disable_stream(StreamConfigPy& self, frame::Args& a) {
  self.config.disable_stream(stream_type_arg(a, 0));
  return frame::none();
}

// The event type string is passed to the config as given; what include and exclude mean together
// is up to StreamConfig.
PyObject* StreamConfigPy::include_event_type(StreamConfigPy& self, frame::Args& a) {
  self.config.include_event_type(std::string(frame::str_arg(a, 0)));
  return frame::none();
}

PyObject* StreamConfigPy::exclude_event_type(StreamConfigPy& self, frame::Args& a) {
  self.config.exclude_event_type(std::string(frame::str_arg(a, 0)));
  return frame::none();
}

PyObject* StreamConfigPy::with_levels(StreamConfigPy& self, frame::Args& a) {
  self.config.with_levels(py_config::str_sequence_arg(a, 0));
  return frame::none();
}

PyObject* StreamConfigPy::with_interval(StreamConfigPy& self, frame::Args& a) {
  const double seconds = frame::f64_arg(a, 0);
  // The streamer waits this long between rounds: refuse what no clock can
  // wait now rather than fail every streaming call later.
  if (!polling::wait_from_seconds(seconds)) {
    // A value that wait_from_seconds cannot turn into a wait raises ValueError before the config
    // changes.
    frame::raise(PyExc_ValueError,
                 fmt::format("poll interval must be a finite, non-negative number of seconds, got {}", seconds));
  }
  // The config keeps the original double, not the converted wait.
  self.config.poll_interval_secs = seconds;
  return frame::none();
}

PyObject* StreamConfigPy::with_sample_rate(StreamConfigPy& self, frame::Args& a) {
  double rate = frame::f64_arg(a, 0);
  // Clamped into [0, 1]: for example -0.2 becomes 0.0 and 1.5 becomes 1.0.
  if (rate < 0.0) rate = 0.0;
  if (rate > 1.0) rate = 1.0;
  self.config.sample_rate = rate;  // NaN passes both tests and samples nothing away
  return frame::none();
}

PyObject* StreamConfigPy::without_deduplication(StreamConfigPy& self, frame::Args&) {
  self.config.deduplicate = false;
  return frame::none();
}

PyObject* StreamConfigPy::set_max_events_per_poll(StreamConfigPy& self, frame::Args& a) {
  const auto cap = frame::opt_int_arg<std::uint64_t>(a, 0);
  // None clears the cap; an integer is read as uint64 and stored as size_t.
  self.config.max_events_per_poll = cap ? std::optional<std::size_t>(static_cast<std::size_t>(*cap)) : std::nullopt;
  return frame::none();
}

std::vector<PyMethodDef> StreamConfigPy::methods() {
  // The first four entries are static presets; the rest act on an instance.
  return {frame::static_method<kAll>(),           frame::static_method<kMinimal>(),
          frame::static_method<kErrorsOnly>(),    frame::static_method<kMetricsOnly>(),
          frame::method<kEnableStream>(),         frame::method<kDisableStream>(),
          frame::method<kIncludeEventType>(),     frame::method<kExcludeEventType>(),
          frame::method<kWithLevels>(),           frame::method<kWithInterval>(),
          frame::method<kWithSampleRate>(),       frame::method<kWithoutDeduplication>(),
          frame::method<kSetMaxEventsPerPoll>()};
}

// ---------------------------------------------------------------------------
// StreamEndpoints

StreamEndpointsPy StreamEndpointsPy::construct(frame::Args&) { return {}; }

// learning, prompt_learning, sft and graph_optimization each build a preset endpoint set from one
// string argument.
PyObject* StreamEndpointsPy::learning(frame::Args& a) {
  return frame::wrap(StreamEndpointsPy{streaming::StreamEndpoints::learning(frame::str_arg(a, 0))});
}

PyObject* StreamEndpointsPy::prompt_learning(frame::Args& a) {
  return frame::wrap(StreamEndpointsPy{streaming::StreamEndpoints::prompt_learning(frame::str_arg(a, 0))});
}

PyObject* StreamEndpointsPy::sft(frame::Args& a) {
  return frame::wrap(StreamEndpointsPy{streaming::StreamEndpoints::sft(frame::str_arg(a, 0))});
}

PyObject* StreamEndpointsPy::graph_optimization(frame::Args& a) {
  return frame::wrap(StreamEndpointsPy{streaming::StreamEndpoints::graph_optimization(frame::str_arg(a, 0))});
}

// Each of status, events, metrics and timeline may be None, which leaves that endpoint unset.
PyObject* StreamEndpointsPy::custom(frame::Args& a) {
  streaming::StreamEndpoints e;
  e.status = opt_string(a, 0);
  e.events = opt_string(a, 1);
  e.metrics = opt_string(a, 2);
  e.timeline = opt_string(a, 3);
  return frame::wrap(StreamEndpointsPy{std::move(e)});
}

// Replaces the status endpoint in place; any checking is done by with_status_strict.
PyObject* StreamEndpointsPy::with_status_strict(StreamEndpointsPy& self, frame::Args& a) {
  self.endpoints.with_status_strict(std::string(frame::str_arg(a, 0)));
  return frame::none();
}

PyObject* StreamEndpointsPy::with_event_strict(StreamEndpointsPy& self, frame::Args& a) {
  self.endpoints.with_event_strict(std::string(frame::str_arg(a, 0)));
  return frame::none();
}

// An error from building the URL raises ValueError; an unset URL returns None.
PyObject* StreamEndpointsPy::events_stream_url(StreamEndpointsPy& self, frame::Args&) {
  return opt_text(value_or_raise(self.endpoints.events_stream_url()));
}

// Getters return None for an endpoint that is unset.
PyObject* StreamEndpointsPy::status(const StreamEndpointsPy& self) { return opt_text(self.endpoints.status); }
PyObject* StreamEndpointsPy::events(const StreamEndpointsPy& self) { return opt_text(self.endpoints.events); }
PyObject* StreamEndpointsPy::metrics(const StreamEndpointsPy& self) { return opt_text(self.endpoints.metrics); }
PyObject* StreamEndpointsPy::timeline(const StreamEndpointsPy& self) { return opt_text(self.endpoints.timeline); }

std::vector<PyMethodDef> StreamEndpointsPy::methods() {
  return {frame::static_method<kLearning>(),     frame::static_method<kPromptLearning>(),
          frame::static_method<kSft>(),          frame::static_method<kGraphOptimization>(),
          frame::static_method<kCustom>(),       frame::method<kWithStatusStrict>(),
          frame::method<kWithEventStrict>(),     frame::method<kEventsStreamUrl>()};
}

std::vector<PyGetSetDef> StreamEndpointsPy::getset() {
  // The four endpoints are exposed as properties through the getters above.
  return {frame::property<StreamEndpointsPy, &status>("status"),
          frame::property<StreamEndpointsPy, &events>("events"),
          frame::property<StreamEndpointsPy, &metrics>("metrics"),
          frame::property<StreamEndpointsPy, &timeline>("timeline")};
}

// ---------------------------------------------------------------------------
// JobStreamer

JobStreamerPy JobStreamerPy::construct(frame::Args& a) {
  // base_url is passed on as a view; the streamer is built before this call returns, while the
  // argument is still alive.
  const auto base_url = frame::str_arg(a, 0);
  std::string api_key(frame::str_arg(a, 1));
  std::string job_id(frame::str_arg(a, 2));
  // Both values are copied, so later changes to the Python StreamConfig or StreamEndpoints do not
  // reach this streamer.
  auto endpoints = copied_arg(a, 3, &StreamEndpointsPy::endpoints, "StreamEndpoints");
  auto config = copied_arg(a, 4, &StreamConfigPy::config, "StreamConfig");
  streaming::JobStreamer streamer(base_url, std::move(api_key), std::move(job_id));
  // Only endpoints and config that were given replace the streamer's own.
  if (endpoints) streamer.with_endpoints(std::move(*endpoints));
  if (config) streamer.with_config(std::move(*config));
  return JobStreamerPy{std::move(streamer)};
}

PyObject* JobStreamerPy::poll_status(JobStreamerPy& self, frame::Args&) {
  // Blocks the calling thread until the poll finishes; an unset status comes back as None.
  auto status = value_or_raise(runtime::block_on(self.streamer.poll_status()));
  return status ? frame::check(json_bridge::value_to_pyobject(*status)) : frame::none();
}

PyObject* JobStreamerPy::poll_events(JobStreamerPy& self, frame::Args&) {
  // Messages are converted by py_dict_sink with dictionary keys in declaration order.
  auto messages = value_or_raise(runtime::block_on(self.streamer.poll_events()));
  return frame::check(py_dict_sink::to_python(messages, py_dict_sink::KeyOrder::Declaration));
}

PyObject* JobStreamerPy::poll_metrics(JobStreamerPy& self, frame::Args&) {
  auto messages = value_or_raise(runtime::block_on(self.streamer.poll_metrics()));
  return frame::check(py_dict_sink::to_python(messages, py_dict_sink::KeyOrder::Declaration));
}

PyObject* JobStreamerPy::stream_until_terminal(JobStreamerPy& self, frame::Args&) {
  // Blocks until the streamer returns a terminal status, which is returned as a Python value.
  auto status = value_or_raise(runtime::block_on(self.streamer.stream_until_terminal()));
  return frame::check(json_bridge::value_to_pyobject(status));
}

std::vector<PyMethodDef> JobStreamerPy::methods() {
  // Only the four methods listed here are exposed; the streamer itself cannot be reached from
  // Python.
  return {frame::method<kPollStatus>(), frame::method<kPollEvents>(), frame::method<kPollMetrics>(),
          frame::method<kStreamUntilTerminal>()};
}

}  // namespace py_streaming
