/*
 * Gives each tunnel error kind its display prefix and forms an error's display text by joining
 * that prefix with the error's message.
 */
#include "tunnels/errors.hpp"

namespace tunnels {

std::string_view display_prefix(TunnelError::Kind kind) noexcept {
  switch (kind) {
    case TunnelError::Kind::Config: return "tunnel config error: ";
    case TunnelError::Kind::Api: return "tunnel API error: ";
    case TunnelError::Kind::Lease: return "lease error: ";
    case TunnelError::Kind::Connector: return "connector error: ";
    case TunnelError::Kind::Gateway: return "gateway error: ";
    case TunnelError::Kind::LocalApp: return "local app error: ";
    case TunnelError::Kind::Dns: return "dns error: ";
    case TunnelError::Kind::Process: return "process error: ";
    case TunnelError::Kind::WebSocket: return "websocket error: ";
  }
  // Reached only for a value that is not one of the nine named kinds, such as one cast from a
  // stray number, since each named kind returns inside the switch.
  return "tunnel error: ";
}

std::string TunnelError::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

}  // namespace tunnels
