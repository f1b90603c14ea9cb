// CoreError -> the exception classes of the kit's package, looked up at the
// moment of raising so that the extension also works without the package
// (every error then becomes ValueError with its full display text).
#include <nlohmann/json.hpp>

#include "frame.hpp"

namespace frame {
namespace {

constexpr const char* kErrorsModule = "orvan_ai.core.errors";

// Owned references throughout; an empty Ref means "failed, go to fallback".
Ref attr(const Ref& obj, const char* name) {
  if (!obj) return {};
  return Ref::steal(PyObject_GetAttrString(obj.get(), name));
}

Ref call(const Ref& callable, const Ref& args) {
  if (!callable || !args) return {};
  return Ref::steal(PyObject_Call(callable.get(), args.get(), nullptr));
}

Ref str(std::string_view s) { return Ref::steal(to_py(s)); }
Ref opt_str(const std::optional<std::string>& s) { return s ? str(*s) : Ref::borrow(Py_None); }

// Builds a tuple from owned parts; empty when any part is missing.
template <class... R>
Ref tuple(const R&... parts) {
  if (!(static_cast<bool>(parts) && ...)) return {};
  return Ref::steal(PyTuple_Pack(sizeof...(parts), parts.get()...));
}

// A JSON value as Python objects: objects become dicts (keys in byte order,
// as the value keeps them).
Ref json_to_py(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return Ref::borrow(Py_None);
    case nlohmann::json::value_t::boolean:
      return Ref::borrow(v.get<bool>() ? Py_True : Py_False);
    case nlohmann::json::value_t::number_integer:
      return Ref::steal(PyLong_FromLongLong(v.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return Ref::steal(PyLong_FromUnsignedLongLong(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return Ref::steal(PyFloat_FromDouble(v.get<double>()));
    case nlohmann::json::value_t::string:
      return str(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) return {};
      for (const auto& item : v) {
        Ref x = json_to_py(item);
        if (!x || PyList_Append(list.get(), x.get()) < 0) return {};
      }
      return list;
    }
    case nlohmann::json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [key, item] : v.items()) {
        Ref k = str(key);
        Ref x = json_to_py(item);
        if (!k || !x || PyDict_SetItem(dict.get(), k.get(), x.get()) < 0) return {};
      }
      return dict;
    }
    default:
      return {};
  }
}

// The body snippet parsed as JSON, or None (no snippet, not JSON, a snippet
// cut short, or a conversion failure).
Ref parsed_body(const HttpErrorInfo& info) {
  if (!info.body_snippet) return Ref::borrow(Py_None);
  const nlohmann::json v = nlohmann::json::parse(*info.body_snippet, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Ref::borrow(Py_None);
  Ref out = json_to_py(v);
  if (!out) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  return out;
}

Ref http_error_args(const HttpErrorInfo& info) {
  return tuple(Ref::steal(PyLong_FromLong(info.status)), str(info.url), str(info.message),
               opt_str(info.body_snippet), parsed_body(info));
}

Ref make_http_response(const Ref& module, const HttpErrorInfo& info) {
  if (info.status == 402) {
    Ref http_error = call(attr(module, "HTTPError"), http_error_args(info));
    Ref from = attr(attr(module, "PaymentRequiredError"), "from_http_error");
    Ref exc = call(from, tuple(http_error));
    if (exc) return exc;
    PyErr_Clear();
  }
  return call(attr(module, "HTTPError"), http_error_args(info));
}

Ref make_exception(const Ref& module, const CoreError& e) {
  using K = CoreError::Kind;
  auto with_text = [&](const char* cls) { return call(attr(module, cls), tuple(str(e.message()))); };
  switch (e.kind()) {
    case K::InvalidInput:
    case K::UrlParse:
    case K::Validation:
    case K::Protocol:
      return with_text("ValidationError");
    case K::Authentication:
      return with_text("AuthenticationError");
    case K::Config:
      return with_text("ConfigError");
    case K::Timeout:
      return with_text("TimeoutError");
    case K::Internal:
      return with_text("OrvanError");
    case K::Http: {
      const HttpTransportError* t = e.as_http();
      if (t == nullptr) return {};
      return call(attr(module, "HTTPError"),
                  tuple(Ref::steal(PyLong_FromLong(t->status.value_or(0))), str(""), str(t->text),
                        Ref::borrow(Py_None), Ref::borrow(Py_None)));
    }
    case K::HttpResponse: {
      const HttpErrorInfo* info = e.as_http_response();
      if (info == nullptr) return {};
      return make_http_response(module, *info);
    }
    case K::UsageLimit: {
      const UsageLimitInfo* u = e.as_usage_limit();
      if (u == nullptr) return {};
      Ref retry = u->retry_after_seconds ? Ref::steal(PyLong_FromLongLong(*u->retry_after_seconds))
                                         : Ref::borrow(Py_None);
      return call(attr(module, "UsageLimitError"),
                  tuple(str(u->message), str(u->api), Ref::steal(PyFloat_FromDouble(u->current)),
                        Ref::steal(PyFloat_FromDouble(u->limit)), str(u->tier), retry, str(u->upgrade_url)));
    }
    case K::Job: {
      const JobErrorInfo* j = e.as_job();
      if (j == nullptr) return {};
      return call(attr(module, "JobError"), tuple(str("Job " + j->job_id + " failed: " + j->message)));
    }
  }
  return {};
}

}  // namespace

PyObject* map_core_err(const CoreError& error) noexcept {
  try {
    Ref module = Ref::steal(PyImport_ImportModule(kErrorsModule));
    Ref exc = make_exception(module, error);
    if (exc) return exc.release();
  } catch (...) {
    // A C++ failure while building (out of memory) also ends in the fallback.
  }
  // Whatever the import, lookup or call raised is discarded, not chained.
  PyErr_Clear();
  const std::string text = error.display();
  return PyObject_CallFunction(PyExc_ValueError, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
}

void raise_core_err(const CoreError& error) {
  Ref exc = check_ref(map_core_err(error));
  if (PyExceptionInstance_Check(exc.get())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  } else {
    // What `raise obj` says of an object that is no exception.
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw PyErrSet{};
}

void raise_value_error(const CoreError& error) { raise(PyExc_ValueError, error.display()); }

}  // namespace frame
