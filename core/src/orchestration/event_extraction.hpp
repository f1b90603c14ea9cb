// Candidates as the backend's optimizers send them (a genome of stage
// instruction lines, text replacements for chat roles, chat messages, a
// pattern, template sections or a plain prompt text), read into stages and
// prompt text, and the program-candidate object built from such a payload.
// Everything here is lenient and never fails, apart from the stage
// extraction when stages are required.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "orchestration/progress.hpp"

namespace orchestration::event_extraction {

using StageMap = std::map<std::string, StageInfo>;

// A JSON integer in range as is; a larger unsigned one and any float
// truncated and saturated; text of a sign and digits; none otherwise.
std::optional<std::int64_t> value_to_i64(const Json& value);

// {"seed", "reward"} with the score as a float, or "reward" null and
// "status" "failed" (no score, null) or "invalid" (anything unusable).
Json seed_reward_entry(std::int64_t seed, const Json* score);

// An array as {"text_replacements": ...}; an object reduced to its
// canonical keys (or copied when it has none); none for anything else.
std::optional<Json> normalize_transformation(const Json& transformation);

std::vector<Json> collect_text_replacements(const Json& candidate, const Json& nested);
std::vector<Json> collect_messages(const Json& candidate, const Json& nested);

// The stages of the genome, else of the text replacements, else of the
// messages. None when there are none, unless they are required:
// CoreError::Validation naming the candidate and the keys seen.
CoreResult<std::optional<StageMap>> extract_stages_from_candidate(const Json& candidate, bool require_stages,
                                                                  const std::optional<std::string>& candidate_id);

// The candidate's prompt as content lines "[ROLE]: text"; empty when
// nothing is found.
std::string extract_program_candidate_content(const Json& candidate);

// The program-candidate object (the keys of ProgramCandidate; absent ones
// left out) built from a loosely shaped candidate payload. A missing
// timestamp is now.
Json build_program_candidate(const Json& candidate, const std::optional<std::string>& candidate_id,
                             const Json* seed_info, const Json* token_usage, std::optional<double> cost_usd,
                             std::optional<std::int64_t> timestamp_ms);

}  // namespace orchestration::event_extraction
