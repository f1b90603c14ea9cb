// The trace storage interface of the session tracer, where a storage lives
// (StorageConfig), and the parameters of a caller's own query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tracing/errors.hpp"
#include "tracing/json_map.hpp"
#include "tracing/rewards.hpp"
#include "tracing/session.hpp"
#include "tracing/timestamp.hpp"

namespace tracing {

struct StorageConfig {
  // ":memory:" exactly: a private in-memory database; "libsql://..." or
  // "https://...": a remote libSQL server; anything else: a file path.
  std::string url;
  // The remote server's access token (sent empty when absent).
  std::optional<std::string> auth_token;
  // Create the schema when opening.
  bool auto_initialize = true;
  // Longest wait for one remote request (connect to last byte).
  std::chrono::milliseconds remote_timeout{30'000};

  static StorageConfig memory();
  static StorageConfig turso(std::string url, std::string auth_token);
  static StorageConfig file(std::string path);
};

using NamedParam = std::pair<std::string, Json>;

// None, positional (?1, ?2, ...) or named (each name with its ':', '@' or
// '$' prefix).
struct QueryParams {
  std::variant<std::monostate, std::vector<Json>, std::vector<NamedParam>> value;
};

// Where each entry of a trace's event and message histories was recorded:
// the position of its step in `session_time_steps`, or none when no step
// was open.
struct TraceLayout {
  std::vector<std::optional<std::size_t>> event_steps;
  std::vector<std::optional<std::size_t>> message_steps;
};

template <class T>
using Task = boost::asio::awaitable<TracingResult<T>>;

class TraceStorage {
 public:
  virtual ~TraceStorage() = default;

  // Creates the schema; idempotent (a second call runs no statement).
  virtual Task<void> initialize() = 0;
  // Releases nothing: the storage stays usable.
  virtual Task<void> close() = 0;
  // The session row, once; a JSON null metadata is stored as NULL.
  virtual Task<void> ensure_session(const std::string& session_id, UtcTimestamp created_at,
                                    const Json& metadata) = 0;
  // The session and its steps; event and message lists stay empty.
  virtual Task<std::optional<SessionTrace>> get_session(const std::string& session_id) = 0;
  // Every row of the session in all six tables, in one transaction; true
  // when the session's own row existed.
  virtual Task<bool> delete_session(const std::string& session_id) = 0;
  // The step's row, once per (session, step id); its row id.
  virtual Task<std::int64_t> ensure_timestep(const std::string& session_id, const SessionTimeStep& step) = 0;
  virtual Task<void> update_timestep(const std::string& session_id, const std::string& step_id,
                                     std::optional<UtcTimestamp> completed_at) = 0;
  virtual Task<std::int64_t> insert_event(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                          const TracingEvent& event) = 0;
  virtual Task<std::int64_t> insert_message(const std::string& session_id,
                                            std::optional<std::int64_t> timestep_id,
                                            const MarkovBlanketMessage& message) = 0;
  virtual Task<std::int64_t> insert_outcome_reward(const std::string& session_id, const OutcomeReward& reward) = 0;
  virtual Task<std::int64_t> insert_event_reward(const std::string& session_id, std::int64_t event_id,
                                                 std::optional<std::int64_t> message_id,
                                                 std::optional<std::int32_t> turn_number,
                                                 const EventReward& reward) = 0;
  // One statement with its parameters; one JSON object per result row.
  virtual Task<std::vector<Json>> query(std::string sql, QueryParams params) = 0;
  // Recounts the session's steps, events and messages onto its row.
  virtual Task<void> update_session_counts(const std::string& session_id) = 0;
  // Writes a whole in-memory trace (session row, steps, events, messages,
  // counts) in one transaction: what a tracer that did not save as it went
  // stores when its session ends.
  virtual Task<void> save_session(const SessionTrace& trace, const TraceLayout& layout) = 0;
};

}  // namespace tracing
