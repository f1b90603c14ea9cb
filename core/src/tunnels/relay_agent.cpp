#include "tunnels/relay_agent.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_runtime.hpp"
#include "tunnels/relay_connection.hpp"
#include "tunnels/relay_supervisor.hpp"

namespace tunnels::relay {

namespace asio = boost::asio;
using boost::system::error_code;

// The supervisor's end, awaitable from any executor.
struct OrvanTunnelAgentHandle::Task {
  Task() : ended(async_runtime::executor(), 1) {}
  asio::experimental::concurrent_channel<void(error_code)> ended;
};

asio::awaitable<void> OrvanTunnelAgentHandle::shutdown() {
  token_.cancel();
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    task = std::move(task_);
  }
  if (task) (void)co_await task->ended.async_receive(asio::as_tuple(asio::use_awaitable));
}

namespace {

// The attach, run on the agent's strand (a value-returning co_spawn needs a
// default-constructible result).
asio::awaitable<void> attach_into(const OrvanTunnelConfig& config, asio::any_io_executor strand,
                                  std::optional<TunnelResult<ConnectionPtr>>& out) {
  out.emplace(co_await connect_and_attach(config, strand));
}

}  // namespace

asio::awaitable<TunnelResult<std::shared_ptr<OrvanTunnelAgentHandle>>> start_agent(OrvanTunnelConfig config) {
  // All of the agent's work (the WebSocket, dispatch and the forwarding
  // pool) runs on the runtime's server thread: the connection outlives the
  // caller's blocking call, and a relayed request costs no thread wake-ups.
  const asio::any_io_executor strand = async_runtime::get().server_context().get_executor();
  std::optional<TunnelResult<ConnectionPtr>> attached;
  auto attach = attach_into(config, strand, attached);
  co_await asio::co_spawn(strand, std::move(attach), asio::use_awaitable);
  if (!*attached) co_return err(std::move(*attached).error());

  CancellationToken token;
  auto task = std::make_shared<OrvanTunnelAgentHandle::Task>();
  auto supervisor = agent_supervisor_loop(std::move(config), std::move(**attached), token);
  asio::co_spawn(strand, std::move(supervisor), [task](std::exception_ptr) { (void)task->ended.try_send(error_code{}); });
  co_return std::make_shared<OrvanTunnelAgentHandle>(std::move(token), std::move(task));
}

}  // namespace tunnels::relay
