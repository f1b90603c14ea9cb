/*
 * Starts child processes with posix_spawn, shares each child's pid, pidfd and collected exit
 * status through one ChildProcess::State guarded by its mutex, and reaps every child from a
 * detached coroutine on the runtime. Output pipes are read by LineReader coroutines, each on its
 * own strand, which split the bytes into lines and push them into a LogRing. spawn_process ties
 * these together for the tunnel client. The tracked-process table holds ManagedProcess values
 * under ids until stop_tracked takes one out, kills it and waits for its exit. Every path that
 * signals or reaps a child first checks, under the State mutex, that no status has been collected.
 */
#include "tunnels/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_runtime.hpp"
#include "env.hpp"
#include "text.hpp"
#include "tunnels/per_process.hpp"
#include "utils.hpp"

// Read, and copied into the child's environment, only while spawn holds env::lock().
extern char** environ;

namespace tunnels {

namespace asio = boost::asio;

// ------------------------------------------------------------------ LogRing

void LogRing::push(std::string line, Writer writer) {
  std::lock_guard lock(mutex_);
  lines_.push_back(Line{std::move(line), writer});
  ++appended_;
  // appended_ counts every push, so appended_ minus lines_.size() is the position of the oldest
  // kept line; popping after the push keeps at most kCapacity lines.
  if (lines_.size() > kCapacity) lines_.pop_front();
}

std::vector<std::string> LogRing::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const Line& l : lines_) out.push_back(l.text);
  return out;
}

std::size_t LogRing::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::uint64_t LogRing::appended() const {
  std::lock_guard lock(mutex_);
  return appended_;
}

std::optional<std::uint64_t> LogRing::scan(records::FnRef<bool(std::string_view)> visit, std::uint64_t from,
                                           std::optional<Writer> only) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t first = appended_ - lines_.size();  // position of the oldest line kept
  // Example: with 250 appended and 200 kept, first is 50; from = 120 skips 70 and starts at index
  // 70, which is position 120; any from at or below 50 starts at the oldest kept line.
  std::size_t skip = from > first ? static_cast<std::size_t>(from - first) : 0;
  for (std::size_t i = skip; i < lines_.size(); ++i) {
    // The writer filter only skips lines; positions still count every line, so a returned position
    // can be passed back as `from` whatever filter is used.
    if (only && lines_[i].writer != *only) continue;
    if (visit(lines_[i].text)) return first + i;
  }
  return std::nullopt;
}

void push_log(LogRing& logs, std::string_view line) { logs.push(std::string(line)); }

// --------------------------------------------------------------- ExitStatus

bool ExitStatus::exited() const noexcept { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

int ExitStatus::python_code() const noexcept { return code().value_or(0); }

std::string ExitStatus::display() const {
  if (auto c = code()) return "exit status: " + std::to_string(*c);
  if (auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    // For 9 this gives "KILL"; for a number with no name it returns null and the suffix is left
    // out.
    if (const char* name = ::sigabbrev_np(*s)) {
      out += " (SIG";
      out += name;
      out += ')';
    }
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  // Reached when the status is neither a normal exit nor a signal death, such as a stopped status.
  return "unknown wait status: " + std::to_string(raw);
}

// ------------------------------------------------------------- ChildProcess

struct ChildProcess::State {
  pid_t pid = 0;
  // -1 when pidfd_open failed; kill then signals by pid and wait polls.
  int pidfd = -1;
  // Compared with getpid() in ours(): a forked copy inherits this State but runs under another
  // pid.
  pid_t owner = 0;  // the process that started it
  std::mutex mutex;
  // Set once by reap; after that the pid may belong to another process, so no path signals it.
  std::optional<ExitStatus> status;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  bool ours() const noexcept { return ::getpid() == owner; }

  // Collects the exit when there is one. Under the mutex, so that the
  // status is taken exactly once and the pid is never signalled after it
  // may have been reused.
  Result<std::optional<ExitStatus>, std::string> reap() {
    std::lock_guard lock(mutex);
    if (status) return status;
    // A forked copy cannot reap its parent's child, so the error is returned without calling
    // waitpid.
    if (!ours()) return err(utils::os_text(ECHILD));
    int raw = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &raw, WNOHANG);
      if (r == pid) {
        status = ExitStatus{raw};
        return status;
      }
      // With WNOHANG, 0 means the child is still running.
      if (r == 0) return std::optional<ExitStatus>{};
      if (errno == EINTR) continue;
      return err(utils::os_text(errno));
    }
  }
};

pid_t ChildProcess::pid() const noexcept { return s_ ? s_->pid : 0; }

std::optional<std::uint32_t> ChildProcess::running_pid() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mutex);
  if (s_->status) return std::nullopt;
  return static_cast<std::uint32_t>(s_->pid);
}

bool ChildProcess::kill() const noexcept {
  if (!s_ || !s_->ours()) return false;
  std::lock_guard lock(s_->mutex);
  if (s_->status) return false;
  // A pidfd signal reaches this exact child even if its pid number were reused; without a pidfd
  // the pid is used, which the status check above keeps valid.
  if (s_->pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, s_->pidfd, SIGKILL, nullptr, 0) == 0;
  return ::kill(s_->pid, SIGKILL) == 0;
}

Result<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() const {
  if (!s_) return err(std::string("no process"));
  return s_->reap();
}

asio::awaitable<Result<ExitStatus, std::string>> ChildProcess::wait() const {
  if (!s_) co_return err(std::string("no process"));
  std::shared_ptr<State> s = s_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = s->reap();
    if (!r) co_return err(std::move(r).error());
    if (*r) co_return **r;
    // A pidfd turns readable when the child ends; without one, poll.
    int fd = s->pidfd >= 0 ? ::fcntl(s->pidfd, F_DUPFD_CLOEXEC, 3) : -1;
    if (fd >= 0) {
      asio::posix::stream_descriptor sd(ex, fd);
      co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      // Polling every 20 ms: each round ends and the loop calls reap again.
      asio::steady_timer timer(ex, std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

// -------------------------------------------------------------------- spawn

namespace {

using utils::Fd;

// Pairs each init with its destroy so that every return from spawn releases both.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// "PATH=/bin" gives "PATH"; an entry with no "=" is its own name.
std::string name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

// The reaper of one child: waits on the runtime until it ends and collects
// it, so that no child is left a zombie whoever forgets about it.
void start_reaper(std::shared_ptr<ChildProcess::State> state) {
  auto ex = async_runtime::executor();
  asio::co_spawn(
      ex,
      [state]() -> asio::awaitable<void> {
        // The lambda's copy of the state keeps State alive until the exit is collected; the result
        // is dropped because reap has already cached it in the State.
        ChildProcess child(state);
        (void)co_await child.wait();
      },
      asio::detached);
}

}  // namespace

Result<Spawned, std::string> spawn(const SpawnRequest& request) {
  // A NUL inside an argument would cut the C string the child receives.
  if (request.argv.empty()) return err(std::string("no program given"));
  for (const auto& a : request.argv) {
    if (a.find('\0') != std::string::npos) return err(std::string("argument holds a NUL byte"));
  }
  for (const auto& [name, value] : request.env) {
    // A name holding "=" would be split differently when the child parses "name=value".
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return err(std::string("invalid environment variable"));
    }
  }
  // The reaper needs the runtime: make it before anything is started.
  (void)async_runtime::executor();

  // Pipes are made only for streams set to Pipe, and with close-on-exec so that their ends leak
  // into no other child started meanwhile.
  Fd out_read, out_write, err_read, err_write;
  auto make_pipe = [](Fd& r, Fd& w) -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    r = Fd(fds[0]);
    w = Fd(fds[1]);
    return 0;
  };
  if (request.out == Stdio::Pipe) {
    if (int e = make_pipe(out_read, out_write)) return err(utils::os_text(e));
  }
  if (request.err == Stdio::Pipe) {
    if (int e = make_pipe(err_read, err_write)) return err(utils::os_text(e));
  }

  SpawnAttr sa;
  sigset_t mask;
  // An empty mask, so the child blocks no signal whatever this thread blocks.
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&sa.attr, &mask);
  sigset_t defaults;
  // Every signal is reset to its default except SIGKILL and SIGSTOP, whose dispositions cannot be
  // set.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Pipe duplicates the write end onto 1 or 2 (the copy made by dup2 is not close-on-exec); Null
  // opens /dev/null write-only; Inherit adds no action, so the child keeps this process's
  // descriptor.
  auto route = [&](Stdio how, const Fd& w, int target) {
    if (how == Stdio::Pipe) posix_spawn_file_actions_adddup2(&sa.actions, w.get(), target);
    if (how == Stdio::Null) posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0);
  };
  route(request.out, out_write, 1);
  route(request.err, err_write, 2);
  // Descriptors the interpreter or other libraries left inheritable stay
  // with us: the child gets standard input, output and error only.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // posix_spawn takes non-const pointers but does not change the strings.
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  {
    // environ may not change while the child copies it.
    auto lock = env::lock();
    std::vector<std::string> entries;
    std::vector<char*> envp;
    char** envv = environ;
    // With no variables requested, environ is passed unchanged.
    if (!request.env.empty()) {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string name = name_of(*e);
        bool replaced = false;
        // Entries whose name the request sets are dropped and the requested ones appended: environ
        // "A=1", "B=2" with {"B","3"} gives "A=1", "B=3".
        for (const auto& kv : request.env) replaced = replaced || kv.first == name;
        if (!replaced) entries.emplace_back(*e);
      }
      for (const auto& [name, value] : request.env) entries.push_back(name + "=" + value);
      for (auto& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      envv = envp.data();
    }
    // posix_spawn returns an error number rather than setting errno, and runs argv[0] as a path
    // without searching PATH.
    rc = ::posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), envv);
  }
  if (rc != 0) return err(utils::os_text(rc));

  auto state = std::make_shared<ChildProcess::State>();
  state->pid = pid;
  state->owner = ::getpid();
  // The pid stays ours until we reap it, so the pidfd names this child.
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd >= 0) ::fcntl(state->pidfd, F_SETFD, FD_CLOEXEC);
  // Started before returning, so the child is reaped even if the caller drops the returned handle.
  start_reaper(state);

  Spawned out;
  out.child = ChildProcess(state);
  out.stdout_fd = out_read.release();
  out.stderr_fd = err_read.release();
  return out;
}

// -------------------------------------------------------------- LineReader

struct LineReader::Task {
  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor pipe;
  std::shared_ptr<LogRing> logs;
  LogRing::Writer writer;

  Task(asio::io_context::executor_type ex, int fd, std::shared_ptr<LogRing> l, LogRing::Writer w)
      : strand(asio::make_strand(ex)), pipe(strand, fd), logs(std::move(l)), writer(w) {}
};

void LineReader::abort() const {
  if (!t_) return;
  std::shared_ptr<Task> t = t_;
  // Closing is posted to the reader's strand so it never runs at the same time as read_lines; the
  // pending read then ends with an error and read_lines finishes. The copy of t keeps the Task
  // alive until the close has run.
  asio::post(t->strand, [t] {
    boost::system::error_code ec;
    t->pipe.close(ec);
  });
}

namespace {

void emit(LineReader::Task& t, std::string& pending) {
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  // Lines that are not valid UTF-8 are replaced by a lossy copy.
  t.logs->push(text::is_valid_utf8(pending) ? std::move(pending) : text::utf8_lossy(pending), t.writer);
  // A moved-from string has an unspecified value; clearing it makes it empty for the next line.
  pending.clear();
}

asio::awaitable<void> read_lines(std::shared_ptr<LineReader::Task> t) {
  std::string pending;
  bool clipped = false;  // the current line passed kMaxLineBytes
  char buf[8192];
  for (;;) {
    // as_tuple turns a read error, end of file included, into a value, so it ends the loop instead
    // of throwing.
    auto [ec, n] = co_await t->pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes of a read that also reports an error are still split into lines before the loop ends.
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!clipped) {
        // pending never passes kMaxLineBytes, so room cannot wrap. Example: pending holds 65530
        // bytes and part 10: room is 6, six bytes are appended, a trailing partial UTF-8 sequence
        // is cut off, and the rest of the line up to its newline is skipped.
        const std::size_t room = kMaxLineBytes - pending.size();
        if (part.size() > room) {
          // Keep the start of the line, cut at a character boundary.
          pending.append(part.substr(0, room));
          pending.resize(text::floor_char_boundary(pending, pending.size()));
          clipped = true;
        } else {
          pending.append(part);
        }
      }
      // Text with no newline yet stays pending for the next read.
      if (nl == std::string_view::npos) break;
      emit(*t, pending);
      clipped = false;
      chunk.remove_prefix(nl + 1);
    }
    if (ec) break;
  }
  // The text after the last newline is emitted as a final line; an empty tail is not.
  if (!pending.empty()) emit(*t, pending);
  boost::system::error_code ignored;
  t->pipe.close(ignored);
}

}  // namespace

LineReader start_line_reader(int fd, std::shared_ptr<LogRing> logs, LogRing::Writer writer) {
  auto t = std::make_shared<LineReader::Task>(async_runtime::executor(), fd, std::move(logs), writer);
  // The coroutine holds t, so the Task lives until the pipe ends even if the returned LineReader
  // is dropped.
  asio::co_spawn(t->strand, read_lines(t), asio::detached);
  return LineReader(t);
}

// ------------------------------------------------------- tracked processes

namespace cloudflared {
namespace {

struct Tracked {
  std::mutex mutex;
  std::map<std::uint64_t, ManagedProcess> processes;
};

PerProcess<Tracked> g_tracked;
// Ids start at 1; relaxed order is enough because only uniqueness is needed.
std::atomic<std::uint64_t> g_next_id{1};

Tracked& tracked() {
  return g_tracked.get([] { return Tracked{}; });
}

}  // namespace

asio::awaitable<TunnelResult<ManagedProcess>> spawn_process(std::vector<std::string> args,
                                                            std::vector<std::pair<std::string, std::string>> env) {
  SpawnRequest req{std::move(args), std::move(env), Stdio::Pipe, Stdio::Pipe};
  auto spawned = spawn(req);
  if (!spawned) co_return err(TunnelError::process(std::move(spawned).error()));
  ManagedProcess p;
  p.child = spawned->child;
  // Both readers push into this one ring as writer 0, so stdout and stderr lines are interleaved
  // in arrival order.
  p.logs = std::make_shared<LogRing>();
  p.stdout_task = start_line_reader(spawned->stdout_fd, p.logs);
  p.stderr_task = start_line_reader(spawned->stderr_fd, p.logs);
  co_return p;
}

std::uint64_t track_process(ManagedProcess process) {
  const std::uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  Tracked& t = tracked();
  std::lock_guard lock(t.mutex);
  t.processes.emplace(id, std::move(process));
  return id;
}

asio::awaitable<TunnelResult<void>> stop_tracked(std::uint64_t id) {
  std::optional<ManagedProcess> p;
  {
    // Taken out under the lock; the exit is awaited without it, so that
    // other table users never wait on a worker that waits on them.
    Tracked& t = tracked();
    std::lock_guard lock(t.mutex);
    auto it = t.processes.find(id);
    if (it == t.processes.end()) co_return err(TunnelError::process("process id " + std::to_string(id) + " not found"));
    p.emplace(std::move(it->second));
    t.processes.erase(it);
  }
  // The result is ignored: a child that has already been reaped returns false.
  p->child.kill();
  // try_wait fails when the child is not ours to reap (a forked copy); only otherwise is the exit
  // awaited.
  if (p->child.try_wait().ok()) (void)co_await p->child.wait();
  if (p->stdout_task) p->stdout_task->abort();
  if (p->stderr_task) p->stderr_task->abort();
  co_return TunnelResult<void>{};
}

}  // namespace cloudflared
}  // namespace tunnels
