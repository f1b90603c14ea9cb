// One poll of a job's event log: a single GET of the job's events route
// with "since_seq" and "limit", the answer normalised into CoreEvents, and
// the cursor for the next poll. Nothing is kept between calls; each builds
// its own HTTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config.hpp"
#include "core_types/events.hpp"
#include "errors.hpp"
#include "event_page.hpp"

namespace events {

// Both kinds use the same route; the kind changes nothing else.
enum class EventKind : std::uint8_t { PromptLearning, Eval };

// "/api/v1/offline/jobs/{job_id}/events", the id as one path segment; none
// for an id that names no job (empty, "." or "..").
std::optional<std::string> event_kind_path(EventKind kind, std::string_view job_id);

// An answer outside 200..299 fails with the jobs client's error mapping
// (401/403 authentication, 429 usage limit, others the HTTP answer); a 2xx
// body that is not JSON fails as CoreError::Http.
boost::asio::awaitable<CoreResult<EventPollResponse>> poll_events(EventKind kind, std::string job_id,
                                                                  config::CoreConfig config,
                                                                  std::optional<std::int64_t> since_seq,
                                                                  std::optional<std::uint64_t> limit);

}  // namespace events
