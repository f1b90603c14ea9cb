/*
 * Supplies the wire strings for the enumerations declared in enums.hpp. Each array lists one
 * string per member, in declaration order. to_wire indexes the array with the member's numeric
 * value, and from_wire turns a found index back into the member. kDescs pairs each array with its
 * enumeration's name, and each enum_desc overload returns a fixed slot of it.
 */
#include "data/enums.hpp"

namespace data {

namespace {

constexpr std::string_view kObjectiveDirection[] = {"maximize", "minimize"};
// For example, RewardType::PENALTY is 2, so to_wire gives kRewardType[2], "penalty"; reordering
// here without reordering the enum would swap wire values.
constexpr std::string_view kRewardType[] = {
    "shaped", "sparse", "penalty", "evaluator", "human", "achievement", "achievement_delta", "unique_achievement_delta",
};
constexpr std::string_view kRewardScope[] = {"event", "outcome"};
constexpr std::string_view kObjectiveKey[] = {"reward", "latency_ms", "cost_usd", "tokens_total", "turns_count"};
constexpr std::string_view kRewardSource[] = {
    "container", "verifier", "fused", "environment", "runner", "evaluator", "human",
};
constexpr std::string_view kSuccessStatus[] = {
    "success", "timeout", "network_error", "apply_failed", "runtime_error", "failure",
};
constexpr std::string_view kApplicationStatus[] = {"applied", "partial", "failed", "skipped"};
constexpr std::string_view kApplicationErrorType[] = {
    "validation", "path_traversal", "permission", "size_limit", "timeout", "runtime", "not_found", "unknown",
};

constexpr records::EnumDesc kDescs[] = {
    {"ObjectiveDirection", kObjectiveDirection}, {"RewardType", kRewardType},
    {"RewardScope", kRewardScope},               {"ObjectiveKey", kObjectiveKey},
    {"RewardSource", kRewardSource},             {"SuccessStatus", kSuccessStatus},
    {"ApplicationStatus", kApplicationStatus},   {"ApplicationErrorType", kApplicationErrorType},
};

}  // namespace

// The indices are positional: moving an entry in kDescs means changing these numbers to match.
const records::EnumDesc& enum_desc(ObjectiveDirection) { return kDescs[0]; }
const records::EnumDesc& enum_desc(RewardType) { return kDescs[1]; }
const records::EnumDesc& enum_desc(RewardScope) { return kDescs[2]; }
const records::EnumDesc& enum_desc(ObjectiveKey) { return kDescs[3]; }
const records::EnumDesc& enum_desc(RewardSource) { return kDescs[4]; }
const records::EnumDesc& enum_desc(SuccessStatus) { return kDescs[5]; }
const records::EnumDesc& enum_desc(ApplicationStatus) { return kDescs[6]; }
const records::EnumDesc& enum_desc(ApplicationErrorType) { return kDescs[7]; }

}  // namespace data
