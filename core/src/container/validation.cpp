/*
 * Sorts URLs by what kind of endpoint their host names, decides whether a container-token signing
 * key is required, and enforces count and byte limits on artifacts, context snapshots and context
 * overrides. Each URL predicate parses with urls::parse, lower-cases the hostname with ascii_lower
 * and tests it through any_pattern, which applies host_matches_pattern to each entry of a list
 * rebuilt on every call. validate_gepa_container_auth combines the local and relay predicates into
 * a 0/1/2 code. Each size validator returns CoreError::invalid_input at the first limit it finds
 * exceeded, with the measured value and the limit in the message. The provider-host guard matches
 * a host only on a dot boundary.
 */
#include "container/validation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "env.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "urls.hpp"

namespace container::validation {
namespace {

// The service's own hosts, in the roles the checks give them.
constexpr std::string_view kRelayTunnelHost = "tunnel.orvan.example";
constexpr std::string_view kServiceDomain = "orvan.example";
// Listed as exact hosts in the relay list, so subdomains of these API hosts do not match through
// them.
constexpr std::array<std::string_view, 4> kBackendApiHosts = {
    "api.orvan.example",
    "api-dev.orvan.example",
    "infra-api.orvan.example",
    "infra-api-dev.orvan.example",
};
// Public tunnel domains that are never the service's own managed tunnels:
// the quick and named tunnels of cloudflared and ngrok's two free domains.
constexpr std::array<std::string_view, 4> kRefusedTunnelSuffixes = {
    ".trycloudflare.com",
    ".cfargotunnel.com",
    ".ngrok-free.app",
    ".ngrok-free.dev",
};
// Compared by exact equality with the lower-cased hostname, so a subdomain such as a.localhost is
// not local.
constexpr std::array<std::string_view, 4> kLocalHosts = {"localhost", "127.0.0.1", "0.0.0.0",
                                                         "host.docker.internal"};

// Only A–Z are changed, and every other byte is kept as is, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Appends the patterns of a comma-separated variable: trimmed, lower-cased,
// without empties or entries already present.
void append_env_patterns(std::vector<std::string>& list, std::string_view variable) {
  // An unset variable leaves the list unchanged.
  auto value = env::get(variable);
  if (!value) return;
  std::string_view rest = text::trim(*value);
  for (;;) {
    const auto comma = rest.find(',');
    // For example "A.com, ,a.com" adds "a.com" once: the blank middle entry is skipped and the
    // second copy is found by std::find, as is any copy of a built-in entry.
    std::string entry = text::to_lower(text::trim(rest.substr(0, comma)));
    if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
    // With no comma left, substr(0, npos) has already taken the whole remainder as the last entry.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  // The size test comes first so the start offset of substr cannot wrap below zero.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool host_matches_pattern(std::string_view host, std::string_view pattern) noexcept {
  if (pattern.empty()) return false;
  // With "*.example.com" the suffix is ".example.com": "a.example.com" matches, but ".example.com"
  // does not, because the host must be strictly longer than the suffix.
  if (pattern.size() >= 2 && pattern.substr(0, 2) == "*.") {
    const std::string_view suffix = pattern.substr(1);  // ".x"
    return host.size() > suffix.size() && ends_with(host, suffix);
  }
  // Unlike "*.", a bare ".x" pattern has no length rule, so the host ".x" itself also matches.
  if (pattern.front() == '.') return ends_with(host, pattern);
  // The comparison is case-sensitive; built-in entries are lower-case and environment entries are
  // lower-cased when appended.
  return host == pattern;
}

// Order: the relay host, its subdomains, the backend API hosts, the loopback names, then the
// environment entries.
std::vector<std::string> relay_host_patterns() {
  std::vector<std::string> list;
  list.emplace_back(kRelayTunnelHost);
  list.push_back(fmt::format("*.{}", kRelayTunnelHost));
  for (auto h : kBackendApiHosts) list.emplace_back(h);
  list.emplace_back("localhost");
  list.emplace_back("127.0.0.1");
  list.emplace_back("[::1]");
  append_env_patterns(list, "ORVAN_TUNNEL_TRUSTED_HOSTS");
  return list;
}

std::vector<std::string> managed_host_patterns() {
  std::vector<std::string> list;
  list.emplace_back(kServiceDomain);
  list.push_back(fmt::format("*.{}", kServiceDomain));
  append_env_patterns(list, "ORVAN_MANAGED_TUNNEL_HOSTS");
  return list;
}

namespace {
bool any_pattern(std::string_view host, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return host_matches_pattern(host, p); });
}
}  // namespace

// Any scheme is accepted here; only the path prefix and the host decide.
bool is_orvantunnel_url(std::string_view url) {
  auto parsed = urls::parse(url);
  if (!parsed) return false;
  // The path is tested before the host, so a URL with another path returns without building the
  // pattern list or reading the environment.
  if (!parsed->path().starts_with("/s/rt_")) return false;
  if (parsed->hostname().empty()) return false;
  return any_pattern(ascii_lower(parsed->hostname()), relay_host_patterns());
}

// Only https URLs qualify.
bool is_orvan_managed_ngrok_url(std::string_view url) {
  auto parsed = urls::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->hostname().empty()) return false;
  const std::string host = ascii_lower(parsed->hostname());
  // The refused suffixes are tested before the allow-list, so an environment pattern that covers
  // one of them cannot admit it.
  for (auto suffix : kRefusedTunnelSuffixes)
    if (ends_with(host, suffix)) return false;
  return any_pattern(host, managed_host_patterns());
}

bool is_local_http_container_url(std::string_view url) {
  // Only this predicate trims its input before parsing.
  auto parsed = urls::parse(text::trim(url));
  // Only plain http counts as local; an https URL to localhost returns false.
  if (!parsed || parsed->scheme() != "http") return false;
  const std::string host = ascii_lower(parsed->hostname());
  return std::find(kLocalHosts.begin(), kLocalHosts.end(), host) != kLocalHosts.end();
}

std::uint8_t validate_gepa_container_auth(std::string_view url, bool has_signing_key) {
  if (is_local_http_container_url(url)) return 0;
  if (has_signing_key) return 0;
  return is_orvantunnel_url(url) ? 1 : 2;
}

CoreResult<void> validate_artifact_size(const data::Artifact& artifact, std::int64_t max_bytes) {
  // A declared size_bytes takes precedence over the actual content size when it is present.
  const std::int64_t size = artifact.size_bytes ? *artifact.size_bytes : artifact.content.size_bytes();
  // The comparison is strict, so a size equal to max_bytes passes.
  if (size > max_bytes)
    return err(CoreError::invalid_input(fmt::format("Artifact size {} bytes exceeds maximum {} bytes", size, max_bytes)));
  return {};
}

CoreResult<void> validate_artifacts_list(std::span<const data::Artifact> artifacts) {
  // The count is checked before any artifact is examined.
  if (artifacts.size() > kMaxArtifacts)
    return err(CoreError::invalid_input(fmt::format("Too many artifacts: {} > {}", artifacts.size(), kMaxArtifacts)));
  std::uint64_t total = 0;
  for (const auto& a : artifacts) {
    // The total uses the actual content size and never size_bytes; a 64-bit sum of at most ten
    // sizes is checked only after the loop.
    total += static_cast<std::uint64_t>(a.content.size_bytes());
    // Per-artifact checks return at the first offending artifact, before the total is known.
    if (a.content_type && a.content_type->size() > kMaxContentTypeBytes)
      return err(CoreError::invalid_input(
          fmt::format("Artifact content_type too long: {} > {}", a.content_type->size(), kMaxContentTypeBytes)));
    if (!a.metadata.empty()) {
      // Metadata is measured as the length of its text form; empty metadata is skipped without
      // being serialised.
      const std::size_t n = records::to_text(a.metadata).size();
      if (n > kMaxArtifactMetadataBytes)
        return err(
            CoreError::invalid_input(fmt::format("Artifact metadata too large: {} > {}", n, kMaxArtifactMetadataBytes)));
    }
  }
  if (total > kMaxArtifactsTotalBytes)
    return err(CoreError::invalid_input(
        fmt::format("Total artifacts size {} exceeds {} bytes", total, kMaxArtifactsTotalBytes)));
  return {};
}

CoreResult<void> validate_context_snapshot(const records::Json& snapshot) {
  // The compact dump is measured, so formatting whitespace does not count toward the limit.
  const std::size_t n = json_text::dump_compact(snapshot).size();
  if (n > kMaxContextSnapshotBytes)
    return err(
        CoreError::invalid_input(fmt::format("Context snapshot size {} exceeds {} bytes", n, kMaxContextSnapshotBytes)));
  return {};
}

CoreResult<void> validate_context_overrides(std::span<const data::ContextOverride> overrides) {
  if (overrides.size() > kMaxContextOverrides)
    return err(CoreError::invalid_input(
        fmt::format("Too many context overrides: {} > {}", overrides.size(), kMaxContextOverrides)));
  // Counted bytes are file contents, preflight scripts, and environment names plus values; file
  // paths are not counted.
  std::uint64_t size = 0;
  std::uint64_t files = 0;
  for (const auto& o : overrides) {
    for (const auto& [path, content] : o.file_artifacts) size += content.size();
    if (o.preflight_script) size += o.preflight_script->size();
    for (const auto& [name, value] : o.env_vars) size += name.size() + value.size();
    files += o.file_artifacts.size();
  }
  // The byte limit is tested before the file count, so when both are exceeded only the size error
  // is returned.
  if (size > kMaxContextOverrideBytes)
    return err(CoreError::invalid_input(
        fmt::format("Total context override size {} exceeds {} bytes", size, kMaxContextOverrideBytes)));
  if (files > kMaxOverrideFileArtifacts)
    return err(CoreError::invalid_input(
        fmt::format("Too many file artifacts across overrides: {} > {}", files, kMaxOverrideFileArtifacts)));
  return {};
}

}  // namespace container::validation

namespace container::llm_guards {
namespace {
constexpr std::array<std::string_view, 7> kProviderHosts = {
    "api.openai.com", "api.anthropic.com", "api.groq.com", "generativelanguage.googleapis.com",
    "api.cohere.ai",  "api.together.xyz",  "api.perplexity.ai",
};
}  // namespace

// A view of the static array, valid for the whole program.
std::span<const std::string_view> provider_hosts() noexcept { return kProviderHosts; }

bool is_direct_provider_call(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return false;
  auto parsed = urls::parse(trimmed);
  // The hostname is compared exactly as urls::parse returns it, with no lower-casing here.
  if (!parsed || parsed->hostname().empty()) return false;
  for (auto p : kProviderHosts)
    if (host_is_or_under(parsed->hostname(), p)) return true;
  return false;
}

bool host_is_or_under(std::string_view host, std::string_view domain) noexcept {
  if (host == domain) return true;
  // Example with domain "example.com": "a.example.com" matches because the character before the
  // suffix is '.', while "aexample.com" fails on 'a'.
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace container::llm_guards
