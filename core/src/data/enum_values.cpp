/*
 * Holds the enumeration table as JSON text and parses it lazily into a process-wide nlohmann::json
 * value. data_enum_values is the only entry point: the first call triggers the parse inside
 * table(). Every call returns a copy of the cached value, so callers may change what they get
 * without affecting later calls. The text sits in a raw string literal, so its quotes need no
 * escaping.
 */
#include "data/enum_values.hpp"

#include "json_text.hpp"

namespace enum_values {

// clang-format off
const std::string_view kDataEnumValuesText = R"json({
  "AdaptiveBatchLevel": {
    "HIGH": "HIGH",
    "LOW": "LOW",
    "MODERATE": "MODERATE",
    "NONE": "NONE"
  },
  "AdaptiveCurriculumLevel": {
    "HIGH": "HIGH",
    "LOW": "LOW",
    "MODERATE": "MODERATE",
    "NONE": "NONE"
  },
  "GraphType": {
    "POLICY": "policy",
    "RLM": "rlm",
    "VERIFIER": "verifier"
  },
  "InferenceMode": {
    "ORVAN_HOSTED": "orvan_hosted"
  },
  "JobStatus": {
    "CANCELLED": "cancelled",
    "FAILED": "failed",
    "PAUSED": "paused",
    "PENDING": "pending",
    "QUEUED": "queued",
    "RUNNING": "running",
    "SUCCEEDED": "succeeded"
  },
  "JobType": {
    "EVAL": "eval",
    "GSPO": "gspo",
    "INFERENCE": "inference",
    "PROMPT_LEARNING": "prompt_learning",
    "RESEARCH_AGENT": "research_agent",
    "RL": "rl",
    "SFT": "sft"
  },
  "ObjectiveDirection": {
    "MAXIMIZE": "maximize",
    "MINIMIZE": "minimize"
  },
  "ObjectiveKey": {
    "COST_USD": "cost_usd",
    "LATENCY_MS": "latency_ms",
    "REWARD": "reward"
  },
  "OptimizationMode": {
    "AUTO": "auto",
    "GRAPH_ONLY": "graph_only",
    "PROMPT_ONLY": "prompt_only"
  },
  "OrvanModelName": {
    "ORVAN_MEDIUM": "orvan-medium",
    "ORVAN_SMALL": "orvan-small"
  },
  "OutputMode": {
    "STRUCTURED": "structured",
    "TEXT": "text",
    "TOOL_CALLS": "tool_calls"
  },
  "ProviderName": {
    "ANTHROPIC": "anthropic",
    "GOOGLE": "google",
    "GROQ": "groq",
    "OPENAI": "openai"
  },
  "RewardScope": {
    "EVENT": "event",
    "OUTCOME": "outcome"
  },
  "RewardSource": {
    "CONTAINER": "container",
    "FUSED": "fused",
    "VERIFIER": "verifier"
  },
  "RewardType": {
    "ACHIEVEMENT": "achievement",
    "ACHIEVEMENT_DELTA": "achievement_delta",
    "EVALUATOR": "evaluator",
    "HUMAN": "human",
    "PENALTY": "penalty",
    "SHAPED": "shaped",
    "SPARSE": "sparse",
    "UNIQUE_ACHIEVEMENT_DELTA": "unique_achievement_delta"
  },
  "SuccessStatus": {
    "APPLY_FAILED": "apply_failed",
    "FAILURE": "failure",
    "NETWORK_ERROR": "network_error",
    "RUNTIME_ERROR": "runtime_error",
    "SUCCESS": "success",
    "TIMEOUT": "timeout"
  },
  "TrainingType": {
    "GEPA": "gepa",
    "GRAPHGEN": "graphgen",
    "GRAPH_EVOLVE": "graph_evolve",
    "GSPO": "gspo",
    "RL": "rl",
    "SFT": "sft"
  },
  "VerifierMode": {
    "CONTRASTIVE": "contrastive",
    "GOLD_EXAMPLES": "gold_examples",
    "RUBRIC": "rubric"
  }
}
)json";
// clang-format on

namespace {

// Returns a reference to the single parsed value, which lives until program exit.
const nlohmann::json& table() {
  // A function-local static: exactly one thread parses, the others wait.
  static const nlohmann::json parsed = [] {
    // On a failed parse the cache becomes {}, and the parse is not retried, because the static is
    // initialized only once.
    auto r = json_text::parse(kDataEnumValuesText);
    return r.ok() ? std::move(r).value() : nlohmann::json::object();
  }();
  return parsed;
}

}  // namespace

// Returning by value copies the whole tree on each call; for example, a caller gets {"JobStatus":
// {"CANCELLED": "cancelled", ...}, ...} and owns it outright.
nlohmann::json data_enum_values() { return table(); }

}  // namespace enum_values
