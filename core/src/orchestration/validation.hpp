// Checks of a prompt-learning configuration (the parsed TOML document or a
// dictionary, as a JSON value) before a job is built from it: the strict
// validation (types, ranges and cross-field rules of both algorithms, one
// ordered list of messages) and the lenient one (unknown, deprecated and
// misplaced keys sorted into errors, warnings and notes), with the value
// checks they share. Validators never fail: every problem is a message.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orchestration::validation {

using Json = nlohmann::json;

// ---------------------------------------------------------- value checks

// A number as itself; text trimmed and read as a decimal number (also
// inf, infinity, nan); none otherwise.
std::optional<double> parse_float(const Json& value);

// A string as itself, a boolean as "true"/"false", a number as its JSON
// text (2.0, 3); none for null, arrays and objects.
std::optional<std::string> value_to_string(const Json& value);

// Text trimmed and read as an optionally signed decimal integer; an integer
// in range as itself, a larger unsigned one as the largest i64, a float
// truncated and saturated; none otherwise.
std::optional<std::int64_t> parse_int(const Json& value);

// The module names declared by an initial candidate's first stage
// (metadata.pipeline_modules), trimmed, in order, repeats kept.
std::vector<std::string> extract_pipeline_modules(const Json* candidate);

// The lower-case model names of the supported-models table per provider.
struct SupportedModels {
  std::set<std::string> openai;
  std::set<std::string> groq;
  std::set<std::string> google;
};
std::optional<SupportedModels> load_supported_models();
// Built once per process; absent when the table cannot be used.
const std::optional<SupportedModels>& supported_models();

// Zero or one message about `model` for `provider`; `field` names the key.
std::vector<std::string> validate_model_for_provider(std::string_view model, std::string_view provider,
                                                     std::string_view field, bool allow_nano);

// Appends the problems of an adaptive-pool section (`section` names it).
void validate_adaptive_pool_config(const Json& value, std::string_view section, std::vector<std::string>& errors);

// ---------------------------------------------------------- strict

// The selected algorithm, trimmed and lower-cased: prompt_learning's
// non-blank "algorithm", else the top-level "kind" mapped to its algorithm.
std::optional<std::string> resolve_prompt_learning_algorithm(const Json* prompt_learning, const Json* config);

// Every problem, in the order of the checks; empty when the configuration
// passes.
std::vector<std::string> validate_prompt_learning_config_strict(const Json& config);

// Whether the ontology connector is on (MIPRO's setting wins over the
// section's).
bool ontology_connector_enabled_for_text_dreamer(const Json& prompt_learning, const Json& mipro);

// ---------------------------------------------------------- lenient

struct PromptLearningValidationResult {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> info;
};

PromptLearningValidationResult validate_prompt_learning_config(const Json& config,
                                                               std::optional<std::string_view> config_path);

// One warning per key of `section` (byte order) that `known` lacks.
void check_unknown_fields(const Json& section, std::span<const std::string_view> known, std::string_view name,
                          PromptLearningValidationResult& result);
void validate_gepa_config(const Json& gepa, PromptLearningValidationResult& result, std::string_view prefix);
void validate_mipro_config(const Json& mipro, PromptLearningValidationResult& result, std::string_view prefix);
void validate_ontology_config(const Json& ontology, std::string_view name, PromptLearningValidationResult& result);

// The known-key lists, by the section they describe ("prompt_learning",
// "gepa", "gepa.rollout", ...), for the tests that count them.
struct KnownKeys {
  std::string_view name;
  std::span<const std::string_view> keys;
};
std::span<const KnownKeys> known_key_lists();

}  // namespace orchestration::validation
