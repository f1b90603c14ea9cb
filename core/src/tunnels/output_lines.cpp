/*
 * Classifies single lines of the tunnel client's output with RE2 patterns. The patterns are
 * compiled into function-local statics on first call and never freed. Each function is a pure test
 * on one line.
 */
#include "tunnels/output_lines.hpp"

#include <re2/re2.h>

namespace tunnels::cloudflared {

std::optional<std::string> find_quick_tunnel_url(std::string_view line) {
  static const RE2* const kUrl = new RE2(R"((https://[a-z0-9-]+\.trycloudflare\.com))");  // never freed
  re2::StringPiece match;
  if (!RE2::PartialMatch(line, *kUrl, &match)) return std::nullopt;
  return std::string(match.data(), match.size());
}

bool is_connection_line(std::string_view line) {
  static const RE2* const kRegistered = new RE2("Registered tunnel connection");
  static const RE2* const kConnection = new RE2("Connection .* registered");
  return RE2::PartialMatch(line, *kRegistered) || RE2::PartialMatch(line, *kConnection);
}

}  // namespace tunnels::cloudflared

namespace tunnels::connector {

std::optional<std::string> error_line(std::string_view line) {
  struct Pattern {
    const RE2* re;
    const char* message;
  };
  // Patterns are case-sensitive and tried in order, and the first match wins. A line containing
  // both "failed to connect" and "unauthorized" gives "Connection failed".
  static const Pattern* const kPatterns = new Pattern[5]{
      {new RE2("failed to connect"), "Connection failed"}, {new RE2("invalid.*token"), "Invalid token"},
      {new RE2("tunnel.*not.*found"), "Tunnel not found"}, {new RE2("unauthorized"), "Unauthorized"},
      {new RE2("rate.*limit"), "Rate limited"},
  };
  // The bound 5 must stay equal to the array's length.
  for (int i = 0; i < 5; ++i) {
    if (RE2::PartialMatch(line, *kPatterns[i].re)) return std::string(kPatterns[i].message);
  }
  return std::nullopt;
}

}  // namespace tunnels::connector
