// The Hrana-over-HTTP encoding of the remote connection: the request of one
// run and the reader of the server's answer (outside input).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/database.hpp"

namespace tracing::db::hrana {

// "libsql://host/..." or "https://host/..." to "https://host/.../v2/pipeline".
std::string pipeline_url(std::string_view url);

// Where the statements of one run sit among the steps of its batch. An
// atomic run is framed as libSQL's own clients frame a transaction: BEGIN,
// the statements each run only when the step before succeeded, COMMIT when
// the last one did, ROLLBACK when the COMMIT did not succeed (or never
// ran).
struct BatchShape {
  std::size_t count = 0;  // number of statements
  bool atomic = false;    // BEGIN before them, COMMIT and ROLLBACK after
  std::size_t first() const noexcept { return atomic ? 1 : 0; }  // step of the first statement
  std::size_t commit_step() const noexcept { return first() + count; }
  std::size_t steps() const noexcept { return commit_step() + (atomic ? 2 : 0); }
};

// The pipeline body of one run and the shape of its batch.
std::string build_pipeline(std::span<const Stmt> stmts, bool atomic, BatchShape& shape);

// The results of the statements from the answer's body, or the first error
// among all the steps of the batch: a refused COMMIT fails the run like a
// refused statement (the server has rolled the batch back).
TracingResult<std::vector<StmtResult>> read_pipeline(std::string_view body, const BatchShape& shape);

}  // namespace tracing::db::hrana
