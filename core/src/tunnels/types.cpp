/*
 * Supplies the enumeration and field tables through which the records library reads and writes the
 * tunnel records, along with the masking of lease credentials and the three-element array form of
 * a gateway route. Each table is a constant built once, and callers reach it through the
 * overloaded enum_desc and record_desc functions, whose argument only selects the overload.
 */
#include "tunnels/types.hpp"

namespace tunnels {

using records::opt;
using records::req;

namespace {

// Each list gives the wire names in the order the enumerators are declared, Localhost first as
// "localhost", so a new enumerator needs its name at the same position.
constexpr std::string_view kBackendWire[] = {"localhost", "cloudflare_quick", "cloudflare_managed",
                                             "cloudflare_managed_lease", "orvan_tunnel"};
constexpr std::string_view kLeaseStateWire[] = {"pending", "active", "released", "expired", "failed"};
constexpr std::string_view kGatewayStateWire[] = {"stopped", "starting", "running", "error"};
constexpr std::string_view kConnectorStateWire[] = {"stopped", "starting", "connected", "disconnected", "error"};

// The positions here are fixed by the enum_desc overloads below, which return kEnums[0] to
// kEnums[3] directly.
constexpr records::EnumDesc kEnums[] = {
    {"TunnelBackend", kBackendWire},
    {"LeaseState", kLeaseStateWire},
    {"GatewayState", kGatewayStateWire},
    {"ConnectorState", kConnectorStateWire},
};

}  // namespace

const records::EnumDesc& enum_desc(TunnelBackend) { return kEnums[0]; }
const records::EnumDesc& enum_desc(LeaseState) { return kEnums[1]; }
const records::EnumDesc& enum_desc(GatewayState) { return kEnums[2]; }
const records::EnumDesc& enum_desc(ConnectorState) { return kEnums[3]; }

// The pointer argument is never read; a null LeaseInfo pointer is enough to select this table.
const records::RecordDesc& record_desc(const LeaseInfo*) {
  // Each entry pairs a member pointer with its JSON key; in every table here opt is used exactly
  // for the std::optional members and req for all the others.
  static constexpr records::FieldDesc kFields[] = {
      req<&LeaseInfo::lease_id>("lease_id"),
      req<&LeaseInfo::managed_tunnel_id>("managed_tunnel_id"),
      req<&LeaseInfo::hostname>("hostname"),
      req<&LeaseInfo::route_prefix>("route_prefix"),
      req<&LeaseInfo::public_url>("public_url"),
      req<&LeaseInfo::local_host>("local_host"),
      req<&LeaseInfo::local_port>("local_port"),
      req<&LeaseInfo::expires_at>("expires_at"),
      req<&LeaseInfo::tunnel_token>("tunnel_token"),
      opt<&LeaseInfo::access_client_id>("access_client_id"),
      opt<&LeaseInfo::access_client_secret>("access_client_secret"),
      req<&LeaseInfo::gateway_port>("gateway_port"),
      req<&LeaseInfo::state>("state"),
      req<&LeaseInfo::diagnostics_hint>("diagnostics_hint"),
  };
  static constexpr records::RecordDesc kDesc{"LeaseInfo", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const GatewayStatus*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&GatewayStatus::state>("state"),
      req<&GatewayStatus::port>("port"),
      req<&GatewayStatus::routes>("routes"),
      opt<&GatewayStatus::error>("error"),
  };
  static constexpr records::RecordDesc kDesc{"GatewayStatus", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const ConnectorStatus*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&ConnectorStatus::state>("state"),
      opt<&ConnectorStatus::pid>("pid"),
      opt<&ConnectorStatus::connected_at>("connected_at"),
      opt<&ConnectorStatus::error>("error"),
  };
  static constexpr records::RecordDesc kDesc{"ConnectorStatus", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const Diagnostics*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&Diagnostics::lease_id>("lease_id"),
      req<&Diagnostics::tunnel_id>("tunnel_id"),
      req<&Diagnostics::client_instance_id>("client_instance_id"),
      req<&Diagnostics::hostname>("hostname"),
      req<&Diagnostics::connector_state>("connector_state"),
      req<&Diagnostics::gateway_state>("gateway_state"),
      req<&Diagnostics::lease_state>("lease_state"),
      opt<&Diagnostics::last_error>("last_error"),
      req<&Diagnostics::logs>("logs"),
  };
  static constexpr records::RecordDesc kDesc{"Diagnostics", kFields};
  return kDesc;
}

const records::RecordDesc& record_desc(const TunnelHandle*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&TunnelHandle::url>("url"),
      req<&TunnelHandle::hostname>("hostname"),
      req<&TunnelHandle::local_port>("local_port"),
      opt<&TunnelHandle::lease>("lease"),
      opt<&TunnelHandle::connector>("connector"),
      opt<&TunnelHandle::gateway>("gateway"),
      req<&TunnelHandle::backend>("backend"),
      opt<&TunnelHandle::process_id>("process_id"),
  };
  static constexpr records::RecordDesc kDesc{"TunnelHandle", kFields};
  return kDesc;
}

// Only credentials that exist are masked: an empty tunnel token stays empty and an absent access
// secret stays absent, so the masked record still shows which credentials were set; the access
// client id is left as it is.
void redact(LeaseInfo& lease) {
  if (!lease.tunnel_token.empty()) lease.tunnel_token = kRedacted;
  if (lease.access_client_secret) *lease.access_client_secret = kRedacted;
}

// A handle's only secrets live in its lease, so a handle without a lease is left unchanged.
void redact(TunnelHandle& handle) {
  if (handle.lease) redact(*handle.lease);
}

}  // namespace tunnels

namespace records {

namespace {
constexpr std::string_view kRouteExpectation = "a tuple of size 3";
}

bool Codec<tunnels::GatewayRoute>::read(const Json& v, tunnels::GatewayRoute& out, std::string& e) {
  if (!v.is_array()) return e = invalid_type(v, kRouteExpectation), false;
  const auto& arr = v.get_ref<const Json::array_t&>();
  if (arr.size() > 0 && !Codec<std::string>::read(arr[0], out.prefix, e)) return false;
  if (arr.size() > 1 && !Codec<std::string>::read(arr[1], out.host, e)) return false;
  if (arr.size() > 2 && !Codec<std::uint16_t>::read(arr[2], out.port, e)) return false;
  if (arr.size() < 3) return e = invalid_length(arr.size(), kRouteExpectation), false;
  if (arr.size() > 3) return e = invalid_length(arr.size(), "fewer elements in array"), false;
  return true;
}

// Writes the same three-element array the reader expects, with the port as an unsigned integer.
void Codec<tunnels::GatewayRoute>::write(Sink& s, const tunnels::GatewayRoute& v) {
  s.begin_array(3);
  s.write_string(v.prefix);
  s.write_string(v.host);
  s.write_u64(v.port);
  s.end_array();
}

}  // namespace records
