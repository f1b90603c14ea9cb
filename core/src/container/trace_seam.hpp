// The few trace-model services that the task-app helpers use: the current
// time as the trace records write it, RFC 3339 reading, and random session
// ids. They stand for the trace data model's own timestamp and id helpers
// (tracing::UtcTimestamp::now with format_rfc3339_offset, parse_rfc3339 and
// new_uuid_v4) and forward to them once that model is part of the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace container::trace_seam {

// Now in UTC: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00", the
// fraction in the fewest groups of three digits that hold it.
std::string now_rfc3339_offset();

// Seconds since the Unix epoch of an RFC 3339 date-time ("T" or "t", a
// fraction of any length, "Z"/"z" or a "+hh:mm"/"-hh:mm" offset); none for
// anything else.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// A random version-4 UUID, hyphenated lower case.
std::string new_uuid_v4();

}  // namespace container::trace_seam
