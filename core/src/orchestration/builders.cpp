/*
 * Turns a user config into the request body for a prompt-learning job.
 * build_prompt_learning_payload copies the config, wraps it under "prompt_learning" when that key
 * is missing, settles the container URL, and then fills in seeds for the algorithm: GEPA seeds
 * come from evaluation settings or task-data pools, and MIPRO pools are lifted into the mipro
 * section. It then deep-merges the caller's overrides and assembles the payload. For MIPRO the
 * normalisation runs again after the merge, because the overrides may have changed the section.
 */
#include "orchestration/builders.hpp"

#include <set>

#include "config.hpp"
#include "env.hpp"
#include "json_members.hpp"
#include "json_order.hpp"
#include "text.hpp"

namespace orchestration::builders {

using json_members::member;
using json_members::string_member;

namespace {

CoreError invalid(std::string message) { return CoreError::validation(std::move(message)); }

bool present_non_null(const Json* v) { return v != nullptr && !v->is_null(); }

// Every pareto seed not equal to one already listed follows the reflection
// seeds. Numbers are equal by exact value (1 is 1.0, 2^64 - 1 is not -1); a
// seed holding NaN equals nothing, so it always follows and is never listed.
Json merged_train_pools(const Json& pools) {
  // Example: reflection [1, 1] and pareto [1.0, 3, 3] give [1, 1, 3]. Every reflection seed is
  // kept, repeats included, and a pareto seed is dropped when it equals a reflection seed or an
  // earlier pareto seed.
  Json out = Json::array();
  const Json* reflection = member(pools, "reflection_seeds");
  const Json* pareto = member(pools, "pareto_seeds");
  std::set<const Json*, json_order::Less<json_order::Numbers::by_value>> listed;  // into `pools`
  if (reflection && reflection->is_array())
    for (const Json& s : *reflection) {
      // Only seeds that equal themselves are recorded, because a seed holding NaN could never be
      // matched.
      if (json_order::equals_itself(s)) listed.insert(&s);
      out.push_back(s);
    }
  if (pareto && pareto->is_array())
    for (const Json& s : *pareto)
      if (!json_order::equals_itself(s) || listed.insert(&s).second) out.push_back(s);
  return out;
}

CoreResult<void> resolve_gepa_seeds(Json& section) {
  const Json* gepa = member(section, "gepa");
  if (gepa == nullptr || !gepa->is_object())
    return err(invalid("GEPA config missing: [prompt_learning.gepa] section is required"));
  std::optional<Json> train, val;
  if (const Json* evaluation = member(*gepa, "evaluation"); evaluation && evaluation->is_object()) {
    // A train_seeds key that holds null still shadows "seeds": the else branch is skipped, the
    // null is dropped below, and the search moves on to task_data. The validation keys behave the
    // same way.
    if (const Json* v = member(*evaluation, "train_seeds")) {
      train = *v;
    } else if (const Json* s = member(*evaluation, "seeds")) {
      train = *s;
    }
    if (const Json* v = member(*evaluation, "val_seeds")) {
      val = *v;
    } else if (const Json* s = member(*evaluation, "validation_seeds")) {
      val = *s;
    }
  }
  if (train && train->is_null()) train.reset();
  if (val && val->is_null()) val.reset();
  if (const Json* task_data = member(section, "task_data"); (!train || !val) && task_data && task_data->is_object()) {
    if (!train) {
      const Json* pools = member(*task_data, "train_pools");
      // A train_pools that is missing or not an object merges to an empty list, and an empty merge
      // counts as nothing found.
      Json merged = merged_train_pools(pools && pools->is_object() ? *pools : Json::object());
      if (!merged.empty()) train = std::move(merged);
    }
    if (!val) {
      const Json* pools = member(*task_data, "validation_pools");
      // A main_seeds key, even one holding null, shadows task_data.validation_seeds in the same
      // way.
      if (const Json* main = pools && pools->is_object() ? member(*pools, "main_seeds") : nullptr) {
        val = *main;
      } else if (const Json* v = member(*task_data, "validation_seeds")) {
        val = *v;
      }
      if (val && val->is_null()) val.reset();
    }
  }
  if (!train)
    return err(invalid(
        "GEPA config missing train_seeds: provide [prompt_learning.task_data.train_pools] "
        "(reflection_seeds/pareto_seeds) or [prompt_learning.gepa.evaluation] seeds"));
  if (!val)
    return err(invalid(
        "GEPA config missing val_seeds: provide prompt_learning.task_data.validation_seeds or "
        "[prompt_learning.gepa.evaluation].validation_seeds"));
  // Non-null values already under these section keys win; the resolved seeds only fill gaps.
  set_if_missing(section, "train_seeds", train);
  set_if_missing(section, "evaluation_seeds", val);
  return {};
}

// Removes the suffix repeatedly, so "a//" loses both slashes. The empty-suffix guard stops an
// endless loop, because every view ends with "".
std::string_view strip_trailing(std::string_view s, std::string_view suffix) {
  while (!suffix.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

// A config without the key is moved whole under it, so a bare section is accepted. The returned
// pointer points into `config`.
CoreResult<Json*> prompt_learning_section_mut(Json& config) {
  if (!config.is_object()) return err(invalid("config must be an object"));
  if (!config.contains("prompt_learning")) {
    Json wrapped = Json::object();
    wrapped["prompt_learning"] = std::move(config);
    config = std::move(wrapped);
  }
  Json& section = config["prompt_learning"];
  if (!section.is_object()) return err(invalid("prompt_learning must be an object"));
  return &section;
}

void set_if_missing(Json& map, std::string_view key, const std::optional<Json>& value) {
  if (!value) return;
  const Json* have = member(map, key);
  // A key that holds null counts as missing; an empty optional changes nothing.
  if (have == nullptr || have->is_null()) map[std::string(key)] = *value;
}

CoreResult<void> normalize_mipro(Json& section) {
  static constexpr std::string_view kPools[] = {"bootstrap_train_seeds", "online_pool", "test_pool",
                                                "reference_pool"};
  // Section-level pools are copied first and used only as fallbacks. A pool the mipro section
  // already holds, even as null, wins, and a null one then fails the checks below.
  std::optional<Json> remembered[std::size(kPools)];
  for (std::size_t i = 0; i < std::size(kPools); ++i)
    if (const Json* v = member(section, kPools[i])) remembered[i] = *v;
  // Taken before env_name can be copied up below, so it reflects only what the section held on
  // entry.
  const bool has_env_or_container = member(section, "env_name") || member(section, "container_id");
  Json* mipro = section.is_object() && section.contains("mipro") ? &section["mipro"] : nullptr;
  if (mipro == nullptr) return err(invalid("MIPRO config missing [prompt_learning.mipro] section."));
  // A non-object mipro value is replaced by an empty object and then filled from the section-level
  // pools.
  if (!mipro->is_object()) *mipro = Json::object();
  for (std::size_t i = 0; i < std::size(kPools); ++i) {
    const Json* own = member(*mipro, kPools[i]);
    set_if_missing(*mipro, kPools[i], own ? std::optional<Json>(*own) : remembered[i]);
  }
  if (!present_non_null(member(*mipro, "bootstrap_train_seeds")))
    return err(invalid("MIPRO config missing bootstrap_train_seeds."));
  if (!present_non_null(member(*mipro, "online_pool"))) return err(invalid("MIPRO config missing online_pool."));
  if (!has_env_or_container) {
    // Only a string env_name is copied up to the section.
    if (const std::string* env_name = string_member(*mipro, "env_name")) section["env_name"] = *env_name;
  }
  return {};
}

// Example: " host/v1/api/ " trims to "host/v1/api", loses "/api" and then "/v1", and comes back as
// "host/api".
std::string ensure_api_base(std::string_view base) {
  std::string_view s = strip_trailing(text::trim(base), "/");
  if (s.ends_with("/api")) s = strip_trailing(strip_trailing(s, "/api"), "/");
  if (s.ends_with("/v1")) s = strip_trailing(strip_trailing(s, "/v1"), "/");
  return std::string(s) + "/api";
}

CoreResult<std::pair<Json, std::string>> build_prompt_learning_payload(const Json& config,
                                                                       std::optional<std::string_view> task_url,
                                                                       const Json* overrides) {
  Json body = config;
  auto section_result = prompt_learning_section_mut(body);
  if (!section_result) return err(std::move(section_result).error());
  Json* section = *section_result;

  // Overrides that are absent or not an object act as an empty map.
  const Json overrides_map = overrides && overrides->is_object() ? *overrides : Json::object();
  // URL sources in order: the overrides' task_url, the argument, the section's container_url, then
  // the CONTAINER_URL environment variable.
  std::optional<std::string> url;
  if (const std::string* t = string_member(overrides_map, "task_url")) {
    url = *t;
  } else if (task_url) {
    url = std::string(*task_url);
  } else if (const std::string* c = string_member(*section, "container_url")) {
    url = *c;
  } else {
    url = env::get("CONTAINER_URL");
  }
  if (url) {
    (*section)["container_url"] = *url;
  } else {
    const std::string* id = string_member(*section, "container_id");
    // Only with no URL from any source must a non-blank container_id be present.
    if (id == nullptr || text::is_blank(*id)) return err(invalid("container_url or container_id is required"));
  }

  const std::string* algo = string_member(*section, "algorithm");
  // A missing or non-string algorithm counts as "gepa"; any other name skips both seed steps.
  const std::string algorithm = algo ? *algo : std::string("gepa");
  if (algorithm == "gepa") {
    if (auto r = resolve_gepa_seeds(*section); !r) return err(std::move(r).error());
  } else if (algorithm == "mipro") {
    if (auto r = normalize_mipro(*section); !r) return err(std::move(r).error());
  }

  const Json* nested = member(overrides_map, "overrides");
  // A nested "overrides" object replaces the outer map as the set to apply. The four control keys
  // are removed either way, so {"backend": "b", "x": 1} merges only {"x": 1}.
  Json proper = nested && nested->is_object() ? *nested : overrides_map;
  for (const char* key : {"backend", "task_url", "metadata", "auto_start"}) proper.erase(key);
  if (!proper.empty()) {
    // A merge failure keeps its message but is reported as a validation error.
    if (auto r = config::deep_update(body, proper); !r) return err(invalid(r.error().message()));
  }
  if (algorithm == "mipro") {
    auto again = prompt_learning_section_mut(body);
    if (!again) return err(std::move(again).error());
    if (auto r = normalize_mipro(**again); !r) return err(std::move(r).error());
  }
  if (!body.is_object() || !body.contains("prompt_learning"))
    return err(invalid("config_dict must have 'prompt_learning' key"));

  const Json* meta = member(overrides_map, "metadata");
  Json metadata = meta && meta->is_object() ? *meta : Json::object();
  if (const std::string* backend = string_member(overrides_map, "backend"))
    metadata["backend_base_url"] = ensure_api_base(*backend);
  const Json* auto_start = member(overrides_map, "auto_start");

  Json payload = Json::object();
  payload["algorithm"] = algorithm;
  // A missing or non-boolean auto_start becomes true.
  payload["auto_start"] = auto_start && auto_start->is_boolean() ? auto_start->get<bool>() : true;
  payload["config_body"] = std::move(body);
  payload["metadata"] = std::move(metadata);
  payload["overrides"] = std::move(proper);
  // The returned URL is empty when the job relies on container_id.
  return std::make_pair(std::move(payload), url.value_or(std::string()));
}

}  // namespace orchestration::builders
