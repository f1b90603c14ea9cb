// Objective records: what an optimization measures, single observed values,
// and the objective values assigned to an event, an outcome or an instance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "data/enums.hpp"
#include "records.hpp"

namespace data {

// Free JSON values keyed by text (metadata, annotations).
using JsonMap = std::map<std::string, records::Json>;
// Objective values keyed by free text (not restricted to ObjectiveKey).
using NumberMap = std::map<std::string, double>;

struct ObjectiveSpec {
  ObjectiveKey key = ObjectiveKey::REWARD;
  ObjectiveDirection direction = ObjectiveDirection::MAXIMIZE;
  std::optional<std::string> units;
  std::optional<std::string> description;
  // Kept as given: bounds need not be ordered, the target need not lie in them.
  std::optional<double> target;
  std::optional<double> min_value;
  std::optional<double> max_value;
  bool operator==(const ObjectiveSpec&) const = default;
};

struct RewardObservation {
  double value = 0.0;
  RewardType reward_type = RewardType::SPARSE;
  RewardScope scope = RewardScope::OUTCOME;
  RewardSource source = RewardSource::CONTAINER;
  ObjectiveKey objective_key = ObjectiveKey::REWARD;
  // Not tied to `scope`: an event-scoped observation may lack an event id.
  std::optional<std::string> event_id;
  std::optional<std::int32_t> turn_number;
  JsonMap metadata;
  bool operator==(const RewardObservation&) const = default;
};

struct EventObjectiveAssignment {
  std::string event_id;
  NumberMap objectives;
  std::optional<std::int32_t> turn_number;
  JsonMap metadata;
  bool operator==(const EventObjectiveAssignment&) const = default;
};

struct OutcomeObjectiveAssignment {
  NumberMap objectives;
  std::optional<std::string> session_id;
  std::optional<std::string> trace_id;
  JsonMap metadata;
  bool operator==(const OutcomeObjectiveAssignment&) const = default;
};

struct InstanceObjectiveAssignment {
  std::string instance_id;
  NumberMap objectives;
  std::optional<std::string> split;
  JsonMap metadata;
  bool operator==(const InstanceObjectiveAssignment&) const = default;
};

const records::RecordDesc& record_desc(const ObjectiveSpec*);
const records::RecordDesc& record_desc(const RewardObservation*);
const records::RecordDesc& record_desc(const EventObjectiveAssignment*);
const records::RecordDesc& record_desc(const OutcomeObjectiveAssignment*);
const records::RecordDesc& record_desc(const InstanceObjectiveAssignment*);

}  // namespace data
