// Starting and stopping a relay agent. start_agent attaches once (its
// failure is the caller's) and only then starts the supervisor on the
// runtime; the handle it returns stops the agent by cancelling its token,
// with or without waiting for the supervisor to end. Dropping the handle
// stops nothing: the agent runs on until the process ends.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "tunnels/cancellation.hpp"
#include "tunnels/errors.hpp"
#include "tunnels/types.hpp"

namespace tunnels::relay {

class OrvanTunnelAgentHandle {
 public:
  struct Task;

  OrvanTunnelAgentHandle(CancellationToken token, std::shared_ptr<Task> task)
      : token_(std::move(token)), task_(std::move(task)) {}
  OrvanTunnelAgentHandle(const OrvanTunnelAgentHandle&) = delete;
  OrvanTunnelAgentHandle& operator=(const OrvanTunnelAgentHandle&) = delete;

  // Cancels the token and returns; any thread.
  void stop() { token_.cancel(); }
  // Cancels the token and waits until the supervisor has ended. Only the
  // first call waits; later and concurrent ones return once cancelled.
  boost::asio::awaitable<void> shutdown();

 private:
  CancellationToken token_;
  std::mutex mutex_;  // over task_, held only to take it out
  std::shared_ptr<Task> task_;
};

boost::asio::awaitable<TunnelResult<std::shared_ptr<OrvanTunnelAgentHandle>>> start_agent(OrvanTunnelConfig config);

}  // namespace tunnels::relay
