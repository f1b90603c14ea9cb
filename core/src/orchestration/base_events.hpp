// The fixed wire shape of an optimization job's events: the base record
// every job event carries, and the job-level and candidate-level events
// that keep the base fields at their own level. Besides reading and the
// written form (every field, declaration order), each has a dict form that
// moves the event's own fields into its payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records.hpp"

namespace orchestration {

using Json = nlohmann::json;

struct BaseJobEvent {
  std::string job_id;
  std::int64_t seq = 0;
  std::string ts;
  std::string type;
  std::string level;
  std::string message;
  Json data;
  std::optional<std::string> run_id;

  // The seven fields (data always, null included) and run_id only when
  // set.
  Json to_dict_value() const;
};
const records::RecordDesc& record_desc(const BaseJobEvent*);

namespace base_events {

struct JobEvent {
  BaseJobEvent base;
  std::optional<std::string> status;

  // The base dict; a set status goes into `data` when that is an object,
  // and nowhere otherwise.
  Json to_dict_value() const;
};
const records::RecordDesc& record_desc(const JobEvent*);

struct CandidateEvent {
  BaseJobEvent base;
  std::optional<std::string> candidate_id;
  std::optional<std::string> status;

  // As JobEvent's, with candidate_id and then status.
  Json to_dict_value() const;
};
const records::RecordDesc& record_desc(const CandidateEvent*);

}  // namespace base_events
}  // namespace orchestration
