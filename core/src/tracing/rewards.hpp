// Rewards attached to a traced session: one for a recorded event, one for
// the whole session. They are input records only (no writer of their own);
// the storage keeps their fields in its own columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "data/rewards.hpp"
#include "records.hpp"
#include "tracing/json_map.hpp"

namespace tracing {

struct EventReward {
  std::string objective_key = data::default_objective_key();
  double reward_value = 0.0;
  std::optional<std::string> reward_type;
  std::optional<std::string> key;
  std::optional<Json> annotation;
  std::optional<std::string> source;

  bool operator==(const EventReward&) const = default;
};

struct OutcomeReward {
  std::string objective_key = data::default_objective_key();
  double total_reward = 0.0;
  std::int32_t achievements_count = 0;
  std::int32_t total_steps = 0;
  JsonMap reward_metadata;
  std::optional<Json> annotation;

  bool operator==(const OutcomeReward&) const = default;
};

const records::RecordDesc& record_desc(const EventReward*);
const records::RecordDesc& record_desc(const OutcomeReward*);

}  // namespace tracing
