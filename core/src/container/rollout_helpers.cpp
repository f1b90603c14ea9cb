/*
 * Builds a RolloutResponse around an outcome reward. A non-finite reward becomes 0. The metrics
 * object is the reward plus every key of reward_info, with outcome_objectives defaulting to
 * {"reward": reward}. It must convert to RolloutMetrics, or the call fails as invalid input.
 * inference_url comes from the argument or else from a string "inference_url" in policy_config.
 */
#include "container/rollout_helpers.hpp"

#include <cmath>

namespace container::rollout_helpers {

CoreResult<RolloutResponse> build_rollout_response(const RolloutRequest& request, double outcome_reward,
                                                   std::optional<std::string_view> inference_url,
                                                   std::optional<Json> trace, const std::optional<Json>& policy_config,
                                                   std::optional<std::vector<data::Artifact>> artifact,
                                                   std::optional<data::SuccessStatus> success_status,
                                                   std::optional<std::string> status_detail,
                                                   const std::optional<Json>& reward_info) {
  const Json reward = std::isfinite(outcome_reward) ? Json(outcome_reward) : Json(0);
  Json metrics = Json::object();
  metrics["outcome_reward"] = reward;
  if (reward_info && reward_info->is_object())
    for (const auto& [k, v] : reward_info->items()) metrics[k] = v;
  // The default uses the cleaned reward: a NaN reward gives {"reward": 0}.
  if (!metrics.contains("outcome_objectives")) metrics["outcome_objectives"] = Json{{"reward", reward}};

  auto read = records::from_json<RolloutMetrics>(metrics);
  // A reward_info value that does not fit RolloutMetrics fails the whole call, with the
  // conversion's message.
  if (!read) return err(CoreError::invalid_input(read.error().message));

  RolloutResponse out;
  out.trace_correlation_id = request.trace_correlation_id;
  out.reward_info = std::move(read).value();
  out.trace = std::move(trace);
  out.artifact = std::move(artifact);
  out.success_status = success_status;
  out.status_detail = std::move(status_detail);
  // An explicit URL wins; a missing or non-string policy_config entry leaves inference_url unset.
  if (inference_url) {
    out.inference_url = std::string(*inference_url);
  } else if (policy_config && policy_config->is_object()) {
    auto it = policy_config->find("inference_url");
    if (it != policy_config->end() && it->is_string()) out.inference_url = it->get<std::string>();
  }
  return out;
}

}  // namespace container::rollout_helpers
