/*
 * Applies context overrides to a workspace in list order. Each override is handled in three fixed
 * steps: its files are written, its optional preflight script is run under bash, and its
 * environment variables are checked. Because files come first, a script sees the files written by
 * the same override. A Tally gathers each override's outcome: the first error alone sets the
 * reported type and message, while every success marks the override as applied. The Tally then
 * becomes one ContextOverrideStatus. Writes go below the workspace, or below HOME when global
 * paths are allowed. Directories are entered without following links.
 */
#include "container/override_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "async_runtime.hpp"
#include "env.hpp"
#include "text.hpp"
#include "utils.hpp"

namespace container::override_helpers {
namespace {

namespace fs = std::filesystem;
using data::ApplicationErrorType;
using data::ApplicationStatus;
using Clock = std::chrono::steady_clock;

// Variables that hold an x402 signing key: a preflight script runs code the
// override brought, and must not be handed the user's wallet.
constexpr std::string_view kWithheldVariables[] = {"ORVAN_X402_PRIVATE_KEY", "ORVAN_X402_EVM_PRIVATE_KEY",
                                                   "X402_PRIVATE_KEY"};

// Holds the state of one override. error_seen stays true once any step fails, while only the first
// failure's type and message are kept. applied is set by any written file, a successful script or
// an accepted variable.
struct Tally {
  data::ContextOverrideStatus status;
  bool applied = false;
  bool error_seen = false;

  void fail(ApplicationErrorType type, std::string message) {
    if (!error_seen) {
      status.error_type = type;
      status.error_message = std::move(message);
    }
    error_seen = true;
  }
};

using utils::Fd;

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Absolute and lexically normal, without a trailing separator.
fs::path normal_absolute(const fs::path& p) {
  // If absolute() fails, the path is used as given. The trailing-separator loop leaves a lone "/"
  // alone. Example: "/work/./a/" becomes "/work/a".
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The part of `p` below `root`, compared component by component; none when
// `p` is neither `root` nor below it (a sibling whose name merely starts
// with the root's name is outside).
std::optional<fs::path> below(const fs::path& p, const fs::path& root) {
  // Example with root "/work": "/work2/x" gives "../work2/x" and is refused, while "/work/a/b"
  // gives "a/b". The root itself gives ".", which write_below later drops, so the target is
  // refused as a directory.
  fs::path rel = normal_absolute(p).lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  const auto first = *rel.begin();
  if (first == "..") return std::nullopt;
  return rel;
}

std::optional<std::string> home() {
  // HOME as the process has it; an empty value counts as set.
  return env::get("HOME");
}

struct Target {
  fs::path root;      // opened following links: the workspace or HOME itself
  fs::path relative;  // walked below the root without following links
};

// Resolves a trimmed key, or records why it is refused.
std::optional<Target> resolve(std::string_view p, const fs::path& workspace, bool allow_global, Tally& t) {
  // Needs a non-empty key, which apply_files checks first. All leading '~' and then all leading
  // '/' are stripped, so "~/a/b" and "~~//a/b" both become a/b under HOME. "~other/x" becomes
  // HOME/other/x.
  if (p.front() == '~') {
    if (!allow_global) {
      t.fail(ApplicationErrorType::PATH_TRAVERSAL, fmt::format("Global paths require explicit opt-in: {}", p));
      return std::nullopt;
    }
    if (auto h = home()) {
      std::string_view rest = p;
      while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return Target{normal_absolute(*h), fs::path(std::string(rest)).lexically_normal()};
    }
    // Without HOME, the whole key, '~' included, is taken relative to the workspace. "~/a" then
    // means a directory literally named "~" in the workspace.
    return Target{workspace, fs::path(std::string(p)).lexically_normal()};
  }
  // An absolute path is tried against the workspace first, then against HOME when global paths are
  // allowed. Anything else is refused.
  if (p.front() == '/') {
    const fs::path abs(std::string{p});
    if (auto rel = below(abs, workspace)) return Target{workspace, *rel};
    if (allow_global) {
      if (auto h = home()) {
        const fs::path home_root = normal_absolute(*h);
        if (auto rel = below(abs, home_root)) return Target{home_root, *rel};
      }
    }
    t.fail(ApplicationErrorType::PATH_TRAVERSAL, fmt::format("Absolute paths outside workspace not allowed: {}", p));
    return std::nullopt;
  }
  // Relative keys always land under the workspace. apply_files has already refused any key
  // containing "..".
  return Target{workspace, fs::path(std::string(p)).lexically_normal()};
}

// Writes `content` at root/relative. Directories below the root are created
// as needed and entered without following links; the leaf must be (or
// become) a regular file of its own. The error kind and text on failure.
std::optional<std::pair<ApplicationErrorType, std::string>> write_below(const Target& target, std::string_view content) {
  auto dir_error = [](int e) {
    return std::make_pair(ApplicationErrorType::PERMISSION, fmt::format("Failed to create directory: {}", utils::os_text(e)));
  };
  auto file_error = [](int e) {
    return std::make_pair(ApplicationErrorType::PERMISSION, fmt::format("Failed to write file: {}", utils::os_text(e)));
  };
  // Empty, "." and root components are dropped. Each remaining name is then opened one level at a
  // time.
  std::vector<std::string> parts;
  for (const auto& c : target.relative) {
    const std::string s = c.string();
    if (s.empty() || s == "." || s == "/") continue;
    parts.push_back(s);
  }
  if (parts.empty()) return file_error(EISDIR);

  // Only the root is created and opened by path, following links. Every lower level goes through
  // mkdirat and openat with O_NOFOLLOW, so a link placed at an intermediate name fails the open
  // instead of leading elsewhere.
  if (int e = utils::create_dir_all(target.root.string())) return dir_error(e);
  Fd dir(::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return dir_error(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // EEXIST is tolerated so that existing directories are reused. If the existing entry is not a
    // directory, the following openat fails.
    if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return dir_error(errno);
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return dir_error(errno);
    dir = std::move(next);
  }
  const char* leaf = parts.back().c_str();
  // O_NONBLOCK keeps the open of a FIFO from hanging. O_NOFOLLOW makes a link at the leaf fail.
  // The file is not truncated at open, because truncation must wait until the file is known to be
  // a regular file with a single name.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  Fd file(::openat(dir.get(), leaf, kFlags, 0666));
  if (!file) return file_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return file_error(errno);
  // FIFOs, devices and other non-regular files are refused with EINVAL before any byte is written.
  if (!S_ISREG(st.st_mode)) return file_error(EINVAL);
  if (st.st_nlink > 1) {
    // Another name of this file may lie outside the workspace: give the
    // target a file of its own instead of writing through the shared one.
    file.reset();
    if (::unlinkat(dir.get(), leaf, 0) != 0) return file_error(errno);
    // O_EXCL makes the open fail if something re-creates the name between the unlink and this
    // open, rather than writing through it.
    file.reset(::openat(dir.get(), leaf, kFlags | O_EXCL, 0666));
    if (!file) return file_error(errno);
  }
  if (::ftruncate(file.get(), 0) != 0) return file_error(errno);
  // Blocking mode is restored so that write_all can write the whole content in one pass.
  if (int e = utils::set_blocking(file.get())) return file_error(e);
  if (int e = utils::write_all(file.get(), content)) return file_error(e);
  return std::nullopt;
}

void apply_files(const data::ContextOverride& o, const fs::path& workspace, bool allow_global, Tally& t) {
  // Exceeding the file limit records an error but still processes every file. The override can
  // then end PARTIAL, but never APPLIED.
  if (o.file_artifacts.size() > kMaxFilesPerOverride)
    t.fail(ApplicationErrorType::SIZE_LIMIT,
           fmt::format("Too many files: {} > {}", o.file_artifacts.size(), kMaxFilesPerOverride));
  for (const auto& [key, content] : o.file_artifacts) {
    const std::string_view p = text::trim(key);
    // The failed list records the key as given, untrimmed, while messages quote the trimmed text.
    auto refuse = [&](ApplicationErrorType type, std::string message) {
      t.status.files_failed.push_back(key);
      t.fail(type, std::move(message));
    };
    if (p.empty()) {
      refuse(ApplicationErrorType::VALIDATION, "Empty path");
      continue;
    }
    // Any ".." substring is refused, including in names such as "a..b".
    if (p.find("..") != std::string_view::npos) {
      refuse(ApplicationErrorType::PATH_TRAVERSAL, fmt::format("Path traversal not allowed: {}", p));
      continue;
    }
    if (p.find('\0') != std::string_view::npos) {
      refuse(ApplicationErrorType::VALIDATION, fmt::format("Path traversal not allowed: {}", p));
      continue;
    }
    // resolve records its own error, so only the failed list is added to here.
    auto target = resolve(p, workspace, allow_global, t);
    if (!target) {
      t.status.files_failed.push_back(key);
      continue;
    }
    // Size is checked after the path, so a key that is both bad and oversized reports the path
    // problem.
    if (content.size() > kMaxFileBytes) {
      refuse(ApplicationErrorType::SIZE_LIMIT, fmt::format("File too large: {} > {} bytes", content.size(), kMaxFileBytes));
      continue;
    }
    if (auto failure = write_below(*target, content)) {
      refuse(failure->first, std::move(failure->second));
      continue;
    }
    t.status.files_applied.push_back(key);
    t.applied = true;
  }
}

// Only the first character and the absence of '=' and NUL are checked. "1X" is refused, while
// "A-B" passes.
bool is_acceptable_variable_name(std::string_view name) {
  if (name.empty()) return false;
  const char c = name.front();
  const bool starts_well = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  // "=" or NUL would make the name read as another variable.
  return starts_well && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The script's environment: the process's, less the withheld variables,
// with the override's variables added or replaced.
std::vector<std::string> script_environment(const data::ContextOverride& o) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto withheld_or_replaced = [&](std::string_view name) {
    for (auto w : kWithheldVariables)
      if (name == w) return true;
    return o.env_vars.find(std::string(name)) != o.env_vars.end();
  };
  // Inherited entries named by an override variable are dropped even when that variable is later
  // skipped as unusable. The second loop also skips withheld names, so an override cannot bring a
  // withheld variable back.
  for (auto& entry : env::snapshot())
    if (!withheld_or_replaced(name_of(entry))) out.push_back(std::move(entry));
  for (const auto& [name, value] : o.env_vars) {
    if (!is_acceptable_variable_name(name) || value.find('\0') != std::string::npos) continue;
    bool withheld = false;
    for (auto w : kWithheldVariables) withheld = withheld || name == w;
    if (!withheld) out.push_back(name + "=" + value);
  }
  return out;
}

struct ScriptRun {
  enum class Outcome { Exited, Signalled, TimedOut, PollFailed, Interrupted } outcome;
  int code = 0;
};

// Starts bash on the script in its own process group and waits for it by
// polling; on timeout, or once the caller was interrupted (Ctrl-C), the
// whole group is killed and the script reaped.
Result<ScriptRun, int> run_script(const fs::path& workspace, const fs::path& script, const std::vector<std::string>& envs,
                                  const ApplyOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // If the attribute init fails, the already-initialised file actions are destroyed before
  // returning. From here on, Cleanup destroys both on every return.
  if (int e = posix_spawn_file_actions_init(&actions)) return err(e);
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return err(e);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // The script's stdout goes to /dev/null, and its stderr is made a copy of that, so all script
  // output is discarded. The working directory becomes the workspace.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, workspace.c_str());
  // Process group 0 gives the child a new group whose id is its pid, which lets kill(-pid) reach
  // everything it starts. The empty mask and default actions keep signals the host blocks or
  // ignores from carrying over.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only descriptors 0 to 2 are passed to the child here.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, 0);
  posix_spawn_file_actions_addinherit_np(&actions, 1);
  posix_spawn_file_actions_addinherit_np(&actions, 2);
#else
  // Descriptors the host process left inheritable stay with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const std::string script_arg = script.string();
  // bash is named explicitly and found through PATH. The shebang line is therefore never used to
  // pick the interpreter; to bash it is only a comment.
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script_arg.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The spawn error number becomes the Err value, which apply_script reports as RUNTIME.
  if (int e = posix_spawnp(&pid, "bash", &actions, &attr, argv, envp.data())) return err(e);

  const auto start = Clock::now();
  int st = 0;
  for (;;) {
    // WNOHANG keeps this a poll. EINTR simply retries on the next round. Any other waitpid error
    // kills the group and reaps the child before returning PollFailed.
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return ScriptRun{ScriptRun::Outcome::PollFailed};
    }
    // Timeout and interrupt are checked once per poll round, so a kill can come up to about one
    // poll interval late. Example: a 30 s timeout with a 100 ms interval kills between 30.0 and
    // about 30.1 s.
    const bool timed_out = Clock::now() - start >= options.script_timeout;
    if (timed_out || async_runtime::caller_interrupted()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // This blocking reap, retried on EINTR, leaves no zombie behind after a kill.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return ScriptRun{timed_out ? ScriptRun::Outcome::TimedOut : ScriptRun::Outcome::Interrupted};
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  // Any end that is not a normal exit, such as death by signal, is reported as Signalled.
  if (WIFEXITED(st)) return ScriptRun{ScriptRun::Outcome::Exited, WEXITSTATUS(st)};
  return ScriptRun{ScriptRun::Outcome::Signalled};
}

// Creates the script file anew (never through an existing entry or link).
int write_script(const fs::path& workspace, std::string_view script) {
  // Any old entry at the script name is unlinked first. The new file is then created with O_EXCL
  // and O_NOFOLLOW, so nothing already at that name is written through. Its mode is set with
  // fchmod, so the umask does not decide it; a failure of that call is ignored.
  Fd dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  const std::string name(kScriptName);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!file) return errno;
  if (int e = utils::write_all(file.get(), script)) return e;
  (void)::fchmod(file.get(), 0755);
  return 0;
}

void remove_script(const fs::path& workspace) {
  std::error_code ec;
  // Errors from removal are ignored; the entry may already be gone.
  fs::remove(workspace / std::string(kScriptName), ec);
}

// True when the caller was interrupted while the script ran.
bool apply_script(const data::ContextOverride& o, const fs::path& workspace, const ApplyOptions& options, Tally& t,
                  std::optional<std::int64_t>& duration_ms) {
  const std::string& script = *o.preflight_script;
  // The flag is cleared first, so every early return below reports the preflight as not succeeded.
  t.status.preflight_succeeded = false;
  // Leading whitespace is trimmed before the check. A script that is both oversized and without a
  // shebang reports VALIDATION.
  if (!text::trim_start(script).starts_with("#!")) {
    t.fail(ApplicationErrorType::VALIDATION, "Preflight script must start with a shebang (e.g., #!/bin/bash)");
    return false;
  }
  if (script.size() > kMaxScriptBytes) {
    t.fail(ApplicationErrorType::SIZE_LIMIT, fmt::format("Script too large: {} bytes", script.size()));
    return false;
  }
  // A partly written script is removed before the failure is recorded.
  if (int e = write_script(workspace, script)) {
    remove_script(workspace);
    t.fail(ApplicationErrorType::PERMISSION, fmt::format("Failed to write script: {}", utils::os_text(e)));
    return false;
  }
  const auto start = Clock::now();
  auto run = run_script(workspace, workspace / std::string(kScriptName), script_environment(o), options);
  // The script is removed whatever the outcome. The duration is set only when the spawn succeeded,
  // and it covers the time from before the spawn to the reap.
  remove_script(workspace);
  if (!run) {
    t.fail(ApplicationErrorType::RUNTIME, fmt::format("Script execution failed: {}", utils::os_text(run.error())));
    return false;
  }
  duration_ms = elapsed_ms(start);
  switch (run->outcome) {
    case ScriptRun::Outcome::Exited:
      if (run->code == 0) {
        t.status.preflight_succeeded = true;
        t.applied = true;
      } else {
        t.fail(ApplicationErrorType::RUNTIME, fmt::format("Script exited with code {}", run->code));
      }
      break;
    case ScriptRun::Outcome::TimedOut:
      t.fail(ApplicationErrorType::TIMEOUT,
             fmt::format("Script timed out after {}s",
                         std::chrono::duration_cast<std::chrono::seconds>(options.script_timeout).count()));
      break;
    case ScriptRun::Outcome::Signalled:
    case ScriptRun::Outcome::PollFailed:
    case ScriptRun::Outcome::Interrupted:
      // An interrupted script was killed like a timed-out one; to the
      // caller it is a script ended by a signal.
      t.fail(ApplicationErrorType::RUNTIME, "Script execution failed");
      break;
  }
  return run->outcome == ScriptRun::Outcome::Interrupted;
}

void apply_env_vars(const data::ContextOverride& o, Tally& t) {
  // With no variables, nothing is recorded, not even an error.
  if (o.env_vars.empty()) return;
  std::vector<std::pair<ApplicationErrorType, std::string>> errors;
  // Errors are collected first and only the first is reported. Valid names are still recorded as
  // applied, so exceeding the limit gives PARTIAL or FAILED. If a file or script error came
  // earlier, that earlier one stays the reported error.
  if (o.env_vars.size() > kMaxEnvVarsPerOverride)
    errors.emplace_back(ApplicationErrorType::SIZE_LIMIT,
                        fmt::format("Too many env vars: {} > {}", o.env_vars.size(), kMaxEnvVarsPerOverride));
  for (const auto& [name, value] : o.env_vars) {
    if (!is_acceptable_variable_name(name)) {
      errors.emplace_back(ApplicationErrorType::VALIDATION,
                          fmt::format("Invalid env var name (must start with letter or underscore): {}", name));
    } else if (value.size() > kMaxEnvValueBytes) {
      errors.emplace_back(ApplicationErrorType::SIZE_LIMIT,
                          fmt::format("Value too large for {}: {} > {}", name, value.size(), kMaxEnvValueBytes));
    } else {
      t.status.env_vars_applied.push_back(name);
      t.applied = true;
    }
  }
  if (!errors.empty()) t.fail(errors.front().first, std::move(errors.front().second));
}

}  // namespace

CoreResult<std::vector<data::ContextOverrideStatus>> apply_context_overrides(
    std::span<const data::ContextOverride> overrides, const fs::path& workspace_dir, bool allow_global,
    std::optional<std::string_view> override_bundle_id, const ApplyOptions& options) {
  std::vector<data::ContextOverrideStatus> out;
  // An empty list returns at once, without creating the workspace.
  if (overrides.empty()) return out;
  // Failing to create the workspace is the only error that ends the whole call. Every later
  // problem is recorded in an override's status instead.
  if (int e = utils::create_dir_all(workspace_dir.string())) return err(CoreError::invalid_input(utils::os_text(e)));
  const fs::path workspace = normal_absolute(workspace_dir);

  out.reserve(overrides.size());
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& o = overrides[i];
    const auto start = Clock::now();
    Tally t;
    // The override's own id wins. Otherwise the bundle id and list index are joined, for example
    // "b7" at index 2 gives "b7_2". With neither, the id stays unset.
    if (o.override_id)
      t.status.override_id = o.override_id;
    else if (override_bundle_id)
      t.status.override_id = fmt::format("{}_{}", *override_bundle_id, i);

    apply_files(o, workspace, allow_global, t);
    std::optional<std::int64_t> duration;
    // The script step runs only when the override has a script.
    const bool interrupted = o.preflight_script && apply_script(o, workspace, options, t, duration);
    apply_env_vars(o, t);

    // Example: one file is written and then the script exits with code 1. error_seen and applied
    // are both true, so the status is PARTIAL.
    t.status.overall_status = !t.error_seen ? ApplicationStatus::APPLIED
                              : t.applied   ? ApplicationStatus::PARTIAL
                                            : ApplicationStatus::FAILED;
    // When a script ran, its run time is reported. Otherwise the time for the whole override is
    // reported.
    t.status.duration_ms = duration ? *duration : elapsed_ms(start);
    out.push_back(std::move(t.status));
    // A caller interrupted while a script ran wants the call over: the
    // overrides after this one are not applied, and the list ends here.
    if (interrupted) break;
  }
  return out;
}

// A later override wins for the same name. Names and values are not checked here, so names that
// apply_env_vars refused are included too.
std::map<std::string, std::string> get_applied_env_vars(std::span<const data::ContextOverride> overrides) {
  std::map<std::string, std::string> out;
  for (const auto& o : overrides)
    for (const auto& [name, value] : o.env_vars) out.insert_or_assign(name, value);
  return out;
}

// Example: agent " Foo " gives "~/.foo/skills.yaml" when global and ".foo/skills.yaml" otherwise.
// The global form starts with '~', which resolve accepts only when global paths are allowed.
std::string get_agent_skills_path(std::string_view agent, bool global) {
  const std::string name = text::to_lower(text::trim(agent));
  return global ? fmt::format("~/.{}/skills.yaml", name) : fmt::format(".{}/skills.yaml", name);
}

}  // namespace container::override_helpers
