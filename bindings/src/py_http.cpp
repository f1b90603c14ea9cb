/*
 * Python-facing methods of HttpClient. They convert Python arguments into the core client's query
 * pairs, JSON bodies or multipart parts, run the core's asynchronous request to completion on the
 * runtime, and read the answer's text straight into Python objects. Parameter and file checks
 * raise one fixed ValueError message whatever went wrong inside an entry, while core failures go
 * through raise_core_err.
 */
#include "py_http.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "frame/json_bridge.hpp"
#include "json_text.hpp"
#include "frame/runtime.hpp"

namespace py_http {
namespace {

using frame::PyErrSet;
using frame::Ref;

constexpr const char* kBadParams = "params must be dict or list of (str, str) tuples";
constexpr const char* kBadFileEntry = "file entries must be (filename, bytes[, content_type]) tuples";

// The UTF-8 text of a str (or subclass), or nothing with the exception set
// (lone surrogates cannot be encoded).
std::optional<std::string_view> utf8_of(PyObject* o) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) return std::nullopt;
  return std::string_view(p, static_cast<std::size_t>(n));
}

// A dictionary key that must be text: the conversion error of a plain str
// extraction, not tied to any parameter name.
std::string_view key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    const char* full = Py_TYPE(key)->tp_name;
    // The message names the type without its module: a tp_name of "pkg.Key" gives 'Key'.
    const char* dot = std::strrchr(full, '.');
    frame::raise(PyExc_TypeError,
                 fmt::format("'{}' object cannot be converted to 'PyString'", dot ? dot + 1 : full));
  }
  auto text = utf8_of(key);
  // Encoding failed, for example on a lone surrogate, so the Python exception already set is
  // propagated.
  if (!text) throw PyErrSet{};
  return *text;
}

// A (str, str) pair, or nothing with no exception set.
std::optional<std::pair<std::string, std::string>> text_pair(PyObject* item) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return std::nullopt;
  PyObject* name = PyTuple_GET_ITEM(item, 0);
  PyObject* value = PyTuple_GET_ITEM(item, 1);
  if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) return std::nullopt;
  auto n = utf8_of(name);
  // The value is only encoded when the name succeeded, so at most one encoding error is pending
  // when it is cleared.
  auto v = n ? utf8_of(value) : std::nullopt;
  if (!n || !v) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::pair<std::string, std::string>(*n, *v);
}

// A sequence of (str, str) tuples; any failure to read it that way is the
// one ValueError, whatever caused it.
http::QueryPairs pairs_from_sequence(PyObject* params) {
  http::QueryPairs out;
  // A str is itself a sequence, but it is refused up front so that "ab" is not read as pairs of
  // characters.
  if (PyUnicode_Check(params) || !PySequence_Check(params)) frame::raise(PyExc_ValueError, kBadParams);
  Ref items = Ref::steal(PySequence_Fast(params, ""));
  if (!items) {
    // Whatever error PySequence_Fast left is replaced by the fixed ValueError message.
    frame::discard_error_or_throw();
    frame::raise(PyExc_ValueError, kBadParams);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto pair = text_pair(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!pair) frame::raise(PyExc_ValueError, kBadParams);
    out.push_back(std::move(*pair));
  }
  return out;
}

// One pair per entry; values that are not text are sent as their str().
http::QueryPairs pairs_from_dict(PyObject* params) {
  http::QueryPairs out;
  // PyDict_Size only sizes the reservation; entries are then read with PyDict_Next in insertion
  // order.
  out.reserve(static_cast<std::size_t>(PyDict_Size(params)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(params, &pos, &key, &value)) {
    // str() may run user code that drops the entry: hold both for the step.
    Ref key_ref = Ref::borrow(key);
    Ref value_ref = Ref::borrow(value);
    std::string name(key_text(key));
    // A str value is used as it is; other values go through str(), so an int 5 is sent as "5" and
    // None as "None".
    Ref text = PyUnicode_Check(value) ? value_ref : frame::check_ref(PyObject_Str(value));
    auto v = utf8_of(text.get());
    if (!v) throw PyErrSet{};
    out.emplace_back(std::move(name), std::string(*v));
  }
  return out;
}

http::QueryPairs query_pairs(PyObject* params) {
  // None means no query, and a dict is read entry by entry; anything else must be a sequence of
  // text pairs.
  if (params == Py_None) return {};
  if (PyDict_Check(params)) return pairs_from_dict(params);
  return pairs_from_sequence(params);
}

// Text fields of a multipart form: strings as they are, every other value
// as its compact JSON text.
http::QueryPairs form_fields(PyObject* data) {
  http::QueryPairs out;
  if (data == Py_None) return out;
  json_bridge::Owned value;
  // This uses the strict direct conversion; a failure leaves a Python exception set, which is
  // propagated.
  if (!json_bridge::from_python_direct(data, *value)) throw PyErrSet{};
  if (!value->is_object()) frame::raise(PyExc_ValueError, "data must be a dict");
  out.reserve(value->size());
  for (auto& [name, field] : value->items()) {
    // For example, a field "x" is sent without quotes, 3 becomes "3", and {"a": 1} becomes its
    // compact JSON text.
    if (field.is_string()) {
      out.emplace_back(name, field.get_ref<const std::string&>());
    } else {
      out.emplace_back(name, json_text::dump_compact(field));
    }
  }
  return out;
}

// Returns nothing, and leaves no exception set, for any entry that is not a (str, bytes) or (str,
// bytes, str or None) tuple or whose text cannot be encoded; file_parts turns that into the fixed
// ValueError.
std::optional<http::MultipartFile> file_part(std::string_view name, PyObject* entry) {
  if (!PyTuple_Check(entry)) return std::nullopt;
  const Py_ssize_t n = PyTuple_GET_SIZE(entry);
  if (n != 2 && n != 3) return std::nullopt;
  PyObject* filename = PyTuple_GET_ITEM(entry, 0);
  PyObject* content = PyTuple_GET_ITEM(entry, 1);
  PyObject* content_type = n == 3 ? PyTuple_GET_ITEM(entry, 2) : Py_None;
  if (!PyUnicode_Check(filename) || !PyBytes_Check(content)) return std::nullopt;
  if (content_type != Py_None && !PyUnicode_Check(content_type)) return std::nullopt;
  auto fname = utf8_of(filename);
  if (!fname) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<std::string> type;
  if (content_type != Py_None) {
    auto t = utf8_of(content_type);
    if (!t) {
      PyErr_Clear();
      return std::nullopt;
    }
    type.emplace(*t);
  }
  // The bytes are copied, so the part does not depend on the Python object after the call.
  std::string bytes(PyBytes_AS_STRING(content), static_cast<std::size_t>(PyBytes_GET_SIZE(content)));
  return http::MultipartFile(name, *fname, std::move(bytes), std::move(type));
}

std::vector<http::MultipartFile> file_parts(PyObject* files) {
  std::vector<http::MultipartFile> out;
  if (files == Py_None) return out;
  if (!PyDict_Check(files)) frame::raise(PyExc_ValueError, "files must be a dict");
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* entry = nullptr;
  while (PyDict_Next(files, &pos, &key, &entry)) {
    // key_text raises TypeError for a non-str key before the entry is looked at.
    auto part = file_part(key_text(key), entry);
    if (!part) frame::raise(PyExc_ValueError, kBadFileEntry);
    out.push_back(std::move(*part));
  }
  return out;
}

// Turns a failed HttpError result into the mapped core error; otherwise it yields the value.
template <class T>
T unwrap(Result<T, http::HttpError>&& r) {
  if (!r) frame::raise_core_err(http::to_core_error(std::move(r).error()));
  return std::move(r).value();
}

// The answer's text straight to Python objects; text the reader refuses is
// the same JsonParse failure as when the core decodes the answer itself.
PyObject* to_python(http::BodyText&& answer) {
  json_text::ReadError error;
  if (PyObject* r = json_bridge::text_to_pyobject(answer.text, error)) return r;
  // An empty reader message means the failure was a Python exception raised while building
  // objects, and that exception is propagated as it is.
  if (error.message.empty()) throw PyErrSet{};
  frame::raise_core_err(to_core_error(http::HttpClient::json_failure(error.display(), answer.text)));
}

}  // namespace

HttpClientPy HttpClientPy::construct(frame::Args& a) {
  const auto base_url = frame::str_arg(a, 0);
  const auto api_key = frame::str_arg(a, 1);
  const auto timeout_secs = frame::u64_arg(a, 2);
  // All three arguments are required and passed unchanged; a creation failure raises the mapped
  // core error.
  return HttpClientPy{unwrap(http::HttpClient::create(base_url, api_key, timeout_secs))};
}

PyObject* HttpClientPy::get_json(HttpClientPy& self, frame::Args& a) {
  const auto path = frame::str_arg(a, 0);
  http::QueryPairs pairs = query_pairs(a[1]);
  std::optional<http::QueryPairs> query;
  // An empty params value, such as {} or [], sends no query at all rather than an empty one.
  if (!pairs.empty()) query.emplace(std::move(pairs));
  return to_python(unwrap(runtime::block_on(self.client.get<http::BodyText>(path, std::move(query)))));
}

PyObject* HttpClientPy::post_json(HttpClientPy& self, frame::Args& a) {
  const auto path = frame::str_arg(a, 0);
  json_bridge::Owned body;
  if (!json_bridge::from_python_direct(a[1], *body)) throw PyErrSet{};
  return to_python(unwrap(runtime::block_on(self.client.post_json<http::BodyText>(path, *body))));
}

PyObject* HttpClientPy::post_multipart(HttpClientPy& self, frame::Args& a) {
  const auto path = frame::str_arg(a, 0);
  const http::QueryPairs fields = form_fields(a[1]);
  const std::vector<http::MultipartFile> files = file_parts(a[2]);
  return to_python(unwrap(runtime::block_on(self.client.post_multipart<http::BodyText>(path, fields, files))));
}

PyObject* HttpClientPy::delete_(HttpClientPy& self, frame::Args& a) {
  const auto path = frame::str_arg(a, 0);
  auto r = runtime::block_on(self.client.delete_(path));
  if (!r) frame::raise_core_err(http::to_core_error(std::move(r).error()));
  // A delete has no answer body to read, so success returns None.
  return frame::none();
}

}  // namespace py_http
