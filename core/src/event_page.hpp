// Reading one page of a job's events, whatever shape the backend gives it,
// into uniform CoreEvent records with the cursor for the next poll. Pure:
// kept apart from the poll itself so that it can be built and fuzzed
// without the HTTP engine.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_types/events.hpp"

namespace events {

using Json = nlohmann::json;
using core_types::CoreEvent;
using core_types::EventPollResponse;

// The raw events of a body: the body itself when it is an array, else its
// "events" array, else its "data" array, else none (nullptr).
const Json::array_t* event_array(const Json& body) noexcept;

// The same as a list of values (copies).
std::vector<Json> extract_events(const Json& body);

// One raw event, each field independently: seq from "seq" or "sequence"
// (integers that fit 64 signed bits; else -1), type from "type" or
// "event_type" (else "unknown"), message from "message", data from "data"
// when present (null included) else the whole event, ts from "ts",
// "timestamp" or "created_at" (strings only).
CoreEvent to_core_event(const Json& raw);
CoreEvent to_core_event(Json&& raw);

// The body's integer "next_seq", else the largest non-negative seq among
// `events` plus one (saturating at the largest value), else none.
std::optional<std::int64_t> extract_next_seq(const Json& body, const std::vector<CoreEvent>& events);

// The whole page: events in order, those with 0 <= seq <= since_seq left
// out when since_seq is given, the cursor, and the body's boolean
// "has_more".
EventPollResponse normalize_page(Json body, std::optional<std::int64_t> since_seq);

}  // namespace events
