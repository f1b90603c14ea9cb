// The server-sent-events decoder: bytes in, events out, fed in pieces of
// any size (a line, a CR LF pair or a UTF-8 character may be split anywhere).
// It follows the event-stream interpretation of the HTML standard: lines end
// at CR LF, LF or CR; one byte-order mark at the very start is dropped;
// lines starting with ":" are comments; "field: value" loses one space after
// the colon, a line without a colon is a field with an empty value; "data"
// lines are joined with LF; a blank line dispatches the event when its data
// is not empty; "retry" counts only when it is all ASCII digits; an "id"
// holding NUL is ignored; an event not ended by a blank line at the end of
// the stream is discarded.
//
// The stream must be UTF-8 and no event may exceed a size limit. Either
// failure is reported once as an error item, and the event it occurred in
// is dropped; decoding goes on with the next event.
//
// Self-contained (no network, no Asio): it can be built and fuzzed alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sse {

// Largest event (its data plus the line being read) the decoder keeps.
inline constexpr std::size_t kMaxEventBytes = std::size_t{16} << 20;

struct SseEvent {
  // The "event" field, or "message" when the event set none.
  std::string event;
  // The "data" lines joined with LF.
  std::string data;
  // The last event id seen on the stream so far (it carries over).
  std::string id;
  // The "retry" field of this event, when it had a valid one.
  std::optional<std::chrono::milliseconds> retry;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

struct DecodeError {
  enum class Kind : std::uint8_t { Utf8, Parse };
  Kind kind;
  std::string text;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using DecodedItem = std::variant<SseEvent, DecodeError>;

class Decoder {
 public:
  explicit Decoder(std::size_t max_event_bytes = kMaxEventBytes) noexcept : max_event_bytes_(max_event_bytes) {}

  // Decodes the next bytes of the stream; complete items are appended to
  // `out` in stream order.
  void feed(std::string_view bytes, std::vector<DecodedItem>& out);
  // The end of the stream: a truncated UTF-8 character is reported; an
  // unfinished event is discarded. Feeding afterwards starts nothing new.
  void finish(std::vector<DecodedItem>& out);

 private:
  void feed_valid(std::string_view s, std::vector<DecodedItem>& out);
  void take_line(std::string_view line, std::vector<DecodedItem>& out);
  void dispatch(std::vector<DecodedItem>& out);
  void fail(DecodeError::Kind kind, std::string text, std::vector<DecodedItem>& out);
  void reset_event() noexcept;
  bool over_limit(std::size_t more) const noexcept;

  std::size_t max_event_bytes_;
  // Byte-order mark handling: bytes of a possible mark held back.
  bool started_ = false;
  std::string head_;
  // UTF-8 validation across pieces.
  std::uint32_t utf8_state_ = 0;
  std::uint64_t offset_ = 0;  // stream bytes consumed (after the mark)
  // Line assembly.
  std::string line_;
  bool line_started_ = false;  // bytes of the current line seen (even when not kept)
  bool after_cr_ = false;      // the last line ended with CR: a leading LF belongs to it
  // The event being read; while `skipping_`, everything up to the next
  // blank line is dropped.
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
  bool skipping_ = false;
  bool finished_ = false;
};

}  // namespace sse
