/*
 * Turns the JSON body of one event-poll answer into CoreEvent records and a cursor, accepting
 * several spellings of each key. header_of reads the fields shared by both to_core_event
 * overloads, which then add the payload. normalize_page walks the array that event_array finds,
 * drops already-seen events and derives next_seq from what it kept.
 */
#include "event_page.hpp"

#include "json_members.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace events {
namespace {

using json_members::i64_member;
using json_members::member;
using json_members::string_member;

// Keys are tried in the given order; the first for which string_member returns a string wins.
template <std::size_t N>
const std::string* first_string(const Json& v, const std::string_view (&keys)[N]) {
  for (std::string_view k : keys) {
    if (const std::string* s = string_member(v, k)) return s;
  }
  return nullptr;
}

// Every field but the payload.
CoreEvent header_of(const Json& raw) {
  static constexpr std::string_view kTypeKeys[] = {"type", "event_type"};
  static constexpr std::string_view kTsKeys[] = {"ts", "timestamp", "created_at"};
  CoreEvent e;
  // "seq" is preferred. "sequence" is read only when "seq" yields no integer, and when neither
  // does, seq keeps CoreEvent's default.
  if (auto seq = i64_member(raw, "seq")) {
    e.seq = *seq;
  } else if (auto sequence = i64_member(raw, "sequence")) {
    e.seq = *sequence;
  }
  if (const std::string* type = first_string(raw, kTypeKeys)) e.type = *type;
  if (const std::string* message = string_member(raw, "message")) e.message = *message;
  if (const std::string* ts = first_string(raw, kTsKeys)) e.ts = *ts;
  return e;
}

}  // namespace

const Json::array_t* event_array(const Json& body) noexcept {
  if (body.is_array()) return &body.get_ref<const Json::array_t&>();
  for (std::string_view key : {"events", "data"}) {
    const Json* m = member(body, key);
    if (m && m->is_array()) return &m->get_ref<const Json::array_t&>();
  }
  return nullptr;
}

std::vector<Json> extract_events(const Json& body) {
  const Json::array_t* arr = event_array(body);
  return arr ? std::vector<Json>(arr->begin(), arr->end()) : std::vector<Json>();
}

CoreEvent to_core_event(const Json& raw) {
  CoreEvent e = header_of(raw);
  const Json* data = member(raw, "data");
  // A "data" member is used even when it holds null; only its absence makes the whole event the
  // payload.
  e.data_json = data ? *data : raw;
  return e;
}

CoreEvent to_core_event(Json&& raw) {
  CoreEvent e = header_of(raw);
  // header_of has already read raw, so moving "data" out cannot disturb the fields. A non-object
  // has no "data" and is moved whole.
  if (raw.is_object()) {
    if (auto it = raw.find("data"); it != raw.end()) {
      e.data_json = std::move(*it);
      return e;
    }
  }
  e.data_json = std::move(raw);
  return e;
}

std::optional<std::int64_t> extract_next_seq(const Json& body, const std::vector<CoreEvent>& events) {
  if (auto next = i64_member(body, "next_seq")) return next;
  std::optional<std::int64_t> largest;
  for (const CoreEvent& e : events) {
    // Negative seqs (unset ones included) never count. With seqs 3, 7 and -1 the cursor is 8.
    if (e.seq >= 0 && (!largest || e.seq > *largest)) largest = e.seq;
  }
  if (!largest) return std::nullopt;
  // Adding one to the largest int64 would overflow, so that value is returned unchanged.
  if (*largest == std::numeric_limits<std::int64_t>::max()) return largest;
  return *largest + 1;
}

EventPollResponse normalize_page(Json body, std::optional<std::int64_t> since_seq) {
  EventPollResponse page;
  if (const Json::array_t* found = event_array(body)) {
    // The cast is sound only because `body` is a by-value parameter owned by this call.
    auto& raw_events = const_cast<Json::array_t&>(*found);  // `body` is ours: its events are moved out
    page.events.reserve(raw_events.size());
    for (Json& raw : raw_events) {
      CoreEvent e = to_core_event(std::move(raw));
      // With since_seq 5, events with seq 4 and 5 are dropped, while 6 and -1 are kept.
      if (since_seq && e.seq >= 0 && e.seq <= *since_seq) continue;
      page.events.push_back(std::move(e));
    }
  }
  // The cursor is taken from the kept events only. If every event was filtered and the body has no
  // "next_seq", there is no cursor.
  page.next_seq = extract_next_seq(body, page.events);
  // A missing or non-boolean "has_more" leaves the page's default.
  if (const Json* more = member(body, "has_more"); more && more->is_boolean()) page.has_more = more->get<bool>();
  return page;
}

}  // namespace events
