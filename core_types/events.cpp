/*
 * Describes CoreEvent and EventPollResponse to the records JSON codec. Each entry binds a member
 * to its JSON key and is marked req or opt.
 */
#include "core_types/events.hpp"

namespace core_types {

const records::RecordDesc& record_desc(const CoreEvent*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&CoreEvent::seq>("seq"),
      records::req<&CoreEvent::type>("type"),
      records::opt<&CoreEvent::message>("message"),
      records::req<&CoreEvent::data_json>("data_json"),
      records::opt<&CoreEvent::ts>("ts"),
  };
  // No omit_absent flag is passed, unlike the x402 tables, so the descriptor's default decides how
  // absent optional fields are written.
  static constexpr records::RecordDesc kDesc{"CoreEvent", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const EventPollResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&EventPollResponse::events>("events"),
      records::opt<&EventPollResponse::next_seq>("next_seq"),
      records::opt<&EventPollResponse::has_more>("has_more"),
  };
  static constexpr records::RecordDesc kDesc{"EventPollResponse", kFields};
  return kDesc;
}

}  // namespace core_types
