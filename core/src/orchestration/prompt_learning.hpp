// The client-side handle of one prompt-learning job: its API client, the
// configuration to submit or the id of an existing job, an optional relay
// worker token and a progress tracker. It submits the job, reads its status,
// polls it, pauses, cancels and resumes it, follows its event stream into
// the tracker until a terminal event, and collects its result.
//
// No lock of its own: each operation takes the job for its whole run, and
// the owner serialises operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "api/types.hpp"
#include "errors.hpp"
#include "orchestration/events.hpp"
#include "orchestration/progress_tracker.hpp"
#include "records.hpp"

namespace orchestration {

namespace prompt_learning {

// The job's result: the backend's status merged with the tracker's figures.
// Written with every key, in declaration order.
struct PromptLearningResult {
  std::string job_id;
  api::types::PolicyJobStatus status = api::types::PolicyJobStatus::Pending;
  std::optional<double> best_reward;
  std::optional<Json> best_candidate;
  std::optional<Json> lever_summary;
  std::vector<Json> sensor_frames;
  std::map<std::string, std::int64_t> lever_versions;
  std::optional<std::int64_t> best_lever_version;
  std::optional<double> baseline_reward;
  std::int32_t candidates_evaluated = 0;
  std::int32_t generations_completed = 0;
  std::optional<std::string> error;
  Json raw;

  // The best candidate's system prompt, else its instruction, else the
  // instruction of its "main" stage: the first that is text.
  std::optional<std::string> get_system_prompt() const;

  // The backend's status as read by the jobs client.
  static PromptLearningResult from_status(api::types::PromptLearningResult status);
};

// What get_results returns.
struct PromptResults {
  std::optional<std::string> best_candidate;
  std::optional<double> best_reward;
  std::optional<Json> lever_summary;
  std::vector<Json> sensor_frames;
  std::map<std::string, std::int64_t> lever_versions;
  std::optional<std::int64_t> best_lever_version;
};
const records::RecordDesc& record_desc(const PromptResults*);

}  // namespace prompt_learning

// The other host of the same deployment for a base URL whose host is, exactly,
// one of the backend's job-API or infrastructure-API hosts; none otherwise.
// Scheme, port, path and query stay; trailing "/" are removed.
std::optional<std::string> mirrored_base_url(std::string_view base_url);

class PromptLearningJob {
 public:
  using EventCallback = std::function<void(const ParsedEvent&)>;

  // The key is the argument (even empty), else ORVAN_API_KEY or the stored
  // credentials, else CoreError::Authentication "ORVAN_API_KEY not found".
  // Nothing is sent.
  static CoreResult<PromptLearningJob> from_job_id(std::string job_id, std::optional<std::string_view> api_key,
                                                   std::optional<std::string_view> base_url);
  static CoreResult<PromptLearningJob> from_dict(Json config, std::optional<std::string_view> api_key,
                                                 std::optional<std::string_view> base_url,
                                                 std::optional<std::string> container_worker_token);

  const std::optional<std::string>& job_id() const noexcept { return job_id_; }
  const ProgressTracker& tracker() const noexcept { return tracker_; }
  const api::OrvanClient& client() const noexcept { return client_; }
  std::optional<std::string> mirrored_status_base_url() const { return mirrored_base_url(client_.base_url()); }

  boost::asio::awaitable<CoreResult<std::string>> submit();
  boost::asio::awaitable<CoreResult<prompt_learning::PromptLearningResult>> get_status();
  boost::asio::awaitable<CoreResult<prompt_learning::PromptLearningResult>> poll_until_complete(double timeout_secs,
                                                                                               double interval_secs);
  boost::asio::awaitable<CoreResult<void>> pause(std::optional<std::string> reason);
  boost::asio::awaitable<CoreResult<void>> cancel(std::optional<std::string> reason);
  boost::asio::awaitable<CoreResult<void>> resume(std::optional<std::string> reason);
  boost::asio::awaitable<CoreResult<prompt_learning::PromptResults>> get_results();

  // Follows the job's event stream into the tracker until the first
  // terminal event (progress lines "[PL] ..." on standard error), then reads
  // the final status (once more at the mirrored host after a 404) and
  // returns it merged with the tracker's figures. `timeout_secs` bounds the
  // whole stream. Events folded in before a failure stay in the tracker.
  boost::asio::awaitable<CoreResult<prompt_learning::PromptLearningResult>> stream_until_complete(
      double timeout_secs, EventCallback on_event = {});

 private:
  PromptLearningJob(api::OrvanClient client, std::optional<std::string> job_id, Json config,
                    std::optional<std::string> token)
      : client_(std::move(client)), job_id_(std::move(job_id)), container_worker_token_(std::move(token)),
        config_(std::move(config)) {}

  static CoreResult<api::OrvanClient> make_client(std::optional<std::string_view> api_key,
                                                  std::optional<std::string_view> base_url);
  CoreResult<std::string> require_id() const;

  ProgressTracker tracker_;
  api::OrvanClient client_;
  std::optional<std::string> job_id_;
  std::optional<std::string> container_worker_token_;
  Json config_;
};

}  // namespace orchestration

namespace records {

template <>
struct Codec<orchestration::prompt_learning::PromptLearningResult> {
  static void write(Sink& s, const orchestration::prompt_learning::PromptLearningResult& v);
};

}  // namespace records
