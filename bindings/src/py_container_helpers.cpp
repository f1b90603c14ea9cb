// The helper functions of task apps: each converts its arguments, calls one
// core operation on the calling thread and converts the result back.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "container/auth.hpp"
#include "container/helpers.hpp"
#include "container/override_helpers.hpp"
#include "container/proxy.hpp"
#include "container/rollout_helpers.hpp"
#include "container/trace_helpers.hpp"
#include "container/validation.hpp"
#include "container/validators.hpp"
#include "container/vendors.hpp"
#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/record_class.hpp"
#include "frame/runtime.hpp"
#include "py_container.hpp"
#include "py_data_records.hpp"

namespace py_container {
namespace {

using frame::PyErrSet;
using frame::Ref;
using Json = records::Json;

// An "any" argument through the normalising bridge.
json_bridge::Owned any_arg(const frame::Args& a, std::size_t i) {
  // The owned value is filled in place; on a false return the bridge has already set a Python
  // error, so PyErrSet only unwinds without replacing it.
  json_bridge::Owned v;
  if (!json_bridge::value_from_pyobject(a[i], *v)) throw PyErrSet{};
  return v;
}

std::optional<Json> opt_any_arg(const frame::Args& a, std::size_t i) {
  // None becomes an absent value here, so callers can tell "not given" apart from any JSON value
  // the bridge would produce.
  if (a[i] == Py_None) return std::nullopt;
  return std::move(*any_arg(a, i));
}

// A JSON value read as T; a mismatch is ValueError with the reader's text.
template <class T>
T read_as(const Json& v) {
  // A failed read keeps the reader's own message in the ValueError, so the Python caller sees
  // which field or type did not match.
  auto r = records::from_json<T>(v);
  if (!r) frame::raise(PyExc_ValueError, r.error().message);
  return std::move(r).value();
}

template <class T>
T record_arg(const frame::Args& a, std::size_t i) {
  return read_as<T>(*any_arg(a, i));
}

// check turns a null from the bridge, meaning a Python error is set, into a C++ throw.
PyObject* json_result(const Json& v) { return frame::check(json_bridge::value_to_pyobject(v)); }

void raise_on_error(const CoreResult<void>& r) {
  // Core failures are mapped by raise_core_err, so every helper below reports the same kind of
  // core error as the same Python exception.
  if (!r) frame::raise_core_err(r.error());
}

// An empty optional becomes None; otherwise a Python str, with conversion failure thrown through
// check.
PyObject* opt_text(const std::optional<std::string>& s) { return s ? frame::check(frame::to_py(*s)) : frame::none(); }

std::optional<std::string_view> opt_str(const frame::Args& a, std::size_t i) { return frame::opt_str_arg(a, i); }

}  // namespace

// ---- URL checks

PyObject* container_is_local_http_url(frame::Args& a) {
  return frame::to_py(container::validation::is_local_http_container_url(frame::str_arg(a, 0)));
}
PyObject* container_is_orvantunnel_url(frame::Args& a) {
  return frame::to_py(container::validation::is_orvantunnel_url(frame::str_arg(a, 0)));
}
PyObject* container_is_orvan_managed_ngrok_url(frame::Args& a) {
  return frame::to_py(container::validation::is_orvan_managed_ngrok_url(frame::str_arg(a, 0)));
}

PyObject* container_validate_gepa_auth(frame::Args& a) {
  const auto url = frame::str_arg(a, 0);
  const bool has_key = frame::bool_arg(a, 1);
  // The core returns a numeric code: 1 and 2 select the two messages, and every other code returns
  // None, meaning no problem was found. The message goes back to the caller as a value, not as an
  // exception.
  switch (container::validation::validate_gepa_container_auth(url, has_key)) {
    case 1: return frame::check(frame::to_py(std::string_view("OrvanTunnel URL requires a container token signing key")));
    case 2: return frame::check(frame::to_py(std::string_view("Remote container URL requires a container token signing key")));
    default: return frame::none();
  }
}

PyObject* container_validate_url(frame::Args& a) {
  // unwrap raises the core error; on success the returned text is passed back to Python.
  return frame::check(frame::to_py(frame::unwrap(container::validators::validate_container_url(frame::str_arg(a, 0)))));
}

PyObject* container_check_url_for_direct_provider_call(frame::Args& a) {
  return frame::to_py(container::llm_guards::is_direct_provider_call(frame::str_arg(a, 0)));
}

// ---- Limits

PyObject* container_validate_artifact_size(frame::Args& a) {
  // None means the default limit of 65536 bytes.
  std::int64_t max_bytes = 65536;
  if (a[1] != Py_None) {
    const std::uint64_t m = frame::u64_arg(a, 1);
    // Values above INT64_MAX would turn negative when cast, so they are clamped; for example 2^63
    // becomes INT64_MAX, which in effect removes the limit.
    max_bytes = m > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(m);
  }
  // The limit is converted before the artifact, so a bad limit argument is reported first.
  const auto artifact = record_arg<data::Artifact>(a, 0);
  raise_on_error(container::validation::validate_artifact_size(artifact, max_bytes));
  return frame::none();
}

PyObject* container_validate_artifacts_list(frame::Args& a) {
  // The whole list is converted first; one malformed entry fails the call as ValueError before any
  // size checks run.
  const auto list = record_arg<std::vector<data::Artifact>>(a, 0);
  raise_on_error(container::validation::validate_artifacts_list(list));
  return frame::none();
}

PyObject* container_validate_context_overrides(frame::Args& a) {
  const auto list = record_arg<std::vector<data::ContextOverride>>(a, 0);
  raise_on_error(container::validation::validate_context_overrides(list));
  return frame::none();
}

PyObject* container_validate_context_snapshot(frame::Args& a) {
  raise_on_error(container::validation::validate_context_snapshot(*any_arg(a, 0)));
  return frame::none();
}

PyObject* container_validate_rollout_response_for_rl(frame::Args& a) {
  // The core returns a list of problem texts instead of raising; an empty Python list means the
  // response passed.
  const auto problems = container::validators::validate_rollout_response_for_rl(*any_arg(a, 0));
  // PyList_SET_ITEM takes over each new string; if a conversion throws, Ref drops the partly
  // filled list.
  Ref out = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(problems.size())));
  for (std::size_t i = 0; i < problems.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), frame::check(frame::to_py(problems[i])));
  return out.release();
}

// ---- Tokens, secrets and keys

PyObject* encrypt_for_backend(frame::Args& a) {
  const auto key = frame::str_arg(a, 0);
  const auto secret = frame::str_arg(a, 1);
  auto r = container::auth::encrypt_for_backend(key, secret);
  // Any encryption failure is raised as ValueError carrying the core's error.
  if (!r) frame::raise_value_error(r.error());
  return frame::check(frame::to_py(*r));
}

PyObject* container_verify_paseto_header(frame::Args& a) {
  const auto header = frame::str_arg(a, 0);
  // The scope may be None, which is passed on as an absent scope.
  const auto scope = opt_str(a, 1);
  raise_on_error(container::auth::verify_container_paseto_header(header, scope));
  return frame::none();
}

PyObject* container_extract_api_key(frame::Args& a) {
  // Headers must read as a text map; the policy goes through as raw JSON, and the optional third
  // argument is read as a text map only when it is not None.
  const auto headers = read_as<container::helpers::TextMap>(*any_arg(a, 0));
  const auto policy = any_arg(a, 1);
  std::optional<container::helpers::TextMap> table;
  if (a[2] != Py_None) table = read_as<container::helpers::TextMap>(*any_arg(a, 2));
  return opt_text(container::helpers::extract_api_key(headers, *policy, table));
}

PyObject* container_get_openai_key(frame::Args&) { return opt_text(container::vendors::get_openai_key()); }
PyObject* container_get_groq_key(frame::Args&) { return opt_text(container::vendors::get_groq_key()); }

PyObject* container_normalize_vendor_keys(frame::Args&) {
  const auto keys = container::vendors::normalize_vendor_keys();
  Ref out = frame::check_ref(PyDict_New());
  // Each vendor key becomes a dict entry whose value is None when the key was not found.
  for (const auto& [name, value] : keys) {
    Ref v = Ref::steal(opt_text(value));
    // PyDict_SetItemString does not take over the value, so v keeps its own reference and drops it
    // at scope end.
    if (PyDict_SetItemString(out.get(), name.c_str(), v.get()) < 0) throw PyErrSet{};
  }
  return out.release();
}

// ---- Provider requests and tool calls

PyObject* container_normalize_chat_completion_url(frame::Args& a) {
  return frame::check(frame::to_py(container::helpers::normalize_chat_completion_url(frame::str_arg(a, 0))));
}

PyObject* container_normalize_inference_url(frame::Args& a) {
  const auto url = opt_str(a, 0);
  const auto given_default = opt_str(a, 1);
  const std::string fallback = fmt::format("https://{}/v1/chat/completions", container::llm_guards::provider_hosts()[0]);
  return frame::check(frame::to_py(
      frame::unwrap(container::validators::normalize_inference_url(url, given_default ? *given_default : fallback))));
}

PyObject* container_get_default_max_completion_tokens(frame::Args& a) {
  // Widened to int64 before conversion, so the Python int is built from a single fixed integer
  // type.
  return frame::check(frame::to_py(
      static_cast<std::int64_t>(container::helpers::get_default_max_completion_tokens(frame::str_arg(a, 0)))));
}

PyObject* container_prepare_for_openai(frame::Args& a) {
  auto payload = any_arg(a, 0);
  // The payload is a converted C++ value, so the Python dict given by the caller is not changed;
  // the prepared JSON comes back as a new object.
  return json_result(container::proxy::prepare_for_openai(opt_str(a, 1), *payload));
}

PyObject* container_prepare_for_groq(frame::Args& a) {
  auto payload = any_arg(a, 0);
  return json_result(container::proxy::prepare_for_groq(opt_str(a, 1), *payload));
}

PyObject* container_normalize_response_format_for_groq(frame::Args& a) {
  auto payload = any_arg(a, 0);
  // This core call edits the converted payload in place, and that edited value is what is
  // returned.
  container::proxy::normalize_response_format_for_groq(opt_str(a, 1), *payload);
  return json_result(*payload);
}

PyObject* container_inject_system_hint(frame::Args& a) {
  auto payload = any_arg(a, 0);
  return json_result(container::proxy::inject_system_hint(*payload, frame::str_arg(a, 1)));
}

PyObject* container_extract_message_text(frame::Args& a) {
  return frame::check(frame::to_py(container::proxy::extract_message_text(*any_arg(a, 0))));
}

PyObject* container_parse_tool_call_from_text(frame::Args& a) {
  // The core returns parsed actions and the remaining reasoning text; they come back to Python as
  // a (list, str) tuple.
  const auto [actions, reasoning] = container::proxy::parse_tool_call_from_text(frame::str_arg(a, 0));
  Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(actions.size())));
  for (std::size_t i = 0; i < actions.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), frame::check(frame::to_py(actions[i])));
  Ref text = frame::check_ref(frame::to_py(reasoning));
  // PyTuple_Pack adds its own references, so list and text still drop theirs at scope end.
  return frame::check(PyTuple_Pack(2, list.get(), text.get()));
}

PyObject* container_parse_tool_calls_from_response(frame::Args& a) {
  auto response = any_arg(a, 0);
  auto calls = container::helpers::parse_tool_calls_from_response(*response, opt_str(a, 1));
  // The core's error text becomes a ValueError; on success the list of calls is wrapped as one
  // JSON value.
  if (!calls) frame::raise(PyExc_ValueError, calls.error());
  return json_result(Json(std::move(calls).value()));
}

PyObject* container_synthesize_tool_call_if_missing(frame::Args& a) {
  auto payload = any_arg(a, 0);
  // When the tool name is None, "interact" is used.
  const std::string_view tool = opt_str(a, 1).value_or("interact");
  return json_result(container::proxy::synthesize_tool_call_if_missing(*payload, tool));
}

// ---- Trace and rollout helpers

PyObject* container_extract_trace_correlation_id(frame::Args& a) {
  return opt_text(container::trace_helpers::extract_trace_correlation_id(opt_str(a, 0)));
}

PyObject* container_validate_trace_correlation_id(frame::Args& a) {
  const auto id = opt_str(a, 0);
  const auto url = opt_str(a, 1);
  // fatal is passed to the core; unwrap raises when the core reports an error, otherwise the
  // checked id, or None, is returned.
  const bool fatal = frame::bool_arg(a, 2);
  return opt_text(frame::unwrap(container::trace_helpers::validate_trace_correlation_id(id, url, fatal)));
}

PyObject* container_include_trace_correlation_id_in_response(frame::Args& a) {
  auto response = any_arg(a, 0);
  return json_result(container::trace_helpers::include_trace_correlation_id_in_response(*response, opt_str(a, 1)));
}

PyObject* container_verify_trace_correlation_id_in_response(frame::Args& a) {
  auto response = any_arg(a, 0);
  // Returns a plain bool stating whether the response carries the id.
  return frame::to_py(container::trace_helpers::verify_trace_correlation_id_in_response(*response, opt_str(a, 1)));
}

PyObject* container_build_trace_payload(frame::Args& a) {
  auto messages = any_arg(a, 0);
  // Response and metadata may be None and then reach the core as absent, while messages is
  // required.
  const auto response = opt_any_arg(a, 1);
  const auto correlation_id = opt_str(a, 2);
  const auto session_id = opt_str(a, 3);
  const auto metadata = opt_any_arg(a, 4);
  return json_result(
      container::trace_helpers::build_trace_payload(*messages, response, correlation_id, session_id, metadata));
}

// Same argument layout and the same result as container_build_trace_payload.
PyObject* container_build_trajectory_trace(frame::Args& a) { return container_build_trace_payload(a); }

namespace {
// Both history helpers take (response, messages, responses, run_id, id).
using HistoryFn = Json (*)(const Json&, const std::optional<Json>&, const std::optional<Json>&, std::string_view,
                           std::optional<std::string_view>);
PyObject* with_event_history(frame::Args& a, HistoryFn fn) {
  auto response_data = any_arg(a, 0);
  const auto messages = opt_any_arg(a, 1);
  const auto responses = opt_any_arg(a, 2);
  // run_id must be a string, while the correlation id may be None.
  const auto run_id = frame::str_arg(a, 3);
  const auto correlation_id = opt_str(a, 4);
  return json_result(fn(*response_data, messages, responses, run_id, correlation_id));
}
}  // namespace

PyObject* container_include_event_history_in_response(frame::Args& a) {
  return with_event_history(a, &container::trace_helpers::include_event_history_in_response);
}

PyObject* container_include_event_history_in_trajectories(frame::Args& a) {
  return with_event_history(a, &container::trace_helpers::include_event_history_in_trajectories);
}

PyObject* container_build_rollout_response(frame::Args& a) {
  // Scalars and text are converted before the record arguments, so a bad reward or URL is reported
  // before a malformed request.
  const double reward = frame::f64_arg(a, 1);
  const auto inference_url = opt_str(a, 2);
  std::optional<std::string> status_detail;
  // Copied into an owned string because it is moved into the core call.
  if (auto d = opt_str(a, 7)) status_detail = std::string(*d);
  const auto request = record_arg<container::RolloutRequest>(a, 0);
  auto trace = opt_any_arg(a, 3);
  const auto policy = opt_any_arg(a, 4);
  const auto reward_info = opt_any_arg(a, 8);
  std::optional<std::vector<data::Artifact>> artifacts;
  // Artifacts and status are read only when not None; a bad item raises ValueError through
  // read_as.
  if (a[5] != Py_None) artifacts = record_arg<std::vector<data::Artifact>>(a, 5);
  std::optional<data::SuccessStatus> status;
  if (a[6] != Py_None) status = record_arg<data::SuccessStatus>(a, 6);
  // Argument indices map to the core's parameters in this order: request 0, reward 1, URL 2, trace
  // 3, policy 4, artifacts 5, status 6, detail 7, reward info 8.
  auto response = frame::unwrap(container::rollout_helpers::build_rollout_response(
      request, reward, inference_url, std::move(trace), policy, std::move(artifacts), status, std::move(status_detail),
      reward_info));
  return json_result(records::to_json(response));
}

// ---- Context overrides

namespace {
std::vector<data::ContextOverride> overrides_arg(const frame::Args& a, std::size_t i) {
  auto v = any_arg(a, i);
  // A null value means no overrides, giving an empty list instead of a ValueError.
  if (v->is_null()) return {};
  return read_as<std::vector<data::ContextOverride>>(*v);
}
}  // namespace

PyObject* container_apply_context_overrides(frame::Args& a) {
  const auto workspace = frame::path_arg(a, 1);
  const bool allow_global = frame::bool_arg(a, 2);
  const auto bundle = opt_str(a, 3);
  // The overrides are converted last, after the workspace, flag and bundle.
  const auto overrides = overrides_arg(a, 0);
  // The wait for a preflight script (up to a minute per override) gives up
  // on Ctrl-C: the script is killed and the handler's exception raised.
  runtime::InterruptWatch watch;
  auto applied = container::override_helpers::apply_context_overrides(overrides, workspace, allow_global, bundle);
  // A pending interrupt is raised before the result is unwrapped, so Ctrl-C takes precedence over
  // any error the core returned after the script was killed.
  watch.raise_pending();
  auto statuses = frame::unwrap(std::move(applied));
  Ref out = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(statuses.size())));
  for (std::size_t i = 0; i < statuses.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                    record_class::wrap<py_data_records::ContextOverrideStatusPy>(std::move(statuses[i])));
  return out.release();
}

PyObject* container_get_applied_env_vars(frame::Args& a) {
  // Both name and value are converted to Python objects; PyDict_SetItem does not take over k and
  // v, so their Refs release them.
  const auto merged = container::override_helpers::get_applied_env_vars(overrides_arg(a, 0));
  Ref out = frame::check_ref(PyDict_New());
  for (const auto& [name, value] : merged) {
    Ref k = frame::check_ref(frame::to_py(name));
    Ref v = frame::check_ref(frame::to_py(value));
    if (PyDict_SetItem(out.get(), k.get(), v.get()) < 0) throw PyErrSet{};
  }
  return out.release();
}

PyObject* container_get_agent_skills_path(frame::Args& a) {
  const auto agent = frame::str_arg(a, 0);
  const bool global = frame::bool_arg(a, 1);
  return frame::check(frame::to_py(container::override_helpers::get_agent_skills_path(agent, global)));
}

// ---- Environment helpers

PyObject* container_tracing_env_enabled(frame::Args& a) {
  // The bool argument is passed through to the core as the value it uses for its environment
  // check.
  return frame::to_py(container::tracing_utils::tracing_env_enabled(frame::bool_arg(a, 0)));
}

PyObject* container_resolve_tracing_db_url(frame::Args&) {
  return frame::check(frame::to_py(container::tracing_utils::resolve_tracing_db_url()));
}

PyObject* container_resolve_sft_output_dir(frame::Args&) {
  return opt_text(container::tracing_utils::resolve_sft_output_dir());
}

PyObject* container_unique_sft_path(frame::Args& a) {
  // The path argument is turned into a string before it reaches the core; None comes back when no
  // path is produced.
  const auto base = frame::path_arg(a, 0).string();
  const auto run_id = frame::str_arg(a, 1);
  return opt_text(container::tracing_utils::unique_sft_path(base, run_id));
}

// ---- The shared Python HTTP client of task apps

namespace {

// The slot is read and written only with the interpreter lock held, so it
// needs no native lock of its own. While one thread builds the client (which
// runs Python code, and so may let other threads in), the others wait for it
// on a native condition with the interpreter lock released; no Python object
// is made or dropped while that native lock is held.
struct SharedClientSlot {
  // The slot owns one strong reference to the cached client, or holds null when none exists.
  PyObject* client = nullptr;
  // Atomic because it is read both under the mutex (in the wait predicate) and without it in the
  // fast path.
  std::atomic<bool> building{false};
  std::mutex mutex;
  std::condition_variable cv;
};

SharedClientSlot& slot() {
  // Allocated once and never deleted, so no destructor runs for it at process exit.
  static SharedClientSlot* s = [] {
    auto* made = new SharedClientSlot();
    // A child forked while another thread was building starts with no
    // builder and a fresh lock.
    pthread_atfork(nullptr, nullptr, [] {
      SharedClientSlot& c = slot();
      c.building.store(false);
      // Built anew over the old objects without destroying them, since the old mutex may be held
      // by a thread that does not exist in the child. The cached client pointer is kept.
      new (&c.mutex) std::mutex;
      new (&c.cv) std::condition_variable;
    });
    return made;
  }();
  return *s;
}

Ref call_with_keywords(PyObject* module, const char* name, std::initializer_list<std::pair<const char*, PyObject*>> kw) {
  Ref fn = frame::check_ref(PyObject_GetAttrString(module, name));
  Ref kwargs = frame::check_ref(PyDict_New());
  for (const auto& [k, v] : kw)
    if (PyDict_SetItemString(kwargs.get(), k, v) < 0) throw PyErrSet{};
  // An empty positional tuple: every argument is passed by keyword.
  Ref args = frame::check_ref(PyTuple_New(0));
  return frame::check_ref(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

Ref build_shared_client() {
  Ref httpx = frame::check_ref(PyImport_ImportModule("httpx"));
  Ref c200 = frame::check_ref(PyLong_FromLong(200));
  Ref f30 = frame::check_ref(PyFloat_FromDouble(30.0));
  Ref f300 = frame::check_ref(PyFloat_FromDouble(300.0));
  // Pool of up to 200 connections, all of which may be kept alive, each idle connection kept for
  // 30 seconds.
  Ref limits = call_with_keywords(
      httpx.get(), "Limits", {{"max_connections", c200.get()}, {"max_keepalive_connections", c200.get()},
                              {"keepalive_expiry", f30.get()}});
  // Connect, write and pool waits are 30 seconds each; reads may take up to 300 seconds.
  Ref timeout = call_with_keywords(httpx.get(), "Timeout",
                                   {{"connect", f30.get()}, {"read", f300.get()}, {"write", f30.get()}, {"pool", f30.get()}});
  return call_with_keywords(httpx.get(), "AsyncClient",
                            {{"limits", limits.get()}, {"timeout", timeout.get()}, {"follow_redirects", Py_False}});
}

// Tasks scheduled to close old clients, kept until they finish: the event
// loop holds its tasks only weakly.
PyObject* closing_tasks() {
  // Created on first use and never released; if creation fails, the pointer stays null for the
  // rest of the process and callers must check it.
  static PyObject* tasks = PySet_New(nullptr);
  return tasks;
}

void schedule_close(PyObject* client) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return;
  // get_running_loop raises when no event loop runs on this thread, and that error is left set for
  // the caller.
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return;
  Ref coro = Ref::steal(PyObject_CallMethod(client, "aclose", nullptr));
  if (!coro) return;
  Ref task = Ref::steal(PyObject_CallMethod(loop.get(), "create_task", "O", coro.get()));
  if (!task) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // The coroutine is closed so it is not left unawaited after the task could not be created; the
    // scheduling error was saved first.
    Ref closed = Ref::steal(PyObject_CallMethod(coro.get(), "close", nullptr));
    if (!closed && frame::error_must_leave()) {
      // What close() raised wins over the failure to schedule it.
      Py_XDECREF(t);
      Py_XDECREF(v);
      Py_XDECREF(tb);
      return;
    }
    // Otherwise the original scheduling error is put back for the caller.
    PyErr_Restore(t, v, tb);
    return;
  }
  PyObject* tasks = closing_tasks();
  // The task is held in the set until it finishes; the done callback below removes it with
  // discard.
  if (tasks == nullptr || PySet_Add(tasks, task.get()) < 0) return;
  Ref discard = Ref::steal(PyObject_GetAttrString(tasks, "discard"));
  if (!discard) return;
  // A failure here leaves a Python error set for the caller.
  Ref added = Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", discard.get()));
}

}  // namespace

PyObject* container_get_shared_http_client(frame::Args&) {
  SharedClientSlot& s = slot();
  for (;;) {
    // The cached client is returned as a new reference.
    if (s.client != nullptr) return Ref::borrow(s.client).release();
    if (!s.building.load()) break;
    std::unique_lock lock(s.mutex);
    // Waits with the interpreter lock released; once building ends, the loop checks again, and if
    // the builder failed the slot is still empty and this thread builds.
    runtime::wait_until(s.cv, lock, [&] { return !s.building.load(); }, /*release_lock=*/true);
  }
  // No Python code runs between the check above and this store while the interpreter lock is held,
  // so only one thread becomes the builder.
  s.building.store(true);
  struct Done {
    SharedClientSlot& s;
    ~Done() {
      {
        // The flag is cleared under the mutex so a waiter cannot test the predicate, miss this
        // change and then sleep through the notify.
        std::lock_guard lock(s.mutex);
        s.building.store(false);
      }
      s.cv.notify_all();
    }
  } done{s};
  Ref made = build_shared_client();
  // The slot keeps one reference and the caller receives the other.
  s.client = Ref(made).release();
  return made.release();
}

PyObject* container_reset_shared_http_client(frame::Args&) {
  SharedClientSlot& s = slot();
  // The slot is emptied before closing starts, so a get made meanwhile builds a new client instead
  // of getting the one being closed.
  Ref old = Ref::steal(std::exchange(s.client, nullptr));
  if (!old) return frame::none();
  schedule_close(old.get());
  // Closing is best effort: no loop running here is not an error.
  frame::discard_error_or_throw();
  return frame::none();
}

}  // namespace py_container
