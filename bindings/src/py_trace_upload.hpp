// The Python class TraceUploadClient.
#pragma once

#include <memory>
#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "trace_upload.hpp"

namespace py_trace_upload {

// The only field is a shared pointer to a const client. Copies of the wrapper share one client,
// and no method can change it.
struct TraceUploadClientPy {
  static constexpr const char* kPythonName = "TraceUploadClient";

  std::shared_ptr<const trace_upload::TraceUploadClient> client;

  static TraceUploadClientPy construct(frame::Args& a);
  static PyObject* trace_size(frame::Args& a);
  static PyObject* should_upload(frame::Args& a);
  static PyObject* create_upload_url(TraceUploadClientPy& self, frame::Args& a);
  static PyObject* upload_trace(TraceUploadClientPy& self, frame::Args& a);
  static PyObject* base_url(PyObject* self, void*) noexcept;

  // trace_size and should_upload are static because they forward to static core calls and need no
  // client.
  static constexpr frame::StaticMethod<TraceUploadClientPy> kTraceSize{"trace_size", "(trace)", &trace_size};
  static constexpr frame::StaticMethod<TraceUploadClientPy> kShouldUpload{"should_upload",
                                                                          "(trace, threshold_bytes)", &should_upload};
  // The upload methods use Shared access, since they only call through the const client.
  static constexpr frame::Method<TraceUploadClientPy> kCreateUploadUrl{
      "create_upload_url", "($self, content_type=None, expires_in_seconds=None)", frame::Access::Shared,
      &create_upload_url};
  static constexpr frame::Method<TraceUploadClientPy> kUploadTrace{
      "upload_trace", "($self, trace, content_type=None, expires_in_seconds=None)", frame::Access::Shared,
      &upload_trace};

  static std::vector<PyMethodDef> methods() {
    return {frame::static_method<kTraceSize>(), frame::static_method<kShouldUpload>(),
            frame::method<kCreateUploadUrl>(), frame::method<kUploadTrace>()};
  }
  static std::vector<PyGetSetDef> getset() {
    // base_url is read-only: the setter, doc and closure slots are all null.
    return {PyGetSetDef{"base_url", &base_url, nullptr, nullptr, nullptr}};
  }
};

}  // namespace py_trace_upload
