/*
 * Parses job status words and moves one job through its statuses, recording each accepted step as
 * a numbered event. JobStatus::from_str maps text onto a status by its position in the word table,
 * or through a synonym. Each JobLifecycle transition first checks the current status, then sets
 * the new status and the start or end time, and only then calls emit, which appends the event to
 * the history. A refused transition returns an INVALID_TRANSITION job error and leaves the status,
 * times and history as they were.
 */
#include "jobs.hpp"

#include <chrono>

#include <fmt/format.h>

#include "text.hpp"

namespace jobs {

namespace {

// from_str turns an index here into a Value, and display reads this table by value_, so its order
// must follow JobStatus::Value.
constexpr std::string_view kStatusWords[] = {"pending", "queued", "running", "paused",
                                             "succeeded", "failed", "cancelled"};

struct Synonym {
  std::string_view word;
  JobStatus::Value status;
};
// Checked only after the canonical words. For example, " Completed" is trimmed and lowered to
// "completed", which matches Succeeded here.
constexpr Synonym kSynonyms[] = {
    {"in_progress", JobStatus::Running}, {"success", JobStatus::Succeeded}, {"completed", JobStatus::Succeeded},
    {"complete", JobStatus::Succeeded},  {"failure", JobStatus::Failed},     {"error", JobStatus::Failed},
    {"canceled", JobStatus::Cancelled},  {"cancel", JobStatus::Cancelled},
};

// Indexed by Kind cast to size_t, so Kind's order must follow this list.
constexpr std::string_view kEventTypes[] = {"job.in_progress", "job.completed", "job.failed", "job.cancelled"};

}  // namespace

double unix_now() noexcept {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0.0 rather than a negative time.
  if (since.count() < 0) return 0.0;
  // Whole seconds and the nanosecond remainder are converted to double separately, which keeps
  // sub-second precision.
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::optional<JobStatus> JobStatus::from_str(std::string_view text) {
  // For example, "In Progress" becomes "in progress", then "in_progress", which matches Running.
  std::string word = text::to_lower(text::trim(text));
  for (char& c : word) {
    if (c == ' ') c = '_';
  }
  for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
    if (word == kStatusWords[i]) return JobStatus(static_cast<Value>(i));
  }
  for (const Synonym& s : kSynonyms) {
    if (word == s.word) return JobStatus(s.status);
  }
  return std::nullopt;
}

std::string_view JobStatus::display() const noexcept { return kStatusWords[value_]; }

const records::RecordDesc& record_desc(const JobEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&JobEvent::type>("type"),
      records::req<&JobEvent::job_id>("job_id"),
      records::req<&JobEvent::seq>("seq"),
      records::req<&JobEvent::timestamp>("timestamp"),
      records::opt<&JobEvent::data>("data"),
      records::opt<&JobEvent::message>("message"),
  };
  static constexpr records::RecordDesc kDesc{"JobEvent", kFields, /*omit_absent=*/true};
  return kDesc;
}

CoreError JobLifecycle::refuse(std::string_view action) const {
  return CoreError::job(JobErrorInfo{job_id_, fmt::format("Cannot {} job in {} status", action, status_.display()),
                                     std::string("INVALID_TRANSITION")});
}

JobEvent JobLifecycle::emit(Kind kind, std::optional<Json> data, std::optional<std::string> message) {
  JobEvent e;
  e.type = std::string(kEventTypes[static_cast<std::size_t>(kind)]);
  e.job_id = job_id_;
  // seq starts at 1 and equals the history length once the event is pushed.
  e.seq = static_cast<std::int64_t>(events_.size()) + 1;
  e.timestamp = unix_now();
  e.data = std::move(data);
  e.message = std::move(message);
  // The history keeps a copy and the caller gets the returned event.
  events_.push_back(e);
  return e;
}

Json JobLifecycle::ending_data(std::optional<Json> data, const std::optional<std::string>& error) const {
  Json out = data ? std::move(*data) : Json::object();
  // Data that is not an object is returned as is, with no error or elapsed time added.
  if (!out.is_object()) return out;
  if (error) out["error"] = *error;
  // A non-finite difference is written as null by every JSON writer.
  if (started_at_) out["elapsed_seconds"] = *ended_at_ - *started_at_;
  return out;
}

CoreResult<JobEvent> JobLifecycle::start_with_data(std::optional<Json> data, std::optional<std::string> message) {
  // Only a pending job can start, so a second start is refused.
  if (status_ != JobStatus::Pending) return err(refuse("start"));
  status_ = JobStatus::Running;
  started_at_ = unix_now();
  return emit(Kind::InProgress, std::move(data), message ? std::move(message) : std::string("Job started"));
}

CoreResult<JobEvent> JobLifecycle::complete_with_message(std::optional<Json> data, std::optional<std::string> message) {
  if (status_ != JobStatus::Running) return err(refuse("complete"));
  status_ = JobStatus::Succeeded;
  ended_at_ = unix_now();
  return emit(Kind::Completed, ending_data(std::move(data), std::nullopt),
              message ? std::move(message) : std::string("Job completed successfully"));
}

CoreResult<JobEvent> JobLifecycle::fail_with_data(std::optional<std::string> error, std::optional<Json> data) {
  // A pending job can fail as well, and its event then has no elapsed_seconds.
  if (status_ != JobStatus::Pending && status_ != JobStatus::Running) return err(refuse("fail"));
  status_ = JobStatus::Failed;
  ended_at_ = unix_now();
  Json payload = ending_data(std::move(data), error);
  return emit(Kind::Failed, std::move(payload), error ? std::move(error) : std::string("Job failed"));
}

CoreResult<JobEvent> JobLifecycle::cancel_with_message(std::optional<std::string> message) {
  // Any status that is not terminal can be cancelled, which includes queued and paused.
  if (status_.is_terminal()) return err(refuse("cancel"));
  status_ = JobStatus::Cancelled;
  ended_at_ = unix_now();
  return emit(Kind::Cancelled, ending_data(std::nullopt, std::nullopt),
              message ? std::move(message) : std::string("Job cancelled"));
}

std::optional<double> JobLifecycle::elapsed_seconds() const {
  if (!started_at_) return std::nullopt;
  // While the job runs, this is measured against the current time, so it grows between calls.
  return (ended_at_ ? *ended_at_ : unix_now()) - *started_at_;
}

}  // namespace jobs
