/*
 * Exposes two Python classes and module-level deployment functions over the container layer.
 * ContainerClientPy owns a shared pointer to a const ContainerClient; each method copies that
 * pointer into a local before blocking, so the client stays alive while runtime::block_on runs the
 * call. EnvClientPy shares the same pointer, and each of its methods builds a container::EnvClient
 * view over it for one call. Method and property descriptors are constexpr frame::Method and
 * frame::Property values, gathered into PyMethodDef and PyGetSetDef vectors by methods() and
 * getset(). Client method failures raise ValueError through value_or_raise, while deployment
 * functions go through frame::unwrap and build their HTTP client anew at every call.
 */
#include "py_container.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "auth.hpp"
#include "container/deploy.hpp"
#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/py_source.hpp"
#include "frame/runtime.hpp"

namespace py_container {
namespace {

using frame::PyErrSet;
using frame::Ref;
using py_dict_sink::KeyOrder;

// Methods of the client classes raise ValueError with the error's full text.
template <class T>
T value_or_raise(CoreResult<T>&& r) {
  // ValueError with the error's full text, as the comment above requires.
  if (!r) frame::raise_value_error(r.error());
  return std::move(r).value();
}

// check turns a NULL result into PyErrSet, with the Python error already set.
PyObject* json_result(const records::Json& v) { return frame::check(json_bridge::value_to_pyobject(v)); }

template <class R>
PyObject* dict_result(const R& record) {
  // KeyOrder::Declaration gives the dict the record's declared field order.
  return frame::check(py_dict_sink::to_python(record, KeyOrder::Declaration));
}

// A JSON argument: the strict conversion, no normalising retry.
json_bridge::Owned json_arg(const frame::Args& a, std::size_t i) {
  // Same strict conversion as in the configuration functions; a failure has already set the Python
  // error.
  json_bridge::Owned v;
  if (!json_bridge::from_python_direct(a[i], *v)) throw PyErrSet{};
  return v;
}

// None gives nullopt, which asks for no seeds rather than an empty list.
std::optional<std::vector<std::int64_t>> seeds_arg(const frame::Args& a, std::size_t i) {
  PyObject* o = a[i];
  if (o == Py_None) return std::nullopt;
  // str and bytes are sequences too, so they are refused by name before the general sequence test.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) frame::fail_arg_type(a, i, "Sequence");
  // PySequence_List copies the items into a new list, so its size stays fixed while the loop reads
  // it.
  Ref items = frame::check_ref(PySequence_List(o));
  std::vector<std::int64_t> out;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = PyList_GET_ITEM(items.get(), k);
    // bool is a subclass of int, so True passes here and becomes 1.
    if (!PyLong_Check(item)) frame::fail_arg_type(a, i, "Sequence[int]");
    const long long v = PyLong_AsLongLong(item);
    // -1 is a legal seed, so only a set error, such as OverflowError for a value outside 64 bits,
    // means failure.
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    out.push_back(v);
  }
  return out;
}

// ---- ContainerClient

PyObject* health(ContainerClientPy& self, frame::Args&) {
  // Local copy of the shared pointer: it keeps the client alive for the whole blocking call.
  auto c = self.client;
  return dict_result(value_or_raise(runtime::block_on(c->health())));
}

PyObject* info(ContainerClientPy& self, frame::Args&) {
  auto c = self.client;
  return dict_result(value_or_raise(runtime::block_on(c->info())));
}

PyObject* task_info(ContainerClientPy& self, frame::Args& a) {
  // Seeds are read before the client is copied, so a bad argument raises before any request is
  // made.
  auto seeds = seeds_arg(a, 0);
  auto c = self.client;
  return dict_result(value_or_raise(runtime::block_on(c->task_info(std::move(seeds)))));
}

PyObject* taskset_info(ContainerClientPy& self, frame::Args&) {
  auto c = self.client;
  return json_result(value_or_raise(runtime::block_on(c->taskset_info())));
}

PyObject* rollout(ContainerClientPy& self, frame::Args& a) {
  // The request object is read by py_source into a RolloutRequest before any call is made.
  auto request = py_source::read<container::RolloutRequest>(a[0]);
  auto c = self.client;
  return dict_result(value_or_raise(runtime::block_on(c->rollout(request))));
}

PyObject* done(ContainerClientPy& self, frame::Args&) {
  auto c = self.client;
  return json_result(value_or_raise(runtime::block_on(c->done())));
}

PyObject* get(ContainerClientPy& self, frame::Args& a) {
  std::string path(frame::str_arg(a, 0));
  auto c = self.client;
  return json_result(value_or_raise(runtime::block_on(c->get(std::move(path)))));
}

PyObject* post(ContainerClientPy& self, frame::Args& a) {
  std::string path(frame::str_arg(a, 0));
  // The body goes through the strict JSON conversion, so bytes or non-text keys are refused.
  auto body = json_arg(a, 1);
  auto c = self.client;
  return json_result(value_or_raise(runtime::block_on(c->post(std::move(path), *body))));
}

PyObject* wait_for_healthy(ContainerClientPy& self, frame::Args& a) {
  // Both values are seconds as doubles and are passed on unchecked.
  const double timeout = frame::f64_arg(a, 0);
  const double interval = frame::f64_arg(a, 1);
  auto c = self.client;
  auto r = runtime::block_on(c->wait_for_healthy(timeout, interval));
  // Failure raises ValueError; success returns None, with nothing to report.
  if (!r) frame::raise_value_error(r.error());
  return frame::none();
}

// The new EnvClient shares this client's pointer; it makes no second connection.
PyObject* env(ContainerClientPy& self, frame::Args&) { return frame::wrap(EnvClientPy{self.client}); }

// Read-only property: its descriptor at the end of the method table has no setter.
PyObject* base_url(ContainerClientPy& self) { return frame::check(frame::to_py(self.client->base_url())); }

// Every method is marked Access::Shared, as each one only reads the const client.
constexpr frame::Method<ContainerClientPy> kHealth{"health", "($self)", frame::Access::Shared, &health};
constexpr frame::Method<ContainerClientPy> kInfo{"info", "($self)", frame::Access::Shared, &info};
constexpr frame::Method<ContainerClientPy> kTaskInfo{"task_info", "($self, seeds=None)", frame::Access::Shared,
                                                     &task_info};
constexpr frame::Method<ContainerClientPy> kTasksetInfo{"taskset_info", "($self)", frame::Access::Shared,
                                                        &taskset_info};
constexpr frame::Method<ContainerClientPy> kRollout{"rollout", "($self, request)", frame::Access::Shared, &rollout};
constexpr frame::Method<ContainerClientPy> kDone{"done", "($self)", frame::Access::Shared, &done};
constexpr frame::Method<ContainerClientPy> kGet{"get", "($self, path)", frame::Access::Shared, &get};
constexpr frame::Method<ContainerClientPy> kPost{"post", "($self, path, body)", frame::Access::Shared, &post};
constexpr frame::Method<ContainerClientPy> kWaitForHealthy{
    "wait_for_healthy", "($self, timeout_seconds, poll_interval_seconds)", frame::Access::Shared, &wait_for_healthy};
constexpr frame::Method<ContainerClientPy> kEnv{"env", "($self)", frame::Access::Shared, &env};
// The nullptr setter makes base_url read-only from Python.
constexpr frame::Property<ContainerClientPy> kBaseUrl{"base_url", &base_url, nullptr};

// ---- EnvClient

using EnvCall = boost::asio::awaitable<CoreResult<records::Json>> (container::EnvClient::*)(std::string_view,
                                                                                             const records::Json&) const;

// One body serves all four env methods: Call is a pointer to an EnvClient member fixed at compile
// time, and each Method below picks one.
template <EnvCall Call>
PyObject* env_call(EnvClientPy& self, frame::Args& a) {
  // The name is copied before the payload is converted, so a bad name raises first.
  const std::string name(frame::str_arg(a, 0));
  auto payload = json_arg(a, 1);
  // A view over the shared client, built anew for each call.
  const container::EnvClient view(*self.client);
  return json_result(value_or_raise(runtime::block_on((view.*Call)(name, *payload))));
}

constexpr frame::Method<EnvClientPy> kInitialize{"initialize", "($self, env_name, payload)", frame::Access::Shared,
                                                 &env_call<&container::EnvClient::initialize>};
constexpr frame::Method<EnvClientPy> kStep{"step", "($self, env_name, payload)", frame::Access::Shared,
                                           &env_call<&container::EnvClient::step>};
constexpr frame::Method<EnvClientPy> kReset{"reset", "($self, env_name, payload)", frame::Access::Shared,
                                            &env_call<&container::EnvClient::reset>};
constexpr frame::Method<EnvClientPy> kTerminate{"terminate", "($self, env_name, payload)", frame::Access::Shared,
                                                &env_call<&container::EnvClient::terminate>};

// ---- Deployment

// A mapping argument read as T; a failure is ValueError "{what}: {reason}".
template <class T>
T mapping_arg(PyObject* obj, const char* what) {
  // None gives T's default, for example an empty map of env_vars.
  if (obj == Py_None) return T{};
  // The handler only notes the failure: taking the error's text runs its
  // __str__, which is Python code and so may end the thread at exit, and an
  // unwind met inside a C++ handler aborts the process.
  try {
    return py_source::read<T>(obj);
  } catch (const PyErrSet&) {
  }
  // Only a ValueError gets the prefix; any other error, such as a TypeError, is re-raised
  // unchanged.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PyErrSet{};
  // For example, with what = "invalid limits" the message reads "invalid limits: " followed by the
  // pending error's text.
  frame::raise(PyExc_ValueError, fmt::format("{}: {}", what, py_source::take_pending_text()));
}

// The backend client of one deployment call: the given key (an empty one
// included) with the given or default base URL; without a key but with a
// URL, the stored key at that URL; without either, the client the
// environment describes. Touches no network.
CoreResult<api::OrvanClient> resolve_orvan_client(std::optional<std::string_view> api_key,
                                                  std::optional<std::string_view> backend_url) {
  // An empty key is still a key here and goes straight to create.
  if (api_key) return api::OrvanClient::create(*api_key, backend_url);
  if (!backend_url) return api::OrvanClient::from_env();
  const auto stored = auth::get_api_key();
  if (!stored) return err(CoreError::authentication("ORVAN_API_KEY environment variable not set"));
  return api::OrvanClient::create(*stored, backend_url);
}

// unwrap raises when no client can be resolved; only the client's http() is kept.
http::HttpClient deploy_client(std::optional<std::string_view> api_key, std::optional<std::string_view> backend_url) {
  return frame::unwrap(resolve_orvan_client(api_key, backend_url)).http();
}

// Takes argument indices, backend URL first, while the overload above takes the key first; for
// example, (a, 1, 2) reads the URL at 1 and the key at 2.
http::HttpClient deploy_client(const frame::Args& a, std::size_t backend_url, std::size_t api_key) {
  return deploy_client(frame::opt_str_arg(a, api_key), frame::opt_str_arg(a, backend_url));
}

}  // namespace

// Arguments: URL (required), optional key, optional timeout in seconds.
ContainerClientPy ContainerClientPy::construct(frame::Args& a) {
  const auto url = frame::str_arg(a, 0);
  const auto key = frame::opt_str_arg(a, 1);
  std::optional<std::uint64_t> timeout;
  // None leaves the timeout unset, so container::kDefaultTimeoutSecs applies.
  if (a[2] != Py_None) timeout = frame::u64_arg(a, 2);
  auto made = container::ContainerClient::create(url, key, timeout.value_or(container::kDefaultTimeoutSecs));
  // Creation failure raises ValueError with the error's display text.
  if (!made) frame::raise(PyExc_ValueError, fmt::format("Failed to create HTTP client: {}", made.error().display()));
  // The client is made const and shared, so the EnvClient objects made later point at the same
  // instance.
  return ContainerClientPy{std::make_shared<const container::ContainerClient>(std::move(made).value())};
}

std::vector<PyMethodDef> ContainerClientPy::methods() {
  // This order is the order of the entries in the class's method table.
  return {frame::method<kHealth>(), frame::method<kInfo>(),  frame::method<kTaskInfo>(),
          frame::method<kTasksetInfo>(), frame::method<kRollout>(), frame::method<kDone>(),
          frame::method<kGet>(),    frame::method<kPost>(),  frame::method<kWaitForHealthy>(),
          frame::method<kEnv>()};
}

std::vector<PyGetSetDef> ContainerClientPy::getset() { return {frame::property<kBaseUrl>()}; }

std::vector<PyMethodDef> EnvClientPy::methods() {
  // All four share env_call and differ only in the EnvClient member called.
  return {frame::method<kInitialize>(), frame::method<kStep>(), frame::method<kReset>(), frame::method<kTerminate>()};
}

PyObject* container_health_check(frame::Args& a) {
  std::string url(frame::str_arg(a, 0));
  const auto result = frame::unwrap(runtime::block_on(container::health::container_health(std::move(url))));
  // {"ok": ..., "status": ...} in that order.
  Ref out = frame::check_ref(PyDict_New());
  Ref ok = frame::check_ref(frame::to_py(result.at("ok").get<bool>()));
  // A null status becomes None; any other value is read as a 64-bit integer.
  Ref status = result.at("status").is_null()
                   ? Ref::steal(frame::none())
                   : frame::check_ref(frame::to_py(static_cast<std::int64_t>(result.at("status").get<std::int64_t>())));
  // Both insertions are tried in order; either failing throws with the Python error set.
  if (PyDict_SetItemString(out.get(), "ok", ok.get()) < 0 || PyDict_SetItemString(out.get(), "status", status.get()) < 0)
    throw PyErrSet{};
  return out.release();
}

// Arguments by index: 0 name, 1 Dockerfile, 2 context directory, 3 entrypoint, 4 mode (default
// "stdio"), 5 description, 6 env_vars, 7 limits, 8 backend URL, 9 key, 10 wait, 11 build timeout,
// 12 port, 13 metadata.
PyObject* container_deploy_from_dir(frame::Args& a) {
  container::ContainerDeploySpec spec;
  spec.name = std::string(frame::str_arg(a, 0));
  // The Dockerfile path is stored as a string in the spec, while the context directory stays a
  // path and is passed separately.
  spec.dockerfile_path = frame::path_arg(a, 1).string();
  const auto context_dir = frame::path_arg(a, 2);
  spec.entrypoint = std::string(frame::str_arg(a, 3));
  spec.entrypoint_mode = std::string(frame::opt_str_arg(a, 4).value_or("stdio"));
  if (auto d = frame::opt_str_arg(a, 5)) spec.description = std::string(*d);
  const auto backend_url = frame::opt_str_arg(a, 8);
  const auto api_key = frame::opt_str_arg(a, 9);
  const bool wait = frame::bool_arg(a, 10);
  const double build_timeout_s = frame::f64_arg(a, 11);
  spec.port = frame::int_arg<std::int32_t>(a, 12);

  // The three mappings are read after the scalar arguments, so a bad scalar is reported first.
  spec.env_vars = mapping_arg<std::map<std::string, std::string>>(a[6], "invalid env_vars");
  spec.limits = mapping_arg<container::ContainerLimits>(a[7], "invalid limits");
  spec.metadata = mapping_arg<std::map<std::string, records::Json>>(a[13], "invalid metadata");

  // The client is resolved only after every argument is read, so an argument error raises before
  // any key lookup.
  auto http = deploy_client(api_key, backend_url);
  const container::ContainerDeployClient deploy(http);
  return dict_result(
      frame::unwrap(runtime::block_on(deploy.deploy_from_dir(spec, context_dir, wait, build_timeout_s))));
}

PyObject* container_get_deployment_status(frame::Args& a) {
  // URL at 1 and key at 2, as in container_get_deployment.
  std::string id(frame::str_arg(a, 0));
  auto http = deploy_client(a, 1, 2);
  const container::ContainerDeployClient deploy(http);
  return dict_result(frame::unwrap(runtime::block_on(deploy.status(std::move(id)))));
}

PyObject* container_get_deployment(frame::Args& a) {
  std::string id(frame::str_arg(a, 0));
  auto http = deploy_client(a, 1, 2);
  const container::ContainerDeployClient deploy(http);
  return dict_result(frame::unwrap(runtime::block_on(deploy.get(std::move(id)))));
}

PyObject* container_list_deployments(frame::Args& a) {
  // This function takes no ID, so the URL and key sit at 0 and 1.
  auto http = deploy_client(a, 0, 1);
  const container::ContainerDeployClient deploy(http);
  return dict_result(frame::unwrap(runtime::block_on(deploy.list())));
}

}  // namespace py_container
