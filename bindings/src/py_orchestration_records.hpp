// The orchestration record classes: progress records (seeds, stages, token
// usage, mutation statistics), run summaries, program candidates and the
// three job-event classes, whose dicts carry their own fields inside the
// event's payload.
#pragma once

#include <vector>

#include "frame/frame.hpp"
#include "frame/record_class.hpp"
#include "orchestration/base_events.hpp"
#include "orchestration/progress.hpp"
#include "orchestration/schemas.hpp"

namespace py_orchestration_records {

#define ORVAN_RECORD_CLASS(Name, RecordType)          \
  struct Name##Py {                                   \
    using Record = RecordType;                        \
    static constexpr const char* kPythonName = #Name; \
  };

ORVAN_RECORD_CLASS(MutationTypeStats, orchestration::MutationTypeStats)
ORVAN_RECORD_CLASS(MutationSummary, orchestration::MutationSummary)
ORVAN_RECORD_CLASS(SeedAnalysis, orchestration::SeedAnalysis)
ORVAN_RECORD_CLASS(PhaseSummary, orchestration::PhaseSummary)
ORVAN_RECORD_CLASS(StageInfo, orchestration::StageInfo)
ORVAN_RECORD_CLASS(SeedInfo, orchestration::SeedInfo)
ORVAN_RECORD_CLASS(TokenUsage, orchestration::TokenUsage)

#undef ORVAN_RECORD_CLASS

struct ProgramCandidatePy {
  using Record = orchestration::ProgramCandidate;
  static constexpr const char* kPythonName = "ProgramCandidate";

  static PyObject* get_prompt_summary(const Record& record, frame::Args& a);
  static constexpr record_class::RecordMethod<ProgramCandidatePy> kGetPromptSummary{
      "get_prompt_summary", "($self, max_length=500)", &get_prompt_summary};
  static std::vector<PyMethodDef> methods();
};

// The job events: to_dict, dict and model_dump give the dict form.
template <class R, const char* Name>
struct JobEventClass {
  using Record = R;
  static constexpr const char* kPythonName = Name;
  static records::Json dict_value(const R& record) { return record.to_dict_value(); }
};

inline constexpr char kBaseJobEventName[] = "BaseJobEvent";
inline constexpr char kJobEventName[] = "JobEvent";
inline constexpr char kCandidateEventName[] = "CandidateEvent";

using BaseJobEventPy = JobEventClass<orchestration::BaseJobEvent, kBaseJobEventName>;
using JobEventPy = JobEventClass<orchestration::base_events::JobEvent, kJobEventName>;
using CandidateEventPy = JobEventClass<orchestration::base_events::CandidateEvent, kCandidateEventName>;

}  // namespace py_orchestration_records
