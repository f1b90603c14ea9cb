// What kind of endpoint a URL names (a relay tunnel, a tunnel managed by the
// service, a local plain-HTTP task app), when a container-token signing key
// is needed, and the size and count limits on artifacts, context snapshots
// and context overrides. The URL checks never fail: a URL that does not
// parse is no match. The environment is read afresh on every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/artifacts.hpp"
#include "errors.hpp"
#include "records.hpp"

namespace container::validation {

// Host patterns: "" matches nothing; "*.x" a proper subdomain of x; ".x" a
// host ending in ".x"; anything else the identical host. `host` is already
// lower-cased.
bool host_matches_pattern(std::string_view host, std::string_view pattern) noexcept;

// The relay-host allow-list: built-in entries, then ORVAN_TUNNEL_TRUSTED_HOSTS.
std::vector<std::string> relay_host_patterns();
// The managed-tunnel allow-list: built-in entries, then ORVAN_MANAGED_TUNNEL_HOSTS.
std::vector<std::string> managed_host_patterns();

bool is_orvantunnel_url(std::string_view url);
bool is_orvan_managed_ngrok_url(std::string_view url);
bool is_local_http_container_url(std::string_view url);

// 0: usable as is; 1: a relay-tunnel URL without a signing key; 2: any other
// non-local URL without a signing key.
std::uint8_t validate_gepa_container_auth(std::string_view url, bool has_signing_key);

inline constexpr std::size_t kMaxArtifacts = 10;
inline constexpr std::size_t kMaxContentTypeBytes = 128;
inline constexpr std::size_t kMaxArtifactMetadataBytes = 16384;
inline constexpr std::size_t kMaxArtifactsTotalBytes = 262144;
inline constexpr std::size_t kMaxContextSnapshotBytes = 1048576;
inline constexpr std::size_t kMaxContextOverrides = 20;
inline constexpr std::size_t kMaxContextOverrideBytes = 1048576;
inline constexpr std::size_t kMaxOverrideFileArtifacts = 50;

CoreResult<void> validate_artifact_size(const data::Artifact& artifact, std::int64_t max_bytes);
CoreResult<void> validate_artifacts_list(std::span<const data::Artifact> artifacts);
CoreResult<void> validate_context_snapshot(const records::Json& snapshot);
CoreResult<void> validate_context_overrides(std::span<const data::ContextOverride> overrides);

}  // namespace container::validation

namespace container::llm_guards {

// The provider API hosts, in the order they are tested.
std::span<const std::string_view> provider_hosts() noexcept;

// A URL whose host is a provider's API host or a subdomain of one.
bool is_direct_provider_call(std::string_view url);

// `host` equals `domain` or ends with "." followed by it.
bool host_is_or_under(std::string_view host, std::string_view domain) noexcept;

}  // namespace container::llm_guards
