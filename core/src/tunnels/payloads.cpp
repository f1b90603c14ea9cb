/*
 * Describes to the records reader which JSON key fills which member of each backend reply. Fields
 * listed with req map to plain members and those with opt to std::optional members. Each table is
 * a constexpr function-local static returned by reference, so a caller may keep the reference. The
 * unused pointer parameter only selects the overload by type.
 */
#include "tunnels/payloads.hpp"

namespace tunnels {

using records::opt;
using records::req;

// Seven keys use req, including tunnel_token. The access pair, gateway_port and diagnostics_hint
// use opt. Each JSON key string equals the member name, so renaming a member does not change the
// wire name unless the string is changed too.
const records::RecordDesc& record_desc(const LeasePayload*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&LeasePayload::lease_id>("lease_id"),
      req<&LeasePayload::managed_tunnel_id>("managed_tunnel_id"),
      req<&LeasePayload::hostname>("hostname"),
      req<&LeasePayload::route_prefix>("route_prefix"),
      req<&LeasePayload::public_url>("public_url"),
      req<&LeasePayload::expires_at>("expires_at"),
      req<&LeasePayload::tunnel_token>("tunnel_token"),
      opt<&LeasePayload::access_client_id>("access_client_id"),
      opt<&LeasePayload::access_client_secret>("access_client_secret"),
      opt<&LeasePayload::gateway_port>("gateway_port"),
      opt<&LeasePayload::diagnostics_hint>("diagnostics_hint"),
  };
  static constexpr records::RecordDesc kDesc{"LeasePayload", kFields};
  return kDesc;
}

// Unlike the creation reply, this lists no tunnel_token or access credentials and adds an opt
// state; six keys use req.
const records::RecordDesc& record_desc(const LeaseListItem*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&LeaseListItem::lease_id>("lease_id"),
      req<&LeaseListItem::managed_tunnel_id>("managed_tunnel_id"),
      req<&LeaseListItem::hostname>("hostname"),
      req<&LeaseListItem::route_prefix>("route_prefix"),
      req<&LeaseListItem::public_url>("public_url"),
      req<&LeaseListItem::expires_at>("expires_at"),
      opt<&LeaseListItem::gateway_port>("gateway_port"),
      opt<&LeaseListItem::diagnostics_hint>("diagnostics_hint"),
      opt<&LeaseListItem::state>("state"),
  };
  static constexpr records::RecordDesc kDesc{"LeaseListItem", kFields};
  return kDesc;
}

}  // namespace tunnels

namespace tunnels::cloudflared {

// TunnelRotateResponse is an alias of this type, so any change here also changes how rotation
// replies are read.
const records::RecordDesc& record_desc(const TunnelCreateResponse*) {
  static constexpr records::FieldDesc kFields[] = {
      req<&TunnelCreateResponse::tunnel_token>("tunnel_token"),
      req<&TunnelCreateResponse::hostname>("hostname"),
      opt<&TunnelCreateResponse::access_client_id>("access_client_id"),
      opt<&TunnelCreateResponse::access_client_secret>("access_client_secret"),
      opt<&TunnelCreateResponse::dns_verified>("dns_verified"),
  };
  static constexpr records::RecordDesc kDesc{"TunnelCreateResponse", kFields};
  return kDesc;
}

}  // namespace tunnels::cloudflared
