// The Python class HttpClient: the core's authenticated backend client with
// four blocking verbs, JSON in and out.
#pragma once

#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "http.hpp"

namespace py_http {

// The Python object holds the core client by value: construct fills it once, and each verb uses it
// through self.
struct HttpClientPy {
  static constexpr const char* kPythonName = "HttpClient";

  http::HttpClient client;

  static HttpClientPy construct(frame::Args& a);

  static PyObject* get_json(HttpClientPy& self, frame::Args& a);
  static PyObject* post_json(HttpClientPy& self, frame::Args& a);
  static PyObject* post_multipart(HttpClientPy& self, frame::Args& a);
  static PyObject* delete_(HttpClientPy& self, frame::Args& a);

  // All four verbs are declared with shared access, unlike the registry's mutating methods, since
  // none of them changes the client.
  static constexpr frame::Method<HttpClientPy> kGetJson{"get_json", "($self, path, params=None)",
                                                        frame::Access::Shared, &get_json};
  static constexpr frame::Method<HttpClientPy> kPostJson{"post_json", "($self, path, body)", frame::Access::Shared,
                                                         &post_json};
  static constexpr frame::Method<HttpClientPy> kPostMultipart{
      "post_multipart", "($self, path, data=None, files=None)", frame::Access::Shared, &post_multipart};
  // The Python name is delete; the C++ member has a trailing underscore because delete is a
  // keyword.
  static constexpr frame::Method<HttpClientPy> kDelete{"delete", "($self, path)", frame::Access::Shared, &delete_};

  static std::vector<PyMethodDef> methods() {
    return {frame::method<kGetJson>(), frame::method<kPostJson>(), frame::method<kPostMultipart>(),
            frame::method<kDelete>()};
  }
};

}  // namespace py_http
