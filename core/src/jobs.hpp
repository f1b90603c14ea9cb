// The local lifecycle of one job, kept in the caller's process: a small
// state machine that refuses transitions that are not allowed, stamps start
// and end times and records each transition as a lifecycle event. Also the
// tolerant reader of job-status words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "records.hpp"

namespace jobs {

using Json = nlohmann::json;

class JobStatus {
 public:
  enum Value : std::uint8_t { Pending, Queued, Running, Paused, Succeeded, Failed, Cancelled };

  constexpr JobStatus(Value v) noexcept : value_(v) {}  // NOLINT: implicit on purpose

  // Trims, lower-cases, turns ASCII spaces into "_", then reads the status
  // words and their synonyms ("in_progress", "success", "complete",
  // "completed", "failure", "error", "canceled", "cancel").
  static std::optional<JobStatus> from_str(std::string_view text);
  // The lower-case word.
  std::string_view display() const noexcept;
  constexpr Value value() const noexcept { return value_; }
  bool is_terminal() const noexcept { return value_ == Succeeded || value_ == Failed || value_ == Cancelled; }

  friend constexpr bool operator==(JobStatus a, JobStatus b) noexcept { return a.value_ == b.value_; }

 private:
  Value value_;
};

// One lifecycle event; "data" and "message" are left out when absent.
struct JobEvent {
  std::string type;
  std::string job_id;
  std::int64_t seq = 0;
  double timestamp = 0;
  std::optional<Json> data;
  std::optional<std::string> message;
};
const records::RecordDesc& record_desc(const JobEvent*);

class JobLifecycle {
 public:
  explicit JobLifecycle(std::string job_id) : job_id_(std::move(job_id)) {}

  CoreResult<JobEvent> start_with_data(std::optional<Json> data, std::optional<std::string> message);
  CoreResult<JobEvent> complete_with_message(std::optional<Json> data, std::optional<std::string> message);
  CoreResult<JobEvent> fail_with_data(std::optional<std::string> error, std::optional<Json> data);
  CoreResult<JobEvent> cancel_with_message(std::optional<std::string> message);

  // None before the start; the end (or now, while running) minus the start.
  std::optional<double> elapsed_seconds() const;

  const std::string& job_id() const noexcept { return job_id_; }
  JobStatus status() const noexcept { return status_; }
  std::optional<double> started_at() const noexcept { return started_at_; }
  std::optional<double> ended_at() const noexcept { return ended_at_; }
  const std::vector<JobEvent>& events() const noexcept { return events_; }

 private:
  enum class Kind : std::uint8_t { InProgress, Completed, Failed, Cancelled };

  JobEvent emit(Kind kind, std::optional<Json> data, std::optional<std::string> message);
  CoreError refuse(std::string_view action) const;
  // The data of an ending transition, with "error" and "elapsed_seconds"
  // set when it is an object.
  Json ending_data(std::optional<Json> data, const std::optional<std::string>& error) const;

  std::string job_id_;
  JobStatus status_ = JobStatus::Pending;
  std::optional<double> started_at_;
  std::optional<double> ended_at_;
  std::vector<JobEvent> events_;
};

// Seconds since the Unix epoch with fraction; 0 for a clock before it.
double unix_now() noexcept;

}  // namespace jobs
