// The local connection: SQLite 3 through its C API, one connection with a
// cache of prepared statements for the storage's own constant SQL. The
// library is shared with Python's sqlite3 module in the same process, so
// nothing here changes its global configuration.
#include <sqlite3.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>

#include "async_runtime.hpp"
#include "tracing/database.hpp"

namespace tracing::db {
namespace {

constexpr std::string_view kMemory = ":memory:";
constexpr std::string_view kSavepoint = "SAVEPOINT trace_storage_op";
constexpr std::string_view kRelease = "RELEASE trace_storage_op";
constexpr std::string_view kRollback = "ROLLBACK TO trace_storage_op";

// How long a statement waits for a lock another connection holds.
constexpr int kBusyTimeoutMs = 5000;

// SQLite's own busy-timeout schedule (sleeps of 1 ms growing to 100 ms,
// kBusyTimeoutMs in all), with one difference: the wait ends at the next
// sleep once the blocking caller was interrupted (Ctrl-C), instead of
// holding the caller for the rest of the timeout. The statement then fails
// as on a timeout and the connection stays usable.
int busy_wait(void*, int count) noexcept {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  if (async_runtime::caller_interrupted()) return 0;
  int delay = kDelays[kSteps - 1];
  int prior = 0;
  if (count < kSteps) {
    delay = kDelays[count];
    prior = kTotals[count];
  } else {
    prior = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  }
  if (prior + delay > kBusyTimeoutMs) {
    delay = kBusyTimeoutMs - prior;
    if (delay <= 0) return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

// A long statement (a caller's own query over a large table, or one that
// never ends) asks every kProgressSteps virtual machine steps whether the
// blocking caller was interrupted, and stops with SQLITE_INTERRUPT when it
// was; the blocking call then raises the interruption itself. The interval
// keeps the check's cost far below the work between two checks.
constexpr int kProgressSteps = 1000;

int stop_when_interrupted(void*) noexcept { return async_runtime::caller_interrupted() ? 1 : 0; }

class LocalConnection final : public Connection {
 public:
  LocalConnection(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {
    generation_ = async_runtime::generation();
  }
  ~LocalConnection() override {
    if (db_ == nullptr) return;
    if (generation_ != async_runtime::generation()) return;  // the parent's: never touched
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  static TracingResult<sqlite3*> open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return err(TracingError::database("database path contains a NUL byte"));
    // A leading "file:" would be read as a URI with options of its own: the
    // path names a file, so it is made relative explicitly.
    std::string target = path;
    if (path != kMemory && path.rfind("file:", 0) == 0) target = "./" + path;
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      if (db != nullptr) sqlite3_close_v2(db);
      return err(TracingError::database(std::move(msg)));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_progress_handler(db, kProgressSteps, &stop_when_interrupted, nullptr);
    if (path != kMemory) {
      // Other processes (Python's sqlite3 among them) may hold the file
      // briefly; wait for them rather than fail. WAL keeps readers and the
      // writer apart and makes each commit one append; NORMAL syncs at
      // checkpoints, which a process crash cannot undo.
      sqlite3_busy_handler(db, &busy_wait, nullptr);
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    return db;
  }

  boost::asio::awaitable<TracingResult<std::vector<StmtResult>>> run(std::span<const Stmt> stmts,
                                                                     bool atomic) override {
    co_return run_inline(stmts, atomic);
  }

  bool runs_inline() const noexcept override { return true; }

  TracingResult<std::vector<StmtResult>> run_inline(std::span<const Stmt> stmts, bool atomic) override {
    if (auto r = after_fork(); !r) return err(std::move(r).error());
    std::size_t changes = 0;
    for (const Stmt& st : stmts) changes += st.reads_only ? 0 : 1;
    // One statement is its own transaction; several need an explicit one.
    const bool wrap = atomic && changes > 1;
    if (wrap) {
      if (auto r = exec_cached(kSavepoint); !r) return err(std::move(r).error());
    }
    std::vector<StmtResult> results;
    results.reserve(stmts.size());
    for (const Stmt& st : stmts) {
      // Prepared in turn: a statement may name what an earlier one creates.
      auto r = prepare_and_execute(st);
      if (!r) {
        if (wrap) undo();
        return err(std::move(r).error());
      }
      results.push_back(std::move(r).value());
    }
    if (wrap) {
      if (auto r = exec_cached(kRelease); !r) {
        undo();
        return err(std::move(r).error());
      }
    }
    return results;
  }

  // Takes back what the savepoint covers. It runs even when the caller was
  // interrupted (the reason for undoing, often), so the progress check is
  // off meanwhile. An interrupted write may already have rolled the whole
  // transaction back; the savepoint is then gone and these fail harmlessly.
  void undo() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    (void)exec_cached(kRollback);
    (void)exec_cached(kRelease);
    sqlite3_progress_handler(db_, kProgressSteps, &stop_when_interrupted, nullptr);
  }

  TracingResult<StmtResult> prepare_and_execute(const Stmt& st) {
    auto p = prepare(st);
    if (!p) return err(std::move(p).error());
    auto r = execute(*p, st);
    if (!st.cached && *p != nullptr) sqlite3_finalize(*p);
    return r;
  }

  TracingError error() const { return TracingError::database(sqlite3_errmsg(db_)); }

  // A forked child must not use the parent's file connection (its locks
  // belong to the parent): it is abandoned and the file opened anew. A
  // private in-memory database lives in the child's copy of memory and is
  // kept.
  TracingResult<void> after_fork() {
    const std::uint64_t now = async_runtime::generation();
    if (generation_ == now) return {};
    generation_ = now;
    if (path_ == kMemory) {
      for (auto& [sql, stmt] : cache_) sqlite3_reset(stmt);
      return {};
    }
    cache_ = {};  // the parent's statements are abandoned with its connection
    db_ = nullptr;
    auto db = open(path_);
    if (!db) return err(std::move(db).error());
    db_ = *db;
    return {};
  }

  // nullptr for text that holds no statement (blanks or comments only).
  TracingResult<sqlite3_stmt*> prepare(const Stmt& st) {
    if (st.cached) {
      auto it = cache_.find(st.sql);
      if (it != cache_.end()) return it->second;
    }
    sqlite3_stmt* s = nullptr;
    const unsigned flags = st.cached ? SQLITE_PREPARE_PERSISTENT : 0;
    const int rc = sqlite3_prepare_v3(db_, st.sql.data(), static_cast<int>(st.sql.size()), flags, &s, nullptr);
    if (rc != SQLITE_OK) {
      if (s != nullptr) sqlite3_finalize(s);
      return err(error());
    }
    if (st.cached && s != nullptr) cache_.emplace(st.sql, s);
    return s;
  }

  TracingResult<void> exec_cached(std::string_view sql) {
    auto r = prepare_and_execute(Stmt{sql, {}, {}, true});
    if (!r) return err(std::move(r).error());
    return {};
  }

  int bind(sqlite3_stmt* s, int index, const Arg& a) {
    // An empty view may carry no pointer, which SQLite would bind as NULL.
    const char* bytes = a.bytes.data() != nullptr ? a.bytes.data() : "";
    switch (a.kind) {
      case Arg::Kind::Null: return sqlite3_bind_null(s, index);
      case Arg::Kind::Integer: return sqlite3_bind_int64(s, index, a.integer);
      case Arg::Kind::Real: return sqlite3_bind_double(s, index, a.real);
      case Arg::Kind::Text:
        return sqlite3_bind_text64(s, index, bytes, a.bytes.size(), SQLITE_STATIC, SQLITE_UTF8);
      case Arg::Kind::Blob: return sqlite3_bind_blob64(s, index, bytes, a.bytes.size(), SQLITE_STATIC);
    }
    return SQLITE_MISUSE;
  }

  TracingResult<StmtResult> execute(sqlite3_stmt* s, const Stmt& st) {
    StmtResult out;
    if (s == nullptr) return out;
    // Reset and unbound on every way out: a statement left stepping would
    // keep its read transaction open.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{s};
    for (std::size_t i = 0; i < st.args.size(); ++i) {
      if (bind(s, static_cast<int>(i + 1), st.args[i]) != SQLITE_OK) return err(error());
    }
    for (const auto& [name, arg] : st.named) {
      const std::string n(name);
      const int index = sqlite3_bind_parameter_index(s, n.c_str());
      if (index == 0) return err(TracingError::database("invalid parameter name: " + n));
      if (bind(s, index, arg) != SQLITE_OK) return err(error());
    }
    const int ncols = sqlite3_column_count(s);
    out.columns.reserve(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
      const char* name = sqlite3_column_name(s, c);
      out.columns.push_back(name ? std::optional<std::string>(name) : std::nullopt);
    }
    for (;;) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return err(error());
      auto& row = out.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(ncols));
      for (int c = 0; c < ncols; ++c) row.push_back(column(s, c));
    }
    out.last_insert_rowid = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
    return out;
  }

  static Value column(sqlite3_stmt* s, int c) {
    switch (sqlite3_column_type(s, c)) {
      case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s, c));
      case SQLITE_FLOAT: return sqlite3_column_double(s, c);
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, c));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, c));
        return Blob{std::vector<std::uint8_t>(p, p + n)};
      }
      default: return std::monostate{};
    }
  }

  std::string path_;
  sqlite3* db_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string_view, sqlite3_stmt*> cache_;
};

}  // namespace

TracingResult<std::unique_ptr<Connection>> open_local(const std::string& path) {
  auto db = LocalConnection::open(path);
  if (!db) return err(std::move(db).error());
  return std::unique_ptr<Connection>(std::make_unique<LocalConnection>(path, *db));
}

}  // namespace tracing::db
