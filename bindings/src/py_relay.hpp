// The relay agent as Python sees it: orvan_tunnel_start attaches to the
// relay and returns an OrvanTunnelAgent, whose stop signals the agent and
// whose close signals it and waits until it has ended. Neither method
// raises. An agent object inherited by a forked child stands for the
// parent's agent, which the child neither drives nor stops.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame/classes.hpp"
#include "frame/frame.hpp"
#include "tunnels/relay_agent.hpp"

namespace py_relay {

struct OrvanTunnelAgentPy {
  static constexpr const char* kPythonName = "OrvanTunnelAgent";

  OrvanTunnelAgentPy(std::shared_ptr<tunnels::relay::OrvanTunnelAgentHandle> h, std::uint64_t gen) noexcept
      : handle(std::move(h)), generation(gen) {}
  OrvanTunnelAgentPy(OrvanTunnelAgentPy&& o) noexcept = default;
  OrvanTunnelAgentPy& operator=(OrvanTunnelAgentPy&&) = delete;
  ~OrvanTunnelAgentPy();

  std::shared_ptr<tunnels::relay::OrvanTunnelAgentHandle> handle;
  // The fork generation the agent belongs to.
  std::uint64_t generation = 0;

  static PyObject* stop(OrvanTunnelAgentPy& self, frame::Args& a);
  static PyObject* close(OrvanTunnelAgentPy& self, frame::Args& a);

  static constexpr frame::Method<OrvanTunnelAgentPy> kStop{
      "stop", "($self)", frame::Access::Shared, &stop, "Non-async stop \u2014 safe to call from Python sync code."};
  static constexpr frame::Method<OrvanTunnelAgentPy> kClose{
      "close", "($self)", frame::Access::Shared, &close,
      "Blocking close: signal cancel and wait for the agent task to exit."};

  static std::vector<PyMethodDef> methods() { return {frame::method<kStop>(), frame::method<kClose>()}; }
};

PyObject* orvan_tunnel_start(frame::Args& a);

}  // namespace py_relay
