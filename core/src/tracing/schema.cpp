/*
 * Holds the trace database's creation script as one raw string and splits it into single
 * statements so they can be run one at a time. Every CREATE carries IF NOT EXISTS, so running the
 * list against a database that already holds these tables and indexes changes nothing.
 */
#include "tracing/schema.hpp"

#include "text.hpp"

namespace tracing::schema {

// Rows tie to a session only through a session_id text column, and no FOREIGN KEY is declared.
// UNIQUE(session_id, step_id) makes a second insert of the same step for one session fail. In both
// reward tables, objective_key becomes 'reward' when an insert leaves it out.
const std::string_view kScript = R"sql(
CREATE TABLE IF NOT EXISTS session_traces (
    session_id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    num_timesteps INTEGER NOT NULL DEFAULT 0,
    num_events INTEGER NOT NULL DEFAULT 0,
    num_messages INTEGER NOT NULL DEFAULT 0,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS session_timesteps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    step_index INTEGER NOT NULL,
    turn_number INTEGER,
    started_at TEXT,
    completed_at TEXT,
    step_metadata TEXT,
    UNIQUE(session_id, step_id)
);

CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    timestep_id INTEGER,
    event_type TEXT NOT NULL,
    system_instance_id TEXT,
    event_time REAL,
    message_time INTEGER,
    model_name TEXT,
    provider TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    total_tokens INTEGER,
    cost_cents INTEGER,
    latency_ms INTEGER,
    call_records TEXT,
    reward REAL,
    terminated INTEGER,
    truncated INTEGER,
    system_state_before TEXT,
    system_state_after TEXT,
    metadata TEXT,
    event_metadata TEXT
);

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    timestep_id INTEGER,
    message_type TEXT NOT NULL,
    content TEXT NOT NULL,
    event_time REAL,
    message_time INTEGER,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS outcome_rewards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    objective_key TEXT DEFAULT 'reward',
    total_reward REAL NOT NULL,
    achievements_count INTEGER NOT NULL,
    total_steps INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    reward_metadata TEXT,
    annotation TEXT
);

CREATE TABLE IF NOT EXISTS event_rewards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    message_id INTEGER,
    turn_number INTEGER,
    objective_key TEXT DEFAULT 'reward',
    reward_value REAL NOT NULL,
    reward_type TEXT,
    key TEXT,
    annotation TEXT,
    source TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_timesteps_session ON session_timesteps(session_id);
CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_id);
CREATE INDEX IF NOT EXISTS idx_events_timestep ON events(timestep_id);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE INDEX IF NOT EXISTS idx_outcome_rewards_session ON outcome_rewards(session_id);
CREATE INDEX IF NOT EXISTS idx_event_rewards_session ON event_rewards(session_id);
)sql";

// Cuts at each ';' in turn. For "A;\n B ;\n" it yields "A" and "B", and the trailing newline trims
// to empty and is dropped. The views point into kScript, so they stay valid for the program's
// life.
std::vector<std::string_view> statements() {
  std::vector<std::string_view> out;
  std::string_view rest = kScript;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    // When no ';' is left, substr(0, npos) takes the whole rest.
    const std::string_view piece = text::trim(rest.substr(0, semi));
    if (!piece.empty()) out.push_back(piece);
    // Stopping here is required: remove_prefix(npos + 1) would wrap to remove_prefix(0) and loop
    // forever.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace tracing::schema
