// The lenient validation: every section's keys against fixed lists of
// known keys, deprecated and flat keys, and a handful of required keys,
// sorted into errors, warnings and notes.
#include <algorithm>

#include "orchestration/validation_rules.hpp"

namespace orchestration::validation {

using namespace rules;

namespace {

// Exact, case-sensitive key names.
constexpr std::string_view kTopLevel[] = {
    "prompt_learning", "display", "termination_config", "kind",
};
// Keys accepted directly inside [prompt_learning]. Any other key there gets an unknown-field
// warning. "policy" is not in this list, so a policy key draws that warning as well as the error
// raised further down.
constexpr std::string_view kPromptLearning[] = {
    "algorithm", "kind", "optimization_mode", "target_mode", "target_kind", "artifact", "artifact_kind",
    "default_artifact_kind", "artifact_schema", "artifact_bounds", "container_url", "container_id", "mipro",
    "gepa", "ontology", "verifier", "proxy_models", "env_config", "env_name", "termination_config",
    "results_folder", "bootstrap_train_seeds", "online_pool", "test_pool", "reference_pool", "task_data",
    "auto_discover_patterns", "use_byok",
};
// Checked only against the termination_config found inside [prompt_learning]. A top-level
// termination_config passes the top-level check, but its contents are not checked here.
constexpr std::string_view kTermination[] = {
    "max_cost_usd", "max_trials", "max_seconds", "max_time_seconds", "max_rollouts",
    "max_trials_without_improvement", "pessimism_enabled", "max_category_costs_usd",
};
// Shared by the verifier tables under [prompt_learning], [prompt_learning.gepa] and
// [prompt_learning.mipro], so a key added here becomes valid at all three places.
constexpr std::string_view kVerifier[] = {
    "enabled", "reward_source", "backend_base", "backend_api_key_env", "backend_provider", "backend_model",
    "verifier_graph_id", "backend_event_enabled", "backend_outcome_enabled", "backend_options", "concurrency",
    "timeout", "weight_env", "weight_event", "weight_outcome", "spec_path", "spec_max_tokens", "spec_context",
};
// Shared by the proxy_models tables at the same three places as the verifier list.
constexpr std::string_view kProxyModels[] = {
    "hi_provider", "hi_model", "lo_provider", "lo_model", "n_min_hi", "r2_thresh", "r2_stop", "sigma_max",
    "sigma_stop", "verify_every", "proxy_patience_usd",
};
constexpr std::string_view kArtifact[] = {
    "kind", "adapter", "schema", "baseline", "bounds", "validation_mode", "preview_rules",
};
// Singular and plural spellings (read/reads, write/writes, node/node_name) are both listed, so
// either form passes without a warning.
constexpr std::string_view kOntology[] = {
    "enabled", "reads", "read", "writes", "write", "node_name", "node", "context_node", "batch_proposer",
};
constexpr std::string_view kBatchProposer[] = {
    "enabled", "min_rollouts", "trigger_mode", "stage_rollout_intervals", "staged_rollout_intervals",
    "stage_intervals", "repeat_after_last_stage_rollouts", "repeat_stage_rollouts", "repeat_every_rollouts",
    "batch_size", "model", "provider", "inference_url", "temperature", "max_tokens", "api_key_env",
};
constexpr std::string_view kRollout[] = {
    "budget", "max_concurrent", "minibatch_size", "timeout",
};
constexpr std::string_view kEvaluation[] = {
    "seeds", "train_seeds", "validation_seeds", "val_seeds", "test_pool", "validation_pool",
    "validation_top_k",
};
constexpr std::string_view kMutation[] = {
    "rate", "llm_model", "llm_provider", "llm_inference_url", "prompt",
};
constexpr std::string_view kPopulation[] = {
    "initial_size", "num_generations", "children_per_generation", "crossover_rate", "selection_pressure",
    "patience_generations",
};
constexpr std::string_view kArchive[] = {
    "size", "pareto_set_size", "pareto_eps", "feedback_fraction",
};
constexpr std::string_view kToken[] = {
    "max_limit", "counting_model", "enforce_pattern_limit", "max_spend_usd",
};
constexpr std::string_view kAdaptivePool[] = {
    "level", "anchor_size", "pool_init_size", "pool_min_size", "warmup_iters", "anneal_stop_iter",
    "pool_update_period", "min_evals_per_example", "k_info_prompts", "info_buffer_factor", "info_epsilon",
    "anchor_selection_method", "exploration_strategy", "heatup_reserve_pool", "heatup_trigger", "heatup_size",
    "heatup_cooldown_trials", "heatup_schedule",
};
constexpr std::string_view kAdaptiveBatch[] = {
    "level", "reflection_minibatch_size", "min_local_improvement", "val_evaluation_mode",
    "val_subsample_size", "candidate_selection_strategy",
};
constexpr std::string_view kTextDreamer[] = {
    "enabled", "mode", "world_model_mode", "on_overlap", "runtime_backend", "max_pending_jobs_per_system",
    "include_trace_required", "max_replay_rollouts", "observation_trigger_every_rollouts",
    "observation_log_window", "container_url", "shadow_rollouts", "shadow_max_turns",
    "shadow_timeout_seconds", "shadow_seed_base",
};
// Holds the nested table names and also the flat legacy keys. Flat keys therefore never count as
// unknown; they draw only the info note from kFlatGepaKeys.
constexpr std::string_view kGepa[] = {
    "env_name", "env_config", "rng_seed", "proposer_type", "proposer_mode", "proposal_pipeline",
    "proposer_backend", "proposer", "context_override", "actionable_upfront_context", "task_context",
    "proposer_effort", "proposer_output_tokens", "metaprompt", "dspy_meta_model", "dspy_meta_provider",
    "dspy_inference_url", "orvan_meta_model", "orvan_meta_provider", "orvan_inference_url",
    "gepa_ai_meta_model", "gepa_ai_meta_provider", "gepa_ai_inference_url", "modules", "initial_candidate",
    "termination_conditions", "policy_config", "rollout", "evaluation", "mutation", "population", "archive",
    "token", "verifier", "proxy_models", "adaptive_pool", "adaptive_batch", "rollout_budget",
    "max_concurrent_rollouts", "minibatch_size", "evaluation_seeds", "validation_seeds", "test_pool",
    "validation_pool", "validation_top_k", "mutation_rate", "mutation_llm_model", "mutation_llm_provider",
    "mutation_llm_inference_url", "mutation_prompt", "initial_population_size", "num_generations",
    "children_per_generation", "crossover_rate", "selection_pressure", "patience_generations", "archive_size",
    "pareto_set_size", "pareto_eps", "feedback_fraction", "max_token_limit", "token_counting_model",
    "enforce_pattern_token_limit", "max_spend_usd", "unified_optimization", "baseline_context_override",
    "proposed_prompt_max_tokens", "use_byok",
};
constexpr std::string_view kMipro[] = {
    "container_url", "container_id", "mode", "online", "num_iterations", "num_evaluations_per_iteration",
    "batch_size", "max_concurrent", "env_name", "env_config", "meta_model", "meta_model_provider",
    "meta_model_inference_url", "few_shot_score_threshold", "results_file", "max_wall_clock_seconds",
    "max_total_tokens", "policy_config", "meta", "modules", "seeds", "proposer_effort",
    "proposer_output_tokens", "max_token_limit", "max_spend_usd", "token_counting_model",
    "enforce_token_limit", "tpe", "demo", "grounding", "meta_update", "verifier", "proxy_models",
    "adaptive_pool", "spec_path", "spec_max_tokens", "spec_include_examples", "spec_priority_threshold",
    "metaprompt", "bootstrap_train_seeds", "online_pool", "online_rollouts_per_candidate",
    "rollouts_per_candidate", "candidate_rollouts", "online_recent_event_window",
    "online_recent_rollout_window", "online_event_shard_size", "online_rollout_shard_size",
    "online_snapshot_max_events", "online_snapshot_max_seconds", "online_proposer_min_rewards",
    "online_proposer_min_rollouts", "online_proposer_min_seconds", "online_proposer_max_candidates",
    "online_proposer_mode", "max_instruction_slots", "transform_slots", "ontology", "text_dreamer",
    "test_pool", "reference_pool", "min_bootstrap_demos",
};

// Pairs display labels with key lists for known_key_lists(). The checks in this file pass the
// arrays directly instead of looking them up here, so these labels do not have to match the
// section names printed in warnings.
constexpr KnownKeys kKnownKeys[] = {
    {"top level", kTopLevel},
    {"prompt_learning", kPromptLearning},
    {"prompt_learning.termination_config", kTermination},
    {"verifier", kVerifier},
    {"proxy_models", kProxyModels},
    {"prompt_learning.artifact", kArtifact},
    {"ontology", kOntology},
    {"ontology.batch_proposer", kBatchProposer},
    {"gepa.rollout", kRollout},
    {"gepa.evaluation", kEvaluation},
    {"gepa.mutation", kMutation},
    {"gepa.population", kPopulation},
    {"gepa.archive", kArchive},
    {"gepa.token", kToken},
    {"adaptive_pool", kAdaptivePool},
    {"gepa.adaptive_batch", kAdaptiveBatch},
    {"mipro.text_dreamer", kTextDreamer},
    {"prompt_learning.gepa", kGepa},
    {"prompt_learning.mipro", kMipro}
};

struct Deprecated {
  std::string_view key;
  std::string_view note;
};
// Compared only against the keys directly in [prompt_learning]. A deprecated key that is also
// absent from kPromptLearning (for example rollout_budget or display) produces two warnings: one
// as unknown, one with this note. results_folder is in kPromptLearning, so it gets only the note.
constexpr Deprecated kDeprecated[] = {
    {"display", "The [display] section is deprecated and ignored by the backend. Remove it from your config."},
    {"results_folder", "'results_folder' is deprecated and ignored by the backend. Remove it from your config."},
    {"rollout_budget", "Use [prompt_learning.gepa.rollout].budget instead of flat rollout_budget."},
    {"evaluation_seeds", "Use [prompt_learning.gepa.evaluation].seeds instead of flat evaluation_seeds."},
    {"validation_seeds", "Use [prompt_learning.gepa.evaluation].validation_seeds instead."},
    {"backend_rubric_id", "Use 'verifier_graph_id' in [prompt_learning.verifier]."},
    {"max_concurrent_rollouts", "Use [prompt_learning.gepa.rollout].max_concurrent instead."}
};

// Flat keys whose presence anywhere in [prompt_learning.gepa] adds an info note rather than a
// warning, whatever their value.
constexpr std::string_view kFlatGepaKeys[] = {"rollout_budget", "max_concurrent_rollouts", "evaluation_seeds", "validation_seeds"};

// Linear, exact and case-sensitive comparison. An empty list contains nothing, so every key would
// count as unknown.
bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Checks the table under key when object_at finds it, naming it parent.key; for example
// "prompt_learning" and "verifier" give "[prompt_learning.verifier]" in the warning.
void check_nested(const Json& section, std::string_view key, std::span<const std::string_view> known,
                  std::string_view parent, PromptLearningValidationResult& result) {
  if (const Json* nested = object_at(section, key))
    check_unknown_fields(*nested, known, std::string(parent) + "." + std::string(key), result);
}

}  // namespace

// Spans the static table, so the result stays valid for the whole program.
std::span<const KnownKeys> known_key_lists() { return kKnownKeys; }

// A section that is not an object is skipped without any message. Otherwise each unlisted key adds
// one warning, in the order items() yields them. No config-path prefix is added.
void check_unknown_fields(const Json& section, std::span<const std::string_view> known, std::string_view name,
                          PromptLearningValidationResult& result) {
  if (!section.is_object()) return;
  for (const auto& [key, _] : section.items()) {
    if (contains(known, key)) continue;
    result.warnings.push_back("Unknown field '" + key + "' in [" + std::string(name) +
                              "]. This field will be ignored. Check spelling or remove it.");
  }
}

// The same name serves as the label and as the parent of batch_proposer, so nested warnings read
// "[<name>.batch_proposer]".
void validate_ontology_config(const Json& ontology, std::string_view name, PromptLearningValidationResult& result) {
  check_unknown_fields(ontology, kOntology, name, result);
  check_nested(ontology, "batch_proposer", kBatchProposer, name, result);
}

// The fixed name labels every nested table as prompt_learning.gepa.<key>. prefix is used only in
// the empty-section warning.
void validate_gepa_config(const Json& gepa, PromptLearningValidationResult& result, std::string_view prefix) {
  const std::string name = "prompt_learning.gepa";
  check_unknown_fields(gepa, kGepa, name, result);
  for (std::string_view key : kFlatGepaKeys) {
    if (get(gepa, key))
      result.info.push_back("Using flat '" + std::string(key) +
                            "' in [prompt_learning.gepa] - consider migrating to nested structure for clarity");
  }
  check_nested(gepa, "rollout", kRollout, name, result);
  check_nested(gepa, "evaluation", kEvaluation, name, result);
  check_nested(gepa, "mutation", kMutation, name, result);
  check_nested(gepa, "population", kPopulation, name, result);
  check_nested(gepa, "archive", kArchive, name, result);
  check_nested(gepa, "token", kToken, name, result);
  check_nested(gepa, "adaptive_pool", kAdaptivePool, name, result);
  check_nested(gepa, "adaptive_batch", kAdaptiveBatch, name, result);
  check_nested(gepa, "proxy_models", kProxyModels, name, result);
  check_nested(gepa, "verifier", kVerifier, name, result);
  // Called only for a present table. An empty one gets the same wording as a missing one, which
  // the caller reports.
  if (gepa.empty())
    result.warnings.push_back(std::string(prefix) + "No [prompt_learning.gepa] section found for GEPA algorithm");
}

void validate_mipro_config(const Json& mipro, PromptLearningValidationResult& result, std::string_view prefix) {
  const std::string name = "prompt_learning.mipro";
  check_unknown_fields(mipro, kMipro, name, result);
  check_nested(mipro, "verifier", kVerifier, name, result);
  check_nested(mipro, "adaptive_pool", kAdaptivePool, name, result);
  check_nested(mipro, "proxy_models", kProxyModels, name, result);
  // Goes through validate_ontology_config rather than check_nested so that the batch_proposer
  // table inside the ontology is checked too.
  if (const Json* ontology = object_at(mipro, "ontology"))
    validate_ontology_config(*ontology, "prompt_learning.mipro.ontology", result);
  check_nested(mipro, "text_dreamer", kTextDreamer, name, result);
  if (mipro.empty())
    result.warnings.push_back(std::string(prefix) + "No [prompt_learning.mipro] section found for MIPRO algorithm");
}

// Collects errors, warnings and info notes without throwing. It stops early only when the config
// is not an object or [prompt_learning] is missing. A config_path of "a.toml" yields the prefix
// "(a.toml) ". Some messages, such as the deprecation notes and the policy error, carry no prefix.
PromptLearningValidationResult validate_prompt_learning_config(const Json& config,
                                                               std::optional<std::string_view> config_path) {
  PromptLearningValidationResult result;
  std::string prefix;
  if (config_path) {
    prefix += '(';
    prefix += *config_path;
    prefix += ") ";
  }
  // Nothing else can be checked on a non-object, so this error is the only message returned.
  if (!config.is_object()) {
    result.errors.push_back(prefix + "Config must be an object");
    return result;
  }
  // One warning per unknown top-level key, each listing "prompt_learning, display,
  // termination_config, kind". The list is rebuilt for every unknown key.
  for (const auto& [key, _] : config.items()) {
    if (contains(kTopLevel, key)) continue;
    std::string known;
    for (std::string_view k : kTopLevel) {
      if (!known.empty()) known += ", ";
      known += k;
    }
    result.warnings.push_back(prefix + "Unknown top-level section '[" + key + "]'. Known sections: " + known);
  }
  // display is a known top-level key, so it gets no unknown-section warning; this line supplies
  // its deprecation warning instead.
  if (get(config, "display"))
    result.warnings.push_back(prefix +
                              "The [display] section is deprecated and ignored by the backend. Remove it to clean up "
                              "your config.");
  const Json* pl = object_at(config, "prompt_learning");
  // Without the section, no later check has input, so validation returns here with the errors and
  // warnings gathered so far.
  if (pl == nullptr) {
    result.errors.push_back(prefix + "Missing required [prompt_learning] section");
    return result;
  }
  check_unknown_fields(*pl, kPromptLearning, "prompt_learning", result);
  for (const auto& [key, _] : pl->items()) {
    for (const auto& d : kDeprecated)
      if (d.key == key) result.warnings.push_back("[prompt_learning] " + std::string(d.note));
  }
  // Receives both the section and the whole config, matching the message below, which names
  // [prompt_learning].algorithm and top-level kind as the two selectors.
  const auto algorithm = resolve_prompt_learning_algorithm(pl, &config);
  if (!algorithm) {
    result.errors.push_back(prefix +
                            "Missing required algorithm selector. Provide [prompt_learning].algorithm "
                            "('gepa'|'mipro') or top-level kind ('gepa_offline'|'mipro_offline').");
  } else if (*algorithm != "gepa" && *algorithm != "mipro") {
    // Only an exact "gepa" or "mipro" is accepted here. Any other resolved value is an error, and
    // none of the algorithm-specific checks below run for it.
    result.errors.push_back(prefix + "Invalid algorithm '" + *algorithm + "'. Must be 'gepa' or 'mipro'");
  }
  // Raises an error whenever text_at yields nothing for the key.
  if (!text_at(*pl, "container_url"))
    result.errors.push_back(prefix + "Missing required 'container_url' in [prompt_learning]");
  // Presence alone is an error, whatever the value.
  if (get(*pl, "policy"))
    result.errors.push_back(
        "prompt_learning.policy is forbidden in canonical config; model/provider selection is server-owned");
  // The info note is added whenever the table is present, even when its keys draw warnings.
  if (const Json* termination = object_at(*pl, "termination_config")) {
    check_unknown_fields(*termination, kTermination, "prompt_learning.termination_config", result);
    result.info.push_back("termination_config is supported and will create backend TerminationManager conditions");
  }
  check_nested(*pl, "verifier", kVerifier, "prompt_learning", result);
  check_nested(*pl, "proxy_models", kProxyModels, "prompt_learning", result);
  if (const Json* ontology = object_at(*pl, "ontology"))
    validate_ontology_config(*ontology, "prompt_learning.ontology", result);
  check_nested(*pl, "artifact", kArtifact, "prompt_learning", result);
  // Comparing the optional with a literal is false when no algorithm was resolved, so neither
  // algorithm branch runs in that case.
  if (algorithm == "gepa") {
    if (const Json* gepa = object_at(*pl, "gepa")) {
      validate_gepa_config(*gepa, result, prefix);
    } else {
      result.warnings.push_back(prefix + "No [prompt_learning.gepa] section found for GEPA algorithm");
    }
  } else if (algorithm == "mipro") {
    if (const Json* mipro = object_at(*pl, "mipro")) {
      validate_mipro_config(*mipro, result, prefix);
    } else {
      result.warnings.push_back(prefix + "No [prompt_learning.mipro] section found for MIPRO algorithm");
    }
  }
  return result;
}

}  // namespace orchestration::validation
