// The Python tracing classes SessionTracer and LibsqlTraceStorage and the
// tracing module functions.
#pragma once

#include <memory>
#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "tracing/libsql_storage.hpp"
#include "tracing/tracer.hpp"

namespace py_tracing {

// Python class LibsqlTraceStorage as a C++ struct: kPythonName gives the Python-visible name, the
// field holds the storage object, and the k-constants below describe each callable that methods()
// turns into entries of the class's method table.
struct LibsqlTraceStoragePy {
  // The name Python shows, which differs from the C++ struct name.
  static constexpr const char* kPythonName = "LibsqlTraceStorage";

  // Held through a shared_ptr, so every copy of this struct refers to the same storage object
  // rather than to a copy of it.
  std::shared_ptr<tracing::LibsqlTraceStorage> inner;

  // memory, file and turso take no self and are registered below as static methods, so Python
  // calls them on the class itself.
  static PyObject* memory(frame::Args& a);
  static PyObject* file(frame::Args& a);
  static PyObject* turso(frame::Args& a);
  // Instance methods receive the wrapper by reference together with the call's arguments.
  static PyObject* initialize(LibsqlTraceStoragePy& self, frame::Args& a);
  static PyObject* close(LibsqlTraceStoragePy& self, frame::Args& a);
  static PyObject* query(LibsqlTraceStoragePy& self, frame::Args& a);

  // The second string of each descriptor is the signature text; "$self" at its start follows the
  // CPython text-signature convention for a bound first parameter.
  static constexpr frame::StaticMethod<LibsqlTraceStoragePy> kMemory{"memory", "()", &memory};
  static constexpr frame::StaticMethod<LibsqlTraceStoragePy> kFile{"file", "(path)", &file};
  static constexpr frame::StaticMethod<LibsqlTraceStoragePy> kTurso{"turso", "(url, auth_token)", &turso};
  // initialize, close and query are all declared with frame::Access::Shared.
  static constexpr frame::Method<LibsqlTraceStoragePy> kInitialize{"initialize", "($self)", frame::Access::Shared,
                                                                   &initialize};
  static constexpr frame::Method<LibsqlTraceStoragePy> kClose{"close", "($self)", frame::Access::Shared, &close};
  static constexpr frame::Method<LibsqlTraceStoragePy> kQuery{"query", "($self, sql, params=None)",
                                                              frame::Access::Shared, &query};

  // Builds a fresh PyMethodDef list on each call; a descriptor left out of this list gets no entry
  // in it.
  static std::vector<PyMethodDef> methods() {
    return {frame::static_method<kMemory>(), frame::static_method<kFile>(), frame::static_method<kTurso>(),
            frame::method<kInitialize>(),    frame::method<kClose>(),       frame::method<kQuery>()};
  }
};

// Python class SessionTracer over a shared tracing::SessionTracer, with the same three static
// factories as the storage class plus a construct function and thirteen instance methods.
struct SessionTracerPy {
  static constexpr const char* kPythonName = "SessionTracer";

  std::shared_ptr<tracing::SessionTracer> tracer;

  // Unlike every other member, construct returns the wrapper struct itself rather than a
  // PyObject*.
  static SessionTracerPy construct(frame::Args& a);
  static PyObject* memory(frame::Args& a);
  static PyObject* file(frame::Args& a);
  static PyObject* turso(frame::Args& a);

  static PyObject* start_session(SessionTracerPy& self, frame::Args& a);
  static PyObject* start_timestep(SessionTracerPy& self, frame::Args& a);
  static PyObject* end_timestep(SessionTracerPy& self, frame::Args& a);
  static PyObject* record_event(SessionTracerPy& self, frame::Args& a);
  static PyObject* record_message(SessionTracerPy& self, frame::Args& a);
  static PyObject* record_outcome_reward(SessionTracerPy& self, frame::Args& a);
  static PyObject* record_event_reward(SessionTracerPy& self, frame::Args& a);
  static PyObject* end_session(SessionTracerPy& self, frame::Args& a);
  static PyObject* current_session_id(SessionTracerPy& self, frame::Args& a);
  static PyObject* current_step_id(SessionTracerPy& self, frame::Args& a);
  static PyObject* get_session(SessionTracerPy& self, frame::Args& a);
  static PyObject* delete_session(SessionTracerPy& self, frame::Args& a);
  static PyObject* query(SessionTracerPy& self, frame::Args& a);

  using M = frame::Method<SessionTracerPy>;
  // Short alias so every instance-method descriptor below names the same access mode.
  static constexpr auto kShared = frame::Access::Shared;
  static constexpr frame::StaticMethod<SessionTracerPy> kMemory{"memory", "()", &memory};
  static constexpr frame::StaticMethod<SessionTracerPy> kFile{"file", "(path)", &file};
  static constexpr frame::StaticMethod<SessionTracerPy> kTurso{"turso", "(url, auth_token)", &turso};
  // Default values such as session_id=None here or save=True on end_session appear only as
  // signature text in these descriptors.
  static constexpr M kStartSession{"start_session", "($self, session_id=None, metadata=None)", kShared, &start_session};
  static constexpr M kStartTimestep{"start_timestep", "($self, step_id, turn_number=None, metadata=None)", kShared,
                                    &start_timestep};
  static constexpr M kEndTimestep{"end_timestep", "($self)", kShared, &end_timestep};
  static constexpr M kRecordEvent{"record_event", "($self, event)", kShared, &record_event};
  static constexpr M kRecordMessage{"record_message", "($self, message)", kShared, &record_message};
  static constexpr M kRecordOutcomeReward{"record_outcome_reward", "($self, reward)", kShared, &record_outcome_reward};
  // event_id and reward are required; message_id and turn_number may be left out.
  static constexpr M kRecordEventReward{"record_event_reward",
                                        "($self, event_id, reward, message_id=None, turn_number=None)", kShared,
                                        &record_event_reward};
  static constexpr M kEndSession{"end_session", "($self, save=True)", kShared, &end_session};
  static constexpr M kCurrentSessionId{"current_session_id", "($self)", kShared, &current_session_id};
  static constexpr M kCurrentStepId{"current_step_id", "($self)", kShared, &current_step_id};
  static constexpr M kGetSession{"get_session", "($self, session_id)", kShared, &get_session};
  static constexpr M kDeleteSession{"delete_session", "($self, session_id)", kShared, &delete_session};
  static constexpr M kQuery{"query", "($self, sql, params=None)", kShared, &query};

  // Lists all sixteen descriptors: the three static factories first, then the thirteen instance
  // methods in declaration order.
  static std::vector<PyMethodDef> methods() {
    return {frame::static_method<kMemory>(),  frame::static_method<kFile>(),
            frame::static_method<kTurso>(),   frame::method<kStartSession>(),
            frame::method<kStartTimestep>(),  frame::method<kEndTimestep>(),
            frame::method<kRecordEvent>(),    frame::method<kRecordMessage>(),
            frame::method<kRecordOutcomeReward>(), frame::method<kRecordEventReward>(),
            frame::method<kEndSession>(),     frame::method<kCurrentSessionId>(),
            frame::method<kCurrentStepId>(),  frame::method<kGetSession>(),
            frame::method<kDeleteSession>(),  frame::method<kQuery>()};
  }
};

// The parameters of a caller's query: None, a mapping of named parameters
// (":" put before a name without a prefix) or a sequence of positional ones.
tracing::QueryParams parse_tracing_query_params(PyObject* params);

// Module-level functions with no self; each receives only the parsed call arguments.
PyObject* normalize_trace(frame::Args& a);
PyObject* normalize_llm_call_record(frame::Args& a);
PyObject* serialize_trace_for_http(frame::Args& a);
PyObject* tracing_detect_provider(frame::Args& a);
PyObject* tracing_calculate_cost(frame::Args& a);

}  // namespace py_tracing
