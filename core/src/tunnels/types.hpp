// The tunnel vocabulary shared by every tunnel operation and the Python
// bindings: tunnel kinds, the state enumerations and the records that
// describe a tunnel, its lease, the local gateway and the shared connector.
// Each record has one field table (types.cpp) that drives its JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"
#include "utc_time.hpp"

namespace tunnels {

enum class TunnelBackend : std::uint8_t { Localhost, CloudflareQuick, CloudflareManaged, CloudflareManagedLease, OrvanTunnel };
enum class LeaseState : std::uint8_t { Pending, Active, Released, Expired, Failed };
enum class GatewayState : std::uint8_t { Stopped, Starting, Running, Error };
enum class ConnectorState : std::uint8_t { Stopped, Starting, Connected, Disconnected, Error };

const records::EnumDesc& enum_desc(TunnelBackend);
const records::EnumDesc& enum_desc(LeaseState);
const records::EnumDesc& enum_desc(GatewayState);
const records::EnumDesc& enum_desc(ConnectorState);

struct LeaseInfo {
  std::string lease_id;
  std::string managed_tunnel_id;
  std::string hostname;
  std::string route_prefix;
  std::string public_url;
  std::string local_host;
  std::uint16_t local_port = 0;
  UtcTime expires_at;
  std::string tunnel_token;
  std::optional<std::string> access_client_id;
  std::optional<std::string> access_client_secret;
  std::uint16_t gateway_port = 0;
  LeaseState state = LeaseState::Pending;
  std::string diagnostics_hint;
};

// One route of the gateway: requests under `prefix` go to host:port. Its JSON
// form is the array [prefix, host, port].
struct GatewayRoute {
  std::string prefix;
  std::string host;
  std::uint16_t port = 0;
};

struct GatewayStatus {
  GatewayState state = GatewayState::Stopped;
  std::uint16_t port = 0;
  std::vector<GatewayRoute> routes;
  std::optional<std::string> error;
};

struct ConnectorStatus {
  ConnectorState state = ConnectorState::Stopped;
  std::optional<std::uint32_t> pid;
  std::optional<UtcTime> connected_at;
  std::optional<std::string> error;
};

struct Diagnostics {
  std::string lease_id;
  std::string tunnel_id;
  std::string client_instance_id;
  std::string hostname;
  std::string connector_state;
  std::string gateway_state;
  std::string lease_state;
  std::optional<std::string> last_error;
  std::vector<std::string> logs;
};

struct TunnelHandle {
  std::string url;
  std::string hostname;
  std::uint16_t local_port = 0;
  std::optional<LeaseInfo> lease;
  std::optional<ConnectorStatus> connector;
  std::optional<GatewayStatus> gateway;
  TunnelBackend backend = TunnelBackend::Localhost;
  // The id under which the tunnel-client process is tracked, not an
  // operating-system process id.
  std::optional<std::uint64_t> process_id;
};

// The relay agent's configuration (no JSON form). The agent works on copies
// of it; `agent_token` and `worker_token` are credentials and are never
// shown.
struct OrvanTunnelConfig {
  std::string ws_url;
  std::string agent_token;
  std::string lease_id;
  std::string local_host;
  std::uint16_t local_port = 0;
  std::string public_url;
  std::string worker_token;
  std::vector<std::string> container_keys;
  std::uint64_t max_inflight = 16;
};

const records::RecordDesc& record_desc(const LeaseInfo*);
const records::RecordDesc& record_desc(const GatewayStatus*);
const records::RecordDesc& record_desc(const ConnectorStatus*);
const records::RecordDesc& record_desc(const Diagnostics*);
const records::RecordDesc& record_desc(const TunnelHandle*);

// The secrets of a lease (tunnel token, access client secret) replaced by a
// marker, for showing a record without handing out its credentials.
void redact(LeaseInfo& lease);
void redact(TunnelHandle& handle);
inline constexpr const char* kRedacted = "<redacted>";

}  // namespace tunnels

namespace records {

template <>
struct Codec<tunnels::GatewayRoute> {
  static bool read(const Json& v, tunnels::GatewayRoute& out, std::string& e);
  static bool read_text(json_text::Cursor& c, tunnels::GatewayRoute& out) { return detail::read_text_via_value(c, out); }
  static bool read_source(Source& src, tunnels::GatewayRoute& out, std::string& e) {
    return detail::read_source_via_json(src, out, e);
  }
  static void write(Sink& s, const tunnels::GatewayRoute& v);
};

}  // namespace records
