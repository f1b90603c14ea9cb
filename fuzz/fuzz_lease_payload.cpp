// The backend's lease and tunnel answers as the lease client and the
// provisioning calls read them, and the dates inside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records.hpp"
#include "tunnels/payloads.hpp"
#include "tunnels/types.hpp"
#include "utc_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = records::from_text<tunnels::LeasePayload>(text)) (void)utc_time::parse(p->expires_at);
  (void)records::from_text<tunnels::LeaseListItem>(text);
  (void)records::from_text<tunnels::cloudflared::TunnelCreateResponse>(text);
  (void)records::from_text<tunnels::LeaseInfo>(text);
  (void)records::from_text<tunnels::TunnelHandle>(text);
  (void)utc_time::parse(text);
  return 0;
}
