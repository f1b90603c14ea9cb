/*
 * Describes the job API records to the records library as field tables, converts job statuses
 * between their enum values and their words, and gives each job request a JSON value with the
 * worker token removed. PolicyConfig has a hand-written codec that reads both from a parsed JSON
 * value and from a streaming source: it requires model and provider and keeps any other member in
 * `extra`. Writing PromptLearningResult emits job_id and status always, and other fields only when
 * present or non-empty.
 */
#include "api/types.hpp"

#include "text.hpp"

namespace api::types {

std::string default_gepa_algorithm() { return "gepa"; }
std::string default_mipro_algorithm() { return "mipro"; }

// The pointer argument only selects the overload. The field table and descriptor are
// function-local constexpr statics, so every call returns the same descriptor.
const records::RecordDesc& record_desc(const GepaConfig*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&GepaConfig::generations>("generations"),
      records::dflt<&GepaConfig::population_size>("population_size"),
      records::dflt<&GepaConfig::mutation_rate>("mutation_rate"),
      records::dflt<&GepaConfig::crossover_rate>("crossover_rate"),
      records::dflt<&GepaConfig::elite_count>("elite_count"),
      records::dflt<&GepaConfig::train_seeds>("train_seeds"),
      records::dflt<&GepaConfig::validation_seeds>("validation_seeds"),
  };
  static constexpr records::RecordDesc kDesc{"GepaConfig", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const MiproConfig*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&MiproConfig::iterations>("iterations"),
      records::dflt<&MiproConfig::num_candidates>("num_candidates"),
      records::dflt<&MiproConfig::train_seeds>("train_seeds"),
      records::dflt<&MiproConfig::validation_seeds>("validation_seeds"),
  };
  static constexpr records::RecordDesc kDesc{"MiproConfig", kFields};
  return kDesc;
}

// container_worker_token is part of the table, so records::to_json includes it; request_value
// removes it again for the body.
const records::RecordDesc& record_desc(const GepaJobRequest*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&GepaJobRequest::algorithm>("algorithm"),
      records::req<&GepaJobRequest::container_url>("container_url"),
      records::dflt<&GepaJobRequest::container_worker_token>("container_worker_token"),
      records::req<&GepaJobRequest::env_name>("env_name"),
      records::req<&GepaJobRequest::policy>("policy"),
      records::req<&GepaJobRequest::gepa>("gepa"),
  };
  static constexpr records::RecordDesc kDesc{"GepaJobRequest", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const MiproJobRequest*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&MiproJobRequest::algorithm>("algorithm"),
      records::req<&MiproJobRequest::container_url>("container_url"),
      records::dflt<&MiproJobRequest::container_worker_token>("container_worker_token"),
      records::req<&MiproJobRequest::env_name>("env_name"),
      records::req<&MiproJobRequest::policy>("policy"),
      records::req<&MiproJobRequest::mipro>("mipro"),
  };
  static constexpr records::RecordDesc kDesc{"MiproJobRequest", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ReasonRequest*) {
  static constexpr records::FieldDesc kFields[] = {
      records::dflt<&ReasonRequest::reason>("reason"),
  };
  static constexpr records::RecordDesc kDesc{"ReasonRequest", kFields, /*omit_absent=*/true};
  return kDesc;
}

const records::RecordDesc& record_desc(const JobSubmitResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&JobSubmitResponse::job_id>("job_id"),
  };
  static constexpr records::RecordDesc kDesc{"JobSubmitResponse", kFields};
  return kDesc;
}

namespace {

// Both tables are indexed by the Value enumerator, so their order must stay Pending..Cancelled.
// from_str casts the matching index straight to Value.
constexpr std::string_view kStatusWire[] = {"pending", "queued", "running", "paused",
                                            "succeeded", "failed", "cancelled"};
constexpr std::string_view kStatusDebug[] = {"Pending", "Queued", "Running", "Paused",
                                             "Succeeded", "Failed", "Cancelled"};

// Serializes the whole record, then erases the token key. Erasing a key that is absent from a JSON
// object leaves it unchanged.
template <class R>
Json request_value(const R& r) {
  Json v = records::to_json(r);
  v.erase("container_worker_token");
  return v;
}

}  // namespace

std::optional<PolicyJobStatus> PolicyJobStatus::from_str(std::string_view text) {
  // For example, "RUNNING" folds to "running" and matches index 2, giving Running. "Canceled"
  // folds to "canceled", which fails the loop and is caught by the spelling check after it.
  const std::string folded = text::to_lower(text);
  for (std::size_t i = 0; i < std::size(kStatusWire); ++i) {
    if (folded == kStatusWire[i]) return PolicyJobStatus(static_cast<Value>(i));
  }
  if (folded == "canceled") return PolicyJobStatus(Cancelled);
  return std::nullopt;
}

// value_ is always one of the seven enumerators, so indexing cannot leave the tables.
std::string_view PolicyJobStatus::wire() const noexcept { return kStatusWire[value_]; }
std::string_view PolicyJobStatus::debug_name() const noexcept { return kStatusDebug[value_]; }

Json to_json_value(const GepaJobRequest& r) { return request_value(r); }
Json to_json_value(const MiproJobRequest& r) { return request_value(r); }

}  // namespace api::types

namespace records {

using api::types::PolicyConfig;

namespace {

// The four named members of a policy; 0..3, or -1 for a member of `extra`.
int policy_field(std::string_view key) noexcept {
  // The indices match the order of kPolicyFields and the slots of the `seen` arrays.
  if (key == "model") return 0;
  if (key == "provider") return 1;
  if (key == "temperature") return 2;
  if (key == "max_tokens") return 3;
  return -1;
}

constexpr std::string_view kPolicyFields[] = {"model", "provider", "temperature", "max_tokens"};

// Only model and provider are required. The comma expression stores the message and then yields
// false.
bool check_policy_required(const bool (&seen)[4], std::string& e) {
  if (!seen[0]) return e = missing_field("model"), false;
  if (!seen[1]) return e = missing_field("provider"), false;
  return true;
}

}  // namespace

// On a member that fails to read, this returns at once and leaves `out` partly filled. Unknown
// keys are copied into `extra` as they stand.
bool Codec<PolicyConfig>::read(const Json& v, PolicyConfig& out, std::string& e) {
  if (!v.is_object()) return e = invalid_type(v, "struct PolicyConfig"), false;
  bool seen[4] = {};
  for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
    bool ok = true;
    switch (policy_field(key)) {
      case 0: ok = Codec<std::string>::read(item, out.model, e); break;
      case 1: ok = Codec<std::string>::read(item, out.provider, e); break;
      case 2: ok = Codec<std::optional<double>>::read(item, out.temperature, e); break;
      case 3: ok = Codec<std::optional<std::int32_t>>::read(item, out.max_tokens, e); break;
      // `continue` skips the `seen` marking, which only the four named fields have slots for.
      default: out.extra.insert_or_assign(key, item); continue;
    }
    if (!ok) return false;
    // Here policy_field yields 0..3, since unknown keys already continued.
    seen[policy_field(key)] = true;
  }
  return check_policy_required(seen, e);
}

// Unlike read, the source may repeat a key. A repeated named field fails with duplicate_field; a
// repeated unknown key replaces the earlier value in `extra`.
bool Codec<PolicyConfig>::read_source(Source& src, PolicyConfig& out, std::string& e) {
  bool seen[4] = {};
  const bool ok = src.read_map(
      [&](std::string_view key, Source& item, std::string& ie) {
        const int field = policy_field(key);
        if (field < 0) {
          Json value;
          if (!item.read_json(value, ie)) return false;
          out.extra.insert_or_assign(std::string(key), std::move(value));
          return true;
        }
        if (seen[field]) return ie = duplicate_field(kPolicyFields[field]), false;
        // Marked before the value is read, so a second occurrence is refused even if the first one
        // failed partway.
        seen[field] = true;
        switch (field) {
          case 0: return Codec<std::string>::read_source(item, out.model, ie);
          case 1: return Codec<std::string>::read_source(item, out.provider, ie);
          case 2: return Codec<std::optional<double>>::read_source(item, out.temperature, ie);
          // Only field 3 reaches this branch, because field is 0..3 here.
          default: return Codec<std::optional<std::int32_t>>::read_source(item, out.max_tokens, ie);
        }
      },
      e);
  // The required check runs only after a successful map read, so it never overwrites the error
  // message of a failed item.
  return ok && check_policy_required(seen, e);
}

void Codec<PolicyConfig>::write(Sink& s, const PolicyConfig& v) {
  // 4 + extra.size() counts every member that can be written. Fewer are written when temperature
  // or max_tokens is absent.
  s.begin_object(4 + v.extra.size());
  s.write_key("model");
  s.write_string(v.model);
  s.write_key("provider");
  s.write_string(v.provider);
  if (v.temperature) {
    s.write_key("temperature");
    s.write_f64(*v.temperature);
  }
  if (v.max_tokens) {
    s.write_key("max_tokens");
    s.write_i64(*v.max_tokens);
  }
  // Extra members follow the named ones in the map's key order.
  for (const auto& [key, item] : v.extra) {
    s.write_key(key);
    s.write_json(item);
  }
  s.end_object();
}

void Codec<api::types::PromptLearningResult>::write(Sink& s, const api::types::PromptLearningResult& v) {
  // 11 counts every field of the result. For example, a pending job with no other data writes just
  // job_id and "status": "pending".
  s.begin_object(11);
  s.write_key("job_id");
  s.write_string(v.job_id);
  s.write_key("status");
  s.write_string(v.status.wire());
  if (v.best_reward) {
    s.write_key("best_reward");
    s.write_f64(*v.best_reward);
  }
  if (v.best_candidate) {
    s.write_key("best_candidate");
    s.write_json(*v.best_candidate);
  }
  if (v.lever_summary) {
    s.write_key("lever_summary");
    s.write_json(*v.lever_summary);
  }
  if (!v.sensor_frames.empty()) {
    s.write_key("sensor_frames");
    Codec<std::vector<Json>>::write(s, v.sensor_frames);
  }
  if (!v.lever_versions.empty()) {
    s.write_key("lever_versions");
    Codec<std::map<std::string, std::int64_t>>::write(s, v.lever_versions);
  }
  if (v.best_lever_version) {
    s.write_key("best_lever_version");
    s.write_i64(*v.best_lever_version);
  }
  if (v.error) {
    s.write_key("error");
    s.write_string(*v.error);
  }
  if (v.generations_completed) {
    s.write_key("generations_completed");
    s.write_i64(*v.generations_completed);
  }
  if (v.candidates_evaluated) {
    s.write_key("candidates_evaluated");
    s.write_i64(*v.candidates_evaluated);
  }
  s.end_object();
}

}  // namespace records
