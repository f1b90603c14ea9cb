// How the gateway reads a request target received through the tunnel and
// the header names it never forwards. Text only: kept apart from the server
// so that these readers of outside input build and get tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnels::gateway {

// True for the eight hop-by-hop header names (ASCII case-insensitive).
bool is_hop_by_hop(std::string_view name) noexcept;

// The fields of one message that a proxy does not pass on: the eight
// hop-by-hop names and every name that the message's Connection fields
// list (comma-separated, white space around each, any ASCII case), which
// belong to the connection it came on alone (RFC 9110, 7.6.1).
class HopByHop {
 public:
  // For the value of each Connection field of the message; the text must
  // outlive this object.
  void add_connection(std::string_view value);
  // add_connection for each Connection field among a message's fields,
  // given as (name, value) pairs.
  template <class Fields>
  void add_connection_fields(const Fields& fields) {
    for (const auto& [name, value] : fields)
      if (names_connection(name)) add_connection(value);
  }
  bool drops(std::string_view name) const noexcept;

 private:
  static bool names_connection(std::string_view name) noexcept;

  // Kept sorted (on first use) so that a message with many fields and a
  // long list costs a search per field, not a pass over the list.
  mutable std::vector<std::string_view> listed_;
  mutable bool sorted_ = true;
};

// The path of a request target as received: the query cut off; an
// absolute-form target ("http://host/p?q") gives its path.
std::string_view target_path(std::string_view target) noexcept;
// The query of a request target, "" when it has a bare "?", none without.
std::optional<std::string_view> target_query(std::string_view target) noexcept;

// The request target forwarded for `path` (and `query`) under `prefix`.
std::string forwarded_target(std::string_view path, std::string_view prefix, std::optional<std::string_view> query);

}  // namespace tunnels::gateway
