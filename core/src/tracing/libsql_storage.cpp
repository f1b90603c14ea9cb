/*
 * Stores session traces in a libSQL database, either local or remote, using constant SQL texts
 * whose values are all bound parameters. Helpers build each table's parameter list from the trace
 * records, and typed column readers turn rows back into them. Every operation goes through
 * `run()`, which uses an async mutex so only one batch uses the connection at a time, and either
 * runs it inline or awaits it. A `Texts` owns the strings that the `Arg` views borrow, so it must
 * outlive the run of the statements built with it; each operation makes its own. Writes that need
 * a row id go through `insert_with_id`, and writes of several statements pass `atomic` so they
 * commit or fail together.
 */
#include "tracing/libsql_storage.hpp"

#include <cmath>
#include <forward_list>
#include <limits>

#include "json_text.hpp"
#include "text.hpp"
#include "tracing/schema.hpp"

namespace tracing {

using db::Arg;
using db::Stmt;
using db::StmtResult;
using db::Value;

// ------------------------------------------------------------ configuration

StorageConfig StorageConfig::memory() { return StorageConfig{":memory:", std::nullopt, true}; }

StorageConfig StorageConfig::turso(std::string url, std::string auth_token) {
  return StorageConfig{std::move(url), std::move(auth_token), true};
}

// Any URL without a remote scheme, ":memory:" included, is opened as a local database.
StorageConfig StorageConfig::file(std::string path) { return StorageConfig{std::move(path), std::nullopt, true}; }

namespace {

// ------------------------------------------------------------ statements
// Constant text only: every value is a bound parameter.

constexpr std::string_view kEnsureSession =
    "INSERT INTO session_traces (session_id, created_at, metadata)\n"
    "                 VALUES (?1, ?2, ?3)\n"
    "                 ON CONFLICT(session_id) DO NOTHING";

// The conflict clause makes the insert idempotent. A second call with the same session and step id
// keeps the first row's values, `started_at` included.
constexpr std::string_view kEnsureTimestep =
    "INSERT INTO session_timesteps (session_id, step_id, step_index, turn_number, started_at, step_metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "                 ON CONFLICT(session_id, step_id) DO NOTHING";

// Run after `kEnsureTimestep`, so it finds the row's id whether the row was just made or already
// existed.
constexpr std::string_view kTimestepId = "SELECT id FROM session_timesteps WHERE session_id = ?1 AND step_id = ?2";

// Touches only `completed_at`; a session and step id that match no row change nothing and raise no
// error.
constexpr std::string_view kUpdateTimestep =
    "UPDATE session_timesteps SET completed_at = ?1 WHERE session_id = ?2 AND step_id = ?3";

// The 21 parameters are filled by `event_args` in this column order. `cost_cents` receives the
// dollar cost times 100, rounded.
constexpr std::string_view kInsertEvent =
    "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, message_time,\n"
    "                 model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, latency_ms,\n"
    "                 call_records, reward, terminated, truncated, system_state_before, system_state_after,\n"
    "                 metadata, event_metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21)";

// The same row with its step found by the step's id (?22), for writing a
// whole trace in one batch.
constexpr std::string_view kInsertEventInStep =
    "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, message_time,\n"
    "                 model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, latency_ms,\n"
    "                 call_records, reward, terminated, truncated, system_state_before, system_state_after,\n"
    "                 metadata, event_metadata)\n"
    "                 VALUES (?1, (SELECT id FROM session_timesteps WHERE session_id = ?1 AND step_id = ?22), "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";

// The seven parameters come from `message_args`; `?2` is the step's row id or NULL.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, metadata)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// `?2` is left out of this text, and the step's row is found by `?8` instead. That lets the same
// seven `message_args` serve both texts, with the step id appended as the eighth. If no step
// matches, the scalar subquery yields NULL.
constexpr std::string_view kInsertMessageInStep =
    "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, metadata)\n"
    "                 VALUES (?1, (SELECT id FROM session_timesteps WHERE session_id = ?1 AND step_id = ?8), "
    "?3, ?4, ?5, ?6, ?7)";

// The eight parameters are built in this order by `insert_outcome_reward`.
constexpr std::string_view kInsertOutcomeReward =
    "INSERT INTO outcome_rewards (session_id, objective_key, total_reward, achievements_count,\n"
    "                 total_steps, created_at, reward_metadata, annotation)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// The eleven parameters are built in this order by `insert_event_reward`.
constexpr std::string_view kInsertEventReward =
    "INSERT INTO event_rewards (event_id, session_id, message_id, turn_number, objective_key,\n"
    "                 reward_value, reward_type, key, annotation, source, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// `last_insert_rowid()` is per connection, so it has to run right after the insert on the same
// connection, with no other insert in between.
constexpr std::string_view kLastInsertId = "SELECT last_insert_rowid()";

// Recounts from the tables rather than adding to the old counts, so calling it again gives the
// same numbers.
constexpr std::string_view kUpdateCounts =
    "UPDATE session_traces SET\n"
    "                 num_timesteps = (SELECT COUNT(*) FROM session_timesteps WHERE session_id = ?1),\n"
    "                 num_events = (SELECT COUNT(*) FROM events WHERE session_id = ?1),\n"
    "                 num_messages = (SELECT COUNT(*) FROM messages WHERE session_id = ?1)\n"
    "                 WHERE session_id = ?1";

// The rows that name the session are deleted before the `session_traces` row itself, which comes
// last.
constexpr std::string_view kDeletes[] = {
    "DELETE FROM event_rewards WHERE session_id = ?1",  "DELETE FROM outcome_rewards WHERE session_id = ?1",
    "DELETE FROM messages WHERE session_id = ?1",       "DELETE FROM events WHERE session_id = ?1",
    "DELETE FROM session_timesteps WHERE session_id = ?1", "DELETE FROM session_traces WHERE session_id = ?1",
};
// `changes()` counts the rows of the most recent statement only, which is the last DELETE of
// `session_traces`. So a result above zero means the session row itself existed.
constexpr std::string_view kChanges = "SELECT changes()";

constexpr std::string_view kGetSession = "SELECT session_id, created_at, metadata FROM session_traces WHERE session_id = ?1";
// The steps come back ordered by `step_index`, not by their insertion order.
constexpr std::string_view kGetSteps =
    "SELECT id, step_id, step_index, turn_number, started_at, completed_at, step_metadata\n"
    "                 FROM session_timesteps WHERE session_id = ?1 ORDER BY step_index";

// ------------------------------------------------------------ values

std::string json_text_of(const JsonMap& m) { return records::to_text(m); }

// Texts the statements borrow, kept for their run (a list never moves what
// it holds).
struct Texts {
  // A list node never moves when more are pushed, so every view that `keep` returns stays valid
  // for as long as this `Texts` lives.
  std::forward_list<std::string> items;
  std::string_view keep(std::string s) {
    items.push_front(std::move(s));
    return items.front();
  }
  // The argument borrows text now owned by `items`, never the caller's string.
  Arg text(std::string s) { return Arg::of(keep(std::move(s))); }
  template <class T>
  Arg json(const std::optional<T>& v) {
    if (!v) return Arg::null();
    if constexpr (std::is_same_v<T, Json>)
      return text(json_text::dump_compact(*v));
    else
      return text(records::to_text(*v));
  }
};

// For example, 0.125 USD gives 12.5, which rounds away from zero to 13 cents. The result is
// converted with `text::saturating_f64_to_i64`.
std::int64_t cost_cents(double usd) { return text::saturating_f64_to_i64(std::round(usd * 100.0)); }

// An absent value binds NULL; a present one is widened to 64 bits.
Arg i32(const std::optional<std::int32_t>& v) { return v ? Arg::of(static_cast<std::int64_t>(*v)) : Arg::null(); }

// The 21 parameters of an events row.
std::vector<Arg> event_args(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                            const TracingEvent& event, Texts& texts) {
  const BaseEventFields& base = event.base();
  // Slots that a kind does not set keep a default-constructed `Arg`. A `RuntimeEvent` sets only
  // the shared slots 0 to 5, 19 and 20.
  std::vector<Arg> a(21);
  a[0] = Arg::of(std::string_view(session_id));
  a[1] = Arg::of(timestep_id);
  // The `event_type` column holds the tag: "cais", "environment" or "runtime".
  a[2] = Arg::of(event.tag());
  a[3] = Arg::of(std::string_view(base.system_instance_id));
  a[4] = Arg::of(base.time_record.event_time);
  a[5] = Arg::of(base.time_record.message_time);
  // The metadata map is always written as text, even when it is empty; only `event_metadata` can
  // bind NULL.
  a[19] = texts.text(json_text_of(base.metadata));
  a[20] = texts.json(base.event_metadata);
  if (const auto* e = std::get_if<LMCAISEvent>(&event.value)) {
    a[6] = Arg::of(std::string_view(e->model_name));
    a[7] = e->provider ? Arg::of(std::string_view(*e->provider)) : Arg::null();
    a[8] = i32(e->input_tokens);
    a[9] = i32(e->output_tokens);
    a[10] = i32(e->total_tokens);
    // Stored as whole cents, not dollars.
    a[11] = e->cost_usd ? Arg::of(cost_cents(*e->cost_usd)) : Arg::null();
    a[12] = i32(e->latency_ms);
    a[13] = texts.json(e->call_records);
    a[17] = texts.json(e->system_state_before);
    a[18] = texts.json(e->system_state_after);
  } else if (const auto* e = std::get_if<EnvironmentEvent>(&event.value)) {
    a[14] = Arg::of(e->reward);
    // Booleans are stored as the integers 0 and 1.
    a[15] = Arg::of(static_cast<std::int64_t>(e->terminated ? 1 : 0));
    a[16] = Arg::of(static_cast<std::int64_t>(e->truncated ? 1 : 0));
    a[17] = texts.json(e->system_state_before);
    a[18] = texts.json(e->system_state_after);
  }
  return a;
}

// Text is preferred over the JSON payload; with neither, an empty view is bound, not NULL. The
// view borrows from `m`, so the message must outlive the run.
std::string_view message_content(const MarkovBlanketMessage& m) {
  if (m.content.text) return *m.content.text;
  if (m.content.json_payload) return *m.content.json_payload;
  return {};
}

std::vector<Arg> message_args(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                              const MarkovBlanketMessage& m, Texts& texts) {
  return {Arg::of(std::string_view(session_id)),
          Arg::of(timestep_id),
          Arg::of(std::string_view(m.message_type)),
          Arg::of(message_content(m)),
          Arg::of(m.time_record.event_time),
          Arg::of(m.time_record.message_time),
          texts.text(json_text_of(m.metadata))};
}

// The six parameters of `kEnsureTimestep`. `started_at` is `step.timestamp` in RFC 3339 form with
// an offset.
std::vector<Arg> timestep_args(const std::string& session_id, const SessionTimeStep& step, Texts& texts) {
  return {Arg::of(std::string_view(session_id)),
          Arg::of(std::string_view(step.step_id)),
          Arg::of(static_cast<std::int64_t>(step.step_index)),
          i32(step.turn_number),
          texts.text(format_rfc3339_offset(step.timestamp)),
          texts.text(json_text_of(step.step_metadata))};
}

// Reading columns as the wanted type: a value of another type fails.
TracingError column_error(std::string_view want) {
  return TracingError::database("invalid column type: expected " + std::string(want));
}

// Only an exact type match succeeds: an integer stored in a text column fails here rather than
// being converted.
TracingResult<std::string> text_column(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return err(column_error("text"));
}

// NULL gives an empty optional; any other non-text value is a type error.
TracingResult<std::optional<std::string>> opt_text_column(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::optional<std::string>();
  auto t = text_column(v);
  if (!t) return err(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

TracingResult<std::int64_t> int_column(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return err(column_error("integer"));
}

// For example, 2147483648 (2^31) is outside the range and fails with its value in the message
// instead of wrapping.
TracingResult<std::int32_t> i32_column(const Value& v) {
  auto i = int_column(v);
  if (!i) return err(std::move(i).error());
  if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
    return err(TracingError::database("integer column value out of range: " + std::to_string(*i)));
  return static_cast<std::int32_t>(*i);
}

// Stored metadata as a map; NULL, non-JSON and non-objects give an empty map.
// Read as deep as a caller's value may be when it is written, so that
// whatever was stored comes back whole.
TracingResult<JsonMap> metadata_column(const std::optional<std::string>& text) {
  JsonMap out;
  if (!text) return out;
  auto parsed = json_text::parse(*text, json_text::kMaxValueDepth);
  if (!parsed) {
    // The reader ran out of stack (a thread made with a small one) before
    // the bound: an empty map would silently lose the value.
    if (parsed.error().out_of_stack) {
      return err(TracingError::internal("stored metadata nests too deeply to be read on this thread"));
    }
    return out;
  }
  if (!parsed->is_object()) return out;
  for (auto& [k, v] : parsed->get_ref<Json::object_t&>()) out.emplace(k, std::move(v));
  return out;
}

// Reads the first column of the first row. No rows fails with the `missing` text, and a
// non-integer value fails as a column type error.
TracingResult<std::int64_t> first_integer(const StmtResult& r, std::string_view missing) {
  if (r.rows.empty() || r.rows.front().empty()) return err(TracingError::internal(std::string(missing)));
  return int_column(r.rows.front().front());
}

}  // namespace

// Booleans become 0 and 1. An unsigned value above the `int64` maximum becomes a double, so 2^64-1
// binds as about 1.8446744073709552e19. Arrays and objects become compact JSON text in `scratch`,
// which the result borrows, as it does a string from `v`. So `scratch` and `v` must outlive the
// run, and `scratch` must not be reused for another value.
db::Arg json_to_libsql(const Json& v, std::string& scratch) {
  switch (v.type()) {
    case Json::value_t::null: return Arg::null();
    case Json::value_t::boolean: return Arg::of(static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
    case Json::value_t::number_integer: return Arg::of(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Arg::of(static_cast<std::int64_t>(u));
      // This conversion loses precision for most values this large.
      return Arg::of(static_cast<double>(u));
    }
    case Json::value_t::number_float: return Arg::of(v.get<double>());
    case Json::value_t::string: return Arg::of(std::string_view(v.get_ref<const std::string&>()));
    default:
      scratch = json_text::dump_compact(v);
      return Arg::of(std::string_view(scratch));
  }
}

// NULL maps to null, and so does a non-finite double, because JSON cannot hold one. A blob becomes
// an array of its byte values; for example, the bytes 0x01 0xFF give [1, 255].
Json libsql_to_json(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<X, double>) {
          if (!std::isfinite(x)) return nullptr;
          return x;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else {
          Json arr = Json::array();
          arr.get_ref<Json::array_t&>().reserve(x.bytes.size());
          for (std::uint8_t b : x.bytes) arr.push_back(static_cast<std::uint64_t>(b));
          return arr;
        }
      },
      v);
}

// ------------------------------------------------------------ opening

Task<std::shared_ptr<LibsqlTraceStorage>> LibsqlTraceStorage::open(StorageConfig config) {
  const std::string& url = config.url;
  // Remote is decided by the URL's scheme prefix alone; everything else is opened as a local path.
  const bool remote = url.rfind("libsql://", 0) == 0 || url.rfind("https://", 0) == 0;
  auto conn = remote ? db::open_remote(url, config.auth_token.value_or(""), config.remote_timeout)
                     : db::open_local(url);
  // A failed open returns before any storage object exists.
  if (!conn) co_return err(std::move(conn).error());
  // Read before `config` is moved into the storage object below.
  const bool init = config.auto_initialize;
  auto storage = std::make_shared<LibsqlTraceStorage>(std::move(config), std::move(conn).value());
  if (init) {
    // On failure the new storage is dropped and only the error is returned.
    auto r = co_await storage->initialize();
    if (!r) co_return err(std::move(r).error());
  }
  co_return storage;
}

// ------------------------------------------------------------ operations

Task<std::vector<StmtResult>> LibsqlTraceStorage::run(std::span<const Stmt> stmts, bool atomic) {
  // Trying first avoids a suspension when the lock is free. The guard stays held through the whole
  // run, so no two batches share the connection.
  async_mutex::Guard held = conn_mutex_.try_acquire();
  if (!held.owns_lock()) held = co_await conn_mutex_.lock();
  // An inline connection answers without suspending, under the same lock.
  if (conn_->runs_inline()) co_return conn_->run_inline(stmts, atomic);
  co_return co_await conn_->run(stmts, atomic);
}

// Inline connections report the new row id in the insert's own result. For the others, `SELECT
// last_insert_rowid()` is sent in the same atomic batch, so no other statement runs between the
// two.
Task<std::int64_t> LibsqlTraceStorage::insert_with_id(Stmt insert) {
  if (conn_->runs_inline()) {
    // The id comes from the same connection right after the insert, under
    // the connection's lock: no other statement can run in between.
    auto r = co_await run({&insert, 1}, false);
    if (!r) co_return err(std::move(r).error());
    if (!r->front().last_insert_rowid) co_return err(TracingError::internal("failed to get last insert id"));
    co_return *r->front().last_insert_rowid;
  }
  const Stmt stmts[] = {std::move(insert), Stmt{kLastInsertId, {}, {}, true, true}};
  auto r = co_await run(stmts, true);
  if (!r) co_return err(std::move(r).error());
  // Result 1 belongs to the SELECT, and result 0 to the insert.
  co_return first_integer((*r)[1], "failed to get last insert id");
}

Task<void> LibsqlTraceStorage::initialize() {
  // Concurrent callers queue on the lock, and the later ones find `initialized_` already set. It
  // is set only after success, so a failed attempt can be retried.
  auto init = co_await init_mutex_.lock();
  if (initialized_) co_return TracingResult<void>{};
  std::vector<Stmt> stmts;
  for (std::string_view s : schema::statements()) stmts.push_back(Stmt{s, {}, {}, false});
  // All twelve statements or none.
  auto r = co_await run(stmts, true);
  if (!r) co_return err(std::move(r).error());
  initialized_ = true;
  co_return TracingResult<void>{};
}

// Does nothing and always succeeds.
Task<void> LibsqlTraceStorage::close() { co_return TracingResult<void>{}; }

// A null JSON binds NULL metadata. An existing session keeps its first `created_at` and metadata.
Task<void> LibsqlTraceStorage::ensure_session(const std::string& session_id, UtcTimestamp created_at,
                                              const Json& metadata) {
  Texts texts;
  const Stmt st{kEnsureSession,
                {Arg::of(std::string_view(session_id)), texts.text(format_rfc3339_offset(created_at)),
                 metadata.is_null() ? Arg::null() : texts.text(json_text::dump_compact(metadata))},
                {},
                true};
  auto r = co_await run({&st, 1}, false);
  if (!r) co_return err(std::move(r).error());
  co_return TracingResult<void>{};
}

// Returns the step's row id, whether the step was inserted now or already existed.
Task<std::int64_t> LibsqlTraceStorage::ensure_timestep(const std::string& session_id, const SessionTimeStep& step) {
  Texts texts;
  const Stmt stmts[] = {
      Stmt{kEnsureTimestep, timestep_args(session_id, step, texts), {}, true},
      Stmt{kTimestepId, {Arg::of(std::string_view(session_id)), Arg::of(std::string_view(step.step_id))}, {}, true,
           true},
  };
  // Atomic, so the id lookup runs in the same transaction as the insert.
  auto r = co_await run(stmts, true);
  if (!r) co_return err(std::move(r).error());
  co_return first_integer((*r)[1], "failed to get timestep id");
}

Task<void> LibsqlTraceStorage::update_timestep(const std::string& session_id, const std::string& step_id,
                                               std::optional<UtcTimestamp> completed_at) {
  // Without a completion time nothing runs, and the stored value is left as it was.
  if (!completed_at) co_return TracingResult<void>{};
  Texts texts;
  const Stmt st{kUpdateTimestep,
                {texts.text(format_rfc3339_offset(*completed_at)), Arg::of(std::string_view(session_id)),
                 Arg::of(std::string_view(step_id))},
                {},
                true};
  auto r = co_await run({&st, 1}, false);
  if (!r) co_return err(std::move(r).error());
  co_return TracingResult<void>{};
}

Task<std::int64_t> LibsqlTraceStorage::insert_event(const std::string& session_id,
                                                    std::optional<std::int64_t> timestep_id,
                                                    const TracingEvent& event) {
  Texts texts;
  // Built as a named value: a temporary inside the awaited expression would
  // have to outlive a suspension, which g++ 12 gets wrong.
  Stmt st{kInsertEvent, event_args(session_id, timestep_id, event, texts), {}, true};
  // Returns the new event's row id. An absent `timestep_id` is passed on as NULL.
  auto r = co_await insert_with_id(std::move(st));
  co_return r;
}

Task<std::int64_t> LibsqlTraceStorage::insert_message(const std::string& session_id,
                                                      std::optional<std::int64_t> timestep_id,
                                                      const MarkovBlanketMessage& message) {
  Texts texts;
  // Returns the new message's row id.
  Stmt st{kInsertMessage, message_args(session_id, timestep_id, message, texts), {}, true};
  auto r = co_await insert_with_id(std::move(st));
  co_return r;
}

Task<std::int64_t> LibsqlTraceStorage::insert_outcome_reward(const std::string& session_id,
                                                             const OutcomeReward& reward) {
  Texts texts;
  // `created_at` is the time of this call, not a time taken from the reward.
  std::vector<Arg> a = {Arg::of(std::string_view(session_id)),
                        Arg::of(std::string_view(reward.objective_key)),
                        Arg::of(reward.total_reward),
                        Arg::of(static_cast<std::int64_t>(reward.achievements_count)),
                        Arg::of(static_cast<std::int64_t>(reward.total_steps)),
                        texts.text(format_rfc3339_offset(UtcTimestamp::now())),
                        texts.text(json_text_of(reward.reward_metadata)),
                        texts.json(reward.annotation)};
  Stmt st{kInsertOutcomeReward, std::move(a), {}, true};
  auto r = co_await insert_with_id(std::move(st));
  co_return r;
}

Task<std::int64_t> LibsqlTraceStorage::insert_event_reward(const std::string& session_id, std::int64_t event_id,
                                                           std::optional<std::int64_t> message_id,
                                                           std::optional<std::int32_t> turn_number,
                                                           const EventReward& reward) {
  Texts texts;
  // Absent strings bind NULL.
  auto opt_text = [](const std::optional<std::string>& s) { return s ? Arg::of(std::string_view(*s)) : Arg::null(); };
  std::vector<Arg> a = {Arg::of(event_id),
                        Arg::of(std::string_view(session_id)),
                        Arg::of(message_id),
                        i32(turn_number),
                        Arg::of(std::string_view(reward.objective_key)),
                        Arg::of(reward.reward_value),
                        opt_text(reward.reward_type),
                        opt_text(reward.key),
                        texts.json(reward.annotation),
                        opt_text(reward.source),
                        texts.text(format_rfc3339_offset(UtcTimestamp::now()))};
  Stmt st{kInsertEventReward, std::move(a), {}, true};
  auto r = co_await insert_with_id(std::move(st));
  co_return r;
}

// Recounts steps, events and messages from their tables.
Task<void> LibsqlTraceStorage::update_session_counts(const std::string& session_id) {
  const Stmt st{kUpdateCounts, {Arg::of(std::string_view(session_id))}, {}, true};
  auto r = co_await run({&st, 1}, false);
  if (!r) co_return err(std::move(r).error());
  co_return TracingResult<void>{};
}

// True only when the `session_traces` row was deleted. If only rows in the other tables named the
// session, they are still removed, but the result is false.
Task<bool> LibsqlTraceStorage::delete_session(const std::string& session_id) {
  std::vector<Stmt> stmts;
  for (std::string_view sql : kDeletes) stmts.push_back(Stmt{sql, {Arg::of(std::string_view(session_id))}, {}, true});
  stmts.push_back(Stmt{kChanges, {}, {}, true, true});
  // The session disappears whole or not at all.
  auto r = co_await run(stmts, true);
  if (!r) co_return err(std::move(r).error());
  // The last result belongs to `SELECT changes()`.
  auto changed = first_integer(r->back(), "failed to count deleted rows");
  if (!changed) co_return err(std::move(changed).error());
  co_return *changed > 0;
}

// Runs two non-atomic reads: the session row and its steps. A missing session gives an empty
// optional. The event and message histories are not read back.
Task<std::optional<SessionTrace>> LibsqlTraceStorage::get_session(const std::string& session_id) {
  const Stmt stmts[] = {
      Stmt{kGetSession, {Arg::of(std::string_view(session_id))}, {}, true},
      Stmt{kGetSteps, {Arg::of(std::string_view(session_id))}, {}, true},
  };
  auto r = co_await run(stmts, false);
  if (!r) co_return err(std::move(r).error());
  const StmtResult& session = (*r)[0];
  if (session.rows.empty()) co_return std::optional<SessionTrace>();
  const auto& row = session.rows.front();
  // A row with fewer than three columns fails, but extra columns are ignored.
  if (row.size() < 3) co_return err(TracingError::database("unexpected column count"));
  SessionTrace trace;
  auto id = text_column(row[0]);
  if (!id) co_return err(std::move(id).error());
  auto created = text_column(row[1]);
  if (!created) co_return err(std::move(created).error());
  auto metadata = opt_text_column(row[2]);
  if (!metadata) co_return err(std::move(metadata).error());
  auto when = parse_rfc3339(*created);
  // A session `created_at` that does not parse is an error, whereas step times that fail to parse
  // below are only dropped.
  if (!when) co_return err(TracingError::internal("invalid datetime: " + when.error()));
  trace.session_id = std::move(id).value();
  trace.created_at = *when;
  auto meta = metadata_column(*metadata);
  if (!meta) co_return err(std::move(meta).error());
  trace.metadata = std::move(meta).value();

  for (const auto& s : (*r)[1].rows) {
    if (s.size() < 7) co_return err(TracingError::database("unexpected column count"));
    SessionTimeStep step;
    auto step_id = text_column(s[1]);
    if (!step_id) co_return err(std::move(step_id).error());
    auto index = i32_column(s[2]);
    if (!index) co_return err(std::move(index).error());
    step.step_id = std::move(step_id).value();
    step.step_index = *index;
    // A NULL turn number leaves `turn_number` unset.
    if (!std::holds_alternative<std::monostate>(s[3])) {
      auto turn = i32_column(s[3]);
      if (!turn) co_return err(std::move(turn).error());
      step.turn_number = *turn;
    }
    auto started = opt_text_column(s[4]);
    if (!started) co_return err(std::move(started).error());
    auto completed = opt_text_column(s[5]);
    if (!completed) co_return err(std::move(completed).error());
    auto step_meta = opt_text_column(s[6]);
    if (!step_meta) co_return err(std::move(step_meta).error());
    // `timestamp` falls back to the current time when `started_at` is NULL or does not parse. A
    // `completed_at` that does not parse is left unset.
    step.timestamp = UtcTimestamp::now();
    if (*started) {
      if (auto t = parse_rfc3339(**started)) step.timestamp = *t;
    }
    if (*completed) {
      if (auto t = parse_rfc3339(**completed)) step.completed_at = *t;
    }
    auto step_map = metadata_column(*step_meta);
    if (!step_map) co_return err(std::move(step_map).error());
    step.step_metadata = std::move(step_map).value();
    trace.session_time_steps.push_back(std::move(step));
  }
  co_return std::optional<SessionTrace>(std::move(trace));
}

// Runs exactly one statement with positional or named JSON parameters, and returns each row as an
// object keyed by column name.
Task<std::vector<Json>> LibsqlTraceStorage::query(std::string sql, QueryParams params) {
  // Anything after the first statement is refused before anything runs, so nothing from a
  // multi-statement text is executed.
  const db::StatementSplit split = db::split_first_statement(sql);
  if (split.trailing) {
    co_return err(TracingError::invalid_input(
        "query runs a single statement; found more SQL after the first one (run each statement on its own)"));
  }
  Stmt st{split.first, {}, {}, false};
  std::vector<std::string> scratch;
  if (auto* positional = std::get_if<std::vector<Json>>(&params.value)) {
    // `scratch` is sized once, before any `Arg` borrows from it, and is never resized afterwards,
    // so the borrowed texts do not move.
    scratch.resize(positional->size());
    for (std::size_t i = 0; i < positional->size(); ++i) st.args.push_back(json_to_libsql((*positional)[i], scratch[i]));
  } else if (auto* named = std::get_if<std::vector<NamedParam>>(&params.value)) {
    scratch.resize(named->size());
    for (std::size_t i = 0; i < named->size(); ++i)
      st.named.emplace_back((*named)[i].first, json_to_libsql((*named)[i].second, scratch[i]));
  }
  auto r = co_await run({&st, 1}, false);
  if (!r) co_return err(std::move(r).error());
  const StmtResult& result = r->front();
  std::vector<std::string> names;
  names.reserve(result.columns.size());
  for (std::size_t i = 0; i < result.columns.size(); ++i)
    names.push_back(result.columns[i] ? *result.columns[i] : "col_" + std::to_string(i));
  std::vector<Json> rows;
  rows.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    // A later column of the same name replaces an earlier one.
    for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) members[names[i]] = libsql_to_json(row[i]);
    rows.push_back(std::move(obj));
  }
  co_return rows;
}

// Writes the whole trace in one atomic batch: the session, the steps with their completion times,
// the events, the messages, and then the counts. An existing session and its steps keep their
// first values, but every call inserts the events and messages again.
Task<void> LibsqlTraceStorage::save_session(const SessionTrace& trace, const TraceLayout& layout) {
  const std::string& sid = trace.session_id;
  const auto& steps = trace.session_time_steps;
  Texts texts;
  std::vector<Stmt> stmts;
  // An upper bound. The 3 covers the session and the counts with one to spare, and each step takes
  // at most two statements: its insert and its completion update.
  stmts.reserve(3 + steps.size() * 2 + trace.event_history.size() + trace.markov_blanket_message_history.size());
  // Unlike `ensure_session`, the metadata here is always a text, never NULL.
  stmts.push_back(Stmt{kEnsureSession,
                       {Arg::of(std::string_view(sid)), texts.text(format_rfc3339_offset(trace.created_at)),
                        texts.text(json_text_of(trace.metadata))},
                       {},
                       true});
  for (const auto& step : steps) {
    stmts.push_back(Stmt{kEnsureTimestep, timestep_args(sid, step, texts), {}, true});
    if (step.completed_at) {
      stmts.push_back(Stmt{kUpdateTimestep,
                           {texts.text(format_rfc3339_offset(*step.completed_at)), Arg::of(std::string_view(sid)),
                            Arg::of(std::string_view(step.step_id))},
                           {},
                           true});
    }
  }
  // Returns the step that `layout` assigns to item `i`. An index past the layout, an absent entry
  // or an out-of-range step index gives null, and the item is then stored with a NULL step.
  auto step_of = [&](const std::vector<std::optional<std::size_t>>& where, std::size_t i) -> const SessionTimeStep* {
    if (i >= where.size() || !where[i] || *where[i] >= steps.size()) return nullptr;
    return &steps[*where[i]];
  };
  for (std::size_t i = 0; i < trace.event_history.size(); ++i) {
    const SessionTimeStep* step = step_of(layout.event_steps, i);
    std::vector<Arg> a = event_args(sid, std::nullopt, trace.event_history[i], texts);
    if (step == nullptr) {
      stmts.push_back(Stmt{kInsertEvent, std::move(a), {}, true});
    } else {
      // The 21 event args become 22, so the step id binds as `?22`. For messages, 7 become 8,
      // binding `?8`.
      a.push_back(Arg::of(std::string_view(step->step_id)));
      stmts.push_back(Stmt{kInsertEventInStep, std::move(a), {}, true});
    }
  }
  for (std::size_t i = 0; i < trace.markov_blanket_message_history.size(); ++i) {
    const SessionTimeStep* step = step_of(layout.message_steps, i);
    std::vector<Arg> a = message_args(sid, std::nullopt, trace.markov_blanket_message_history[i], texts);
    if (step == nullptr) {
      stmts.push_back(Stmt{kInsertMessage, std::move(a), {}, true});
    } else {
      a.push_back(Arg::of(std::string_view(step->step_id)));
      stmts.push_back(Stmt{kInsertMessageInStep, std::move(a), {}, true});
    }
  }
  // The counts come last, so they see every row inserted by this batch.
  stmts.push_back(Stmt{kUpdateCounts, {Arg::of(std::string_view(sid))}, {}, true});
  auto r = co_await run(stmts, true);
  if (!r) co_return err(std::move(r).error());
  co_return TracingResult<void>{};
}

}  // namespace tracing
