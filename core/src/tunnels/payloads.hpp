// The backend's answers about leases and managed tunnels as they are read
// from JSON. Kept apart from the clients that ask for them so that these
// readers of outside input build and get tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records.hpp"

namespace tunnels {

// The reply of lease creation.
struct LeasePayload {
  std::string lease_id;
  std::string managed_tunnel_id;
  std::string hostname;
  std::string route_prefix;
  std::string public_url;
  std::string expires_at;
  std::string tunnel_token;
  std::optional<std::string> access_client_id;
  std::optional<std::string> access_client_secret;
  std::optional<std::uint16_t> gateway_port;
  std::optional<std::string> diagnostics_hint;
};

// One element of the lease list.
struct LeaseListItem {
  std::string lease_id;
  std::string managed_tunnel_id;
  std::string hostname;
  std::string route_prefix;
  std::string public_url;
  std::string expires_at;
  std::optional<std::uint16_t> gateway_port;
  std::optional<std::string> diagnostics_hint;
  std::optional<std::string> state;
};

const records::RecordDesc& record_desc(const LeasePayload*);
const records::RecordDesc& record_desc(const LeaseListItem*);

}  // namespace tunnels

namespace tunnels::cloudflared {

struct TunnelCreateResponse {
  std::string tunnel_token;
  std::string hostname;
  std::optional<std::string> access_client_id;
  std::optional<std::string> access_client_secret;
  std::optional<bool> dns_verified;
};
using TunnelRotateResponse = TunnelCreateResponse;

const records::RecordDesc& record_desc(const TunnelCreateResponse*);

}  // namespace tunnels::cloudflared
