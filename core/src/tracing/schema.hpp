// The trace database schema: six tables and six indexes, each statement
// guarded by IF NOT EXISTS. A database file outlives its writer and callers
// query these tables with their own SQL, so the text is fixed.
#pragma once

#include <string_view>
#include <vector>

namespace tracing::schema {

// The whole script; no statement holds a ';' of its own.
extern const std::string_view kScript;

// The statements of the script: split at every ';', trimmed, empty pieces
// dropped.
std::vector<std::string_view> statements();

}  // namespace tracing::schema
