// Reward records: per-event and per-outcome rewards, summary statistics, and
// the calibration and gold-standard examples rewards are judged against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/enums.hpp"
#include "data/objectives.hpp"
#include "records.hpp"

namespace data {

// "reward": the objective a reward record counts towards when none is named.
std::string default_objective_key();

struct EventRewardRecord {
  std::string event_id;
  std::string session_id;
  double reward_value = 0.0;
  // Free text here, unlike RewardObservation's enumeration.
  std::string objective_key = default_objective_key();
  std::optional<RewardType> reward_type;
  std::optional<std::string> key;
  std::optional<std::int32_t> turn_number;
  std::optional<RewardSource> source;
  JsonMap annotation;
  std::optional<std::string> created_at;
  bool operator==(const EventRewardRecord&) const = default;
};

struct OutcomeRewardRecord {
  std::string session_id;
  double total_reward = 0.0;
  std::string objective_key = default_objective_key();
  std::int32_t achievements_count = 0;
  std::int32_t total_steps = 0;
  JsonMap metadata;
  JsonMap annotation;
  std::optional<std::string> created_at;
  bool operator==(const OutcomeRewardRecord&) const = default;
};

// Carried as given: nothing is computed or cross-checked.
struct RewardAggregates {
  double mean = 0.0;
  double median = 0.0;
  double std = 0.0;
  std::int32_t n = 0;
  std::optional<double> min_value;
  std::optional<double> max_value;
  bool operator==(const RewardAggregates&) const = default;
};

struct CalibrationExample {
  // Required as a key, but any value is kept, null included.
  records::Json session_trace;
  std::vector<double> event_rewards;
  double outcome_reward = 0.0;
  JsonMap metadata;
  bool operator==(const CalibrationExample&) const = default;
};

struct GoldExample {
  std::string summary;
  double gold_score = 0.0;
  std::string gold_reasoning;
  std::optional<records::Json> session_trace;
  JsonMap metadata;
  bool operator==(const GoldExample&) const = default;
};

const records::RecordDesc& record_desc(const EventRewardRecord*);
const records::RecordDesc& record_desc(const OutcomeRewardRecord*);
const records::RecordDesc& record_desc(const RewardAggregates*);
const records::RecordDesc& record_desc(const CalibrationExample*);
const records::RecordDesc& record_desc(const GoldExample*);

}  // namespace data
