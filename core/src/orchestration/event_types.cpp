/*
 * Holds the built-in job-event vocabulary as one JSON text and parses it into a single
 * process-wide document on first use. document() is the only place the text is parsed.
 * event_enum_values hands out copies of that document, and is_valid_event_type scans its EventType
 * table. validate_event_type turns a failed check into a CoreResult validation error. No call
 * order is needed, because the function-local static is set up by whichever of these functions
 * runs first.
 */
#include "orchestration/event_types.hpp"

#include "json_text.hpp"
#include "records.hpp"

namespace orchestration::event_types {
namespace {

// Tables and members in byte order; several EventType members share a
// wire value.
constexpr std::string_view kDocument = R"json({
  "CandidateStatus": {
    "ACCEPTED": "accepted",
    "COMPLETED": "completed",
    "DOMINATED": "dominated",
    "EVALUATED": "evaluated",
    "EVALUATING": "evaluating",
    "FAILED": "failed",
    "IN_PROGRESS": "in_progress",
    "REJECTED": "rejected"
  },
  "ErrorType": {
    "EXCEPTION": "exception",
    "HTTP": "http",
    "NETWORK": "network",
    "RATE_LIMIT": "rate_limit",
    "TIMEOUT": "timeout",
    "VALIDATION": "validation"
  },
  "EventLevel": {
    "ERROR": "error",
    "INFO": "info",
    "WARN": "warn"
  },
  "EventType": {
    "BILLING_END": "learning.policy.gepa.billing.completed",
    "BILLING_SANDBOXES": "learning.policy.gepa.billing.updated",
    "BILLING_START": "learning.policy.gepa.billing.started",
    "BUDGET_REACHED": "learning.policy.gepa.job.failed",
    "CANDIDATE_EVALUATION_STARTED": "learning.policy.gepa.candidate.started",
    "COMPLETED": "learning.policy.gepa.job.completed",
    "CREATED": "learning.policy.gepa.job.queued",
    "FAILED": "learning.policy.gepa.job.failed",
    "GEPA_BASELINE": "learning.policy.gepa.candidate.evaluated",
    "GEPA_CANCELLED": "learning.policy.gepa.job.cancelled",
    "GEPA_CANDIDATE_EVALUATED": "learning.policy.gepa.candidate.evaluated",
    "GEPA_COMPLETE": "learning.policy.gepa.job.completed",
    "GEPA_FRONTIER_UPDATED": "learning.policy.gepa.frontier.updated",
    "GEPA_GENERATION_COMPLETE": "learning.policy.gepa.generation.completed",
    "GEPA_GENERATION_START": "learning.policy.gepa.generation.started",
    "GEPA_NEW_BEST": "learning.policy.gepa.candidate.new_best",
    "GEPA_PAUSED": "learning.policy.gepa.job.paused",
    "GEPA_START": "learning.policy.gepa.job.started",
    "GEPA_VARIATION_SCORE": "learning.policy.gepa.candidate.evaluated",
    "INFERENCE_CANCELLED": "inference.job.cancelled",
    "INFERENCE_COMPLETED": "inference.job.completed",
    "INFERENCE_FAILED": "inference.job.failed",
    "INFERENCE_STARTED": "inference.job.started",
    "MIPRO_CANCELLED": "learning.policy.mipro.job.cancelled",
    "MIPRO_COMPLETE": "learning.policy.mipro.job.completed",
    "MIPRO_FULL_SCORE": "learning.policy.mipro.candidate.evaluated",
    "MIPRO_ITERATION_COMPLETE": "learning.policy.mipro.iteration.completed",
    "MIPRO_ITERATION_START": "learning.policy.mipro.iteration.started",
    "MIPRO_MINIBATCH_SCORE": "learning.policy.mipro.candidate.evaluated",
    "MIPRO_NEW_INCUMBENT": "learning.policy.mipro.candidate.new_best",
    "MIPRO_PAUSED": "learning.policy.mipro.job.paused",
    "MIPRO_START": "learning.policy.mipro.job.started",
    "MIPRO_TRIAL_COMPLETE": "learning.policy.mipro.trial.completed",
    "MIPRO_TRIAL_STARTED": "learning.policy.mipro.trial.started",
    "MUTATION_SUMMARY": "learning.policy.gepa.job.summary",
    "OPTIMIZATION_ERROR": "learning.policy.gepa.job.failed",
    "OPTIMIZATION_TIMEOUT": "learning.policy.gepa.job.failed",
    "OPTIMIZED_SCORED": "learning.policy.gepa.candidate.evaluated",
    "PHASE_CHANGED": "learning.policy.gepa.phase.started",
    "POLICY_TOKENS": "learning.policy.gepa.job.progress",
    "PROGRESS": "learning.policy.gepa.job.progress",
    "PROPOSAL_SCORED": "learning.policy.gepa.candidate.evaluated",
    "RESULTS_SAVED": "learning.policy.gepa.job.completed",
    "ROLLOUTS_START": "learning.policy.gepa.rollout.started",
    "SEED_ANALYSIS": "learning.policy.gepa.job.summary",
    "STARTED": "learning.policy.gepa.job.started",
    "STREAM_CONNECTED": "learning.policy.gepa.job.started",
    "TRIAL_RESULTS": "learning.policy.gepa.rollout.completed",
    "USAGE_RECORDED": "learning.policy.gepa.billing.updated",
    "VALIDATION_BASELINE_START": "learning.policy.gepa.validation.started",
    "VALIDATION_SCORED": "learning.policy.gepa.validation.completed",
    "VALIDATION_START": "learning.policy.gepa.validation.started",
    "VALIDATION_TIMEOUT": "learning.policy.gepa.validation.failed",
    "VALIDATION_TOPK_START": "learning.policy.gepa.validation.started"
  },
  "JobEventType": {
    "CANDIDATE_ADDED": "candidate.added",
    "CANDIDATE_COMPLETED": "candidate.completed",
    "CANDIDATE_EVALUATED": "candidate.evaluated",
    "JOB_CANCELLED": "job.cancelled",
    "JOB_COMPLETED": "job.completed",
    "JOB_FAILED": "job.failed",
    "JOB_IN_PROGRESS": "job.in_progress",
    "JOB_STARTED": "job.started"
  },
  "JobStatus": {
    "CANCELLED": "cancelled",
    "COMPLETED": "completed",
    "FAILED": "failed",
    "IN_PROGRESS": "in_progress",
    "PAUSED": "paused",
    "PENDING": "pending",
    "QUEUED": "queued",
    "RUNNING": "running",
    "SUCCEEDED": "succeeded"
  },
  "MutationType": {
    "CROSSOVER": "crossover",
    "INITIAL": "initial",
    "INITIAL_POPULATION": "initial_population",
    "LLM_GUIDED": "llm_guided",
    "MUTATION": "mutation",
    "OPTIMIZED": "optimized",
    "ORVAN": "orvan",
    "TPE_SELECTED": "tpe_selected",
    "UNKNOWN": "unknown"
  },
  "Phase": {
    "BOOTSTRAP": "bootstrap",
    "COMPLETE": "complete",
    "OPTIMIZATION": "optimization",
    "TEST": "test",
    "VALIDATION": "validation"
  },
  "TerminationReason": {
    "BUDGET_EXHAUSTED": "budget_exhausted",
    "CANCELLED": "cancelled",
    "COMPLETED": "completed",
    "ERROR": "error",
    "GENERATION_LIMIT": "max_generations_reached",
    "NO_IMPROVEMENT": "no_improvement",
    "ROLLOUT_LIMIT": "rollout_limit",
    "TIME_LIMIT": "time_limit"
  }
}
)json";

// Returns a reference to a function-local static, so the parse runs once, on the first call from
// any function below. C++ makes that first initialization thread-safe, and every later call shares
// the same const object.
const nlohmann::json& document() {
  static const nlohmann::json doc = [] {
    auto parsed = json_text::parse(kDocument);
    // A failed parse falls back to an empty object. Lookups such as find("EventType") then simply
    // miss, so is_valid_event_type rejects every input instead of throwing.
    return parsed ? std::move(parsed).value() : nlohmann::json::object();
  }();
  return doc;
}

}  // namespace

// The view refers to the literal itself, whose storage is static, so it stays valid for the whole
// program.
std::string_view event_enum_values_text() noexcept { return kDocument; }

// Returns by value, so each call copies the whole parsed document. A caller that only needs to
// test one type should use is_valid_event_type, which reads the shared document in place.
nlohmann::json event_enum_values() { return document(); }

bool is_valid_event_type(std::string_view event_type) {
  const auto& doc = document();
  const auto table = doc.find("EventType");
  // A missing or non-object EventType table makes every input invalid.
  if (table == doc.end() || !table->is_object()) return false;
  // A linear scan over the table's values; member names play no part. For example
  // "learning.policy.gepa.job.failed" matches once, even though BUDGET_REACHED, FAILED,
  // OPTIMIZATION_ERROR and OPTIMIZATION_TIMEOUT all carry it. The member name "FAILED" itself, or
  // an upper-cased wire value, does not match.
  for (const auto& value : *table) {
    // The is_string check comes first because get_ref throws on a value that is not a string.
    if (value.is_string() && value.get_ref<const std::string&>() == event_type) return true;
  }
  return false;
}

CoreResult<std::string> validate_event_type(std::string_view event_type) {
  // Copies the view into an owned string, so the result outlives the caller's buffer.
  if (is_valid_event_type(event_type)) return std::string(event_type);
  std::string message = "Unknown event type: ";
  records::append_debug_string(message, event_type);
  message += ". Use EventType enum or add new type to events/types.py";
  // err wraps the validation error into the failure side of CoreResult; nothing is thrown.
  return err(CoreError::validation(std::move(message)));
}

}  // namespace orchestration::event_types
