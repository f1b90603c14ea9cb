// The records a task app and its callers exchange: the rollout request with
// its environment, policy and safety parts, the rollout response with its
// metrics, and the health, info and task descriptions of a task app.
//
// Every record reads from a JSON object or from an array of its fields in
// declaration order, and writes every field (absent ones as null). Optional
// fields read null as absent; defaulted fields refuse null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/artifacts.hpp"
#include "data/enums.hpp"
#include "records.hpp"

namespace container {

using Json = records::Json;
using JsonMap = std::map<std::string, Json>;
using FloatMap = std::map<std::string, double>;

// The `on_done` value of a request that names none.
std::string default_on_done();

// config is a string-keyed map of JSON values, and seed has no default beyond absence.
struct RolloutEnvSpec {
  std::optional<std::string> env_id;
  std::optional<std::string> env_name;
  JsonMap config;
  std::optional<std::int64_t> seed;
  // The defaulted == compares every member in order, and the Json-typed members compare by
  // records::Json equality.
  bool operator==(const RolloutEnvSpec&) const = default;
};

struct RolloutPolicySpec {
  std::optional<std::string> policy_id;
  std::optional<std::string> policy_name;
  JsonMap config;
  std::optional<std::string> output_mode;
  std::optional<Json> structured_config;
  bool operator==(const RolloutPolicySpec&) const = default;
};

struct RolloutSafetyConfig {
  // The defaults are 3600 seconds, no memory cap and network allowed, so a request with no safety
  // section gets exactly these values.
  std::int32_t max_time_s = 3600;
  std::optional<std::int32_t> max_memory_mb;
  bool allow_network = true;
  bool operator==(const RolloutSafetyConfig&) const = default;
};

// Unlike the other text fields, trace_correlation_id is a plain string, so an absent id and an
// empty one cannot be told apart after reading.
struct RolloutRequest {
  std::string trace_correlation_id;
  RolloutEnvSpec env;
  RolloutPolicySpec policy;
  // This member is set from default_on_done(), not from a literal.
  std::string on_done = default_on_done();
  RolloutSafetyConfig safety;
  std::optional<std::string> training_session_id;
  std::optional<std::string> orvan_base_url;
  std::optional<std::string> planner_mode;
  std::optional<Json> paired_eval;
  std::optional<Json> waypoint_plan_request;
  std::optional<std::vector<data::ContextOverride>> context_overrides;
  std::optional<std::string> override_bundle_id;
  bool operator==(const RolloutRequest&) const = default;
};

// outcome_reward is a plain double that starts at 0. build_rollout_response stores 0 here for a
// non-finite reward, as its header says.
struct RolloutMetrics {
  double outcome_reward = 0;
  std::optional<std::vector<double>> event_rewards;
  std::optional<FloatMap> outcome_objectives;
  std::optional<std::vector<FloatMap>> event_objectives;
  std::optional<std::vector<FloatMap>> instance_objectives;
  // details is a free-form JSON map that is always present, unlike the optional objective maps
  // around it.
  JsonMap details;
  std::optional<FloatMap> horizon_bin_success;
  std::optional<double> eta;
  std::optional<double> reach;
  std::optional<double> pi_gap;
  std::optional<bool> planner_used;
  std::optional<std::string> planner_failure_code;
  std::optional<Json> multi_agent;
  bool operator==(const RolloutMetrics&) const = default;
};

// The plain-string id and the metrics are the fields this record's table marks req; everything
// else may be absent.
struct RolloutResponse {
  std::string trace_correlation_id;
  // Read under "metrics" too; always written as "reward_info".
  RolloutMetrics reward_info;
  std::optional<Json> trace;
  std::optional<std::vector<data::Artifact>> artifact;
  std::optional<std::string> inference_url;
  std::optional<data::SuccessStatus> success_status;
  std::optional<std::string> status_detail;
  std::optional<std::vector<data::ContextOverrideStatus>> override_application_results;
  bool operator==(const RolloutResponse&) const = default;
};

struct AuthInfo {
  // A default-built AuthInfo says that no auth is required and names no prefix.
  bool required = false;
  std::optional<std::string> expected_prefix;
  bool operator==(const AuthInfo&) const = default;
};

struct HealthResponse {
  // healthy starts false, so a default-built response reports the app as unhealthy.
  bool healthy = false;
  std::optional<AuthInfo> auth;
  std::optional<std::string> version;
  bool operator==(const HealthResponse&) const = default;
};

struct DatasetInfo {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::vector<std::string> splits;
  std::optional<std::string> default_split;
  std::optional<std::string> description;
  bool operator==(const DatasetInfo&) const = default;
};

struct InferenceInfo {
  std::optional<std::string> model;
  std::optional<std::string> inference_url;
  std::optional<std::string> provider;
  bool operator==(const InferenceInfo&) const = default;
};

struct LimitsInfo {
  std::optional<std::int32_t> max_turns;
  std::optional<std::int32_t> max_response_tokens;
  std::optional<std::int32_t> timeout_seconds;
  std::optional<std::int32_t> max_total_tokens;
  bool operator==(const LimitsInfo&) const = default;
};

// Every part here is optional, while TaskInfo below holds the same kinds of parts as plain
// members.
struct InfoResponse {
  std::optional<Json> service;
  std::optional<DatasetInfo> dataset;
  std::optional<Json> rubrics;
  std::optional<InferenceInfo> inference;
  std::optional<LimitsInfo> limits;
  bool operator==(const InfoResponse&) const = default;
};

struct TaskDescriptor {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  bool operator==(const TaskDescriptor&) const = default;
};

// dataset, inference and limits are always present here, though each of their own fields may still
// be empty.
struct TaskInfo {
  TaskDescriptor task;
  DatasetInfo dataset;
  InferenceInfo inference;
  LimitsInfo limits;
  JsonMap task_metadata;
  bool operator==(const TaskInfo&) const = default;
};

// The parameter's type is the only thing these overloads use, so a null pointer of the record type
// is enough to select its table.
const records::RecordDesc& record_desc(const RolloutEnvSpec*);
const records::RecordDesc& record_desc(const RolloutPolicySpec*);
const records::RecordDesc& record_desc(const RolloutSafetyConfig*);
const records::RecordDesc& record_desc(const RolloutRequest*);
const records::RecordDesc& record_desc(const RolloutMetrics*);
const records::RecordDesc& record_desc(const RolloutResponse*);
const records::RecordDesc& record_desc(const AuthInfo*);
const records::RecordDesc& record_desc(const HealthResponse*);
const records::RecordDesc& record_desc(const DatasetInfo*);
const records::RecordDesc& record_desc(const InferenceInfo*);
const records::RecordDesc& record_desc(const LimitsInfo*);
const records::RecordDesc& record_desc(const InfoResponse*);
const records::RecordDesc& record_desc(const TaskDescriptor*);
const records::RecordDesc& record_desc(const TaskInfo*);

}  // namespace container
