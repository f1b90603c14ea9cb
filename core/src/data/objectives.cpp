/*
 * Describes the objective records to the record codec with one constant field table per type. Each
 * table gives the wire keys, which keys must be present (req) and which may be left out (dflt),
 * and the order the array form uses. Enumeration fields travel as the wire strings from enums.cpp,
 * so "direction": "minimize" reads as ObjectiveDirection::MINIMIZE.
 */
#include "data/objectives.hpp"

namespace data {

using records::dflt;
using records::req;

const records::RecordDesc& record_desc(const ObjectiveSpec*) {
  // key and direction are required even though the struct gives them defaults; those defaults
  // serve objects built in C++, and a record read without either key does not supply them.
  static constexpr records::FieldDesc kFields[] = {
      req<&ObjectiveSpec::key>("key"),
      req<&ObjectiveSpec::direction>("direction"),
      dflt<&ObjectiveSpec::units>("units"),
      dflt<&ObjectiveSpec::description>("description"),
      dflt<&ObjectiveSpec::target>("target"),
      dflt<&ObjectiveSpec::min_value>("min_value"),
      dflt<&ObjectiveSpec::max_value>("max_value"),
  };
  static constexpr records::RecordDesc kDesc{"ObjectiveSpec", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const RewardObservation*) {
  // Only value is required; a minimal {"value": 0.5} keeps the struct's defaults for the rest,
  // such as reward_type SPARSE and scope OUTCOME.
  static constexpr records::FieldDesc kFields[] = {
      req<&RewardObservation::value>("value"),
      dflt<&RewardObservation::reward_type>("reward_type"),
      dflt<&RewardObservation::scope>("scope"),
      dflt<&RewardObservation::source>("source"),
      dflt<&RewardObservation::objective_key>("objective_key"),
      dflt<&RewardObservation::event_id>("event_id"),
      dflt<&RewardObservation::turn_number>("turn_number"),
      dflt<&RewardObservation::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"RewardObservation", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const EventObjectiveAssignment*) {
  // event_id comes before objectives, so the array form needs at least two elements.
  static constexpr records::FieldDesc kFields[] = {
      req<&EventObjectiveAssignment::event_id>("event_id"),
      req<&EventObjectiveAssignment::objectives>("objectives"),
      dflt<&EventObjectiveAssignment::turn_number>("turn_number"),
      dflt<&EventObjectiveAssignment::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"EventObjectiveAssignment", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const OutcomeObjectiveAssignment*) {
  // objectives comes first here, so the session and trace ids can both be absent.
  static constexpr records::FieldDesc kFields[] = {
      req<&OutcomeObjectiveAssignment::objectives>("objectives"),
      dflt<&OutcomeObjectiveAssignment::session_id>("session_id"),
      dflt<&OutcomeObjectiveAssignment::trace_id>("trace_id"),
      dflt<&OutcomeObjectiveAssignment::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"OutcomeObjectiveAssignment", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const InstanceObjectiveAssignment*) {
  // split is free text, with no fixed set of values.
  static constexpr records::FieldDesc kFields[] = {
      req<&InstanceObjectiveAssignment::instance_id>("instance_id"),
      req<&InstanceObjectiveAssignment::objectives>("objectives"),
      dflt<&InstanceObjectiveAssignment::split>("split"),
      dflt<&InstanceObjectiveAssignment::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"InstanceObjectiveAssignment", kFields};
  return kDesc;
}

}  // namespace data
