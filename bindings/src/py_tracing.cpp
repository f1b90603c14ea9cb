/*
 * Implements the Python tracing API on top of tracing::SessionTracer and LibsqlTraceStorage. Each
 * method converts its Python arguments to JSON or core records, runs the async core call to
 * completion with runtime::block_on, and turns a failed TracingResult into ValueError. A tracer
 * built from a storage object holds the same shared LibsqlTraceStorage, so both write to one
 * database. Queries from either class go through run_query and parse_tracing_query_params, and
 * results come back as declaration-ordered dicts, lists of JSON values, or ids that may be None.
 */
#include "py_tracing.hpp"

#include <string>
#include <utility>

#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"
#include "frame/record_class.hpp"
#include "frame/runtime.hpp"
#include "tracing/utils.hpp"

namespace py_tracing {
namespace {

using frame::PyErrSet;
using tracing::Json;
using tracing::JsonMap;
using tracing::TracingError;

// One message covers every rejected shape of params, including failed conversions.
constexpr const char* kBadParams = "query params must be a dict of named params or a list of positional params";
constexpr const char* kNoEventType = "unable to infer tracing event_type";

// Tracer and storage failures reach Python as ValueError with the full text.
[[noreturn]] void raise(const TracingError& e) { frame::raise(PyExc_ValueError, e.display()); }

template <class T>
T unwrap(tracing::TracingResult<T>&& r) {
  if (!r) raise(r.error());
  return std::move(r).value();
}
// Overload for calls that return no value, where there is nothing to unwrap after the check.
inline void unwrap(tracing::TracingResult<void>&& r) {
  if (!r) raise(r.error());
}

// A Python object by the direct conversion, read as record R.
template <class R>
R read_record(PyObject* obj) {
  // Two failure paths. A failed conversion already has a Python error set, so PyErrSet only
  // carries it out. A shape the codec rejects becomes ValueError with the codec's own message.
  Json v;
  if (!json_bridge::from_python_direct(obj, v)) throw PyErrSet{};
  R out{};
  std::string error;
  if (!records::Codec<R>::read(v, out, error)) frame::raise(PyExc_ValueError, error);
  return out;
}

JsonMap metadata_arg(PyObject* obj) {
  // Converts to the map type that py_to_map fills, then moves each value into tracing's JsonMap.
  // Keys come from a map, so no key can appear twice.
  json_bridge::UnorderedJsonMap m;
  if (!json_bridge::py_to_map(obj, m)) throw PyErrSet{};
  JsonMap out;
  for (auto& [k, v] : m) out.emplace(k, std::move(v));
  return out;
}

template <class T>
PyObject* declaration_dict(const T& record) {
  return frame::check(py_dict_sink::to_python(record, py_dict_sink::KeyOrder::Declaration));
}

PyObject* json_list(const std::vector<Json>& rows) {
  // The list is created at full size and PyList_SET_ITEM steals each item's reference. If a
  // conversion fails partway through, Ref releases the list, and CPython's list deallocation
  // accepts slots that were never filled.
  frame::Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* item = frame::check(json_bridge::value_to_pyobject(rows[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Returns None when the core call produced no id.
PyObject* opt_id(const std::optional<std::int64_t>& id) { return id ? frame::to_py(*id) : frame::none(); }

// Blocks until the database is open, and raises ValueError if opening fails.
std::shared_ptr<tracing::LibsqlTraceStorage> open_storage(tracing::StorageConfig config) {
  return unwrap(runtime::block_on(tracing::LibsqlTraceStorage::open(std::move(config))));
}

tracing::StorageConfig turso_config(frame::Args& a) {
  const auto url = frame::str_arg(a, 0);
  const auto token = frame::str_arg(a, 1);
  return tracing::StorageConfig::turso(std::string(url), std::string(token));
}

PyObject* wrap_storage(std::shared_ptr<tracing::LibsqlTraceStorage> s) {
  return frame::wrap(LibsqlTraceStoragePy{std::move(s)});
}

PyObject* wrap_tracer(std::shared_ptr<tracing::LibsqlTraceStorage> s) {
  return frame::wrap(SessionTracerPy{std::make_shared<tracing::SessionTracer>(std::move(s))});
}

// Shared by both query methods: argument 0 is the SQL text and argument 1 is the parameters.
PyObject* run_query(const std::shared_ptr<tracing::TraceStorage>& storage, frame::Args& a) {
  std::string sql(frame::str_arg(a, 0));
  tracing::QueryParams params = parse_tracing_query_params(a[1]);
  return json_list(unwrap(runtime::block_on(storage->query(std::move(sql), std::move(params)))));
}

// The name of a named parameter with the prefix SQLite expects.
std::string param_name(const std::string& key) {
  if (!key.empty() && (key[0] == ':' || key[0] == '@' || key[0] == '$')) return key;
  return ":" + key;
}

}  // namespace

// Accepts None (empty params), a str, a dict (named params) or a list (positional params). A str
// is split into single characters, so "ab" gives the two positional values "a" and "b", the way
// Python iterates a str.
tracing::QueryParams parse_tracing_query_params(PyObject* params) {
  tracing::QueryParams out;
  if (params == nullptr || params == Py_None) return out;
  std::vector<Json> positional;
  if (PyUnicode_Check(params)) {
    // A str is a sequence of one-character strs.
    const Py_ssize_t n = PyUnicode_GetLength(params);
    for (Py_ssize_t i = 0; i < n; ++i) {
      frame::Ref ch = frame::check_ref(PyUnicode_Substring(params, i, i + 1));
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(ch.get(), &len);
      // A character that cannot be encoded as UTF-8, such as a lone surrogate, fails here. Its
      // encoding error is cleared and replaced by kBadParams.
      if (p == nullptr) {
        PyErr_Clear();
        frame::raise(PyExc_ValueError, kBadParams);
      }
      positional.emplace_back(std::string(p, static_cast<std::size_t>(len)));
    }
    out.value = std::move(positional);
    return out;
  }
  Json v;
  if (!json_bridge::from_python_direct(params, v)) {
    // Why neither reading worked is not reported.
    frame::discard_error_or_throw();
    frame::raise(PyExc_ValueError, kBadParams);
  }
  // Each dict key gets a prefix from param_name, so {"id": 5} becomes the named param ":id" with
  // value 5.
  if (v.is_object()) {
    std::vector<tracing::NamedParam> named;
    for (auto& [k, value] : v.get_ref<Json::object_t&>()) named.emplace_back(param_name(k), std::move(value));
    out.value = std::move(named);
  } else if (v.is_array()) {
    // A JSON array is moved across whole as the positional list.
    out.value = std::move(v.get_ref<Json::array_t&>());
  } else {
    // Scalars such as a number or bool are rejected with the same message.
    frame::raise(PyExc_ValueError, kBadParams);
  }
  return out;
}

// ---------------------------------------------------------------- storage

PyObject* LibsqlTraceStoragePy::memory(frame::Args&) { return wrap_storage(open_storage(tracing::StorageConfig::memory())); }

PyObject* LibsqlTraceStoragePy::file(frame::Args& a) {
  return wrap_storage(open_storage(tracing::StorageConfig::file(std::string(frame::str_arg(a, 0)))));
}

PyObject* LibsqlTraceStoragePy::turso(frame::Args& a) { return wrap_storage(open_storage(turso_config(a))); }

PyObject* LibsqlTraceStoragePy::initialize(LibsqlTraceStoragePy& self, frame::Args&) {
  unwrap(runtime::block_on(self.inner->initialize()));
  return frame::none();
}

PyObject* LibsqlTraceStoragePy::close(LibsqlTraceStoragePy& self, frame::Args&) {
  unwrap(runtime::block_on(self.inner->close()));
  return frame::none();
}

PyObject* LibsqlTraceStoragePy::query(LibsqlTraceStoragePy& self, frame::Args& a) { return run_query(self.inner, a); }

// ---------------------------------------------------------------- tracer

SessionTracerPy SessionTracerPy::construct(frame::Args& a) {
  // When argument 0 is None the tracer gets a fresh in-memory storage. Otherwise argument 0 must
  // be a LibsqlTraceStorage, and the tracer shares that object's storage.
  std::shared_ptr<tracing::LibsqlTraceStorage> storage;
  if (a[0] != Py_None) {
    auto* given = frame::instance_value<LibsqlTraceStoragePy>(a[0]);
    if (given == nullptr) frame::fail_arg_type(a, 0, "LibsqlTraceStorage");
    storage = given->inner;
  }
  // auto_save is read before any in-memory storage is opened, so a bad argument fails without
  // opening a database.
  const std::optional<bool> auto_save = frame::opt_bool_arg(a, 1);
  if (!storage) storage = open_storage(tracing::StorageConfig::memory());
  auto tracer = std::make_shared<tracing::SessionTracer>(std::move(storage));
  // Auto-save is set only when it was given; otherwise the tracer keeps its own default.
  if (auto_save) tracer->set_auto_save(*auto_save);
  return SessionTracerPy{std::move(tracer)};
}

PyObject* SessionTracerPy::memory(frame::Args&) { return wrap_tracer(open_storage(tracing::StorageConfig::memory())); }

PyObject* SessionTracerPy::file(frame::Args& a) {
  return wrap_tracer(open_storage(tracing::StorageConfig::file(std::string(frame::str_arg(a, 0)))));
}

PyObject* SessionTracerPy::turso(frame::Args& a) { return wrap_tracer(open_storage(turso_config(a))); }

PyObject* SessionTracerPy::start_session(SessionTracerPy& self, frame::Args& a) {
  std::optional<std::string> id;
  // A None id reaches the tracer as nullopt.
  if (auto s = frame::opt_str_arg(a, 0)) id.emplace(*s);
  JsonMap metadata = metadata_arg(a[1]);
  const std::string started = unwrap(runtime::block_on(self.tracer->start_session(std::move(id), std::move(metadata))));
  return frame::check(frame::to_py(started));
}

PyObject* SessionTracerPy::start_timestep(SessionTracerPy& self, frame::Args& a) {
  std::string step_id(frame::str_arg(a, 0));
  const auto turn = frame::opt_int_arg<std::int32_t>(a, 1);
  JsonMap metadata = metadata_arg(a[2]);
  unwrap(runtime::block_on(self.tracer->start_timestep(std::move(step_id), turn, std::move(metadata))));
  return frame::none();
}

PyObject* SessionTracerPy::end_timestep(SessionTracerPy& self, frame::Args&) {
  unwrap(runtime::block_on(self.tracer->end_timestep()));
  return frame::none();
}

PyObject* SessionTracerPy::record_event(SessionTracerPy& self, frame::Args& a) {
  Json v;
  if (!json_bridge::from_python_direct(a[0], v)) throw PyErrSet{};
  if (!v.is_object()) frame::raise(PyExc_ValueError, kNoEventType);
  auto& members = v.get_ref<Json::object_t&>();
  // An explicit event_type is kept, whatever its value.
  if (members.find("event_type") == members.end()) {
    // The kind is told by which keys are present, whatever their values.
    auto has = [&](std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (members.count(k)) return true;
      return false;
    };
    // The checks run in order: cais, then environment, then runtime. For example, {"reward": 1,
    // "actions": []} is inferred as "environment", because reward is checked before actions.
    const char* kind = has({"model_name", "call_records", "input_tokens", "output_tokens"}) ? "cais"
                       : has({"reward", "terminated", "truncated"})                        ? "environment"
                       : has({"actions"})                                                   ? "runtime"
                                                                                            : nullptr;
    if (kind == nullptr) frame::raise(PyExc_ValueError, kNoEventType);
    members.emplace("event_type", kind);
  }
  tracing::TracingEvent event;
  std::string error;
  // The filled-in object must still pass the TracingEvent codec, otherwise its message is raised
  // as ValueError.
  if (!records::Codec<tracing::TracingEvent>::read(v, event, error)) frame::raise(PyExc_ValueError, error);
  return opt_id(unwrap(runtime::block_on(self.tracer->record_event(std::move(event)))));
}

PyObject* SessionTracerPy::record_message(SessionTracerPy& self, frame::Args& a) {
  // The message's own time record is read but not kept: a recorded message
  // carries the time of the call.
  auto m = read_record<tracing::MarkovBlanketMessage>(a[0]);
  // Only the content, message type and metadata are passed to the tracer.
  return opt_id(unwrap(runtime::block_on(
      self.tracer->record_message(std::move(m.content), std::move(m.message_type), std::move(m.metadata)))));
}

PyObject* SessionTracerPy::record_outcome_reward(SessionTracerPy& self, frame::Args& a) {
  auto reward = read_record<tracing::OutcomeReward>(a[0]);
  return opt_id(unwrap(runtime::block_on(self.tracer->record_outcome_reward(std::move(reward)))));
}

PyObject* SessionTracerPy::record_event_reward(SessionTracerPy& self, frame::Args& a) {
  // The event id is required, while the message id and turn may be None.
  const std::int64_t event_id = frame::i64_arg(a, 0);
  auto reward = read_record<tracing::EventReward>(a[1]);
  const auto message_id = frame::opt_int_arg<std::int64_t>(a, 2);
  const auto turn = frame::opt_int_arg<std::int32_t>(a, 3);
  return opt_id(
      unwrap(runtime::block_on(self.tracer->record_event_reward(event_id, std::move(reward), message_id, turn))));
}

PyObject* SessionTracerPy::end_session(SessionTracerPy& self, frame::Args& a) {
  const bool save = frame::bool_arg(a, 0);
  // The save flag is passed straight to the tracer, and the finished trace is returned as a dict.
  tracing::SessionTrace trace = unwrap(runtime::block_on(self.tracer->end_session(save)));
  return declaration_dict(trace);
}

PyObject* SessionTracerPy::current_session_id(SessionTracerPy& self, frame::Args&) {
  // This call is not unwrapped, so the id lookup cannot raise here; an absent id gives None.
  auto id = runtime::block_on(self.tracer->current_session_id());
  return id ? frame::check(frame::to_py(*id)) : frame::none();
}

PyObject* SessionTracerPy::current_step_id(SessionTracerPy& self, frame::Args&) {
  auto id = runtime::block_on(self.tracer->current_step_id());
  return id ? frame::check(frame::to_py(*id)) : frame::none();
}

PyObject* SessionTracerPy::get_session(SessionTracerPy& self, frame::Args& a) {
  std::string id(frame::str_arg(a, 0));
  auto trace = unwrap(runtime::block_on(self.tracer->get_session(std::move(id))));
  // Returns None when no session has that id.
  return trace ? declaration_dict(*trace) : frame::none();
}

PyObject* SessionTracerPy::delete_session(SessionTracerPy& self, frame::Args& a) {
  std::string id(frame::str_arg(a, 0));
  return frame::to_py(unwrap(runtime::block_on(self.tracer->delete_session(std::move(id)))));
}

// Runs against the tracer's storage, so it behaves like query on a LibsqlTraceStorage that wraps
// the same database.
PyObject* SessionTracerPy::query(SessionTracerPy& self, frame::Args& a) { return run_query(self.tracer->storage(), a); }

// ---------------------------------------------------------------- functions

PyObject* normalize_trace(frame::Args& a) { return record_class::normalize<tracing::SessionTrace>(a[0]); }

// Both normalize functions pass the object through the record-class normalisation for their record
// type.
PyObject* normalize_llm_call_record(frame::Args& a) { return record_class::normalize<tracing::LLMCallRecord>(a[0]); }

PyObject* serialize_trace_for_http(frame::Args& a) { return json_bridge::dumps_http_json(a[0]); }

PyObject* tracing_detect_provider(frame::Args& a) {
  // The model name may be None, and it is passed on as an empty optional.
  const auto name = frame::opt_str_arg(a, 0);
  return frame::check(frame::to_py(tracing::utils::detect_provider(name)));
}

PyObject* tracing_calculate_cost(frame::Args& a) {
  const auto name = frame::str_arg(a, 0);
  const auto in = frame::i64_arg(a, 1);
  const auto out = frame::i64_arg(a, 2);
  const auto cost = tracing::utils::calculate_cost(name, in, out);
  // Returns None when calculate_cost yields no cost for that model.
  return cost ? frame::to_py(*cost) : frame::none();
}

}  // namespace py_tracing
