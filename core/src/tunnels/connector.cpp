#include "tunnels/connector.hpp"

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnels/cloudflared.hpp"
#include "tunnels/per_process.hpp"
#include "tunnels/test_hooks.hpp"

namespace tunnels::connector {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

TunnelConnector::TunnelConnector(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

asio::awaitable<TunnelResult<void>> TunnelConnector::await_outcome(std::chrono::milliseconds connect_timeout) {
  const auto deadline = Clock::now() + connect_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (Clock::now() > deadline) co_return err(TunnelError::connector("timeout waiting for cloudflared connection"));
    if (child_) {
      if (auto st = child_->try_wait(); st && *st)
        co_return err(TunnelError::connector("cloudflared exited early: " + (*st)->display()));
    }
    bool connected = false;
    std::optional<std::string> failure;
    const auto decided = logs_->scan(
        [&](std::string_view line) {
          if (cloudflared::is_connection_line(line)) {
            connected = true;
            return true;
          }
          failure = error_line(line);
          return failure.has_value();
        },
        scan_from_, writer_);
    if (failure) {
      // A line is reported once: a later wait on this process reads only
      // what it writes after it.
      scan_from_ = *decided + 1;
      co_return err(TunnelError::connector(*failure));
    }
    if (connected) {
      state_.store(ConnectorState::Connected);
      connected_at_ = UtcTime::now();
      co_return TunnelResult<void>{};
    }
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool TunnelConnector::process_ended() const {
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(child_mutex_);
    child = child_;
  }
  if (!child) return true;
  auto st = child->try_wait();
  return st && *st;  // an error of the inquiry counts as still running
}

bool TunnelConnector::connected_to_edge() const {
  // The state stays "connected" after the process dies (only a start or a
  // stop changes it), but a dead process carries nothing to the edge.
  return state_.load() == ConnectorState::Connected && !process_ended();
}

asio::awaitable<TunnelResult<void>> TunnelConnector::start(std::string token, std::chrono::milliseconds connect_timeout) {
  // Every way out of a start passes here, also the caller's cancellation
  // (an interrupted blocking call) and exceptions, which leave the start at
  // whatever wait they hit: a process that no lease uses then must stop
  // after the idle time, or nothing would ever stop it.
  std::optional<TunnelResult<void>> outcome;
  std::exception_ptr thrown;
  try {
    outcome.emplace(co_await reuse_or_launch(std::move(token), connect_timeout));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!(outcome && *outcome) && leases_.empty()) start_idle_timer();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*outcome);
}

asio::awaitable<TunnelResult<void>> TunnelConnector::reuse_or_launch(std::string token,
                                                                     std::chrono::milliseconds connect_timeout) {
  const bool same_token = state_.load() != ConnectorState::Stopped && current_token_ == token;
  // A process with the same token is reused while it runs. One that has
  // ended can carry nothing, whatever it reported before: it is replaced
  // below, and the leases it carried stay registered for the new one (same
  // token, same tunnel).
  if (same_token && !process_ended()) {
    cancel_idle_timer();
    if (state_.load() == ConnectorState::Connected) co_return TunnelResult<void>{};
    // Still starting: the last start failed (a start holds the lock until
    // its outcome). Rather than succeed without a connection, or restart a
    // process that may well have connected since, the retry waits on it
    // again and reads only what it wrote after the line that failed the
    // last start: the registration that followed an error, a new failure,
    // its exit or the timeout, never the old line a second time.
    co_return co_await await_outcome(connect_timeout);
  }
  if (state_.load() != ConnectorState::Stopped) {
    std::set<std::string> kept;
    if (same_token) kept = leases_;
    auto old = prepare_stop();
    // Given back before the wait, which a cancellation may cut short.
    leases_ = std::move(kept);
    if (old) {
      old->kill();
      (void)co_await old->wait();
    }
  }
  auto path = cloudflared::get_cloudflared_path(true);
  if (!path) co_return err(TunnelError::config("cloudflared not found"));
  auto spawned = spawn(SpawnRequest{cloudflared::managed_command(*path), cloudflared::managed_environment(token),
                                    Stdio::Pipe, Stdio::Pipe});
  if (!spawned) co_return err(TunnelError::connector(std::move(spawned).error()));
  {
    // Recorded before anything else can fail, so that no way out leaves
    // the process running unknown to the connector.
    std::lock_guard lock(child_mutex_);
    child_ = spawned->child;
  }
  state_.store(ConnectorState::Starting);
  error_.reset();
  current_token_ = std::move(token);
  connected_at_.reset();
  ++writer_;
  scan_from_ = logs_->appended();
  stdout_task_ = start_line_reader(spawned->stdout_fd, logs_, writer_);
  stderr_task_ = start_line_reader(spawned->stderr_fd, logs_, writer_);
  co_return co_await await_outcome(connect_timeout);
}

void TunnelConnector::register_lease(const std::string& lease_id) {
  leases_.insert(lease_id);
  cancel_idle_timer();
}

void TunnelConnector::unregister_lease(const std::string& lease_id) {
  leases_.erase(lease_id);
  if (leases_.empty()) start_idle_timer();
}

void TunnelConnector::cancel_idle_timer() {
  if (idle_timer_) {
    idle_timer_->task.abort();
    idle_timer_.reset();
  }
}

std::optional<ChildProcess> TunnelConnector::prepare_stop() {
  cancel_idle_timer();
  std::optional<ChildProcess> child;
  {
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
    child_.reset();
  }
  state_.store(ConnectorState::Stopped);
  current_token_.reset();
  leases_.clear();
  return child;
}

ConnectorStatus TunnelConnector::status() const {
  ConnectorStatus s;
  s.state = state_.load();
  if (child_) s.pid = child_->running_pid();
  s.connected_at = connected_at_;
  s.error = error_;
  return s;
}

void TunnelConnector::start_idle_timer() {
  auto me = std::make_shared<int>(0);
  const auto delay = idle_timeout_;
  TunnelConnector* self = this;
  TaskHandle task = spawn_task([self, me, delay]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    std::optional<ChildProcess> child;
    {
      auto guard = co_await self->lock().lock();
      if (self->leases_.empty()) {
        // prepare_stop cancels the timer stored now, unless it is this one.
        if (self->idle_timer_ && self->idle_timer_->token == me) self->idle_timer_.reset();
        child = self->prepare_stop();
      }
    }
    if (child) {
      child->kill();
      (void)co_await child->wait();
    }
  });
  // An earlier timer's handle is let go, not cancelled: it may still fire.
  idle_timer_ = Timer{std::move(task), me};
}

namespace {
PerProcess<TunnelConnector> g_connector;
}

TunnelConnector& get_connector() {
  return g_connector.get([] { return TunnelConnector(test_hooks::connector_idle().value_or(kIdleTimeout)); });
}

}  // namespace tunnels::connector
