/*
 * Builds the field descriptors of the two boundary-message records. Each is a static constexpr
 * table that pairs a member pointer with its field name, so it is built once and the returned
 * reference stays valid for the whole program.
 */
#include "tracing/messages.hpp"

namespace tracing {

using records::dflt;

const records::RecordDesc& record_desc(const MessageContent*) {
  // The entries follow the struct's member order.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&MessageContent::text>("text"),
      dflt<&MessageContent::json_payload>("json_payload"),
  };
  static constexpr records::RecordDesc kDesc{"MessageContent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const MarkovBlanketMessage*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&MarkovBlanketMessage::content>("content"),
      dflt<&MarkovBlanketMessage::message_type>("message_type"),
      dflt<&MarkovBlanketMessage::time_record>("time_record"),
      dflt<&MarkovBlanketMessage::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"MarkovBlanketMessage", kFields};
  return kDesc;
}

}  // namespace tracing
