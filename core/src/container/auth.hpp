// Container tokens and sealed secrets. The backend proves that a call comes
// from it with a PASETO v4 public token in X-Orvan-Container-Authorization,
// checked here against the trusted keys of the environment; secrets for the
// backend are sealed to its X25519 key with libsodium's anonymous sealed box.
// Tokens and secrets never appear in an error text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "records.hpp"

namespace container::auth {

inline constexpr std::string_view kHeaderName = "X-Orvan-Container-Authorization";
inline constexpr std::string_view kTrustedKeysEnv = "ORVAN_CONTAINER_TRUSTED_PUBKEYS";
inline constexpr std::string_view kIssuerEnv = "ORVAN_CONTAINER_AUTH_ISSUER";
inline constexpr std::string_view kDefaultIssuer = "orvan-backend";
inline constexpr std::string_view kAudience = "orvan-container";

struct TrustedContainerPublicKey {
  std::optional<std::string> kid;
  std::array<unsigned char, 32> key{};
};

// Trimmed text in standard or URL-safe base64, padded or not (canonical
// padding and trailing bits only); none when no form reads it.
std::optional<std::string> decode_base64_bytes(std::string_view text);

// The keys of ORVAN_CONTAINER_TRUSTED_PUBKEYS, in order.
CoreResult<std::vector<TrustedContainerPublicKey>> trusted_keys_from_env();

// Scope values of verified claims: "scopes", then "scope".
std::vector<std::string> scope_claim_values(const records::Json& claims);

CoreResult<void> verify_container_paseto_header(std::string_view header_value,
                                                std::optional<std::string_view> required_scope);

// The secret sealed to the backend's public key (padded standard base64).
CoreResult<std::string> encrypt_for_backend(std::string_view pubkey_b64, std::string_view secret);

}  // namespace container::auth
