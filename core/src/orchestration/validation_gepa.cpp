// The strict rules of the GEPA section: its sizes, rates, budgets, proposer,
// archive and seed minimums, the initial candidate with the coverage of its
// pipeline modules, and each module entry.
#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "orchestration/validation_rules.hpp"
#include "text.hpp"

namespace orchestration::validation::rules {
namespace {

// Lower bound on the Pareto set size used by seeds_against_pareto_set; a size of 9 is reported, 10
// passes.
constexpr std::int64_t kMinParetoSetSize = 10;
constexpr std::int64_t kMinFeedbackSeeds = 3;
// Used when pareto_set_size is absent or parse_int cannot read it. With 20 seeds it yields both
// the "pareto_set_size > total_seeds" error and a feedback count of 20 - 64 = -44.
constexpr std::int64_t kDefaultParetoSetSize = 64;
// At most this many seeds are quoted in the pareto error; a longer list gets "..." appended.
constexpr std::size_t kSeedsShown = 10;

// Ends with a dot, so a key appended to it gives the full dotted path, e.g.
// "prompt_learning.gepa.num_generations".
const std::string kGepa = "prompt_learning.gepa.";

void positive_integer(const Json& gepa, std::string_view key, Messages& out) {
  integer_rule(get(gepa, key), kGepa + std::string(key), 1, "must be > 0", out);
}

void nested_positive_integer(const Json& gepa, std::string_view section, std::string_view key, Messages& out) {
  const Json* s = object_at(gepa, section);
  // A missing section, or one that is not an object, means no check at all, not an error.
  if (s == nullptr) return;
  integer_rule(get(*s, key), kGepa + std::string(section) + "." + std::string(key), 1, "must be > 0", out);
}

// Returns the number read, if any.
std::optional<double> positive_number(const Json& gepa, std::string_view key, Messages& out) {
  const Json* v = get(gepa, key);
  if (v == nullptr) return std::nullopt;
  // Text such as " 0.5 " is accepted, since parse_float trims and reads it.
  const auto f = parse_float(*v);
  if (!f) {
    out.push_back(kGepa + std::string(key) + " must be numeric");
  } else if (!(*f > 0)) {
    out.push_back(kGepa + std::string(key) + " must be > 0");
  }
  // The value comes back even when it was reported, so the caller can add its own bound. For
  // selection_pressure = -1 both "> 0" and ">= 1.0" are reported; for NaN only "> 0".
  return f;
}

void fraction(const Json& gepa, std::string_view key, Messages& out) {
  const Json* v = get(gepa, key);
  if (v == nullptr) return;
  const auto f = parse_float(*v);
  if (!f) {
    out.push_back(kGepa + std::string(key) + " must be numeric");
  } else if (!(*f >= 0.0 && *f <= 1.0)) {
    out.push_back(kGepa + std::string(key) + " must be between 0.0 and 1.0");
  }
}

// The nested section's key when the section is an object holding it, else
// the flat key; nullptr when neither exists.
const Json* nested_or_flat(const Json& gepa, std::string_view section, std::string_view key, std::string_view flat) {
  // The nested key wins over the flat one. A section that is not an object, or that lacks the key,
  // falls back to the flat name, which may differ (rollout.budget versus rollout_budget).
  if (const Json* s = object_at(gepa, section); s && get(*s, key)) return get(*s, key);
  return get(gepa, flat);
}

void mutation_model(const Json& gepa, Messages& out) {
  const Json* mutation = object_at(gepa, "mutation");
  const std::string* model = mutation ? text_at(*mutation, "llm_model") : nullptr;
  // Without a mutation model there is nothing to pair with a provider, so a lone llm_provider is
  // not checked.
  if (model == nullptr) return;
  const std::string* given = text_at(*mutation, "llm_provider");
  const std::string provider(given ? text::trim(*given) : std::string_view());
  // A provider of only whitespace trims to empty and counts as missing; the model check is then
  // skipped.
  if (provider.empty()) {
    out.push_back(
        "Missing required field: prompt_learning.gepa.mutation.llm_provider\n"
        "  Required when prompt_learning.gepa.mutation.llm_model is set");
    return;
  }
  // Nano models are not allowed for the mutation model (allow_nano is false), unlike module
  // policies.
  for (auto& m : validate_model_for_provider(*model, provider, "prompt_learning.gepa.mutation.llm_model", false))
    out.push_back(std::move(m));
}

void proposer(const Json& gepa, Messages& out) {
  const std::string* backend_text = text_at(gepa, "proposer_backend");
  // An absent backend defaults to "rlm". The value is trimmed and lower-cased first, so " Agent "
  // passes.
  const std::string backend = text::to_lower(text::trim(backend_text ? *backend_text : std::string("rlm")));
  if (backend == "prompt") {
    out.push_back("prompt_learning.gepa.proposer_backend='prompt' is removed; must be 'rlm' or 'agent'");
  } else if (backend != "rlm" && backend != "agent") {
    // The same backend text appears in both the first line and the "Got" line of the message.
    out.push_back("Invalid proposer_backend: '" + backend + "'\n  Must be one of: 'rlm', 'agent'\n  Got: '" + backend +
                  "'");
  }

  // Default when neither the nested strategy nor the flat proposer_type is a string. Unlike the
  // backend, this value is neither trimmed nor lower-cased, so "DSPY" is rejected.
  std::string type = "dspy";
  const Json* nested = object_at(gepa, "proposer");
  const Json* prompt = nested ? object_at(*nested, "prompt") : nullptr;
  // proposer.prompt.strategy takes precedence over the flat proposer_type.
  if (const std::string* strategy = prompt ? text_at(*prompt, "strategy") : nullptr) {
    type = *strategy;
  } else if (const std::string* t = text_at(gepa, "proposer_type")) {
    type = *t;
  }
  // Two aliases are mapped to their canonical names before the membership test, so "builtin"
  // passes and is then treated as "orvan".
  if (type == "gepa_ai") type = "gepa-ai";
  if (type == "builtin") type = "orvan";
  if (type != "dspy" && type != "spec" && type != "orvan" && type != "gepa-ai") {
    out.push_back("Invalid proposer_type: '" + type +
                  "'\n  Must be one of: 'dspy', 'spec', 'orvan', 'gepa-ai'\n  Got: '" + type + "'");
  }

  // Checks one enumerated key: upper-cases the given text, or the fallback when absent, and builds
  // the comma-separated name list for the message while it tests membership.
  auto choice = [&](std::string_view key, std::string_view fallback, std::initializer_list<std::string_view> allowed) {
    const std::string* given = text_at(gepa, key);
    // Only case is normalised, not spaces: "medium" becomes "MEDIUM" and passes, but " low" fails.
    const std::string value = text::to_upper(given ? std::string_view(*given) : fallback);
    std::string names;
    bool ok = false;
    for (std::string_view a : allowed) {
      if (!names.empty()) names += ", ";
      names += a;
      ok = ok || value == a;
    }
    if (!ok)
      out.push_back("Invalid " + std::string(key) + ": '" + value + "'\n  Must be one of: " + names + "\n  Got: '" +
                    value + "'");
  };
  choice("proposer_effort", "LOW", {"LOW_CONTEXT", "LOW", "MEDIUM", "HIGH", "GEMINI", "GEMINI_PRO"});
  choice("proposer_output_tokens", "FAST", {"RAPID", "FAST", "SLOW"});

  // The spec-only rules run after the alias mapping and only for the "spec" type; other types
  // return here.
  if (type != "spec") return;
  const std::string* spec_path = text_at(gepa, "spec_path");
  // Only an absent or exactly empty path is reported; a path of spaces passes this test.
  if (spec_path == nullptr || spec_path->empty()) {
    out.push_back(
        "Missing required field: prompt_learning.gepa.spec_path\n"
        "  Required when proposer_type='spec'\n"
        "  Example:\n"
        "    [prompt_learning.gepa]\n"
        "    proposer_type = \"spec\"\n"
        "    spec_path = \"examples/containers/banking77/banking77_spec.json\"");
    return;
  }
  integer_rule(get(gepa, "spec_max_tokens"), kGepa + "spec_max_tokens", 1, "must be > 0", out);
  integer_rule(get(gepa, "spec_priority_threshold"), kGepa + "spec_priority_threshold", 0, "must be >= 0", out);
}

// Returns a - b, clamped to the int64 range instead of overflowing, using the GCC/Clang overflow
// builtin.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtraction can overflow upward only when b is negative and downward only when b is positive.
  // That is why the sign of b picks the limit: for example, 10 minus the smallest int64 gives the
  // largest.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void seeds_against_pareto_set(const Json& gepa, Messages& out) {
  const Json* evaluation = object_at(gepa, "evaluation");
  if (evaluation == nullptr) return;
  const Json* seeds = get(*evaluation, "seeds");
  if (seeds == nullptr) seeds = get(*evaluation, "train_seeds");
  // evaluation.seeds is preferred over train_seeds. A non-array or empty list skips all three seed
  // rules.
  if (seeds == nullptr || !seeds->is_array() || seeds->empty()) return;

  // The array length is what counts, not the seed values, so repeated seeds count each time.
  const auto total = static_cast<std::int64_t>(seeds->size());
  std::int64_t pareto = kDefaultParetoSetSize;
  const Json* size = nested_or_flat(gepa, "archive", "pareto_set_size", "pareto_set_size");
  // A value that cannot be read silently falls back to 64 here; its own type error comes from the
  // archive checks.
  if (size) pareto = parse_int(*size).value_or(kDefaultParetoSetSize);
  // Feedback seeds are those left after the Pareto set: 12 seeds with pareto 10 give 2, which
  // fails the minimum of 3.
  const std::int64_t feedback = saturating_sub(total, pareto);

  // The three rules are independent, so one configuration can yield all three messages, e.g. 5
  // seeds with pareto_set_size 8.
  if (total < pareto) {
    std::vector<std::string> shown;
    // value_to_string returns nothing for null, arrays and objects, so such seeds are left out of
    // the quoted list.
    for (std::size_t i = 0; i < std::min(seeds->size(), kSeedsShown); ++i)
      if (auto t = value_to_string((*seeds)[i])) shown.push_back(std::move(*t));
    out.push_back("CONFIG ERROR: pareto_set_size=" + std::to_string(pareto) + " > total_seeds=" +
                  std::to_string(total) +
                  ". Increase [prompt_learning.gepa.evaluation].seeds or decrease "
                  "[prompt_learning.gepa.archive].pareto_set_size. Seeds: " +
                  quoted_list(shown) + (seeds->size() > kSeedsShown ? "..." : ""));
  }
  if (pareto < kMinParetoSetSize) {
    out.push_back("CONFIG ERROR: pareto_set_size=" + std::to_string(pareto) +
                  " < MIN_PARETO_SET_SIZE=10. Increase [prompt_learning.gepa.archive].pareto_set_size to at least "
                  "10. Below this threshold, accuracy estimates are too noisy for reliable optimization.");
  }
  if (feedback < kMinFeedbackSeeds) {
    out.push_back("CONFIG ERROR: feedback_count=" + std::to_string(feedback) +
                  " < MIN_FEEDBACK_SEEDS=3. Increase total seeds or decrease pareto_set_size to ensure at least 3 "
                  "feedback seeds. Below this threshold, reflection prompts lack sufficient diversity.");
  }
}

}  // namespace

void gepa_section(const Json& gepa, Messages& out) {
  // Messages follow the order of these calls, so the order here fixes the order of the list the
  // caller returns.
  for (std::string_view key : {"initial_population_size", "num_generations", "children_per_generation",
                               "max_concurrent_rollouts"})
    positive_integer(gepa, key, out);
  for (std::string_view key : {"budget", "max_concurrent", "minibatch_size"})
    nested_positive_integer(gepa, "rollout", key, out);
  for (std::string_view key : {"initial_size", "num_generations", "children_per_generation"})
    nested_positive_integer(gepa, "population", key, out);
  fraction(gepa, "mutation_rate", out);
  fraction(gepa, "crossover_rate", out);
  // positive_number has already reported non-numeric or non-positive values; this adds only the
  // tighter lower bound.
  if (const auto pressure = positive_number(gepa, "selection_pressure", out); pressure && *pressure < 1.0)
    out.push_back(kGepa + "selection_pressure must be >= 1.0");
  integer_rule(get(gepa, "patience_generations"), kGepa + "patience_generations", 0, "must be >= 0", out);
  nested_positive_integer(gepa, "archive", "size", out);
  nested_positive_integer(gepa, "archive", "pareto_set_size", out);
  positive_number(gepa, "pareto_eps", out);
  fraction(gepa, "feedback_fraction", out);
  mutation_model(gepa, out);

  if (const Json* v = get(gepa, "max_spend_usd")) {
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back(kGepa + "max_spend_usd must be numeric");
    } else if (*f <= 0) {
      out.push_back(kGepa + "max_spend_usd must be > 0 when provided");
    }
  }
  // The nested/flat checks below run in addition to the nested-only ones above, so one bad nested
  // value can be reported under both names.
  integer_rule(nested_or_flat(gepa, "rollout", "budget", "rollout_budget"),
               kGepa + "rollout.budget (or rollout_budget)", 1, "must be > 0 when provided", out);
  integer_rule(nested_or_flat(gepa, "rollout", "minibatch_size", "minibatch_size"),
               kGepa + "rollout.minibatch_size (or minibatch_size)", 1, "must be > 0", out);
  proposer(gepa, out);
  integer_rule(nested_or_flat(gepa, "archive", "size", "archive_size"), kGepa + "archive.size (or archive_size)", 1,
               "must be > 0", out);
  seeds_against_pareto_set(gepa, out);

  if (const Json* v = nested_or_flat(gepa, "archive", "pareto_eps", "pareto_eps")) {
    const std::string name = kGepa + "archive.pareto_eps (or pareto_eps)";
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back(name + " must be numeric");
    } else if (*f <= 0) {
      out.push_back(name + " must be > 0");
    } else if (*f >= 1.0) {
      // A value of 1.0 or more is still reported, in the same list as the errors.
      out.push_back(name + " should be < 1.0 (typically 1e-6)");
    }
  }
  if (const Json* v = nested_or_flat(gepa, "archive", "feedback_fraction", "feedback_fraction")) {
    const std::string name = kGepa + "archive.feedback_fraction (or feedback_fraction)";
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back(name + " must be numeric");
    } else if (*f < 0.0 || *f > 1.0) {
      out.push_back(name + " must be between 0.0 and 1.0");
    }
  }
  const Json* holder = get(gepa, "token");
  if (holder == nullptr) holder = get(gepa, "prompt_budget");
  // The "token" table is preferred over "prompt_budget". Only an object is searched, and when it
  // lacks counting_model the flat token_counting_model is tried.
  const Json* counting = holder && holder->is_object() ? get(*holder, "counting_model") : nullptr;
  if (counting == nullptr) counting = get(gepa, "token_counting_model");
  // A number, or a string of only spaces, is rejected; a missing model is not an error.
  if (counting && (!counting->is_string() || text::is_blank(counting->get_ref<const std::string&>()))) {
    out.push_back(kGepa +
                  "token.counting_model (or prompt_budget.counting_model, token_counting_model) must be a non-empty "
                  "string");
  }
}

std::vector<std::string> gepa_initial_candidate(const Json& pl, const Json& gepa, Messages& out) {
  const Json* candidate = get(gepa, "initial_candidate");
  // Modules are read only from an object candidate, so a malformed candidate still gets its own
  // message but yields no module list.
  const auto modules = extract_pipeline_modules(candidate && candidate->is_object() ? candidate : nullptr);
  if (candidate) {
    if (!candidate->is_object()) {
      out.push_back(kGepa + "initial_candidate must be a table/dict, got " + std::string(type_name(*candidate)));
    } else if (const Json* stages = get(*candidate, "stages"); stages == nullptr || !stages->is_array()) {
      out.push_back(kGepa + "initial_candidate.stages must be an array");
    } else if (stages->empty()) {
      out.push_back(kGepa + "initial_candidate.stages must contain at least one stage");
    }
  } else {
    const Json* auto_discover = get(pl, "auto_discover_patterns");
    // Only a real boolean true waives the candidate; the string "true" does not.
    if (!(auto_discover && auto_discover->is_boolean() && auto_discover->get<bool>()))
      out.push_back(
          "Missing required field: prompt_learning.gepa.initial_candidate (or set "
          "prompt_learning.auto_discover_patterns=true)");
  }
  // With no pipeline modules there is nothing to cross-check against gepa.modules, and the empty
  // list is returned.
  if (modules.empty()) return modules;

  const Json* entries = get(gepa, "modules");
  if (entries && entries->is_array() && !entries->empty()) {
    std::unordered_set<std::string> ids;
    for (const Json& entry : *entries) {
      if (!entry.is_object()) continue;
      const Json* id = get(entry, "module_id");
      if (id == nullptr) id = get(entry, "stage_id");
      // Entries that are not objects, or whose id is not a string, contribute nothing; ids are
      // trimmed to match the trimmed module names.
      if (id && id->is_string()) ids.emplace(text::trim(id->get_ref<const std::string&>()));
    }
    // First appearance order, each name once.
    std::vector<std::string> missing;
    // The views stay valid because `modules` outlives this loop and is not modified during it.
    std::unordered_set<std::string_view> named;  // views into `modules`
    for (const auto& name : modules) {
      // For modules [a, b, a, c] with ids {b} this gives missing [a, c]: a is skipped the second
      // time because it is already in `named`.
      if (ids.contains(name) || !named.insert(name).second) continue;
      missing.push_back(name);
    }
    if (!missing.empty())
      out.push_back("Pipeline modules " + quoted_list(missing) +
                    " are missing from [prompt_learning.gepa.modules]. Each pipeline module must have a "
                    "corresponding module config with matching module_id.");
  } else {
    // The count includes repeated module names, as extract_pipeline_modules keeps them.
    out.push_back("GEPA multi-stage pipeline detected (found " + std::to_string(modules.size()) +
                  " modules in prompt_learning.gepa.initial_candidate.stages[0].metadata.pipeline_modules), but "
                  "[prompt_learning.gepa.modules] is missing or empty. Define module configs for each pipeline "
                  "stage.");
  }
  return modules;
}

void gepa_modules(const Json& gepa, std::size_t module_count, Messages& out) {
  const Json* entries = get(gepa, "modules");
  // Entries are checked only for a multi-module pipeline and when the list is a non-empty array.
  if (module_count == 0 || entries == nullptr || !entries->is_array() || entries->empty()) return;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const Json& entry = (*entries)[i];
    if (!entry.is_object()) continue;
    const std::string at = kGepa + "modules[" + std::to_string(i) + "]";
    integer_rule(get(entry, "max_instruction_slots"), at + ".max_instruction_slots", 1, "must be >= 1", out);
    integer_rule(get(entry, "max_tokens"), at + ".max_tokens", 1, "must be > 0", out);
    if (const Json* tools = get(entry, "allowed_tools")) {
      if (!tools->is_array()) {
        out.push_back(at + ".allowed_tools must be a list");
      } else if (tools->empty()) {
        out.push_back(at + ".allowed_tools cannot be empty (use null/omit to allow all tools)");
      } else {
        // The views point into the tool strings inside `entry`, which stay alive for the whole
        // loop.
        std::unordered_set<std::string_view> seen;  // views into `tools`
        for (std::size_t j = 0; j < tools->size(); ++j) {
          const Json& tool = (*tools)[j];
          // Non-string tools become an empty name and are reported as empty rather than as wrongly
          // typed.
          const std::string_view name = tool.is_string() ? text::trim(tool.get_ref<const std::string&>()) : "";
          if (name.empty()) {
            out.push_back(at + ".allowed_tools[" + std::to_string(j) + "] cannot be empty");
          } else if (!seen.insert(name).second) {
            out.push_back(at + ".allowed_tools contains duplicate '" + std::string(name) + "'");
          }
        }
      }
    }
    // Policy messages use the section path without the "prompt_learning." prefix and start with a
    // cross-mark sign, unlike the other checks in this file.
    const std::string head = "\u274c gepa.modules[" + std::to_string(i) + "]: ";
    const Json* policy = get(entry, "policy");
    if (policy == nullptr) {
      out.push_back(head +
                    "[policy] table is REQUIRED. Each module must have its own policy configuration with 'model' "
                    "and 'provider' fields.");
      // Without a policy table the remaining policy checks for this entry cannot run, so the loop
      // goes to the next entry.
      continue;
    }
    if (!policy->is_object()) {
      out.push_back(head + "[policy] must be a table/dict, got " + std::string(type_name(*policy)));
      continue;
    }
    const std::string* provider = text_at(*policy, "provider");
    if (provider == nullptr || text::is_blank(*provider)) out.push_back(head + "[policy].provider is required");
    const std::string* model = text_at(*policy, "model");
    // The model is checked only when both strings exist. Unlike the mutation model, the provider
    // is passed untrimmed and nano models are allowed.
    if (model && provider) {
      for (auto& m : validate_model_for_provider(*model, *provider, at + ".policy.model", true))
        out.push_back(std::move(m));
    }
    // Each of these keys present in the policy produces its own message.
    for (std::string_view key : {"inference_url", "api_base", "base_url"}) {
      if (get(*policy, key) == nullptr) continue;
      const std::string k(key);
      out.push_back(head + "[policy]." + k +
                    " must not be specified. The trainer provides the inference URL in rollout requests. Remove " + k +
                    " from module policy.");
    }
  }
}

}  // namespace orchestration::validation::rules
