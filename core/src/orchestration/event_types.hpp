// The vocabulary of optimization job events: nine tables (event types, job
// and candidate statuses, levels, error kinds, mutation kinds, phases,
// termination reasons), each mapping an upper-case member name to its wire
// text, built into the program as one JSON document.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace orchestration::event_types {

// The built-in document as text.
std::string_view event_enum_values_text() noexcept;

// A copy of the document, parsed once per process (an empty object, should
// it ever fail to parse).
nlohmann::json event_enum_values();

// Whether the text is, byte for byte, one of the EventType table's values.
bool is_valid_event_type(std::string_view event_type);

// The text when valid; CoreError::Validation "Unknown event type: {}. Use
// EventType enum or add new type to events/types.py" with the text as a
// quoted, escaped literal otherwise.
CoreResult<std::string> validate_event_type(std::string_view event_type);

}  // namespace orchestration::event_types
