// Boundary messages of a traced session and their bodies.
#pragma once

#include <optional>
#include <string>

#include "records.hpp"
#include "tracing/json_map.hpp"
#include "tracing/time_record.hpp"

namespace tracing {

// Plain text, a JSON payload carried as text, or both.
struct MessageContent {
  std::optional<std::string> text;
  std::optional<std::string> json_payload;

  bool operator==(const MessageContent&) const = default;
};

struct MarkovBlanketMessage {
  MessageContent content;
  std::string message_type;
  TimeRecord time_record;
  JsonMap metadata;

  bool operator==(const MarkovBlanketMessage&) const = default;
};

const records::RecordDesc& record_desc(const MessageContent*);
const records::RecordDesc& record_desc(const MarkovBlanketMessage*);

}  // namespace tracing
