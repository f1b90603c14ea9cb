// The offline-jobs client: a stateless view over an authenticated
// HttpClient that creates jobs, reads their status, pauses, resumes and
// cancels them and polls them to their end, with the HTTP failures of those
// requests turned into CoreError values.
//
// Operations are awaitables; each keeps copies of its arguments, while the
// client it borrows must outlive the operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/job_payloads.hpp"
#include "api/types.hpp"
#include "errors.hpp"
#include "http.hpp"

namespace api::jobs {

// "/api/v1/offline/jobs": the collection every request of this client uses.
inline constexpr std::string_view kOfflineJobsPath = "/api/v1/offline/jobs";
inline constexpr std::string_view kWorkerTokenHeader = "X-OrvanTunnel-Worker-Token";

// Transport failures stay CoreError::Http, 401/403 become Authentication,
// 429 UsageLimit (tagged "jobs"), other statuses HttpResponse, and
// InvalidUrl/JsonParse Internal.
CoreError map_http_error(http::HttpError error);

// The id percent-encoded as one path segment. An empty id, "." or ".." names
// no job and is refused with invalid_job_id.
CoreResult<std::string> job_segment(std::string_view job_id);
CoreError invalid_job_id(std::string_view job_id);

// The path of one job: the offline-jobs path and the id's segment.
CoreResult<std::string> job_path(std::string_view job_id);

class JobsClient {
 public:
  explicit JobsClient(const http::HttpClient& http) noexcept : http_(&http) {}

  boost::asio::awaitable<CoreResult<types::PromptLearningResult>> get_status(std::string job_id) const;

  boost::asio::awaitable<CoreResult<std::string>> submit_raw_with_worker_token(
      Json request, std::optional<std::string> worker_token) const;
  boost::asio::awaitable<CoreResult<std::string>> submit_gepa(types::GepaJobRequest request) const;
  boost::asio::awaitable<CoreResult<std::string>> submit_mipro(types::MiproJobRequest request) const;

  boost::asio::awaitable<CoreResult<void>> pause(std::string job_id, std::optional<std::string> reason) const;
  boost::asio::awaitable<CoreResult<void>> cancel(std::string job_id, std::optional<std::string> reason) const;
  boost::asio::awaitable<CoreResult<void>> resume(std::string job_id, std::optional<std::string> reason) const;

  // Reads the status until the job is paused, succeeded, failed or
  // cancelled, sleeping by the polling backoff in between (base: the
  // interval; at most 60 s; exponent capped at 4). A timeout that is not a
  // finite, non-negative number of seconds within the clock's range, and an
  // id that names no job, are refused before any request. Ten failed reads
  // in a row end the poll.
  boost::asio::awaitable<CoreResult<types::PromptLearningResult>> poll_until_complete(std::string job_id,
                                                                                      double timeout_secs,
                                                                                      double interval_secs) const;

 private:
  boost::asio::awaitable<CoreResult<std::string>> submit_body(Json body, std::optional<std::string> worker_token,
                                                              bool raw) const;
  boost::asio::awaitable<CoreResult<void>> change_status(std::string job_id, std::string_view status,
                                                         std::optional<std::string> reason) const;

  const http::HttpClient* http_;
};

}  // namespace api::jobs
