/*
 * Implements the Python methods of TraceUploadClient. Each function reads its arguments through
 * frame helpers, forwards them to trace_upload::TraceUploadClient, and sends a failed CoreResult
 * to raise_core_err. Asynchronous client calls are run to completion with runtime::block_on, so
 * every Python call blocks until its request finishes.
 */
#include "py_trace_upload.hpp"

#include <optional>
#include <string>
#include <utility>

#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/runtime.hpp"

namespace py_trace_upload {
namespace {

using frame::PyErrSet;

// On failure the error goes to raise_core_err before any value is read.
template <class T>
T unwrap(CoreResult<T>&& r) {
  if (!r) frame::raise_core_err(r.error());
  return std::move(r).value();
}

// Only plain JSON data: no normalising of dates, enums or dataclasses.
trace_upload::Json trace_arg(PyObject* obj) {
  trace_upload::Json v;
  if (!json_bridge::from_python_direct(obj, v)) throw PyErrSet{};
  return v;
}

// Copies the argument text into an owned string that can be moved into the async call. An absent
// argument gives nullopt.
std::optional<std::string> opt_text(const frame::Args& a, std::size_t i) {
  auto s = frame::opt_str_arg(a, i);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

TraceUploadClientPy TraceUploadClientPy::construct(frame::Args& a) {
  const auto base_url = frame::str_arg(a, 0);
  const auto api_key = frame::str_arg(a, 1);
  const auto timeout_secs = frame::u64_arg(a, 2);
  return TraceUploadClientPy{std::make_shared<const trace_upload::TraceUploadClient>(
      unwrap(trace_upload::TraceUploadClient::create(base_url, api_key, timeout_secs)))};
}

PyObject* TraceUploadClientPy::trace_size(frame::Args& a) {
  const auto trace = trace_arg(a[0]);
  return frame::to_py(static_cast<std::uint64_t>(unwrap(trace_upload::TraceUploadClient::trace_size(trace))));
}

PyObject* TraceUploadClientPy::should_upload(frame::Args& a) {
  // The threshold is read before the trace, so a bad threshold is reported before any JSON
  // conversion of the trace happens.
  const auto threshold = frame::int_arg<std::size_t>(a, 1);
  const auto trace = trace_arg(a[0]);
  return frame::to_py(unwrap(trace_upload::TraceUploadClient::should_upload(trace, threshold)));
}

PyObject* TraceUploadClientPy::create_upload_url(TraceUploadClientPy& self, frame::Args& a) {
  auto content_type = opt_text(a, 0);
  const auto expires = frame::opt_int_arg<std::int64_t>(a, 1);
  // The granted upload details come back as a dict whose keys follow declaration order.
  auto granted = unwrap(runtime::block_on(self.client->create_upload_url(std::move(content_type), expires)));
  return frame::check(py_dict_sink::to_python(granted, py_dict_sink::KeyOrder::Declaration));
}

PyObject* TraceUploadClientPy::upload_trace(TraceUploadClientPy& self, frame::Args& a) {
  auto content_type = opt_text(a, 1);
  const auto expires = frame::opt_int_arg<std::int64_t>(a, 2);
  const auto trace = trace_arg(a[0]);
  const std::string ref =
      unwrap(runtime::block_on(self.client->upload_trace(trace, std::move(content_type), expires)));
  return frame::check(frame::to_py(ref));
}

// The getter is noexcept, so every failure, including self being the wrong type, has to become a
// Python error inside guard.
PyObject* TraceUploadClientPy::base_url(PyObject* self, void*) noexcept {
  return frame::guard("base_url", [&]() -> PyObject* {
    auto* value = frame::instance_value<TraceUploadClientPy>(self);
    if (value == nullptr) frame::raise(PyExc_TypeError, "TraceUploadClient instance expected");
    return frame::check(frame::to_py(value->client->base_url()));
  });
}

}  // namespace py_trace_upload
