/*
 * Implements the offline-jobs client over a borrowed HttpClient. Each operation first validates
 * its input locally, through job_path or the job_payloads canonicalizers, so bad input fails
 * before any request is sent. It then awaits one HTTP call and turns any HttpError into a
 * CoreError with map_http_error. Submissions share submit_body and status changes share
 * change_status. poll_until_complete loops over get_status with a steady_timer until it sees a
 * terminal status, reaches the deadline or hits ten failed reads in a row.
 */
#include "api/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/routes.hpp"
#include "diagnostics.hpp"
#include "http_engine.hpp"
#include "polling.hpp"
#include "text.hpp"

namespace api::jobs {

namespace asio = boost::asio;
using diagnostics::write_stderr_line;
using types::PolicyJobStatus;
using types::PromptLearningResult;

// Each HttpError kind is mapped by inspecting the matching detail accessor inside its case.
CoreError map_http_error(http::HttpError error) {
  using K = http::HttpError::Kind;
  switch (error.kind()) {
    case K::Request: {
      const auto* t = error.as_request();
      // Transport failures keep both the error text and the status reported by the request detail.
      return CoreError::http(HttpTransportError{t->text, t->status});
    }
    case K::InvalidUrl:
    case K::JsonParse:
      return CoreError::internal(error.display());
    case K::Response: {
      const HttpErrorDetail& d = *error.as_response();
      if (d.status == 401 || d.status == 403) return CoreError::authentication("authentication failed: " + d.display());
      if (d.status == 429) {
        // If the 429 detail cannot be read as usage-limit information, that parse error is
        // returned in place of the usage-limit error.
        auto limit = UsageLimitInfo::from_http_429("jobs", d);
        if (!limit) return std::move(limit).error();
        return CoreError::usage_limit(std::move(limit).value());
      }
      return CoreError::http_response(d);
    }
  }
  // Reached only for a kind value outside the cases listed above.
  return CoreError::internal(error.display());
}

CoreError invalid_job_id(std::string_view job_id) {
  return CoreError::invalid_input(fmt::format("invalid job id \"{}\": it names no job", job_id));
}

// routes::id_segment returns no value for ids that name no job; those are reported with the id
// quoted in the message.
CoreResult<std::string> job_segment(std::string_view job_id) {
  auto segment = routes::id_segment(job_id);
  if (!segment) return err(invalid_job_id(job_id));
  return std::move(*segment);
}

// Example: "abc" gives "/api/v1/offline/jobs/abc".
CoreResult<std::string> job_path(std::string_view job_id) {
  auto segment = job_segment(job_id);
  if (!segment) return err(std::move(segment).error());
  std::string path(kOfflineJobsPath);
  path += '/';
  path += *segment;
  return path;
}

namespace {

// The timeout as it appears in the deadline message: no decimals, rounded
// to the nearest whole number (ties to even, as printf does).
std::string whole_seconds(double secs) { return fmt::format("{:.0f}", secs); }

}  // namespace

// The requested id is passed to the parser as the fallback job id when the answer carries none.
asio::awaitable<CoreResult<PromptLearningResult>> JobsClient::get_status(std::string job_id) const {
  auto path = job_path(job_id);
  if (!path) co_return err(std::move(path).error());
  auto answer = co_await http_->get_json(*path);
  if (!answer) co_return err(map_http_error(std::move(answer).error()));
  co_return parse_prompt_learning_result(std::move(answer).value(), job_id);
}

// The raw flag only changes how an unparsable response body is reported. Raw submissions get
// "invalid JSON response: " plus the body text; typed ones go through map_http_error and become
// Internal with the error's display text.
asio::awaitable<CoreResult<std::string>> JobsClient::submit_body(Json body, std::optional<std::string> worker_token,
                                                                 bool raw) const {
  std::optional<http::HeaderMap> headers;
  if (worker_token) {
    // The token goes into a header: whatever could end the header line is
    // refused before anything is sent.
    if (!http_engine::is_valid_header_value(*worker_token)) {
      co_return err(CoreError::validation("invalid OrvanTunnel worker token"));
    }
    // The header map exists only when a token was given; without one, the plain post_json call is
    // used.
    headers.emplace().add(std::string(kWorkerTokenHeader), std::move(*worker_token));
  }
  // Plain statements: g++ 12 mishandles co_await inside a conditional
  // expression.
  std::optional<Result<types::JobSubmitResponse, http::HttpError>> answer;
  if (headers) {
    answer.emplace(
        co_await http_->post_json_with_headers<types::JobSubmitResponse>(kOfflineJobsPath, body, headers));
  } else {
    answer.emplace(co_await http_->post_json<types::JobSubmitResponse>(kOfflineJobsPath, body));
  }
  if (!*answer) {
    http::HttpError e = std::move(*answer).error();
    if (raw && e.kind() == http::HttpError::Kind::JsonParse) {
      co_return err(CoreError::internal("invalid JSON response: " + *e.text()));
    }
    co_return err(map_http_error(std::move(e)));
  }
  // Only the job id from the submit response is returned to the caller.
  co_return std::move((*answer)->job_id);
}

asio::awaitable<CoreResult<std::string>> JobsClient::submit_raw_with_worker_token(
    Json request, std::optional<std::string> worker_token) const {
  // Canonicalization errors are returned before any request is made.
  auto body = canonicalize_raw_offline_request(std::move(request));
  if (!body) co_return err(std::move(body).error());
  co_return co_await submit_body(std::move(body).value(), std::move(worker_token), true);
}

asio::awaitable<CoreResult<std::string>> JobsClient::submit_gepa(types::GepaJobRequest request) const {
  // The token is copied out first so that it can be sent as a header through submit_body.
  std::optional<std::string> token = request.container_worker_token;
  auto body = canonicalize_offline_create_payload(types::to_json_value(request), "gepa_offline");
  if (!body) co_return err(std::move(body).error());
  co_return co_await submit_body(std::move(body).value(), std::move(token), false);
}

asio::awaitable<CoreResult<std::string>> JobsClient::submit_mipro(types::MiproJobRequest request) const {
  std::optional<std::string> token = request.container_worker_token;
  auto body = canonicalize_offline_create_payload(types::to_json_value(request), "mipro_offline");
  if (!body) co_return err(std::move(body).error());
  co_return co_await submit_body(std::move(body).value(), std::move(token), false);
}

// Sends a PATCH to the job's path whose body carries only "reason" and "status".
asio::awaitable<CoreResult<void>> JobsClient::change_status(std::string job_id, std::string_view status,
                                                            std::optional<std::string> reason) const {
  auto path = job_path(job_id);
  if (!path) co_return err(std::move(path).error());
  // {"reason": ..., "status": ...}: the reason record's member, or null.
  Json written = records::to_json(types::ReasonRequest{std::move(reason)});
  Json body = Json::object();
  auto it = written.find("reason");
  // When the written record has no reason member, the reason is sent as null.
  body["reason"] = it != written.end() ? std::move(*it) : Json();
  body["status"] = std::string(status);
  auto answer = co_await http_->patch_json(*path, body);
  if (!answer) co_return err(map_http_error(std::move(answer).error()));
  co_return CoreResult<void>();
}

// pause sends "paused", cancel sends "cancelled" and resume sends "running"; all three share
// change_status.
asio::awaitable<CoreResult<void>> JobsClient::pause(std::string job_id, std::optional<std::string> reason) const {
  return change_status(std::move(job_id), "paused", std::move(reason));
}

asio::awaitable<CoreResult<void>> JobsClient::cancel(std::string job_id, std::optional<std::string> reason) const {
  return change_status(std::move(job_id), "cancelled", std::move(reason));
}

asio::awaitable<CoreResult<void>> JobsClient::resume(std::string job_id, std::optional<std::string> reason) const {
  return change_status(std::move(job_id), "running", std::move(reason));
}

asio::awaitable<CoreResult<PromptLearningResult>> JobsClient::poll_until_complete(std::string job_id,
                                                                                 double timeout_secs,
                                                                                 double interval_secs) const {
  const auto start = std::chrono::steady_clock::now();
  // wait_from_seconds yields no value for timeouts it cannot turn into a clock duration, and those
  // are refused.
  const auto timeout = polling::wait_from_seconds(timeout_secs);
  if (!timeout) {
    co_return err(CoreError::invalid_input(
        fmt::format("timeout_secs must be a finite, non-negative number of seconds, got {}", timeout_secs)));
  }
  // No read of an id that names no job can succeed: refused now rather than
  // retried as ten failed reads.
  if (auto path = job_path(job_id); !path) co_return err(std::move(path).error());
  // A negative or NaN interval reads the status without pause; a huge one
  // saturates (and every sleep ends at the deadline anyway).
  const polling::BackoffConfig backoff{text::saturating_f64_to_u64(interval_secs * 1000.0), 60000, 4};
  constexpr std::uint32_t kMaxConsecutiveErrors = 10;
  std::uint32_t errors = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The comparison is strict, so a loop that wakes exactly at the deadline still reads the
    // status once more.
    if (elapsed > *timeout) {
      co_return err(CoreError::timeout(
          fmt::format("job {} did not complete within {} seconds", job_id, whole_seconds(timeout_secs))));
    }

    // After a good read the backoff attempt is 0. After a failed read it is the count of
    // consecutive failures, so sleeps grow only while reads keep failing.
    std::uint32_t attempt = 0;
    auto status = co_await get_status(job_id);
    if (!status) {
      if (++errors >= kMaxConsecutiveErrors) {
        co_return err(CoreError::internal(
            fmt::format("too many consecutive errors polling job {}: {}", job_id, status.error().display())));
      }
      attempt = errors;
    } else {
      // Any successful read clears the failure count, so only an unbroken run of ten failures ends
      // the poll.
      errors = 0;
      PromptLearningResult& r = *status;
      switch (r.status.value()) {
        // A paused job ends the poll like a finished one and is returned to the caller, with a
        // note on stderr.
        case PolicyJobStatus::Paused:
          write_stderr_line(fmt::format("[orvan_ai_core] Job {} is paused", diagnostics::escape_controls(job_id)));
          co_return std::move(r);
        case PolicyJobStatus::Succeeded:
          co_return std::move(r);
        case PolicyJobStatus::Failed:
          // The error text comes from the server: printed with its control
          // characters escaped.
          write_stderr_line(fmt::format("[orvan_ai_core] Job {} FAILED: {}", diagnostics::escape_controls(job_id),
                                        r.error ? diagnostics::escape_controls(*r.error) : std::string("unknown")));
          co_return std::move(r);
        case PolicyJobStatus::Cancelled:
          write_stderr_line(fmt::format("[orvan_ai_core] Job {} was cancelled", diagnostics::escape_controls(job_id)));
          co_return std::move(r);
        case PolicyJobStatus::Pending:
        case PolicyJobStatus::Queued:
        case PolicyJobStatus::Running:
          break;
      }
    }

    // Sleeping past the deadline only delays the timeout: stop just after it.
    const auto backoff_ms = polling::calculate_backoff(backoff, attempt);
    // Whatever the backoff returns, the delay never exceeds polling::kMaxWait.
    const std::chrono::nanoseconds delay =
        backoff_ms > std::chrono::duration_cast<std::chrono::milliseconds>(polling::kMaxWait)
            ? polling::kMaxWait
            : std::chrono::nanoseconds(backoff_ms);
    // This is the time left to the deadline plus 1 ms, so the wake lands just past it and the
    // strict check above ends the loop without another read. Example: with a 10 s timeout, 9.5 s
    // elapsed and a 2 s delay, the sleep is 501 ms.
    const auto left = *timeout - (std::chrono::steady_clock::now() - start) + std::chrono::milliseconds(1);
    // A deadline already passed clamps the sleep to zero, and the timer is skipped.
    const auto sleep = std::min<std::chrono::nanoseconds>(delay, std::max<std::chrono::nanoseconds>(left, {}));
    if (sleep.count() > 0) {
      timer.expires_after(sleep);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace api::jobs
