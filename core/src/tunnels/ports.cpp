/*
 * Tests ports by really binding and listening, searches upward for a free one, and frees a busy
 * one by listing its TCP listeners with lsof and sending them SIGKILL. acquire_port combines these
 * according to the conflict behavior. Every path blocks the calling thread, whether on resolving,
 * binding, reading a child's output, polling it or sleeping.
 */
#include "tunnels/ports.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "env.hpp"
#include "text.hpp"
#include "tunnels/process.hpp"
#include "utils.hpp"

namespace tunnels::ports {

namespace {

// True as soon as one resolved address can be bound and put into listen. Each socket is closed at
// once, so the test holds no port afterwards.
bool bind_one(const std::string& host, std::uint16_t port) {
  // The resolver would read the name only up to a NUL, and so test another
  // host: such a name resolves to nothing.
  if (host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // A resolver failure or an empty address list counts as not available.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  bool bound = false;
  for (addrinfo* a = res; a != nullptr && !bound; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // As a listener would: a port in TIME_WAIT counts as free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return bound;
}

// An executable named `name` in an absolute PATH directory.
std::optional<std::string> find_program(std::string_view name) {
  // With PATH unset, a fixed list of system directories is used. Empty and relative entries are
  // skipped, so the current directory is never searched.
  auto path = env::get("PATH");
  std::string_view rest = path ? std::string_view(*path) : std::string_view("/usr/sbin:/usr/bin:/sbin:/bin");
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st;
      // Only a regular file executable by this process qualifies, so a directory with its x bit
      // set is refused.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Runs the command and returns its standard output once it has ended.
Result<std::string, std::string> run_capture(std::vector<std::string> argv) {
  // Standard error is discarded. Output is read until end of file or any read error other than
  // EINTR.
  auto spawned = spawn(SpawnRequest{std::move(argv), {}, Stdio::Pipe, Stdio::Null});
  if (!spawned) return err(std::move(spawned).error());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(spawned->stdout_fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(spawned->stdout_fd);
  // The child's own reaper collects it; wait here until it has.
  for (;;) {
    auto st = spawned->child.try_wait();
    // Polling stops on an error or once an exit status is present, checking every 2 ms.
    if (!st || *st) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

}  // namespace

bool is_port_available(std::uint16_t port, std::string_view host) {
  // For the wildcard host, both the wildcard and the loopback address must bind.
  if (host == "0.0.0.0") return bind_one("0.0.0.0", port) && bind_one("127.0.0.1", port);
  return bind_one(std::string(host), port);
}

TunnelResult<std::uint16_t> find_available_port(std::uint16_t start_port, std::string_view host,
                                                std::uint16_t max_attempts) {
  for (std::uint32_t i = 0; i < max_attempts; ++i) {
    // The index is 32-bit, so the sum cannot wrap, and the candidate is clamped. Start 65530 with
    // 10 attempts tries 65530 to 65535, then 65535 four more times. Zero attempts gives the error
    // at once.
    const auto candidate = static_cast<std::uint16_t>(std::min<std::uint32_t>(start_port + i, 65535));
    if (is_port_available(candidate, host)) return candidate;
  }
  return err(TunnelError::config("no available port found starting from " + std::to_string(start_port)));
}

// Splits on whitespace and keeps numbers from 2 to 0x7fffffff, dropping this process, its parent
// and repeats, in first-seen order. With self 50, the input "123\n1\nabc\n50\n123\n" gives [123].
std::vector<int> pids_to_signal(std::string_view lsof_output, int self, int parent) {
  std::vector<int> out;
  std::string_view rest = lsof_output;
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t\r\n");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    auto n = text::parse_u64(word);
    if (!n || *n <= 1 || *n > 0x7fffffff) continue;
    const int pid = static_cast<int>(*n);
    if (pid == self || pid == parent) continue;
    bool seen = false;
    for (int p : out) seen = seen || p == pid;
    if (!seen) out.push_back(pid);
  }
  return out;
}

TunnelResult<bool> kill_port(std::uint16_t port) {
  // A port free on both wildcard and loopback returns false without running lsof.
  if (is_port_available(port, "0.0.0.0")) return false;
  auto lsof = find_program("lsof");
  if (!lsof) return err(TunnelError::process("lsof failed: " + utils::os_text(ENOENT)));
  // Listening sockets only: a client connected to the port is not its holder.
  auto out = run_capture({*lsof, "-n", "-P", "-t", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"});
  if (!out) return err(TunnelError::process("lsof failed: " + out.error()));
  const std::vector<int> pids = pids_to_signal(text::utf8_lossy(*out), ::getpid(), ::getppid());
  // False also when every listed pid was this process or its parent.
  if (pids.empty()) return false;
  // Results of kill are ignored: true means signals were sent, not that the port is now free.
  for (int pid : pids) ::kill(pid, SIGKILL);
  return true;
}

TunnelResult<std::uint16_t> acquire_port(std::uint16_t port, PortConflictBehavior behavior, std::string_view host,
                                         std::uint16_t max_search) {
  if (is_port_available(port, host)) return port;
  switch (behavior) {
    case PortConflictBehavior::Fail:
      return err(TunnelError::config("port " + std::to_string(port) + " is already in use"));
    case PortConflictBehavior::Evict: {
      auto killed = kill_port(port);
      if (!killed) return err(std::move(killed).error());
      const std::string failed = "failed to evict process on port " + std::to_string(port);
      // Both a port that looked free and an empty pid list end here as a failed eviction.
      if (!*killed) return err(TunnelError::process(failed));
      // After a 500 ms pause the port is re-checked on the caller's host, while kill_port checked
      // the wildcard and loopback addresses.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (is_port_available(port, host)) return port;
      return err(TunnelError::process(failed));
    }
    case PortConflictBehavior::FindNew:
      // The search begins at the requested port itself, which is tested again.
      return find_available_port(port, host, max_search);
  }
  // Reached only for a value outside the enumerators.
  return err(TunnelError::config("unknown conflict behavior"));
}

}  // namespace tunnels::ports
