/*
 * Exposes the tunnels library to Python: bound functions read frame::Args, run the library's
 * awaitable operations to completion with runtime::block_on and convert the results. Module
 * functions raise the errors-module class matching the error kind through unwrap and raise_tunnel;
 * class methods raise ValueError with the display text through raise_display or lease_call. Child
 * processes from the quick and managed tunnel functions live in a per-process registry keyed by a
 * "proc-" id, which ProcessHandle looks up under the registry mutex and stop_tunnel removes. The
 * LeaseInfo and TunnelHandle record types get a repr built from a redacted copy of the record.
 */
#include "py_tunnels.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "env.hpp"
#include "frame/runtime.hpp"
#include "text.hpp"
#include "urls.hpp"
#include "uuid.hpp"
#include "tunnels/cloudflared.hpp"
#include "tunnels/manager.hpp"
#include "tunnels/open.hpp"
#include "tunnels/per_process.hpp"
#include "tunnels/ports.hpp"
#include "tunnels/process.hpp"
#include "tunnels/provision.hpp"
#include "tunnels/verify.hpp"

namespace py_tunnels {

namespace asio = boost::asio;
using frame::PyErrSet;
using frame::Ref;
using tunnels::TunnelError;
using tunnels::TunnelResult;

// ------------------------------------------------------------ error mapping

namespace {

// Any kind without its own case falls to the default and maps to the base class name
// "TunnelError".
const char* class_name(TunnelError::Kind kind) noexcept {
  switch (kind) {
    case TunnelError::Kind::Config: return "TunnelConfigurationError";
    case TunnelError::Kind::Api: return "TunnelAPIError";
    case TunnelError::Kind::Lease: return "LeaseError";
    case TunnelError::Kind::Connector: return "ConnectorError";
    case TunnelError::Kind::Gateway: return "GatewayError";
    case TunnelError::Kind::LocalApp: return "LocalAppError";
    default: return "TunnelError";
  }
}

// Returns a ValueError instance without raising it; "replace" turns invalid UTF-8 bytes into
// U+FFFD instead of failing, so only an allocation or call failure yields nullptr.
PyObject* value_error(const std::string& text) {
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) return nullptr;
  PyObject* e = PyObject_CallOneArg(PyExc_ValueError, msg);
  Py_DECREF(msg);
  return e;
}

}  // namespace

PyObject* map_tunnel_err(const TunnelError& error) {
  // The module is imported on each call; after the first, Python serves it from sys.modules.
  PyObject* module = PyImport_ImportModule("orvan_ai.core.tunnels.errors");
  if (module != nullptr) {
    PyObject* cls = PyObject_GetAttrString(module, class_name(error.kind()));
    Py_DECREF(module);
    if (cls != nullptr) {
      // The class gets message(), not display(); display() is kept for the ValueError fallback.
      const std::string& m = error.message();
      PyObject* msg = PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace");
      // If decoding failed, made stays nullptr and control falls through to the fallback;
      // Py_XDECREF covers the null msg.
      PyObject* made = msg != nullptr ? PyObject_CallOneArg(cls, msg) : nullptr;
      Py_XDECREF(msg);
      Py_DECREF(cls);
      if (made != nullptr) return made;
    }
  }
  // Whatever the import, lookup or call raised is dropped for the
  // fallback, unless it must leave the call (Ctrl-C, sys.exit()).
  if (!frame::discard_error()) return nullptr;
  return frame::or_memory_error([&] { return value_error(error.display()); });
}

// Raises the error through map_tunnel_err (module functions).
void raise_tunnel(const TunnelError& error) {
  // exc is only known to be whatever the class call returned, so a non-exception result is
  // replaced by TypeError, as Python's own raise statement would do.
  PyObject* exc = map_tunnel_err(error);
  if (exc == nullptr) throw PyErrSet{};
  if (PyExceptionInstance_Check(exc)) {
    // Raised with the instance's own type, so a subclass returned by the call keeps its type.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  // PyErr_SetObject holds its own reference, so this one is dropped before throwing.
  Py_DECREF(exc);
  throw PyErrSet{};
}

namespace {

// ValueError with the display text (class methods).
[[noreturn]] void raise_display(const TunnelError& error) { frame::raise(PyExc_ValueError, error.display()); }

// raise_tunnel never returns, so value() is reached only on success.
template <class T>
T unwrap(TunnelResult<T>&& r) {
  if (!r) raise_tunnel(r.error());
  return std::move(r).value();
}

// Overload for operations that yield nothing on success.
void unwrap(TunnelResult<void>&& r) {
  if (!r) raise_tunnel(r.error());
}

PyObject* py_text(std::string_view s) { return frame::check(frame::to_py(s)); }
// Only an empty optional gives None; an empty string still becomes "".
PyObject* py_opt_text(const std::optional<std::string>& s) { return s ? py_text(*s) : frame::none(); }

PyObject* path_to_py(const std::filesystem::path& p) {
  // The native path bytes are decoded with "replace", so a file name that is not valid UTF-8 still
  // converts, with U+FFFD in place of the bad bytes.
  const std::string& s = p.native();
  return frame::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// A time limit in seconds: absent or None gives the default; it must be a
// finite, non-negative number.
double seconds_arg(const frame::Args& a, std::size_t i, double fallback) {
  // Example: timeout_s=None gives the fallback, 2.5 is returned as is, and -1, NaN or inf raise
  // ValueError naming the parameter, as in "timeout_s must be a finite, non-negative number of
  // seconds".
  std::optional<double> v = frame::opt_f64_arg(a, i);
  if (!v) return fallback;
  if (!std::isfinite(*v) || *v < 0) {
    frame::raise(PyExc_ValueError, std::string(a.name(i)) + " must be a finite, non-negative number of seconds");
  }
  return *v;
}

std::optional<std::string> opt_text(const frame::Args& a, std::size_t i) {
  // The text is copied into an owned std::string so it no longer depends on the argument's view.
  auto v = frame::opt_str_arg(a, i);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// ---------------------------------------------------------- process registry

struct Registry {
  // Every read or change of processes in this file holds this mutex.
  std::mutex mutex;
  // Owns each started process, keyed by the "proc-" id its ProcessHandle carries.
  std::map<std::string, tunnels::ManagedProcess> processes;
};

tunnels::PerProcess<Registry> g_registry;

// g_registry is given a factory that makes an empty Registry; all code here reaches the map
// through this function.
Registry& registry() {
  return g_registry.get([] { return Registry{}; });
}

PyObject* store_process(tunnels::ManagedProcess process) {
  // The pid is read before the process is moved into the map; with no running pid it is 0.
  ProcessHandle h;
  h.pid = static_cast<std::uint32_t>(process.child.running_pid().value_or(0));
  h.id = "proc-" + uuid::v4_simple();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The lock is held only for the insert; the Python handle is made after it is released.
    r.processes.emplace(h.id, std::move(process));
  }
  return frame::wrap(std::move(h));
}

// The child of a registered process, or ValueError "process not found".
tunnels::ChildProcess registered_child(const ProcessHandle& h) {
  // Returns the ChildProcess by value, so the caller kills or waits on it after the lock is
  // released rather than holding the lock through a blocking wait.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.processes.find(h.id);
  if (it == r.processes.end()) frame::raise(PyExc_ValueError, "process not found");
  return it->second.child;
}

}  // namespace

// ----------------------------------------------------------- ProcessHandle

PyObject* ProcessHandle::get_pid(ProcessHandle& self) { return frame::check(frame::to_py(std::uint64_t{self.pid})); }

// Both the kill and terminate descriptors route here; an id no longer in the registry, as after
// stop_tunnel, raises ValueError "process not found".
PyObject* ProcessHandle::kill(ProcessHandle& self, frame::Args&) {
  registered_child(self).kill();
  return frame::none();
}

PyObject* ProcessHandle::poll(ProcessHandle& self, frame::Args&) {
  // None both when try_wait gives no result and when the child is still running; otherwise the
  // exit code as a Python int.
  auto st = registered_child(self).try_wait();
  if (!st || !*st) return frame::none();
  return frame::check(frame::to_py(std::int64_t{(*st)->python_code()}));
}

PyObject* ProcessHandle::wait(ProcessHandle& self, frame::Args& a) {
  std::optional<double> limit;
  // timeout_s=None leaves limit empty; the fallback 0 passed to seconds_arg is never used because
  // None is checked first.
  if (a[0] != Py_None) limit = seconds_arg(a, 0, 0);
  tunnels::ChildProcess child = registered_child(self);
  // With no limit, waits until the child ends; a wait failure becomes ValueError with the display
  // text of a process error.
  if (!limit) {
    auto r = runtime::block_on(child.wait());
    if (!r) raise_display(TunnelError::process(r.error()));
    return frame::check(frame::to_py(std::int64_t{r->python_code()}));
  }
  using namespace asio::experimental::awaitable_operators;
  const auto d = tunnels::cloudflared::seconds_to_duration(*limit);
  // The lambda captures nothing and takes its values by copy, so the coroutine frame owns them
  // rather than referring to this stack frame.
  auto op = [](tunnels::ChildProcess c, std::chrono::steady_clock::duration d) -> asio::awaitable<std::optional<int>> {
    // A child that has already ended returns its code at once, even with timeout_s=0.
    if (auto st = c.try_wait(); st && *st) co_return (*st)->python_code();
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The || operator races the child's wait against the timer and cancels the loser; index 0 in
    // the resulting variant means the wait finished first.
    auto which = co_await (c.wait() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 0) {
      auto& r = std::get<0>(which);
      if (r) co_return r->python_code();
    }
    // Reached when the timer won or the wait failed; e.g. timeout_s=0.5 on a live child returns
    // None after half a second and leaves the child running.
    co_return std::nullopt;
  };
  std::optional<int> code = runtime::block_on(op(child, d));
  if (!code) return frame::none();
  return frame::check(frame::to_py(std::int64_t{*code}));
}

// ---------------------------------------------------------- TunnelHandlePy

PyObject* TunnelHandlePy::get_url(TunnelHandlePy& self) { return py_text(self.url); }
PyObject* TunnelHandlePy::get_hostname(TunnelHandlePy& self) { return py_text(self.hostname); }
PyObject* TunnelHandlePy::get_local_port(TunnelHandlePy& self) {
  // Widened to uint64 for conversion; the stored port is 16-bit.
  return frame::check(frame::to_py(std::uint64_t{self.local_port}));
}
PyObject* TunnelHandlePy::get_backend(TunnelHandlePy& self) { return py_text(self.backend); }
PyObject* TunnelHandlePy::get_lease_id(TunnelHandlePy& self) { return py_opt_text(self.lease_id); }
PyObject* TunnelHandlePy::get_process_id(TunnelHandlePy& self) {
  if (!self.process_id) return frame::none();
  return frame::check(frame::to_py(*self.process_id));
}

PyObject* TunnelHandlePy::close(TunnelHandlePy& self, frame::Args&) {
  // A lease takes priority: a handle with both ids closes only the lease, and a handle with
  // neither, as from the localhost backend, closes nothing.
  if (self.lease_id) {
    // Copied so the coroutine owns the id once it is moved into its parameter.
    std::string id = *self.lease_id;
    auto r = runtime::block_on([](std::string id) -> asio::awaitable<TunnelResult<void>> {
      auto& m = tunnels::manager::get_manager(std::nullopt, std::nullopt);
      // The guard lives until co_return, so close runs while the manager's lock is held.
      auto guard = co_await m.lock().lock();
      co_return co_await m.close(std::move(id));
    }(std::move(id)));
    if (!r) raise_display(r.error());
  } else if (self.process_id) {
    // Process-backed tunnels are stopped through the tracked process id; failures raise ValueError
    // with the display text.
    auto r = runtime::block_on(tunnels::cloudflared::stop_tracked(*self.process_id));
    if (!r) raise_display(r.error());
  }
  return frame::none();
}

// ------------------------------------------------------------- LeaseClient

namespace {

template <class P>
PyObject* wrap_record(typename P::Record value) {
  PyTypeObject* type = P::type();
  // A null type is treated as an already set Python error.
  if (type == nullptr) throw PyErrSet{};
  Ref obj = frame::check_ref(type->tp_alloc(type, 0));
  auto* o = reinterpret_cast<record_class::Object*>(obj.get());
  new (o->record()) typename P::Record(std::move(value));
  o->ops = &record_class::ops<P>();
  return obj.release();
}

struct LeaseInfoWrap : LeaseInfoPy {
  // Supplies the redacting type, so leases wrapped here print with secrets hidden.
  static PyTypeObject* type() { return lease_info_type(); }
};

template <class T>
T lease_call(asio::awaitable<TunnelResult<T>> op) {
  auto r = runtime::block_on(std::move(op));
  if (!r) raise_display(r.error());
  return std::move(r).value();
}

}  // namespace

LeaseClientPy LeaseClientPy::construct(frame::Args& a) {
  // backend_url is chosen in order: the argument, then the ORVAN_BACKEND_URL environment variable,
  // then urls::backend_url_base().
  std::string api_key(frame::str_arg(a, 0));
  std::optional<std::string> backend_url = opt_text(a, 1);
  // None for the timeout gives 30.
  const std::uint64_t timeout = a[2] == Py_None ? 30 : frame::u64_arg(a, 2);
  if (!backend_url) backend_url = env::get("ORVAN_BACKEND_URL");
  if (!backend_url) backend_url = urls::backend_url_base();
  auto made = tunnels::LeaseClient::create(std::move(api_key), *backend_url, timeout);
  // A client that cannot be created raises ValueError with the display text.
  if (!made) raise_display(made.error());
  return LeaseClientPy{std::move(*made)};
}

PyObject* LeaseClientPy::create_lease(LeaseClientPy& self, frame::Args& a) {
  std::string instance(frame::str_arg(a, 0));
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  std::string host(frame::str_arg(a, 2));
  auto app_name = opt_text(a, 3);
  const auto ttl = frame::i64_arg(a, 4);
  const bool reuse = frame::bool_arg(a, 5);
  auto idempotency = opt_text(a, 6);
  // The call runs on a copy of the stored client.
  tunnels::LeaseClient c = self.client;
  // The library takes host before port, the reverse of the Python signature's order.
  auto lease = lease_call(c.create_lease(std::move(instance), std::move(host), port, std::move(app_name), ttl, reuse,
                                         std::move(idempotency)));
  return wrap_record<LeaseInfoWrap>(std::move(lease));
}

PyObject* LeaseClientPy::heartbeat(LeaseClientPy& self, frame::Args& a) {
  std::string id(frame::str_arg(a, 0));
  const bool edge = frame::bool_arg(a, 1);
  const bool gateway = frame::bool_arg(a, 2);
  const bool local = frame::bool_arg(a, 3);
  auto last_error = opt_text(a, 4);
  tunnels::LeaseClient c = self.client;
  // The reply splits into an action text and a next value, which become a 2-tuple in that order.
  auto [action, next] = lease_call(c.heartbeat(std::move(id), edge, gateway, local, std::move(last_error)));
  Ref a0 = Ref::steal(py_text(action));
  Ref a1 = frame::check_ref(frame::to_py(next));
  return frame::check(PyTuple_Pack(2, a0.get(), a1.get()));
}

PyObject* LeaseClientPy::release(LeaseClientPy& self, frame::Args& a) {
  std::string id(frame::str_arg(a, 0));
  tunnels::LeaseClient c = self.client;
  auto r = runtime::block_on(c.release(std::move(id)));
  if (!r) raise_display(r.error());
  return frame::none();
}

PyObject* LeaseClientPy::list_leases(LeaseClientPy& self, frame::Args& a) {
  auto instance = opt_text(a, 0);
  const bool include_expired = frame::bool_arg(a, 1);
  tunnels::LeaseClient c = self.client;
  auto leases = lease_call(c.list_leases(std::move(instance), include_expired));
  // Each lease becomes a LeaseInfo object with the redacting repr; a failed append throws with the
  // Python error set.
  Ref list = frame::check_ref(PyList_New(0));
  for (auto& lease : leases) {
    Ref item = Ref::steal(wrap_record<LeaseInfoWrap>(std::move(lease)));
    if (PyList_Append(list.get(), item.get()) != 0) throw PyErrSet{};
  }
  return list.release();
}

// ------------------------------------------------------ record-class reprs

namespace {

// The record class's own repr, with the lease's secrets replaced: a repr
// ends up in logs and tracebacks. to_dict keeps them.
template <class P>
PyObject* redacted_repr(PyObject* self) noexcept {
  // ops is null only for an object whose record was never constructed, which raises instead of
  // reading that storage.
  return frame::guard("__repr__", [&]() -> PyObject* {
    auto* o = reinterpret_cast<record_class::Object*>(self);
    if (o->ops == nullptr) frame::raise_not_initialized(P::kPythonName);
    frame::Borrow b(o->flag, frame::Access::Shared);
    // Redaction works on a copy, so the stored record, and to_dict, keep the secrets; the output
    // reads like LeaseInfo(...) with the record's text inside.
    typename P::Record copy = *static_cast<const typename P::Record*>(o->record());
    tunnels::redact(copy);
    std::string text(P::kPythonName);
    text += '(';
    records::append_text(text, copy);
    text += ')';
    return frame::check(frame::to_py(text));
  });
}

template <class P>
PyTypeObject* redacting_type() {
  PyTypeObject* t = record_class::type<P>();
  // The slot is patched once; later calls find the redacted repr in place and skip
  // PyType_Modified, which CPython needs after a slot change so its type caches are refreshed.
  if (t != nullptr && t->tp_repr != &redacted_repr<P>) {
    t->tp_repr = &redacted_repr<P>;
    PyType_Modified(t);
  }
  return t;
}

}  // namespace

PyTypeObject* lease_info_type() { return redacting_type<LeaseInfoPy>(); }
PyTypeObject* tunnel_handle_model_type() { return redacting_type<TunnelHandleModelPy>(); }

// --------------------------------------------------------------- functions

namespace {

PyObject* quick_result(tunnels::cloudflared::QuickTunnel q) {
  // Returns (url, ProcessHandle); the process is registered before the tuple is built.
  Ref url = Ref::steal(py_text(q.url));
  Ref handle = Ref::steal(store_process(std::move(q.process)));
  return frame::check(PyTuple_Pack(2, url.get(), handle.get()));
}

PyObject* answer_dict(const tunnels::cloudflared::TunnelCreateResponse& r) {
  // Each optional field maps to None when absent; dns_verified becomes True, False or None.
  Ref d = frame::check_ref(PyDict_New());
  auto put = [&](const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (PyDict_SetItemString(d.get(), key, v.get()) != 0) throw PyErrSet{};
  };
  put("tunnel_token", py_text(r.tunnel_token));
  put("hostname", py_text(r.hostname));
  put("access_client_id", py_opt_text(r.access_client_id));
  put("access_client_secret", py_opt_text(r.access_client_secret));
  put("dns_verified", r.dns_verified ? frame::check(frame::to_py(*r.dns_verified)) : frame::none());
  return d.release();
}

}  // namespace

PyObject* open_quick_tunnel(frame::Args& a) {
  const auto port = frame::int_arg<std::uint16_t>(a, 0);
  // wait_s defaults to 10 seconds when absent or None.
  const double wait_s = seconds_arg(a, 1, 10.0);
  return quick_result(unwrap(runtime::block_on(tunnels::cloudflared::open_quick_tunnel(port, wait_s))));
}

PyObject* open_quick_tunnel_with_dns_verification(frame::Args& a) {
  const auto port = frame::int_arg<std::uint16_t>(a, 0);
  const double wait_s = seconds_arg(a, 1, 10.0);
  const bool verify = frame::bool_arg(a, 2);
  // key is optional; verify and key pass straight to the library.
  auto key = opt_text(a, 3);
  return quick_result(unwrap(runtime::block_on(
      tunnels::cloudflared::open_quick_tunnel_with_dns_verification(port, wait_s, verify, std::move(key)))));
}

PyObject* open_managed_tunnel(frame::Args& a) {
  std::string token(frame::str_arg(a, 0));
  // Returns only a ProcessHandle for the started process.
  return store_process(unwrap(runtime::block_on(tunnels::cloudflared::open_managed_tunnel(std::move(token)))));
}

PyObject* open_managed_tunnel_with_connection_wait(frame::Args& a) {
  std::string token(frame::str_arg(a, 0));
  // timeout defaults to 30 seconds.
  const double timeout = seconds_arg(a, 1, 30.0);
  return store_process(unwrap(
      runtime::block_on(tunnels::cloudflared::open_managed_tunnel_with_connection_wait(std::move(token), timeout))));
}

PyObject* stop_tunnel(frame::Args& a) {
  // Unlike ProcessHandle.kill, an id missing from the registry is not an error: the call just
  // returns None.
  ProcessHandle& h = frame::instance_arg<ProcessHandle>(a, 0);
  const std::string id = h.id;
  std::optional<tunnels::ManagedProcess> p;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.processes.find(id);
    if (it != r.processes.end()) {
      // The entry is moved out and erased under the lock and the kill happens after release, so a
      // later kill, poll or wait on this handle raises "process not found".
      p.emplace(std::move(it->second));
      r.processes.erase(it);
    }
  }
  // The child's reaper collects it once it has ended.
  if (p) p->child.kill();
  return frame::none();
}

PyObject* rotate_tunnel(frame::Args& a) {
  // Both rotate_tunnel and create_tunnel answer with the dict from answer_dict.
  std::string key(frame::str_arg(a, 0));
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  auto url = opt_text(a, 2);
  return answer_dict(unwrap(runtime::block_on(tunnels::cloudflared::rotate_tunnel(std::move(key), port, std::move(url)))));
}

PyObject* create_tunnel(frame::Args& a) {
  std::string key(frame::str_arg(a, 0));
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  auto sub = opt_text(a, 2);
  return answer_dict(unwrap(runtime::block_on(tunnels::cloudflared::create_tunnel(std::move(key), port, std::move(sub)))));
}

PyObject* verify_tunnel_dns_resolution(frame::Args& a) {
  std::string url(frame::str_arg(a, 0));
  // timeout defaults to 60 seconds.
  const double timeout = seconds_arg(a, 1, 60.0);
  auto key = opt_text(a, 2);
  unwrap(runtime::block_on(tunnels::cloudflared::verify_tunnel_dns_resolution(std::move(url), timeout, std::move(key))));
  return frame::none();
}

PyObject* wait_for_health_check(frame::Args& a) {
  std::string host(frame::c_str_arg(a, 0));
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  auto key = opt_text(a, 2);
  // The key comes before the timeout here; the timeout defaults to 30 seconds.
  const double timeout = seconds_arg(a, 3, 30.0);
  unwrap(runtime::block_on(tunnels::cloudflared::wait_for_health_check(std::move(host), port, std::move(key), timeout)));
  return frame::none();
}

PyObject* tunnel_open(frame::Args& a) {
  const std::string backend_name(frame::str_arg(a, 0));
  const auto port = frame::int_arg<std::uint16_t>(a, 1);
  auto key = opt_text(a, 2);
  auto url = opt_text(a, 3);
  // verify_local defaults to false when absent; the other two flags are required booleans.
  const bool verify_local = frame::opt_bool_arg(a, 4).value_or(false);
  const bool verify_dns = frame::bool_arg(a, 5);
  const bool progress = frame::bool_arg(a, 6);
  tunnels::TunnelBackend backend;
  if (backend_name == "localhost") {
    backend = tunnels::TunnelBackend::Localhost;
  } else if (backend_name == "cloudflare_quick") {
    backend = tunnels::TunnelBackend::CloudflareQuick;
  } else if (backend_name == "cloudflare_managed") {
    backend = tunnels::TunnelBackend::CloudflareManaged;
  } else if (backend_name == "cloudflare_managed_lease") {
    backend = tunnels::TunnelBackend::CloudflareManagedLease;
  } else {
    // Any other name, including a different spelling or case, raises ValueError "unknown backend".
    frame::raise(PyExc_ValueError, "unknown backend");
  }
  TunnelHandlePy h;
  if (backend == tunnels::TunnelBackend::Localhost) {
    // Nothing is started, so the runtime is not needed either.
    h.url = "http://localhost:" + std::to_string(port);
    h.hostname = "localhost";
  } else {
    auto handle = unwrap(runtime::block_on(
        tunnels::open_tunnel(backend, port, std::move(key), std::move(url), verify_local, verify_dns, progress)));
    h.url = std::move(handle.url);
    h.hostname = std::move(handle.hostname);
    // lease_id and process_id decide what close() does later.
    if (handle.lease) h.lease_id = handle.lease->lease_id;
    h.process_id = handle.process_id;
  }
  h.local_port = port;
  // The backend property returns the name the caller passed, not the enum.
  h.backend = backend_name;
  return frame::wrap(std::move(h));
}

PyObject* get_cloudflared_path(frame::Args& a) {
  // prefer defaults to true; None when no path is found.
  const bool prefer = frame::opt_bool_arg(a, 0).value_or(true);
  auto p = tunnels::cloudflared::get_cloudflared_path(prefer);
  return p ? path_to_py(*p) : frame::none();
}

PyObject* ensure_cloudflared_installed(frame::Args& a) {
  // force defaults to false.
  const bool force = frame::opt_bool_arg(a, 0).value_or(false);
  return path_to_py(unwrap(runtime::block_on(tunnels::cloudflared::ensure_cloudflared_installed(force))));
}

// Synchronous: the result is unwrapped without the runtime.
PyObject* require_cloudflared(frame::Args&) { return path_to_py(unwrap(tunnels::cloudflared::require_cloudflared())); }

namespace {

// The host of a port function, resolved by the system: absent or None is
// every local address.
std::string port_host_arg(const frame::Args& a, std::size_t i) {
  return std::string(frame::opt_c_str_arg(a, i).value_or("0.0.0.0"));
}

}  // namespace

PyObject* is_port_available(frame::Args& a) {
  const auto port = frame::int_arg<std::uint16_t>(a, 0);
  const std::string host = port_host_arg(a, 1);
  return frame::check(frame::to_py(tunnels::ports::is_port_available(port, host)));
}

PyObject* find_available_port(frame::Args& a) {
  const auto port = frame::int_arg<std::uint16_t>(a, 0);
  const std::string host = port_host_arg(a, 1);
  // attempts defaults to 100; as a uint16 it cannot exceed 65535.
  const auto attempts = frame::opt_int_arg<std::uint16_t>(a, 2).value_or(100);
  const auto found = unwrap(tunnels::ports::find_available_port(port, host, attempts));
  return frame::check(frame::to_py(std::uint64_t{found}));
}

PyObject* kill_port(frame::Args& a) {
  const auto port = frame::int_arg<std::uint16_t>(a, 0);
  // The library's result is converted and returned as is.
  return frame::check(frame::to_py(unwrap(tunnels::ports::kill_port(port))));
}

PyObject* acquire_port(frame::Args& a) {
  const auto port = frame::int_arg<std::uint16_t>(a, 0);
  const std::string behavior(frame::str_arg(a, 1));
  const std::string host = port_host_arg(a, 2);
  // search defaults to 100, also read as a uint16.
  const auto search = frame::opt_int_arg<std::uint16_t>(a, 3).value_or(100);
  using B = tunnels::ports::PortConflictBehavior;
  B b;
  // Only "fail", "evict" and "find_new" are accepted; any other text raises ValueError "unknown
  // conflict behavior".
  if (behavior == "fail") {
    b = B::Fail;
  } else if (behavior == "evict") {
    b = B::Evict;
  } else if (behavior == "find_new") {
    b = B::FindNew;
  } else {
    frame::raise(PyExc_ValueError, "unknown conflict behavior");
  }
  const auto got = unwrap(tunnels::ports::acquire_port(port, b, host, search));
  return frame::check(frame::to_py(std::uint64_t{got}));
}

}  // namespace py_tunnels
