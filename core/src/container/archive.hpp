// The build context of a container deployment, packed into a gzip-compressed
// GNU tar archive in memory: one entry per regular file below the context
// directory, named by its path relative to it, with the file's metadata.
//
// Symbolic links are followed while they stay inside the context; a link
// that leads outside it is skipped with a warning line, so that a context
// cannot pack files from elsewhere (a home directory's keys, say). A
// directory met again on its own path (a link cycle) ends the walk with an
// error. A caller interrupted meanwhile (async_runtime::caller_interrupted)
// ends the packing with an error.
#pragma once

#include <filesystem>
#include <string>

#include "errors.hpp"

namespace container {

// The archive's bytes.
CoreResult<std::string> package_context(const std::filesystem::path& context_dir);

}  // namespace container
