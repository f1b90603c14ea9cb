// The tunnel client's output lines as the openers and the connector scan
// them: the quick-tunnel address, the connection lines and the known
// failures.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnels/output_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)tunnels::cloudflared::find_quick_tunnel_url(line);
  (void)tunnels::cloudflared::is_connection_line(line);
  (void)tunnels::connector::error_line(line);
  return 0;
}
