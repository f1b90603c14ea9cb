// The two event records shared by the core's event polling and the Python
// frame: one normalised job event and the result of one poll. Both are
// written field by field in declaration order, absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.hpp"

namespace core_types {

struct CoreEvent {
  // -1 when the raw event carries no usable sequence number.
  std::int64_t seq = -1;
  // "unknown" when the raw event names none.
  std::string type = "unknown";
  std::optional<std::string> message;
  nlohmann::json data_json;
  // As the backend sent it; never parsed.
  std::optional<std::string> ts;
};
const records::RecordDesc& record_desc(const CoreEvent*);

struct EventPollResponse {
  std::vector<CoreEvent> events;
  std::optional<std::int64_t> next_seq;
  std::optional<bool> has_more;
};
const records::RecordDesc& record_desc(const EventPollResponse*);

}  // namespace core_types
