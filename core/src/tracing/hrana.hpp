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

// The pipeline body of one run; `first_step` is set to the batch step of
// the first statement.
std::string build_pipeline(std::span<const Stmt> stmts, bool atomic, std::size_t& first_step);

// The results of the `count` statements from the answer's body, or the
// first error among the steps that ran.
TracingResult<std::vector<StmtResult>> read_pipeline(std::string_view body, std::size_t first_step,
                                                     std::size_t count);

}  // namespace tracing::db::hrana
