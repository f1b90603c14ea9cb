/*
 * Python entry points that read a payload into one of eight data record types and return it
 * normalised, plus one that exports the enumeration table. Each normalize_* wrapper instantiates
 * the shared template with its record type, which hands the first argument to
 * record_class::normalize.
 */
#include "py_data_records.hpp"

#include <string>

#include "data/enum_values.hpp"
#include "frame/json_bridge.hpp"
#include "frame/py_dict_sink.hpp"

namespace py_data_records {
namespace {

// Only the direct conversion: normalising is for data that is JSON already,
// so dates, bytes and record instances are refused.
template <class R>
PyObject* normalize(frame::Args& a) {
  // Only the first argument, the payload, is passed on; the template parameter R alone selects
  // which record type it is read as.
  return record_class::normalize<R>(a[0]);
}

}  // namespace

PyObject* normalize_rubric(frame::Args& a) { return normalize<data::Rubric>(a); }
PyObject* normalize_judgement(frame::Args& a) { return normalize<data::Judgement>(a); }
PyObject* normalize_objective_spec(frame::Args& a) { return normalize<data::ObjectiveSpec>(a); }
PyObject* normalize_reward_observation(frame::Args& a) { return normalize<data::RewardObservation>(a); }
PyObject* normalize_outcome_reward_record(frame::Args& a) { return normalize<data::OutcomeRewardRecord>(a); }
PyObject* normalize_event_reward_record(frame::Args& a) { return normalize<data::EventRewardRecord>(a); }
PyObject* normalize_context_override(frame::Args& a) { return normalize<data::ContextOverride>(a); }
PyObject* normalize_artifact(frame::Args& a) { return normalize<data::Artifact>(a); }

// The JSON bridge converts the core's enumeration table into Python objects on each call.
PyObject* data_enum_values(frame::Args&) { return json_bridge::value_to_pyobject(enum_values::data_enum_values()); }

}  // namespace py_data_records
