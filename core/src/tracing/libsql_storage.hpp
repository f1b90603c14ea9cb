// LibsqlTraceStorage: the trace storage over one SQLite database (a private
// in-memory one, a local file, or a remote libSQL server). It owns one
// connection and runs every operation on it, one at a time.
#pragma once

#include <memory>

#include "async_mutex.hpp"
#include "tracing/database.hpp"
#include "tracing/storage.hpp"

namespace tracing {

class LibsqlTraceStorage final : public TraceStorage {
 public:
  // Opens the database `config` names and, with auto_initialize, creates
  // the schema (a failure there releases the storage and is returned).
  static Task<std::shared_ptr<LibsqlTraceStorage>> open(StorageConfig config);
  static Task<std::shared_ptr<LibsqlTraceStorage>> open_memory() { return open(StorageConfig::memory()); }
  static Task<std::shared_ptr<LibsqlTraceStorage>> open_file(std::string path) {
    return open(StorageConfig::file(std::move(path)));
  }

  LibsqlTraceStorage(StorageConfig config, std::unique_ptr<db::Connection> conn)
      : config_(std::move(config)), conn_(std::move(conn)) {}

  const StorageConfig& config() const noexcept { return config_; }

  Task<void> initialize() override;
  Task<void> close() override;
  Task<void> ensure_session(const std::string& session_id, UtcTimestamp created_at, const Json& metadata) override;
  Task<std::optional<SessionTrace>> get_session(const std::string& session_id) override;
  Task<bool> delete_session(const std::string& session_id) override;
  Task<std::int64_t> ensure_timestep(const std::string& session_id, const SessionTimeStep& step) override;
  Task<void> update_timestep(const std::string& session_id, const std::string& step_id,
                             std::optional<UtcTimestamp> completed_at) override;
  Task<std::int64_t> insert_event(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                  const TracingEvent& event) override;
  Task<std::int64_t> insert_message(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                    const MarkovBlanketMessage& message) override;
  Task<std::int64_t> insert_outcome_reward(const std::string& session_id, const OutcomeReward& reward) override;
  Task<std::int64_t> insert_event_reward(const std::string& session_id, std::int64_t event_id,
                                         std::optional<std::int64_t> message_id,
                                         std::optional<std::int32_t> turn_number,
                                         const EventReward& reward) override;
  Task<std::vector<Json>> query(std::string sql, QueryParams params) override;
  Task<void> update_session_counts(const std::string& session_id) override;
  Task<void> save_session(const SessionTrace& trace, const TraceLayout& layout) override;

 private:
  // Runs statements on the connection, holding it for the whole run.
  Task<std::vector<db::StmtResult>> run(std::span<const db::Stmt> stmts, bool atomic);
  // INSERT + its row id, as one unit.
  Task<std::int64_t> insert_with_id(db::Stmt insert);

  StorageConfig config_;
  std::unique_ptr<db::Connection> conn_;
  async_mutex::AsyncMutex conn_mutex_;
  async_mutex::AsyncMutex init_mutex_;
  bool initialized_ = false;
};

// A caller's query parameter as a database value: null NULL, booleans 1/0,
// integers INTEGER (above the signed range: the nearest REAL), floats REAL,
// strings TEXT, arrays and objects the TEXT of their compact JSON.
// `scratch` keeps the texts the returned value borrows.
db::Arg json_to_libsql(const Json& v, std::string& scratch);

// A result column as JSON: NULL null, INTEGER integer, finite REAL number
// (others null), TEXT string, BLOB an array of its bytes.
Json libsql_to_json(const db::Value& v);

}  // namespace tracing
