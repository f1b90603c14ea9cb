// Optimization configurations: TOML documents read into JSON values, merging
// and updating of configuration trees, override checks, resolution of one
// setting from its sources, the defaults handed to the event poller, and the
// expansion of minimal configurations with their seed helpers.
//
// Everything here is synchronous and stateless. Results are new values;
// only deep_merge and deep_update change their first argument in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "records.hpp"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace config {

using Json = nlohmann::json;

// ------------------------------------------------------- TOML documents

// How deep a configuration may nest: the number of keys and array indexes
// on the path from the top of a document to any of its values. Table
// headers, dotted keys, arrays and inline tables all count, so "a.b.c = 1"
// puts its 1 at depth 3. Deeper documents are refused (the reader and the
// conversion recurse once per level), and deep_update refuses a dotted key
// that would reach below it.
inline constexpr std::size_t kMaxNestingDepth = 256;

// A TOML document as a JSON object. Datetimes become RFC 3339 text ("T"
// between date and time, the offset as written, fractional seconds without
// trailing zeros). Fails with CoreError::Config "failed to parse TOML: {}"
// (syntax errors, and nesting deeper than kMaxNestingDepth) or "invalid
// float value" (NaN or an infinity anywhere in the document).
CoreResult<Json> parse_toml(std::string_view text);

// Reads the file as UTF-8 and parses it; "failed to read TOML file: {}" when
// it cannot be read.
CoreResult<Json> load_toml(const std::filesystem::path& path);

// Also refuses a value nesting deeper than kMaxNestingDepth.
CoreResult<Json> toml_to_json(const toml::node& value);

// ------------------------------------------------------ merging trees

// Objects merge key by key, recursively; anything else in `overrides`
// replaces what `base` holds (arrays are replaced, never concatenated).
void deep_merge(Json& base, const Json& overrides);

// Applies `updates` (an object) to `base`. A key holding "." is a path of
// nested keys ("a.b.c"); missing or non-object steps become empty objects.
// A dotted key would let a short text build an arbitrarily deep tree, so an
// update holding one that reaches deeper than kMaxNestingDepth (counting the
// update objects it sits in) is refused with CoreError::Config, and `base`
// is left unchanged.
CoreResult<void> deep_update(Json& base, const Json& updates);

// CoreError::Config "unknown config key: {path}" for the first key of
// `overrides` (key order, depth first) that `base` lacks.
CoreResult<void> validate_overrides(const Json& base, const Json& overrides,
                                    std::optional<std::string_view> prefix = std::nullopt);

// ------------------------------------------------------ setting sources

struct ResolvedValue {
  std::optional<std::string> value;
  std::optional<std::string> cli_value;
  std::optional<std::string> config_value;
  bool cli_overrides_config = false;
};

// The first non-blank of cli, env, config and default, trimmed.
ResolvedValue resolve_config_value(std::optional<std::string_view> cli, std::optional<std::string_view> env,
                                   std::optional<std::string_view> config,
                                   std::optional<std::string_view> default_value);

// The settings handed to the event poller.
struct CoreConfig {
  std::string backend_url;
  std::string user_agent = "orvan-core/0.1";
  std::optional<std::string> api_key;
  std::uint64_t timeout_ms = 30000;
  std::uint32_t max_retries = 3;

  // The defaults: the backend URL from ORVAN_BACKEND_URL when it is not
  // blank, else the resolved backend base URL; the API key from
  // ORVAN_API_KEY when it is set, even empty. (`default` is a keyword.)
  static CoreConfig defaults();
};

// ------------------------------------------- expansion of minimal configs

// The defaults of the generic expansion, with their JSON form (all nine
// fields required when read).
struct OptimizationDefaults {
  std::uint64_t population_size = 10;
  std::uint64_t generations = 5;
  double mutation_rate = 0.1;
  double crossover_rate = 0.7;
  std::uint64_t elite_count = 2;
  double train_ratio = 0.7;
  std::uint64_t max_rollouts = 100;
  std::uint64_t rollout_timeout_secs = 60;
  bool enable_caching = true;
};
const records::RecordDesc& record_desc(const OptimizationDefaults*);

// The defaults table of the evaluation and GEPA expansions.
struct ExpansionDefaults {
  std::string defaults_version;
  double train_ratio;
  std::int64_t rollout_budget;
  std::int64_t rollout_max_concurrent;
  double mutation_rate;
  std::int64_t min_population_size;
  std::int64_t max_population_size;
  std::int64_t seeds_per_population_member;
  double crossover_rate;
  double selection_pressure;
  std::int64_t archive_size_multiplier;
  double pareto_eps;
  double feedback_fraction;
  std::int64_t eval_max_concurrent;
  double eval_timeout;
};

// A seed list longer than this is refused: a range or a total_seeds of
// billions would otherwise exhaust memory instead of failing.
inline constexpr std::size_t kMaxSeeds = 10'000'000;

// Whether the object is a minimal configuration: it has "total_seeds" or
// "defaults_version" and neither "gepa" nor "mipro".
bool is_minimal_config(const Json& value);

// `defaults` with `minimal` merged over them; "population_size" from the
// number of seed identifiers (at least 10) when "seeds" is given without it.
CoreResult<Json> expand_config(const Json& minimal, const OptimizationDefaults& defaults);

// The table of `version` (absent: "v1"); CoreError::Config
// "unknown defaults version: {}" for any other version.
CoreResult<ExpansionDefaults> expansion_defaults(std::optional<std::string_view> version);

CoreResult<Json> expand_eval_config(const Json& minimal);
CoreResult<Json> expand_gepa_config(const Json& minimal);

// The termination section from "max_cost_usd", "max_rollouts",
// "max_seconds" and "max_trials"; none when none of them is present.
std::optional<Json> build_termination_config(const Json& minimal);

// Seed identifiers: a string, the strings and {"id": string} objects of an
// array, or the keys of an object.
std::vector<std::string> resolve_seeds(const Json& value);

// Integer seeds from null, an array of integers or a range object
// {"start", "end", "step"}.
CoreResult<std::vector<std::int64_t>> resolve_seed_spec(const Json& value);

// The first round(ratio * n) identifiers (at least one when there are any)
// and the rest, ratio clamped to [0, 1].
std::pair<std::vector<std::string>, std::vector<std::string>> split_train_validation(
    const std::vector<std::string>& seeds, double ratio);

// {"stages": [one stage holding the system, user and assistant prompts]}.
CoreResult<Json> gepa_candidate_to_initial_candidate(const Json& seed);

}  // namespace config
