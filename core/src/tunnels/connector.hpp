// The shared connector: one tunnel-client process ("tunnel run" with the
// leases' tunnel token) carries every leased tunnel of the process to the
// local gateway. It is reused for a lease with the same token, replaced for
// another token, and stopped a while (120 s) after its last lease is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tunnels/async_mutex.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/output_lines.hpp"
#include "tunnels/process.hpp"
#include "tunnels/task.hpp"
#include "tunnels/types.hpp"

namespace tunnels::connector {

inline constexpr std::chrono::milliseconds kIdleTimeout{120'000};

class TunnelConnector {
 public:
  explicit TunnelConnector(std::chrono::milliseconds idle_timeout);
  TunnelConnector(const TunnelConnector&) = delete;
  TunnelConnector& operator=(const TunnelConnector&) = delete;

  // Held by every caller of the members below.
  AsyncMutex& lock() noexcept { return lock_; }

  // Makes sure a process runs with `token` and is connected: a running one
  // with the same token is reused (waiting for its outcome while it is
  // still starting); otherwise the old one is stopped and a new one waited
  // for until it reports a registered connection, a known failure, its
  // exit, or the timeout passes. Only lines the process itself wrote, after
  // any line already reported, decide. However it ends without success (a
  // failure, cancellation, an exception), a process it leaves with no lease
  // stops after the idle time.
  boost::asio::awaitable<TunnelResult<void>> start(std::string token, std::chrono::milliseconds connect_timeout);

  void register_lease(const std::string& lease_id);
  void unregister_lease(const std::string& lease_id);
  void cancel_idle_timer();
  // Detaches the process (for the caller to kill) and forgets the token and
  // the leases.
  std::optional<ChildProcess> prepare_stop();
  ConnectorStatus status() const;
  // Readable without the lock.
  ConnectorState state() const noexcept { return state_.load(); }
  // Connected, and the process not known to have ended: what the lease
  // heartbeats report. Readable without the lock.
  bool connected_to_edge() const;
  std::size_t lease_count() const noexcept { return leases_.size(); }
  const std::shared_ptr<LogRing>& logs() const noexcept { return logs_; }

 private:
  void start_idle_timer();
  // Whether there is no process, or it has exited.
  bool process_ended() const;
  boost::asio::awaitable<TunnelResult<void>> reuse_or_launch(std::string token,
                                                             std::chrono::milliseconds connect_timeout);
  boost::asio::awaitable<TunnelResult<void>> await_outcome(std::chrono::milliseconds connect_timeout);

  AsyncMutex lock_;
  // Guards child_ for the readers that do not hold lock_ (the heartbeats);
  // its writers hold both.
  mutable std::mutex child_mutex_;
  std::optional<ChildProcess> child_;
  std::atomic<ConnectorState> state_{ConnectorState::Stopped};
  std::optional<std::string> current_token_;
  std::optional<UtcTime> connected_at_;
  std::optional<std::string> error_;
  std::shared_ptr<LogRing> logs_ = std::make_shared<LogRing>();
  // The present process's lines in logs_. A replaced process's readers go
  // on appending what was left in its pipes, at any time after its
  // successor started, so its lines are told apart by who wrote them, not
  // by when they arrived.
  LogRing::Writer writer_ = 0;
  // Ring position from which the present process's lines are still to be
  // read: where it began, or just past the last line reported as a failure.
  std::uint64_t scan_from_ = 0;
  std::set<std::string> leases_;
  std::chrono::milliseconds idle_timeout_;
  struct Timer {
    TaskHandle task;
    std::shared_ptr<int> token;  // identifies the timer to itself
  };
  std::optional<Timer> idle_timer_;
  std::optional<LineReader> stdout_task_;
  std::optional<LineReader> stderr_task_;
};

// The process-wide connector, created on first use.
TunnelConnector& get_connector();

}  // namespace tunnels::connector
