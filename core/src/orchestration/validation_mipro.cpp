// The strict rules of the MIPRO section: search sizes, the meta model, the
// generation schedule and specification file, the modules with their stages
// and edges, the seed pools, and the text dreamer with the ontology switch.
#include <algorithm>
#include <set>

#include "orchestration/validation_rules.hpp"
#include "text.hpp"

namespace orchestration::validation {

using namespace rules;

namespace {

// Message prefix ending in a dot, so each use reads prompt_learning.mipro.<field>.
const std::string kMipro = "prompt_learning.mipro.";

// Yields nullopt both for an absent key and for a value parse_int rejects, so callers fall back to
// their default in either case.
std::optional<std::int64_t> limit(const Json& mipro, std::string_view key) {
  const Json* v = get(mipro, key);
  return v ? parse_int(*v) : std::nullopt;
}

// The entry's id from the first present of two keys, when it is text.
std::optional<std::string> id_of(const Json& obj, std::string_view first, std::string_view second) {
  // Only the first key is consulted when it is present. If it holds a non-string, the second key
  // is not tried and no id results; for example module_id=5 with id="x" gives nullopt.
  const Json* v = get(obj, first);
  if (v == nullptr) v = get(obj, second);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Endpoints that value_to_string cannot render become empty, and empty endpoints are skipped by
// the edge check.
std::string endpoint_text(const Json& v) {
  const auto t = value_to_string(v);
  return t ? std::string(text::trim(*t)) : std::string();
}

// Trimmed and ASCII lower-cased; "-" as "_" when asked.
std::string normalized(const std::string& s, bool dashes) {
  std::string out = ascii_lower_trimmed(s);
  if (dashes) std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// The argument order sets precedence. Callers pass [prompt_learning] first for the bootstrap and
// online pools, and the mipro section first for the test and reference pools.
const Json* pool(const Json& first, const Json& second, std::string_view key) {
  if (const Json* v = get(first, key)) return v;
  return get(second, key);
}

}  // namespace

// mipro.ontology wins over prompt_learning.ontology. A present setting that is neither boolean nor
// object yields false, with no fallback to the outer one. Inside an object, the first boolean
// found among reads/read, then writes/write, then enabled decides. For example, {reads=false,
// writes=true} gives false, while a non-boolean reads lets writes decide.
bool ontology_connector_enabled_for_text_dreamer(const Json& pl, const Json& mipro) {
  const Json* setting = get(mipro, "ontology");
  if (setting == nullptr) setting = get(pl, "ontology");
  if (setting == nullptr) return false;
  if (setting->is_boolean()) return setting->get<bool>();
  if (!setting->is_object()) return false;
  auto switch_of = [&](std::string_view key, std::string_view short_key) -> std::optional<bool> {
    const Json* v = get(*setting, key);
    if (v == nullptr && !short_key.empty()) v = get(*setting, short_key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
  };
  if (auto reads = switch_of("reads", "read")) return *reads;
  if (auto writes = switch_of("writes", "write")) return *writes;
  if (auto enabled = switch_of("enabled", "")) return *enabled;
  return false;
}

namespace rules {

// Each listed count, when present, goes to integer_rule with the minimum 1. The rest are checked
// one by one below.
void mipro_section(const Json& mipro, Messages& out) {
  for (std::string_view key : {"num_iterations", "num_evaluations_per_iteration", "batch_size", "max_concurrent",
                               "max_demo_set_size", "max_demo_sets", "max_instruction_sets", "full_eval_every_k",
                               "instructions_per_batch", "max_instructions", "duplicate_retry_limit"})
    integer_rule(get(mipro, key), kMipro + std::string(key), 1, "must be > 0", out);

  // A provider that is missing or only whitespace counts as missing. Otherwise the model is
  // checked against the trimmed provider and every returned message is appended.
  if (const std::string* meta = text_at(mipro, "meta_model")) {
    const std::string* given = text_at(mipro, "meta_model_provider");
    const std::string provider(given ? text::trim(*given) : std::string_view());
    if (provider.empty()) {
      out.push_back(
          "Missing required field: prompt_learning.mipro.meta_model_provider\n"
          "  Required when prompt_learning.mipro.meta_model is set");
    } else {
      for (auto& m : validate_model_for_provider(*meta, provider, "prompt_learning.mipro.meta_model", false))
        out.push_back(std::move(m));
    }
  }
  // Zero is accepted and there is no upper bound.
  if (const Json* v = get(mipro, "meta_model_temperature")) {
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back(kMipro + "meta_model_temperature must be numeric");
    } else if (*f < 0) {
      out.push_back(kMipro + "meta_model_temperature must be >= 0.0");
    }
  }
  integer_rule(get(mipro, "meta_model_max_tokens"), kMipro + "meta_model_max_tokens", 1, "must be > 0", out);
  // Each element is checked on its own and named by index, for example generate_at_iterations[2].
  if (const Json* v = get(mipro, "generate_at_iterations")) {
    if (!v->is_array()) {
      out.push_back(kMipro + "generate_at_iterations must be a list");
    } else {
      for (std::size_t i = 0; i < v->size(); ++i)
        integer_rule(&(*v)[i], kMipro + "generate_at_iterations[" + std::to_string(i) + "]", 0, "must be >= 0", out);
    }
  }
  // The spec limits are checked only when spec_path holds text. Without it, they are not checked
  // here.
  if (text_at(mipro, "spec_path")) {
    integer_rule(get(mipro, "spec_max_tokens"), kMipro + "spec_max_tokens", 1, "must be > 0", out);
    integer_rule(get(mipro, "spec_priority_threshold"), kMipro + "spec_priority_threshold", 0, "must be >= 0", out);
  }
}

void mipro_modules(const Json& mipro, Messages& out) {
  const Json* modules = get(mipro, "modules");
  if (modules == nullptr || !modules->is_array()) return;
  // Both caps default to 128 when absent or not an integer.
  const std::int64_t max_instruction_sets = limit(mipro, "max_instruction_sets").value_or(128);
  const std::int64_t max_demo_sets = limit(mipro, "max_demo_sets").value_or(128);
  // Module ids must be unique across the list. Stage ids must be unique across all modules, not
  // just within one module.
  std::set<std::string> module_ids, stage_ids;
  for (std::size_t i = 0; i < modules->size(); ++i) {
    const Json& entry = (*modules)[i];
    const std::string at = kMipro + "modules[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      out.push_back(at + " must be a table/dict");
      continue;
    }
    // An entry without a usable id is named module_<index>, so an explicit "module_1" on another
    // entry can collide with it.
    const std::string id = id_of(entry, "module_id", "id").value_or("module_" + std::to_string(i));
    if (!module_ids.insert(id).second) out.push_back("Duplicate module_id '" + id + "' in prompt_learning.mipro.modules");

    const Json* stages = get(entry, "stages");
    // Per-module set of the stage ids given explicitly as strings. Edges may refer only to these;
    // a generated name such as stage_0 is never in it.
    std::set<std::string> known;
    if (stages && !stages->is_array()) {
      out.push_back(at + ".stages must be a list");
    } else if (stages) {
      for (std::size_t j = 0; j < stages->size(); ++j) {
        const Json& stage = (*stages)[j];
        if (!stage.is_object()) continue;
        if (const Json* explicit_id = get(stage, "stage_id") ? get(stage, "stage_id") : get(stage, "module_stage_id");
            explicit_id && explicit_id->is_string())
          known.insert(explicit_id->get<std::string>());
        // The generated name takes part in the duplicate check even though edges cannot use it.
        const std::string stage_id = id_of(stage, "stage_id", "module_stage_id").value_or("stage_" + std::to_string(j));
        if (!stage_ids.insert(stage_id).second) out.push_back("Duplicate stage_id '" + stage_id + "' across modules");
        const std::string s_at = at + ".stages[" + std::to_string(j) + "]";
        // An absent key is skipped. Otherwise the value must be an integer, at least min, and at
        // most cap. For example, max_instruction_sets=4 and max_instruction_slots=6 report "(6)
        // exceeds max_instruction_sets (4)".
        auto slots = [&](std::string_view key, std::int64_t min, std::string_view below, std::int64_t cap,
                         std::string_view cap_name) {
          const Json* v = get(stage, key);
          if (v == nullptr) return;
          const auto n = parse_int(*v);
          const std::string name = s_at + "." + std::string(key);
          if (!n) {
            out.push_back(name + " must be an integer");
          } else if (*n < min) {
            out.push_back(name + " " + std::string(below));
          } else if (*n > cap) {
            out.push_back(name + " (" + std::to_string(*n) + ") exceeds " + std::string(cap_name) + " (" +
                          std::to_string(cap) + ")");
          }
        };
        slots("max_instruction_slots", 1, "must be >= 1", max_instruction_sets, "max_instruction_sets");
        slots("max_demo_slots", 0, "must be >= 0", max_demo_sets, "max_demo_sets");
      }
    }

    // Edges are resolved only against this module's own stages.
    const Json* edges = get(entry, "edges");
    if (edges == nullptr) continue;
    if (!edges->is_array()) {
      out.push_back(at + ".edges must be a list");
      continue;
    }
    for (std::size_t k = 0; k < edges->size(); ++k) {
      const Json& edge = (*edges)[k];
      const std::string e_at = at + ".edges[" + std::to_string(k) + "]";
      Json source, target;
      // Accepts a two-element list or a mapping using from/source and to/target. A list of any
      // other length is rejected as neither.
      if (edge.is_array() && edge.size() == 2) {
        source = edge[0];
        target = edge[1];
      } else if (edge.is_object()) {
        const Json* from = get(edge, "from") ? get(edge, "from") : get(edge, "source");
        const Json* to = get(edge, "to") ? get(edge, "to") : get(edge, "target");
        if (from) source = *from;
        if (to) target = *to;
      } else {
        out.push_back(e_at + " must be a pair or mapping");
        continue;
      }
      // An endpoint that yields no text after trimming is not checked, so a half-filled edge
      // reports only its named side.
      const std::string s = endpoint_text(source), t = endpoint_text(target);
      if (!s.empty() && !known.count(s)) out.push_back(e_at + " references unknown source stage '" + s + "'");
      if (!t.empty() && !known.count(t)) out.push_back(e_at + " references unknown target stage '" + t + "'");
    }
  }
}

void mipro_pools(const Json& pl, const Json& mipro, Messages& out) {
  const Json* bootstrap = pool(pl, mipro, "bootstrap_train_seeds");
  const Json* online = pool(pl, mipro, "online_pool");
  const Json* test = pool(mipro, pl, "test_pool");
  const Json* reference = pool(mipro, pl, "reference_pool");

  // The message names [prompt_learning] even when the pool was looked up in the mipro section.
  if (bootstrap == nullptr) {
    out.push_back(
        "Missing required field: prompt_learning.bootstrap_train_seeds\n"
        "  MIPRO requires bootstrap seeds for the few-shot bootstrapping phase.\n"
        "  Example:\n"
        "    [prompt_learning]\n"
        "    bootstrap_train_seeds = [0, 1, 2, 3, 4]");
  } else if (!bootstrap->is_array()) {
    out.push_back("prompt_learning.bootstrap_train_seeds must be an array");
  } else if (bootstrap->empty()) {
    out.push_back("prompt_learning.bootstrap_train_seeds cannot be empty");
  }
  if (online == nullptr) {
    out.push_back(
        "Missing required field: prompt_learning.online_pool\n"
        "  MIPRO requires online_pool seeds for mini-batch evaluation during optimization.\n"
        "  Example:\n"
        "    [prompt_learning]\n"
        "    online_pool = [5, 6, 7, 8, 9]");
  } else if (!online->is_array()) {
    out.push_back("prompt_learning.online_pool must be an array");
  } else if (online->empty()) {
    out.push_back("prompt_learning.online_pool cannot be empty");
  }

  // The range is inclusive, so 0.0 and 1.0 pass.
  if (const Json* v = get(mipro, "few_shot_score_threshold")) {
    const auto f = parse_float(*v);
    if (!f) {
      out.push_back(kMipro + "few_shot_score_threshold must be a number");
    } else if (*f < 0.0 || *f > 1.0) {
      out.push_back(kMipro + "few_shot_score_threshold must be between 0.0 and 1.0");
    }
  }
  // When the bootstrap pool is a valid array, the count is bounded by its size. For example, three
  // seeds with min_bootstrap_demos=5 is an error.
  if (const Json* v = get(mipro, "min_bootstrap_demos")) {
    const auto n = parse_int(*v);
    if (!n) {
      out.push_back(kMipro + "min_bootstrap_demos must be an integer");
    } else if (*n < 0) {
      out.push_back(kMipro + "min_bootstrap_demos must be >= 0");
    } else if (bootstrap && bootstrap->is_array() && static_cast<std::uint64_t>(*n) > bootstrap->size()) {
      out.push_back(kMipro + "min_bootstrap_demos (" + std::to_string(*n) + ") exceeds bootstrap_train_seeds count (" +
                    std::to_string(bootstrap->size()) + "). You can never have more demos than bootstrap seeds.");
    }
  }
  // The reference pool is optional. The overlap check runs only when it is an array.
  if (reference == nullptr) return;
  if (!reference->is_array()) {
    out.push_back("prompt_learning.mipro.reference_pool (or prompt_learning.reference_pool) must be an array");
    return;
  }
  // Seeds are compared by their value_to_string text. Pools that are missing or not arrays add
  // nothing.
  std::set<std::string> taken;
  for (const Json* p : {bootstrap, online, test}) {
    if (p == nullptr || !p->is_array()) continue;
    for (const Json& seed : *p)
      if (auto t = value_to_string(seed)) taken.insert(std::move(*t));
  }
  // Overlapping seeds are kept in reference-pool order, duplicates included.
  std::vector<std::string> overlap;
  for (const Json& seed : *reference) {
    auto t = value_to_string(seed);
    if (t && taken.count(*t)) overlap.push_back(std::move(*t));
  }
  if (!overlap.empty())
    out.push_back("reference_pool seeds must not overlap with bootstrap/online/test pools. Found overlapping seeds: " +
                  quoted_list(overlap));
}

void mipro_text_dreamer(const Json& pl, const Json& mipro, Messages& out) {
  const Json* dreamer = get(mipro, "text_dreamer");
  if (dreamer == nullptr) return;
  const std::string p = kMipro + "text_dreamer.";
  if (!dreamer->is_object()) {
    out.push_back(kMipro + "text_dreamer must be a table/dict");
    return;
  }
  const Json* enabled = get(*dreamer, "enabled");
  // Only a literal boolean true enables the dreamer; strings or numbers leave it off.
  const bool on = enabled && enabled->is_boolean() && enabled->get<bool>();
  if (const Json* mode = get(*dreamer, "mode"); mode && !mode->is_string()) out.push_back(p + "mode must be a string");

  // An absent key is skipped and a non-string is an error. An empty value after trimming is
  // accepted. A value equal to refused gets its own message; anything not in allowed gets message.
  auto setting = [&](std::string_view key, bool dashes, std::initializer_list<std::string_view> allowed,
                     const std::string& message, std::string_view refused = {}, const std::string& refused_message = {}) {
    const Json* v = get(*dreamer, key);
    if (v == nullptr) return;
    if (!v->is_string()) {
      out.push_back(p + std::string(key) + " must be a string");
      return;
    }
    const std::string n = normalized(v->get_ref<const std::string&>(), dashes);
    if (n.empty()) return;
    if (!refused.empty() && n == refused) {
      out.push_back(refused_message);
      return;
    }
    for (std::string_view a : allowed)
      if (n == a) return;
    out.push_back(message);
  };
  // Dashes are normalized here, so "Ontology-Plus-WM" is accepted as "ontology_plus_wm".
  setting("world_model_mode", true, {"ontology_only", "ontology_plus_wm"},
          p + "world_model_mode must be 'ontology_only' or 'ontology_plus_wm'", "wm_only",
          p + "world_model_mode cannot be 'wm_only'; use 'ontology_only' or 'ontology_plus_wm'");
  setting("on_overlap", true, {"queue", "skip_latest"}, p + "on_overlap must be 'queue' or 'skip_latest'");
  // Lower-cased and trimmed but not dash-normalized, so the value must match one of these names
  // exactly apart from case and spacing.
  setting("runtime_backend", false, {"rhodes", "harbor", "openenv", "archipelago"},
          p + "runtime_backend must be one of: rhodes, harbor, openenv, archipelago");

  // Minimum per integer field: shadow_rollouts and shadow_seed_base may be 0, the rest must be at
  // least 1.
  static constexpr std::pair<std::string_view, std::int64_t> kIntegers[] = {
      {"max_pending_jobs_per_system", 1}, {"max_replay_rollouts", 1},    {"observation_trigger_every_rollouts", 1},
      {"observation_log_window", 1},      {"shadow_max_turns", 1},       {"shadow_timeout_seconds", 1},
      {"shadow_rollouts", 0},             {"shadow_seed_base", 0},
  };
  for (const auto& [key, min] : kIntegers)
    integer_rule(get(*dreamer, key), p + std::string(key), min, "must be >= " + std::to_string(min), out);
  if (const Json* url = get(*dreamer, "container_url"); url && !url->is_string())
    out.push_back(p + "container_url must be a string");
  // Uses the same precedence as ontology_connector_enabled_for_text_dreamer, so an ontology switch
  // under mipro overrides one under [prompt_learning].
  if (on && !ontology_connector_enabled_for_text_dreamer(pl, mipro))
    out.push_back(p +
                  "enabled=true requires ontology connector enabled (set prompt_learning.mipro.ontology.reads=true "
                  "and/or writes=true)");
}

}  // namespace rules
}  // namespace orchestration::validation
