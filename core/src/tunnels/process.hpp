// Child processes of the tunnel area: the tunnel client, run with its output
// captured line by line into a ring of its last 200 lines, and the table of
// tracked tunnel-client processes that tunnel handles stop by number.
//
// Children are started with posix_spawn (inherited descriptors above 2
// closed, signal mask and dispositions reset, so that what the interpreter
// ignores is not ignored by the child) and watched through a pidfd. Each is
// reaped by a waiter of its own on the runtime, never by waitpid(-1) or a
// SIGCHLD handler, which would steal the exits of the interpreter's own
// subprocesses. A forked child of this process never signals or reaps
// children that its parent started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records.hpp"
#include "result.hpp"
#include "tunnels/errors.hpp"

namespace tunnels {

// The last lines of a process's output, oldest first, without their line
// ends. Appending past the capacity drops the oldest line.
class LogRing {
 public:
  static constexpr std::size_t kCapacity = 200;
  // Which of the processes that share a ring wrote a line; 0 where a ring
  // has one writer only.
  using Writer = std::uint64_t;

  void push(std::string line, Writer writer = 0);
  std::vector<std::string> snapshot() const;
  std::size_t size() const;
  // Lines ever appended (dropped ones included): a position in the output
  // that stays valid while lines come and go.
  std::uint64_t appended() const;
  // Calls `visit(line)` from the oldest line to the newest, under the lock,
  // until it returns true; returns the position of that line (see
  // appended()), none when it never did. Lines appended before position
  // `from`, and, when `only` is given, lines of any other writer, are
  // skipped.
  std::optional<std::uint64_t> scan(records::FnRef<bool(std::string_view)> visit, std::uint64_t from = 0,
                                    std::optional<Writer> only = std::nullopt) const;

 private:
  struct Line {
    std::string text;
    Writer writer;
  };
  mutable std::mutex mutex_;
  std::deque<Line> lines_;
  std::uint64_t appended_ = 0;
};

void push_log(LogRing& logs, std::string_view line);

// How a child ended (a raw wait status).
struct ExitStatus {
  int raw = 0;

  bool exited() const noexcept;
  // The exit code of a normal exit.
  std::optional<int> code() const noexcept;
  // The signal that ended it.
  std::optional<int> signal() const noexcept;
  // The exit code for Python: the code of a normal exit, 0 after a signal.
  int python_code() const noexcept;
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string display() const;
};

// A started child process. Copies share one child.
class ChildProcess {
 public:
  struct State;

  ChildProcess() = default;
  explicit ChildProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool valid() const noexcept { return s_ != nullptr; }
  // Its operating-system id.
  pid_t pid() const noexcept;
  // The id while the child has not been reaped, else none.
  std::optional<std::uint32_t> running_pid() const;
  // Sends SIGKILL without waiting. False when nothing was sent: the child
  // was already reaped, or it is not a child of this process (we are a
  // forked copy of its parent).
  bool kill() const noexcept;
  // How it ended, when it has; never blocks. Fails when the child is not
  // ours to reap.
  Result<std::optional<ExitStatus>, std::string> try_wait() const;
  // Waits until it has ended (honours cancellation).
  boost::asio::awaitable<Result<ExitStatus, std::string>> wait() const;

 private:
  std::shared_ptr<State> s_;
};

// Where a child's standard output and error go.
enum class Stdio : std::uint8_t { Inherit, Null, Pipe };

struct SpawnRequest {
  // Program path (used as it is, never searched for) and its arguments.
  std::vector<std::string> argv;
  // Variables set for the child on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

struct Spawned {
  ChildProcess child;
  int stdout_fd = -1;  // read ends of the pipes, owned by the caller
  int stderr_fd = -1;
};

// Starts the child and its background reaper. Fails with the operating
// system's error text.
Result<Spawned, std::string> spawn(const SpawnRequest& request);

// A running output line reader. Dropping the handle lets it run on.
class LineReader {
 public:
  struct Task;
  LineReader() = default;
  explicit LineReader(std::shared_ptr<Task> t) : t_(std::move(t)) {}
  // Stops reading (the pipe is closed).
  void abort() const;

 private:
  std::shared_ptr<Task> t_;
};

// Reads the pipe `fd` (taking it over) to its end on the runtime, appending
// each line to `logs` as `writer`'s. Lines end at "\n", a "\r" before it is
// dropped, and the text after the last newline counts as a line. Invalid
// UTF-8 is replaced, so that the child never stalls on a full pipe. A line
// longer than kMaxLineBytes keeps only its start.
LineReader start_line_reader(int fd, std::shared_ptr<LogRing> logs, LogRing::Writer writer = 0);
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// A running tunnel client with its output ring.
struct ManagedProcess {
  ChildProcess child;
  std::shared_ptr<LogRing> logs;
  std::optional<LineReader> stdout_task;
  std::optional<LineReader> stderr_task;
};

namespace cloudflared {

// Starts `args[0]` with the rest as its arguments and `env` added to its
// environment, output piped into a new ring.
boost::asio::awaitable<TunnelResult<ManagedProcess>> spawn_process(
    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {});

// Enters the process in the process-wide table; returns its id (1, 2, ...).
std::uint64_t track_process(ManagedProcess process);

// Removes the process from the table, kills it, waits for its exit and
// stops its readers. "process id {} not found" for an unknown id.
boost::asio::awaitable<TunnelResult<void>> stop_tracked(std::uint64_t id);

}  // namespace cloudflared
}  // namespace tunnels
