/*
 * Describes each event record to the records layer as a static field table, and builds its dict
 * form by hand. The base table marks six fields required and data and run_id defaulted. The job
 * and candidate tables take in the base fields through one flat entry and add their own defaulted
 * fields; their dict forms start from the base dict and copy those fields into its payload.
 */
#include "orchestration/base_events.hpp"

namespace orchestration {

using records::dflt;
using records::req;

const records::RecordDesc& record_desc(const BaseJobEvent*) {
  // Static constexpr storage keeps the returned reference valid for the whole run, and every call
  // returns the same table.
  static constexpr records::FieldDesc kFields[] = {
      req<&BaseJobEvent::job_id>("job_id"), req<&BaseJobEvent::seq>("seq"),
      req<&BaseJobEvent::ts>("ts"),         req<&BaseJobEvent::type>("type"),
      req<&BaseJobEvent::level>("level"),   req<&BaseJobEvent::message>("message"),
      dflt<&BaseJobEvent::data>("data"),    dflt<&BaseJobEvent::run_id>("run_id"),
  };
  static constexpr records::RecordDesc kDesc{"BaseJobEvent", kFields};
  return kDesc;
}

Json BaseJobEvent::to_dict_value() const {
  Json out = Json::object();
  out["job_id"] = job_id;
  out["seq"] = seq;
  out["ts"] = ts;
  out["type"] = type;
  out["level"] = level;
  out["message"] = message;
  out["data"] = data;
  // An unset run_id leaves the key out, while data is always written, null included.
  if (run_id) out["run_id"] = *run_id;
  return out;
}

namespace base_events {
namespace {

// Sets `key` inside the dict's payload when that is an object.
void put_in_data(Json& dict, const char* key, const std::optional<std::string>& value) {
  // The base dict always holds "data", so this lookup finds it; when the payload is null, an array
  // or a scalar, it keeps its value and the field is dropped.
  Json& data = dict["data"];
  if (value && data.is_object()) data[key] = *value;
}

}  // namespace

const records::RecordDesc& record_desc(const JobEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      records::flat<&JobEvent::base>(),
      dflt<&JobEvent::status>("status"),
  };
  static constexpr records::RecordDesc kDesc{"JobEvent", kFields};
  return kDesc;
}

Json JobEvent::to_dict_value() const {
  Json out = base.to_dict_value();
  put_in_data(out, "status", status);
  return out;
}

const records::RecordDesc& record_desc(const CandidateEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      records::flat<&CandidateEvent::base>(),
      dflt<&CandidateEvent::candidate_id>("candidate_id"),
      dflt<&CandidateEvent::status>("status"),
  };
  static constexpr records::RecordDesc kDesc{"CandidateEvent", kFields};
  return kDesc;
}

Json CandidateEvent::to_dict_value() const {
  Json out = base.to_dict_value();
  put_in_data(out, "candidate_id", candidate_id);
  // Each value overwrites a payload key of the same name, in this order.
  put_in_data(out, "status", status);
  return out;
}

}  // namespace base_events
}  // namespace orchestration
