// The gateway's reading of a request target received from the internet:
// its path, its query and the target forwarded under a route prefix; and of
// a Connection field's list of names (the first line standing for one).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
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

  tunnels::gateway::HopByHop hop;
  hop.add_connection(prefix);
  (void)hop.drops(target);
  for (std::string_view rest = prefix; !rest.empty();) {
    const auto comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) FUZZ_CHECK(hop.drops(name), "a listed name is dropped");
  }
  return 0;
}
