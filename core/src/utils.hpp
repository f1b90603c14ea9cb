// File-system helpers shared by the core and the Python kit: the per-user
// directory, private (owner-only, atomically replaced) files, JSON files
// with comments, executable and configuration lookup, path tests, cleanup of
// build outputs, import paths of a task app and a log-line filter.
//
// Every function is synchronous, keeps no state and may be called from any
// thread. Paths are byte strings; path comparisons are lexical and
// component-wise ("/tmp/a" is not under "/tmp/ab"), with empty components,
// interior "." components and trailing separators ignored.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "result.hpp"

namespace utils {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// An operating-system failure of a file operation.
struct OsError {
  int code = 0;         // errno
  std::string message;  // "{system text} (os error {code})", possibly followed by " at path \"...\""
};

using OsResult = Result<void, OsError>;

// Low-level file steps shared by every module that writes files itself.
// Each returns 0 or an errno.
std::string os_text(int code);                       // "{system text} (os error {code})"
int create_dir_all(const std::string& dir);          // mkdir -p, default modes
int write_all(int fd, std::string_view content);     // retries short writes and EINTR
int sync_file(int fd);                               // fsync
std::string random_alnum(std::size_t n);             // [A-Za-z0-9], for temporary names
// ::open for writing that never waits for a FIFO's reader (ENXIO instead);
// the descriptor returned blocks as usual. -1 with errno on failure.
int open_for_writing(const std::string& path, int flags, mode_t mode);
// Makes an open descriptor block again after a non-blocking open.
int set_blocking(int fd);

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};


// The system sees a path only up to its first NUL, so a path holding one
// would name another file: every operation here refuses such paths (with
// this text, or by answering "nothing there").
inline constexpr std::string_view kNulInPath = "path contains a NUL byte";
bool has_nul(std::string_view path);

// The directory part of `path` as written: the text before its last
// component, without the separators (and "." components) that end it, so
// "pkg//mod/app.py" gives "pkg//mod" and "./app.py" gives ".". A bare name
// has the empty parent; "" and "/" have none.
std::optional<std::string> parent_path(std::string_view path);

// $HOME (its bytes, UTF-8 or not) when set and not empty, else the account
// database's home directory of the process's user, else ".".
fs::path home_dir();

fs::path orvan_home_dir();               // {home}/.orvan-ai
fs::path orvan_bin_dir();                // {home}/.orvan-ai/bin
fs::path orvan_user_config_path();       // {home}/.orvan-ai/user_config.json
fs::path orvan_container_config_path();  // {home}/.orvan-ai/container_config.json

// Creates `dir` and its missing ancestors, then sets `dir` itself to 0700
// (a failure of that step is ignored). An existing directory is no error.
// A directory that is shared keeps its mode: one with the sticky bit, one
// that belongs to another user, or one reached through another user's
// symbolic link.
OsResult ensure_private_dir(const fs::path& dir);

inline constexpr std::uint32_t kPrivateFileMode = 0600;

// Replaces `path` atomically with `content`: a new owner-only temporary file
// beside it is written, synced and renamed onto it, then given `mode`. The
// parent directory is made private first. A path without a parent (empty or
// "/") writes nothing. On failure no temporary file remains and the target
// is untouched.
OsResult write_private_text(const fs::path& path, std::string_view content,
                            std::uint32_t mode = kPrivateFileMode);

// `value` as indented JSON plus a line feed, written privately with 0600.
OsResult write_private_json(const fs::path& path, const Json& value);

// Creates the parent directories, then writes `value` as indented JSON plus a
// line feed straight to `path` (not atomic; the umask decides the mode).
OsResult create_and_write_json(const fs::path& path, const Json& value);

// The whole content of the regular file `path`, read to its end. Only a
// regular file is read: a directory fails with EISDIR, anything else (a
// FIFO, a device such as /dev/zero, a socket) with kNotRegularFile, unread.
// At most `max_bytes` are read: a longer file gives its first `max_bytes`.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
Result<std::string, OsError> read_regular_file(const fs::path& path, std::size_t max_bytes = SIZE_MAX);
// The same for a file that must be text: the read error's text, or the
// UTF-8 failure ("stream did not contain valid UTF-8").
Result<std::string, std::string> read_text_file(const fs::path& path);

// The JSON document in `path` after comments are removed; an empty object
// when the file is missing, unreadable, not UTF-8 or not one JSON document.
Json load_json_to_value(const fs::path& path);
// `text` with its comments removed, as load_json_to_value reads it when the
// text itself is no JSON; nothing when it holds no comment (the first
// reading stands) or holds comments and is not UTF-8. Most files hold no
// comment, and a comment is no JSON: a reader that decodes a file itself
// (read_regular_file) reads its text as it is first, and only when that
// fails this text.
std::optional<std::string> json_without_comments(std::string_view text);

// Removes // line comments and /* block */ comments outside strings.
std::string strip_json_comments(std::string_view text);

// The first regular file named `name` along $PATH.
std::optional<fs::path> get_bin_path(std::string_view name);

// {home}/{subdir}/{file} when it exists, else {dir of bin}/{subdir}/{file}
// when that exists.
std::optional<fs::path> find_config_path(const fs::path& bin, std::string_view subdir,
                                         std::string_view file);

// Regular files in {home}/{dir_name} whose extension is `ext` (no dot,
// case-sensitive), in directory order.
std::vector<fs::path> get_home_config_file_paths(std::string_view dir_name, std::string_view ext);

// Whether `path` is an existing regular file with the extension `ext`
// (given with or without its dot; case-sensitive).
bool is_file_type(const fs::path& path, std::string_view ext);

// CoreError::InvalidInput "{path} is not a {ext} file" unless is_file_type.
CoreResult<void> validate_file_type(const fs::path& path, std::string_view ext);

// Whether a component of `path` (of its part below `root` when it lies under
// `root`) begins with a dot; "." and ".." count.
bool is_hidden_path(const fs::path& path, const fs::path& root);

// Deletes `file` and then the whole `dir`, ignoring deletion failures.
// Refuses (CoreError::InvalidInput "{file} is not inside {dir}") unless the
// components of `dir`, as written, lead those of `file` and the rest of
// `file`, resolved lexically, stays below `dir`. The empty `dir` names no
// directory: only the file is deleted. Refuses as well, before deleting
// anything (CoreError::InvalidInput "refusing to delete {dir}: ..."), a
// `dir` whose last component is "." or "..", and one that is the working
// directory or lies above it, judged by the identity (device and inode) of
// the directory it opens, whatever name or link leads there. That directory
// is emptied through its descriptor, removing the links met inside rather
// than following them and leaving alone a directory the working directory
// lies in, however deep the tree, with a bounded number of descriptors. A
// link named as `dir` is removed itself, unless it leads to the working
// directory or above.
CoreResult<void> cleanup_paths(const fs::path& file, const fs::path& dir);

// Import paths for a Python task app: its directory, the directory above
// when the app's directory is a package, `repo_root`, then $PYTHONPATH;
// empty entries and duplicates dropped.
std::vector<std::string> compute_import_paths(const fs::path& app,
                                              const std::optional<fs::path>& repo_root);

// The source tree's root as recorded by the build (need not exist).
std::optional<fs::path> repo_root();

// True for the noisy telemetry lines of an external coding agent.
bool should_filter_log_line(std::string_view line);

namespace testing {
// Replace the write(2) and fsync(2) behind write_all and sync_file (nullptr
// restores them): lets tests observe a file as bytes arrive, and fail.
void set_write_function(ssize_t (*write)(int fd, const void* data, std::size_t size));
void set_sync_function(int (*sync)(int fd));
}  // namespace testing

}  // namespace utils
