/*
 * Gives each container record the field table that the records library reads and writes it by.
 * Each record_desc overload returns a compile-time list of member pointers paired with JSON keys,
 * each built with req or dflt, together with the record name. The unnamed pointer parameter only
 * picks the overload by type. Every table lists all members of its struct in declaration order,
 * the order the header gives for the array form, so a new member must be added at the same
 * position in the struct and in its table.
 */
#include "container/types.hpp"

namespace container {

using records::dflt;
using records::req;

// RolloutRequest::on_done is initialised by calling this, so changing the string here changes the
// starting value of every new request.
std::string default_on_done() { return "reset"; }

// Every entry here is dflt, so no key is marked req.
const records::RecordDesc& record_desc(const RolloutEnvSpec*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&RolloutEnvSpec::env_id>("env_id"),
      dflt<&RolloutEnvSpec::env_name>("env_name"),
      dflt<&RolloutEnvSpec::config>("config"),
      dflt<&RolloutEnvSpec::seed>("seed"),
  };
  // The static constexpr table is built at compile time, and the returned reference stays valid
  // for the whole program.
  static constexpr records::RecordDesc kDesc{"RolloutEnvSpec", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const RolloutPolicySpec*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&RolloutPolicySpec::policy_id>("policy_id"),
      dflt<&RolloutPolicySpec::policy_name>("policy_name"),
      dflt<&RolloutPolicySpec::config>("config"),
      dflt<&RolloutPolicySpec::output_mode>("output_mode"),
      dflt<&RolloutPolicySpec::structured_config>("structured_config"),
  };
  static constexpr records::RecordDesc kDesc{"RolloutPolicySpec", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const RolloutSafetyConfig*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&RolloutSafetyConfig::max_time_s>("max_time_s"),
      dflt<&RolloutSafetyConfig::max_memory_mb>("max_memory_mb"),
      dflt<&RolloutSafetyConfig::allow_network>("allow_network"),
  };
  static constexpr records::RecordDesc kDesc{"RolloutSafetyConfig", kFields};
  return kDesc;
}

// Of the request's twelve keys, only trace_correlation_id, env and policy use req.
const records::RecordDesc& record_desc(const RolloutRequest*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&RolloutRequest::trace_correlation_id>("trace_correlation_id"),
      req<&RolloutRequest::env>("env"),
      req<&RolloutRequest::policy>("policy"),
      dflt<&RolloutRequest::on_done>("on_done"),
      dflt<&RolloutRequest::safety>("safety"),
      dflt<&RolloutRequest::training_session_id>("training_session_id"),
      dflt<&RolloutRequest::orvan_base_url>("orvan_base_url"),
      dflt<&RolloutRequest::planner_mode>("planner_mode"),
      dflt<&RolloutRequest::paired_eval>("paired_eval"),
      dflt<&RolloutRequest::waypoint_plan_request>("waypoint_plan_request"),
      dflt<&RolloutRequest::context_overrides>("context_overrides"),
      dflt<&RolloutRequest::override_bundle_id>("override_bundle_id"),
  };
  static constexpr records::RecordDesc kDesc{"RolloutRequest", kFields};
  return kDesc;
}

// outcome_reward is the only entry built with req; the other twelve use dflt.
const records::RecordDesc& record_desc(const RolloutMetrics*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&RolloutMetrics::outcome_reward>("outcome_reward"),
      dflt<&RolloutMetrics::event_rewards>("event_rewards"),
      dflt<&RolloutMetrics::outcome_objectives>("outcome_objectives"),
      dflt<&RolloutMetrics::event_objectives>("event_objectives"),
      dflt<&RolloutMetrics::instance_objectives>("instance_objectives"),
      dflt<&RolloutMetrics::details>("details"),
      dflt<&RolloutMetrics::horizon_bin_success>("horizon_bin_success"),
      dflt<&RolloutMetrics::eta>("eta"),
      dflt<&RolloutMetrics::reach>("reach"),
      dflt<&RolloutMetrics::pi_gap>("pi_gap"),
      dflt<&RolloutMetrics::planner_used>("planner_used"),
      dflt<&RolloutMetrics::planner_failure_code>("planner_failure_code"),
      dflt<&RolloutMetrics::multi_agent>("multi_agent"),
  };
  static constexpr records::RecordDesc kDesc{"RolloutMetrics", kFields};
  return kDesc;
}

// The reward_info entry also carries the key "metrics", which the member comment in the header
// describes as a second name it is read under.
const records::RecordDesc& record_desc(const RolloutResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&RolloutResponse::trace_correlation_id>("trace_correlation_id"),
      req<&RolloutResponse::reward_info>("reward_info", "metrics"),
      dflt<&RolloutResponse::trace>("trace"),
      dflt<&RolloutResponse::artifact>("artifact"),
      dflt<&RolloutResponse::inference_url>("inference_url"),
      dflt<&RolloutResponse::success_status>("success_status"),
      dflt<&RolloutResponse::status_detail>("status_detail"),
      dflt<&RolloutResponse::override_application_results>("override_application_results"),
  };
  static constexpr records::RecordDesc kDesc{"RolloutResponse", kFields};
  return kDesc;
}

// The only req entry is `required`; expected_prefix uses dflt.
const records::RecordDesc& record_desc(const AuthInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&AuthInfo::required>("required"),
      dflt<&AuthInfo::expected_prefix>("expected_prefix"),
  };
  static constexpr records::RecordDesc kDesc{"AuthInfo", kFields};
  return kDesc;
}

// The only req entry is `healthy`; auth and version use dflt.
const records::RecordDesc& record_desc(const HealthResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&HealthResponse::healthy>("healthy"),
      dflt<&HealthResponse::auth>("auth"),
      dflt<&HealthResponse::version>("version"),
  };
  static constexpr records::RecordDesc kDesc{"HealthResponse", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const DatasetInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&DatasetInfo::id>("id"),
      dflt<&DatasetInfo::name>("name"),
      dflt<&DatasetInfo::version>("version"),
      dflt<&DatasetInfo::splits>("splits"),
      dflt<&DatasetInfo::default_split>("default_split"),
      dflt<&DatasetInfo::description>("description"),
  };
  static constexpr records::RecordDesc kDesc{"DatasetInfo", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const InferenceInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&InferenceInfo::model>("model"),
      dflt<&InferenceInfo::inference_url>("inference_url"),
      dflt<&InferenceInfo::provider>("provider"),
  };
  static constexpr records::RecordDesc kDesc{"InferenceInfo", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const LimitsInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&LimitsInfo::max_turns>("max_turns"),
      dflt<&LimitsInfo::max_response_tokens>("max_response_tokens"),
      dflt<&LimitsInfo::timeout_seconds>("timeout_seconds"),
      dflt<&LimitsInfo::max_total_tokens>("max_total_tokens"),
  };
  static constexpr records::RecordDesc kDesc{"LimitsInfo", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const InfoResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&InfoResponse::service>("service"),
      dflt<&InfoResponse::dataset>("dataset"),
      dflt<&InfoResponse::rubrics>("rubrics"),
      dflt<&InfoResponse::inference>("inference"),
      dflt<&InfoResponse::limits>("limits"),
  };
  static constexpr records::RecordDesc kDesc{"InfoResponse", kFields};
  return kDesc;
}

// id and name use req; description and version use dflt.
const records::RecordDesc& record_desc(const TaskDescriptor*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&TaskDescriptor::id>("id"),
      req<&TaskDescriptor::name>("name"),
      dflt<&TaskDescriptor::description>("description"),
      dflt<&TaskDescriptor::version>("version"),
  };
  static constexpr records::RecordDesc kDesc{"TaskDescriptor", kFields};
  return kDesc;
}

// task uses req; the remaining four entries use dflt.
const records::RecordDesc& record_desc(const TaskInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&TaskInfo::task>("task"),
      dflt<&TaskInfo::dataset>("dataset"),
      dflt<&TaskInfo::inference>("inference"),
      dflt<&TaskInfo::limits>("limits"),
      dflt<&TaskInfo::task_metadata>("task_metadata"),
  };
  static constexpr records::RecordDesc kDesc{"TaskInfo", kFields};
  return kDesc;
}

}  // namespace container
