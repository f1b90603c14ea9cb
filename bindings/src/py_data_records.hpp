// The data record classes and the record normalising functions.
#pragma once

#include "data/artifacts.hpp"
#include "data/objectives.hpp"
#include "data/rewards.hpp"
#include "data/rubrics.hpp"
#include "frame/frame.hpp"
#include "frame/record_class.hpp"

namespace py_data_records {

#define ORVAN_RECORD_CLASS(Name)                          \
  struct Name##Py {                                       \
    using Record = data::Name;                            \
    static constexpr const char* kPythonName = #Name;     \
  };

ORVAN_RECORD_CLASS(CriterionExample)
ORVAN_RECORD_CLASS(Criterion)
ORVAN_RECORD_CLASS(Rubric)
ORVAN_RECORD_CLASS(CriterionScoreData)
ORVAN_RECORD_CLASS(RubricAssignment)
ORVAN_RECORD_CLASS(Judgement)
ORVAN_RECORD_CLASS(ObjectiveSpec)
ORVAN_RECORD_CLASS(RewardObservation)
ORVAN_RECORD_CLASS(OutcomeObjectiveAssignment)
ORVAN_RECORD_CLASS(EventObjectiveAssignment)
ORVAN_RECORD_CLASS(InstanceObjectiveAssignment)
ORVAN_RECORD_CLASS(OutcomeRewardRecord)
ORVAN_RECORD_CLASS(EventRewardRecord)
ORVAN_RECORD_CLASS(RewardAggregates)
ORVAN_RECORD_CLASS(CalibrationExample)
ORVAN_RECORD_CLASS(GoldExample)
ORVAN_RECORD_CLASS(ContextOverride)
ORVAN_RECORD_CLASS(ContextOverrideStatus)
ORVAN_RECORD_CLASS(Artifact)
ORVAN_RECORD_CLASS(ArtifactBundle)

#undef ORVAN_RECORD_CLASS

// (payload): the record read from the payload by the direct conversion,
// returned as a dict in declaration order.
PyObject* normalize_rubric(frame::Args& a);
PyObject* normalize_judgement(frame::Args& a);
PyObject* normalize_objective_spec(frame::Args& a);
PyObject* normalize_reward_observation(frame::Args& a);
PyObject* normalize_outcome_reward_record(frame::Args& a);
PyObject* normalize_event_reward_record(frame::Args& a);
PyObject* normalize_context_override(frame::Args& a);
PyObject* normalize_artifact(frame::Args& a);

// (): a new copy of the built-in enumeration table.
PyObject* data_enum_values(frame::Args& a);

}  // namespace py_data_records
