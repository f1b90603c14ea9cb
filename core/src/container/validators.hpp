// Normalised task-app and inference URLs, and what a rollout response lacks
// for reinforcement-learning training.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "records.hpp"

namespace container::validators {

// The URL's serialisation with every trailing "/" removed; only http and
// https are accepted.
CoreResult<std::string> validate_container_url(std::string_view url);

// The chat-completions endpoint for an inference URL (or `default_url` when
// `url` is absent or blank), repairing a path that was appended after the
// query. Fails only with CoreError::UrlParse.
CoreResult<std::string> normalize_inference_url(std::optional<std::string_view> url, std::string_view default_url);

// The problems, in the order they are checked; empty when usable.
std::vector<std::string> validate_rollout_response_for_rl(const records::Json& payload);

// Whether a response's trace carries event history (its own, or that of its
// session trace when it has no "event_history" member).
bool trace_has_event_history(const records::Json& trace);

}  // namespace container::validators
