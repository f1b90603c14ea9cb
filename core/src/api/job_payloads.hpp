// The pure half of the offline-jobs client: reading a status answer into a
// job result, and reshaping a submitted request into the create body the
// backend's offline-jobs collection expects. No network, no files, no
// global state; kept apart from the client so that the readers can be
// built and fuzzed without the HTTP engine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/types.hpp"
#include "errors.hpp"
#include "records.hpp"

namespace api::jobs {

using Json = nlohmann::json;

// The wire form of a status answer: every member may be missing, each is
// read under its own name only, and numbers given as text are refused.
struct PromptLearningResultWire {
  std::optional<std::string> job_id;
  std::optional<std::string> status;
  std::optional<double> best_reward;
  std::optional<Json> best_candidate;
  std::optional<Json> lever_summary;
  std::vector<Json> sensor_frames;
  std::map<std::string, std::int64_t> lever_versions;
  std::optional<std::int64_t> best_lever_version;
  std::optional<std::string> error;
  std::optional<std::int32_t> generations_completed;
  std::optional<std::int32_t> candidates_evaluated;
};
const records::RecordDesc& record_desc(const PromptLearningResultWire*);

// Reads a status answer for the requested job. The answer's own job id,
// when present, wins over the requested one.
CoreResult<types::PromptLearningResult> parse_prompt_learning_result(Json value, std::string_view job_id);

// A raw request with a non-blank string "kind" is returned unchanged;
// otherwise the kind is derived from its algorithm and the create body
// built for it.
CoreResult<Json> canonicalize_raw_offline_request(Json request);

// The create body for a known kind: "kind", "technique", "config_mode",
// "system" and the configuration wrapped under "prompt_learning".
CoreResult<Json> canonicalize_offline_create_payload(Json payload, std::string_view kind);

// The system's name: "system.name", else "env_name" (trimmed, not blank),
// else the kind's default.
std::string derive_system_name(const Json& payload, std::string_view kind);

}  // namespace api::jobs
