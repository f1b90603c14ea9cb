// CoreError -> the exception classes of the kit's package, looked up at the
// moment of raising so that the extension also works without the package
// (every error then becomes ValueError with its full display text).
#include <new>

#include "frame.hpp"
#include "json_bridge.hpp"
#include "json_text.hpp"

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

// The body snippet parsed as JSON, or None (no snippet, not JSON, a snippet
// cut short, or a conversion failure).
Ref parsed_body(const HttpErrorInfo& info) {
  if (!info.body_snippet) return Ref::borrow(Py_None);
  auto v = json_text::parse(*info.body_snippet);
  if (!v) return Ref::borrow(Py_None);
  Ref out = Ref::steal(json_bridge::value_to_pyobject(*v));
  if (!out) {
    if (!discard_error()) return {};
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
    if (!http_error && error_must_leave()) return {};
    Ref from = attr(attr(module, "PaymentRequiredError"), "from_http_error");
    Ref exc = call(from, tuple(http_error));
    if (exc || !discard_error()) return exc;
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

PyObject* map_core_err(const CoreError& error) {
  try {
    Ref module = Ref::steal(PyImport_ImportModule(kErrorsModule));
    Ref exc = make_exception(module, error);
    if (exc) return exc.release();
  } catch (...) {
    // A C++ failure while building (out of memory) also ends in the fallback;
    // the thread's end at exit passes on.
    if (thread_exit_in_flight()) throw;
  }
  // Whatever else the import, lookup or call raised is discarded, not
  // chained; a KeyboardInterrupt that a signal handler raised meanwhile, or a
  // SystemExit, wins over the error, or Ctrl-C would turn into a ValueError.
  if (!discard_error()) return nullptr;
  return or_memory_error([&]() -> PyObject* {
    const std::string text = error.display();
    return PyObject_CallFunction(PyExc_ValueError, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  });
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
