/*
 * Exposes the tunnel relay agent to Python. orvan_tunnel_start reads nine positional arguments
 * into a tunnel config, blocks until the agent has started and wraps its handle together with the
 * current fork generation. Each later stop or close first checks that generation, so a forked
 * child's copy acts on nothing.
 */
#include "py_relay.hpp"

#include <string>
#include <utility>

#include "async_runtime.hpp"
#include "frame/runtime.hpp"
#include "py_config.hpp"
#include "py_tunnels.hpp"

namespace py_relay {

namespace {

// True only for a live handle made in this process's current generation; for an inherited copy it
// is false, so stop and close do nothing there.
bool ours(const OrvanTunnelAgentPy& self) noexcept {
  return self.handle && self.generation == async_runtime::generation();
}

}  // namespace

OrvanTunnelAgentPy::~OrvanTunnelAgentPy() {
  // A forked child holds the parent's agent: its tokens and tasks belong to
  // the parent's runtime, and releasing them here could touch it.
  if (handle && generation != async_runtime::generation()) async_runtime::abandon(std::move(handle));
}

// Signals the agent without waiting for it to finish.
PyObject* OrvanTunnelAgentPy::stop(OrvanTunnelAgentPy& self, frame::Args&) {
  if (ours(self)) self.handle->stop();
  return frame::none();
}

PyObject* OrvanTunnelAgentPy::close(OrvanTunnelAgentPy& self, frame::Args&) {
  if (!ours(self)) return frame::none();
  // The local copy of the shared pointer keeps the handle alive for the whole blocking wait.
  auto handle = self.handle;
  runtime::block_on(handle->shutdown());
  return frame::none();
}

// Arguments in order: ws_url, agent_token, lease_id, local_host, local_port (as uint16),
// public_url, worker_token, container_keys (a sequence of str) and max_inflight.
PyObject* orvan_tunnel_start(frame::Args& a) {
  tunnels::OrvanTunnelConfig config;
  config.ws_url = std::string(frame::str_arg(a, 0));
  config.agent_token = std::string(frame::str_arg(a, 1));
  config.lease_id = std::string(frame::str_arg(a, 2));
  config.local_host = std::string(frame::str_arg(a, 3));
  config.local_port = frame::int_arg<std::uint16_t>(a, 4);
  config.public_url = std::string(frame::str_arg(a, 5));
  config.worker_token = std::string(frame::str_arg(a, 6));
  config.container_keys = py_config::str_sequence_arg(a, 7);
  config.max_inflight = frame::u64_arg(a, 8);
  auto started = runtime::block_on(tunnels::relay::start_agent(std::move(config)));
  // A failed start goes to raise_tunnel with the error instead of producing an object.
  if (!started) py_tunnels::raise_tunnel(started.error());
  // The generation stamped here is the one ours() and the destructor compare later.
  return frame::wrap(OrvanTunnelAgentPy(std::move(*started), async_runtime::generation()));
}

}  // namespace py_relay
