// The typed records of the job API: GEPA and MIPRO job requests with their
// algorithm and policy settings, the body of a pause or cancel request, the
// remote job status, the answer of a submission and the job result handed
// back to Python. Nothing here talks to the network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.hpp"

namespace api::types {

using Json = nlohmann::json;

std::string default_gepa_algorithm();
std::string default_mipro_algorithm();

struct GepaConfig {
  std::int32_t generations = 3;
  std::int32_t population_size = 10;
  double mutation_rate = 0.1;
  double crossover_rate = 0.5;
  std::int32_t elite_count = 2;
  std::vector<std::int64_t> train_seeds;
  std::vector<std::int64_t> validation_seeds;
};
const records::RecordDesc& record_desc(const GepaConfig*);

struct MiproConfig {
  std::int32_t iterations = 5;
  std::int32_t num_candidates = 10;
  std::vector<std::int64_t> train_seeds;
  std::vector<std::int64_t> validation_seeds;
};
const records::RecordDesc& record_desc(const MiproConfig*);

// The policy model. Members that name no field are kept in `extra` and
// written back beside the named ones, in the same object.
struct PolicyConfig {
  std::string model;
  std::string provider;
  std::optional<double> temperature;
  std::optional<std::int32_t> max_tokens;
  std::map<std::string, Json> extra;
};

struct GepaJobRequest {
  std::string algorithm = default_gepa_algorithm();
  std::string container_url;
  // Sent as a header by the jobs client, never as part of the body.
  std::optional<std::string> container_worker_token;
  std::string env_name;
  PolicyConfig policy;
  GepaConfig gepa;
};
const records::RecordDesc& record_desc(const GepaJobRequest*);

struct MiproJobRequest {
  std::string algorithm = default_mipro_algorithm();
  std::string container_url;
  std::optional<std::string> container_worker_token;
  std::string env_name;
  PolicyConfig policy;
  MiproConfig mipro;
};
const records::RecordDesc& record_desc(const MiproJobRequest*);

// The body of a pause or cancel request (both have this one form); an
// absent reason is left out.
struct ReasonRequest {
  std::optional<std::string> reason;
};
const records::RecordDesc& record_desc(const ReasonRequest*);
using PauseRequest = ReasonRequest;
using CancelRequest = ReasonRequest;

// The status of a job on the backend.
class PolicyJobStatus {
 public:
  enum Value : std::uint8_t { Pending, Queued, Running, Paused, Succeeded, Failed, Cancelled };

  constexpr PolicyJobStatus(Value v) noexcept : value_(v) {}  // NOLINT: implicit on purpose

  // Full Unicode lower-casing, no trimming, then an exact match of the seven
  // words; "canceled" also reads as Cancelled.
  static std::optional<PolicyJobStatus> from_str(std::string_view text);

  // The written form: the lower-case word.
  std::string_view wire() const noexcept;
  // The value's name ("Running"), as diagnostic lines show it.
  std::string_view debug_name() const noexcept;
  constexpr Value value() const noexcept { return value_; }

  friend constexpr bool operator==(PolicyJobStatus a, PolicyJobStatus b) noexcept { return a.value_ == b.value_; }

 private:
  Value value_;
};

struct JobSubmitResponse {
  std::string job_id;
};
const records::RecordDesc& record_desc(const JobSubmitResponse*);

// The status and result of an offline job as handed to Python. Written with
// absent fields, an empty `sensor_frames` and an empty `lever_versions` left
// out.
struct PromptLearningResult {
  std::string job_id;
  PolicyJobStatus status = PolicyJobStatus::Pending;
  std::optional<double> best_reward;
  std::optional<Json> best_candidate;
  std::optional<Json> lever_summary;
  std::vector<Json> sensor_frames;
  std::map<std::string, std::int64_t> lever_versions;
  std::optional<std::int64_t> best_lever_version;
  std::optional<std::string> error;
  std::optional<std::int32_t> generations_completed;
  std::optional<std::int32_t> candidates_evaluated;
};

// The JSON value forms of the requests. The worker token is never part of
// them.
Json to_json_value(const GepaJobRequest& r);
Json to_json_value(const MiproJobRequest& r);

}  // namespace api::types

namespace records {

template <>
struct Codec<api::types::PolicyConfig> {
  using T = api::types::PolicyConfig;
  static bool read(const Json& v, T& out, std::string& e);
  static bool read_text(json_text::Cursor& c, T& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, T& out, std::string& e);
  static void write(Sink& s, const T& v);
};

template <>
struct Codec<api::types::PromptLearningResult> {
  static void write(Sink& s, const api::types::PromptLearningResult& v);
};

}  // namespace records
