// The gateway's reading of a request target received from the internet:
// its path, its query and the target forwarded under a route prefix.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnels/gateway_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  std::string_view prefix = split == std::string_view::npos ? std::string_view("/s/rt_a") : input.substr(0, split);
  std::string_view target = split == std::string_view::npos ? input : input.substr(split + 1);
  std::string_view path = tunnels::gateway::target_path(target);
  auto query = tunnels::gateway::target_query(target);
  if (path.substr(0, prefix.size()) == prefix) (void)tunnels::gateway::forwarded_target(path, prefix, query);
  (void)tunnels::gateway::is_hop_by_hop(target);
  return 0;
}
