// The one database connection behind a trace storage, local (SQLite) or
// remote (a libSQL server over HTTP). Statements go in as constant SQL text
// with bound values and come back as rows; nothing else is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tracing/errors.hpp"

namespace tracing::db {

// A parameter value. Text and blobs are borrowed for the statement's run.
struct Arg {
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string_view bytes;

  static Arg null() noexcept { return {}; }
  static Arg of(std::int64_t v) noexcept { return {Kind::Integer, v, 0.0, {}}; }
  static Arg of(double v) noexcept { return {Kind::Real, 0, v, {}}; }
  static Arg of(std::string_view v) noexcept { return {Kind::Text, 0, 0.0, v}; }
  static Arg blob(std::string_view v) noexcept { return {Kind::Blob, 0, 0.0, v}; }
  template <class T>
  static Arg of(const std::optional<T>& v) noexcept {
    return v ? of(*v) : null();
  }
};

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// A column value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct Stmt {
  std::string_view sql;
  std::vector<Arg> args;                                 // ?1, ?2, ...
  std::vector<std::pair<std::string_view, Arg>> named;  // ":name" -> value
  // Constant text of the storage itself: prepared once and kept.
  bool cached = true;
  // Known to change nothing (a SELECT): a single change among reads needs no
  // transaction of its own to be atomic.
  bool reads_only = false;
};

struct StmtResult {
  std::vector<std::optional<std::string>> columns;
  std::vector<std::vector<Value>> rows;
  // The connection's last inserted row id after the statement, where the
  // connection reports it.
  std::optional<std::int64_t> last_insert_rowid;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs the statements in order and stops at the first failure. With
  // `atomic`, they take effect all together or not at all.
  virtual boost::asio::awaitable<TracingResult<std::vector<StmtResult>>> run(std::span<const Stmt> stmts,
                                                                             bool atomic) = 0;
  // A connection that never waits runs its statements on the spot.
  virtual bool runs_inline() const noexcept { return false; }
  virtual TracingResult<std::vector<StmtResult>> run_inline(std::span<const Stmt> stmts, bool atomic);
};

// ":memory:" or a file path (read-write, created when missing).
TracingResult<std::unique_ptr<Connection>> open_local(const std::string& path);

// A libSQL server at a "libsql://" or "https://" URL.
TracingResult<std::unique_ptr<Connection>> open_remote(const std::string& url, const std::string& auth_token,
                                                       std::chrono::milliseconds timeout);

// The first statement of `sql` and whether anything but blanks, comments
// and semicolons follows it.
struct StatementSplit {
  std::string_view first;
  bool trailing = false;
};
StatementSplit split_first_statement(std::string_view sql);

}  // namespace tracing::db
