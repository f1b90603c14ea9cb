/*
 * Holds the pure payload logic for offline jobs. A status answer is read field by field into
 * PromptLearningResultWire through the records descriptor, and then checked and copied into a
 * PromptLearningResult. A submitted request runs the other way: its kind is derived from the
 * algorithm name when absent, and canonicalize_offline_create_payload reshapes it into the create
 * body. Everything works on values passed in, with no shared state.
 */
#include "api/job_payloads.hpp"

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "json_members.hpp"
#include "text.hpp"

namespace api::jobs {

// The pointer parameter only selects this overload by its type; its value is never read.
const records::RecordDesc& record_desc(const PromptLearningResultWire*) {
  using W = PromptLearningResultWire;
  // Every field may be missing, in the object and in the array form.
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&W::job_id>("job_id"),
      records::dflt<&W::status>("status"),
      records::dflt<&W::best_reward>("best_reward"),
      records::dflt<&W::best_candidate>("best_candidate"),
      records::dflt<&W::lever_summary>("lever_summary"),
      records::dflt<&W::sensor_frames>("sensor_frames"),
      records::dflt<&W::lever_versions>("lever_versions"),
      records::dflt<&W::best_lever_version>("best_lever_version"),
      records::dflt<&W::error>("error"),
      records::dflt<&W::generations_completed>("generations_completed"),
      records::dflt<&W::candidates_evaluated>("candidates_evaluated"),
  };
  // Static constexpr, so one descriptor serves every call and is never rebuilt.
  static constexpr records::RecordDesc kDesc{"PromptLearningResultWire", kFields};
  return kDesc;
}

// Status is the one field the wire form lets go missing but the result requires; every other
// member is copied or moved across as read.
CoreResult<types::PromptLearningResult> parse_prompt_learning_result(Json value, std::string_view job_id) {
  auto wire = records::from_json<PromptLearningResultWire>(value);
  if (!wire) return err(CoreError::protocol("invalid prompt learning status payload: " + wire.error().message));
  PromptLearningResultWire& w = *wire;
  if (!w.status) return err(CoreError::protocol("missing required field: status"));
  // A status string that from_str does not recognise is refused rather than defaulted.
  const auto status = types::PolicyJobStatus::from_str(*w.status);
  // The status is server text: it must not drive a terminal or forge a line.
  if (!status) return err(CoreError::protocol("invalid job status: " + diagnostics::escape_controls(*w.status)));

  types::PromptLearningResult r;
  // Example: an answer without job_id, read for "j7", yields job_id "j7".
  r.job_id = w.job_id ? std::move(*w.job_id) : std::string(job_id);
  r.status = *status;
  r.best_reward = w.best_reward;
  r.best_candidate = std::move(w.best_candidate);
  r.lever_summary = std::move(w.lever_summary);
  r.sensor_frames = std::move(w.sensor_frames);
  r.lever_versions = std::move(w.lever_versions);
  r.best_lever_version = w.best_lever_version;
  r.error = std::move(w.error);
  r.generations_completed = w.generations_completed;
  r.candidates_evaluated = w.candidates_evaluated;
  return r;
}

namespace {

// The same message covers both a missing algorithm and an unknown one.
constexpr const char* kKindRequired = "request kind is required; expected kind in {gepa_offline,mipro_offline}";

using json_members::member;
using json_members::string_member;

// Only the letters A to Z are lowered: the algorithm names are ASCII.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name is trimmed before folding: " GEPA " gives "gepa_offline", and "Voyager" gives
// "mipro_offline".
std::optional<std::string_view> kind_of_algorithm(std::string_view name) {
  const std::string folded = ascii_lower(text::trim(name));
  if (folded == "gepa") return "gepa_offline";
  if (folded == "mipro" || folded == "voyager") return "mipro_offline";
  return std::nullopt;
}

// Any kind other than the two known ones falls back to the generic name.
std::string_view default_system_name(std::string_view kind) {
  if (kind == "gepa_offline") return "sdk-gepa-offline";
  if (kind == "mipro_offline") return "sdk-mipro-offline";
  return "sdk-offline-job";
}

}  // namespace

// Example: {"system":{"name":"  "},"env_name":" bench "} skips the blank system name and returns
// "bench".
std::string derive_system_name(const Json& payload, std::string_view kind) {
  if (const Json* system = member(payload, "system")) {
    if (const std::string* name = string_member(*system, "name"); name && !text::is_blank(*name)) {
      return std::string(text::trim(*name));
    }
  }
  if (const std::string* env_name = string_member(payload, "env_name"); env_name && !text::is_blank(*env_name)) {
    return std::string(text::trim(*env_name));
  }
  return std::string(default_system_name(kind));
}

CoreResult<Json> canonicalize_raw_offline_request(Json request) {
  // A usable kind short-circuits everything: the request is not reshaped or validated further.
  if (const std::string* kind = string_member(request, "kind"); kind && !text::is_blank(*kind)) return request;

  const std::string* name = nullptr;
  // The algorithm inside prompt_learning takes precedence. The top-level one is consulted only
  // when that lookup finds no string, so an unknown nested name is not retried at the top level.
  if (const Json* pl = member(request, "prompt_learning")) name = string_member(*pl, "algorithm");
  if (name == nullptr) name = string_member(request, "algorithm");
  if (name == nullptr) return err(CoreError::validation(kKindRequired));
  const auto kind = kind_of_algorithm(*name);
  if (!kind) return err(CoreError::validation(kKindRequired));
  return canonicalize_offline_create_payload(std::move(request), *kind);
}

// Builds the body from a copy, while the untouched payload stays available to serve as the
// configuration when no explicit config is given.
CoreResult<Json> canonicalize_offline_create_payload(Json payload, std::string_view kind) {
  if (!payload.is_object()) return err(CoreError::validation("request payload must be a JSON object"));

  // The name is taken from the payload as it was given.
  const std::string system_name = derive_system_name(payload, kind);
  Json body = payload;
  // These two are dropped from the body only; the original payload still holds them.
  body.erase("algorithm");
  body.erase("overrides");
  Json config;
  // "config" wins over "config_body". When neither exists, the whole original payload, including
  // algorithm and overrides, becomes the configuration.
  if (auto it = body.find("config"); it != body.end()) {
    config = std::move(*it);
    body.erase(it);
  } else if (auto cb = body.find("config_body"); cb != body.end()) {
    config = std::move(*cb);
    body.erase(cb);
  } else {
    config = std::move(payload);
  }

  body["kind"] = std::string(kind);
  // Defaults only fill gaps; any value the caller gave for these members is kept.
  if (!body.contains("technique")) body["technique"] = "discrete_optimization";
  if (!body.contains("config_mode")) body["config_mode"] = "DEFAULT";
  if (!body.contains("system")) body["system"] = Json{{"name", system_name}, {"reuse", true}};

  // policy_optimization is refused only when prompt_learning is absent; alongside prompt_learning
  // it passes through inside the config.
  const bool has_prompt_learning = config.is_object() && config.contains("prompt_learning");
  if (config.is_object() && config.contains("policy_optimization") && !has_prompt_learning) {
    return err(CoreError::validation("top-level policy_optimization is no longer supported; use prompt_learning"));
  }
  // Example: config {"population":8} becomes {"prompt_learning":{"population":8}}. A non-object
  // config is wrapped the same way.
  if (!has_prompt_learning) config = Json{{"prompt_learning", std::move(config)}};
  body["config"] = std::move(config);
  return body;
}

}  // namespace api::jobs
