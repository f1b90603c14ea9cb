// The trace-correlation contract of rollouts, task-app side: finding the
// correlation id in an inference URL, writing it into a response, building
// a minimal trace (schema "4.0") of one LLM call, and adding such an event
// history to a response. Every function returns a new value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "records.hpp"

namespace container::trace_helpers {

using Json = records::Json;

Json build_trace_payload(const Json& messages, const std::optional<Json>& response,
                         std::optional<std::string_view> correlation_id, std::optional<std::string_view> session_id,
                         const std::optional<Json>& metadata);
// The same operation under the name trajectory code uses.
Json build_trajectory_trace(const Json& messages, const std::optional<Json>& response,
                            std::optional<std::string_view> correlation_id, std::optional<std::string_view> session_id,
                            const std::optional<Json>& metadata);

std::optional<std::string> extract_trace_correlation_id(std::optional<std::string_view> inference_url);

// A non-blank id unchanged; otherwise none, or with `fatal` the report as
// CoreError::InvalidInput.
CoreResult<std::optional<std::string>> validate_trace_correlation_id(std::optional<std::string_view> trace_correlation_id,
                                                                     std::optional<std::string_view> inference_url,
                                                                     bool fatal);

Json include_event_history_in_response(const Json& response_data, const std::optional<Json>& messages,
                                       const std::optional<Json>& response, std::string_view run_id,
                                       std::optional<std::string_view> correlation_id);
Json include_event_history_in_trajectories(const Json& response_data, const std::optional<Json>& messages_by_trajectory,
                                           const std::optional<Json>& responses_by_trajectory, std::string_view run_id,
                                           std::optional<std::string_view> correlation_id);
bool verify_trace_correlation_id_in_response(const Json& response_data,
                                             std::optional<std::string_view> expected_correlation_id);
Json include_trace_correlation_id_in_response(const Json& response_data,
                                              std::optional<std::string_view> trace_correlation_id);

}  // namespace container::trace_helpers
