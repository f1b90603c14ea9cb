// Building a task app's rollout response from its request and reward.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "container/types.hpp"
#include "errors.hpp"

namespace container::rollout_helpers {

// The response to `request`: metrics made of `outcome_reward` (a
// non-finite reward counts as 0) and the members of `reward_info`, with a
// default "reward" objective; the inference URL from the argument or the
// policy config. Fails with CoreError::InvalidInput when the metrics do not
// read as RolloutMetrics.
CoreResult<RolloutResponse> build_rollout_response(const RolloutRequest& request, double outcome_reward,
                                                   std::optional<std::string_view> inference_url,
                                                   std::optional<Json> trace, const std::optional<Json>& policy_config,
                                                   std::optional<std::vector<data::Artifact>> artifact,
                                                   std::optional<data::SuccessStatus> success_status,
                                                   std::optional<std::string> status_detail,
                                                   const std::optional<Json>& reward_info);

}  // namespace container::rollout_helpers
