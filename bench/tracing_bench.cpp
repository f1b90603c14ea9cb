// Session tracer inserts against raw prepared SQLite inserts of the same
// rows into the same schema, in one run: record_event and record_message through the tracer and
// its storage (awaitables, the connection lock, JSON columns, the in-memory
// trace) versus sqlite3_bind/step/reset on a prepared statement with the
// columns already as text. Both on ":memory:" and on a file with the same
// journal settings (WAL, synchronous=NORMAL), each insert its own
// transaction.
//
//   cmake -S . -B build/bench -G Ninja -DORVAN_BUILD_BENCH=ON -DORVAN_BUILD_TESTS=OFF
//   cmake --build build/bench --target tracing_bench && build/bench/bench/tracing_bench [count]
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "records.hpp"
#include "tracing/libsql_storage.hpp"
#include "tracing/schema.hpp"
#include "tracing/tracer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tracing;

// Spawns the awaitable on io and runs the context until it has no work left, then returns the
// result the coroutine stored. restart() is needed because a context whose run() has returned
// stays stopped, and a later run() would return at once and leave out empty; the awaitable must
// complete, or *out has no value.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// event_time advances one second per i from a fixed base, matching the raw insert's column 5, and
// metadata carries the step as the raw rows do.
TracingEvent sample_event(int i) {
  LMCAISEvent e;
  e.base.system_instance_id = "agent-1";
  e.base.time_record.event_time = 1714550400.0 + i;
  e.base.metadata["step"] = i;
  e.model_name = "gpt-4";
  e.provider = "openai";
  e.input_tokens = 120;
  e.output_tokens = 40;
  e.total_tokens = 160;
  e.cost_usd = 0.0123;
  e.latency_ms = 850;
  return TracingEvent{e};
}

// The whole loop runs inside one coroutine, as a C++ caller's would: what
// is measured is the tracer and its storage, not starting an executor.
double tracer_events(const std::string& url, int n, bool messages) {
  // One context serves the open, the session start and the timed loop, so the storage and tracer
  // run on the executor they were created with.
  boost::asio::io_context io;
  auto storage = run(io, LibsqlTraceStorage::open(StorageConfig{url, std::nullopt, true}));
  if (!storage) std::abort();
  SessionTracer tracer(*storage);
  // A session has to be started before anything is recorded into it; failure aborts the run.
  if (!run(io, tracer.start_session(std::string("bench"), {}))) std::abort();
  // Only this loop is timed: opening storage and starting the session fall outside the measured
  // interval.
  auto loop = [&]() -> boost::asio::awaitable<double> {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (messages) {
        JsonMap meta{{"step", i}};
        MessageContent content{"hello there", std::nullopt};
        auto r = co_await tracer.record_message(std::move(content), "user", std::move(meta));
        if (!r) std::abort();
      } else {
        TracingEvent e = sample_event(i);
        auto r = co_await tracer.record_event(std::move(e));
        if (!r) std::abort();
      }
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count();
  };
  return run(io, loop());
}

// Opens the database with SQLITE_OPEN_NOMUTEX and sets WAL and synchronous=NORMAL only for file
// paths; with no explicit BEGIN, each sqlite3_step runs in autocommit as its own transaction.
double raw_inserts(const std::string& url, int n, bool messages) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(url.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr))
    std::abort();
  if (url != ":memory:") {
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  // The same schema as the storage's, indexes included.
  for (std::string_view stmt : schema::statements()) {
    // Statements run in order and any failure aborts.
    if (sqlite3_exec(db, std::string(stmt).c_str(), nullptr, nullptr, nullptr)) std::abort();
  }
  sqlite3_stmt* st = nullptr;
  // The placeholders ?1 to ?21 follow the column list, and the binds below use the same numbers.
  const char* sql = messages
                        ? "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, "
                          "message_time, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                        : "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, "
                          "message_time, model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, "
                          "latency_ms, call_records, reward, terminated, truncated, system_state_before, "
                          "system_state_after, metadata, event_metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                          "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr)) std::abort();
  // The clock starts after schema creation and prepare, so only binding, stepping and resetting
  // are measured.
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The metadata JSON text is built per row, as the tracer has to encode its JSON columns.
    const std::string meta = "{\"step\":" + std::to_string(i) + "}";
    // SQLITE_STATIC binds are literals or meta, which lives until after step and reset; the next
    // row rebinds columns 7 and 20 before stepping again.
    sqlite3_bind_text(st, 1, "bench", -1, SQLITE_STATIC);
    // timestep_id is NULL for every row.
    sqlite3_bind_null(st, 2);
    if (messages) {
      sqlite3_bind_text(st, 3, "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, "hello there", -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 5, 1714550400.0 + i);
      sqlite3_bind_null(st, 6);
      sqlite3_bind_text(st, 7, meta.c_str(), static_cast<int>(meta.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_text(st, 3, "cais", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, "agent-1", -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 5, 1714550400.0 + i);
      sqlite3_bind_null(st, 6);
      sqlite3_bind_text(st, 7, "gpt-4", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 8, "openai", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 9, 120);
      sqlite3_bind_int64(st, 10, 40);
      sqlite3_bind_int64(st, 11, 160);
      // cost_cents is fixed at 1.
      sqlite3_bind_int64(st, 12, 1);
      sqlite3_bind_int64(st, 13, 850);
      // Columns 14 to 19 (call_records through system_state_after) are NULL.
      for (int c = 14; c <= 19; ++c) sqlite3_bind_null(st, c);
      sqlite3_bind_text(st, 20, meta.c_str(), static_cast<int>(meta.size()), SQLITE_STATIC);
      sqlite3_bind_null(st, 21);
    }
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    // Reading the row id into a volatile keeps the call, paralleling the id the tracer's insert
    // yields.
    volatile sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    (void)id;
    // Reset lets the same statement step again; its bindings stay, and all are rebound for the
    // next row.
    sqlite3_reset(st);
  }
  // Finalize and close fall outside the measured time.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  // 20000 inserts per measurement unless a count is given.
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto dir = std::filesystem::temp_directory_path() / "tracing_bench";
  // The directory is emptied first so file runs begin without leftover databases.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::printf("%-10s %-8s %14s %14s %8s\n", "what", "where", "tracer ops/s", "raw ops/s", "ratio");
  for (bool messages : {false, true}) {
    for (bool file : {false, true}) {
      // Tracer and raw inserts use separate files for each kind of row, so neither writes into the
      // other's database.
      const std::string a = file ? (dir / (messages ? "m_tracer.db" : "e_tracer.db")).string() : ":memory:";
      const std::string b = file ? (dir / (messages ? "m_raw.db" : "e_raw.db")).string() : ":memory:";
      // Each side keeps its best of three runs.
      double best_t = 1e9, best_r = 1e9;
      for (int rep = 0; rep < 3; ++rep) {
        best_t = std::min(best_t, tracer_events(a, n, messages));
        best_r = std::min(best_r, raw_inserts(b, n, messages));
      }
      // Ops per second is n over the best time, and the ratio is tracer time over raw time; for
      // example 20000 rows in 0.4 s and 0.1 s print 50000, 200000 and 4.00x.
      std::printf("%-10s %-8s %14.0f %14.0f %7.2fx\n", messages ? "message" : "event", file ? "file" : "memory",
                  n / best_t, n / best_r, best_t / best_r);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
