// PASETO version 4 public tokens ("v4.public."): reading the token form and
// verifying its Ed25519 signature over the pre-authentication encoding of
// header, message, footer and an empty implicit assertion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"
#include "result.hpp"

namespace container::paseto {

inline constexpr std::string_view kHeader = "v4.public.";

struct Token {
  std::string message;  // the payload bytes (claims as JSON text)
  std::array<unsigned char, 64> signature{};
  std::string footer;  // decoded; empty when the token has none
};

// The token form: the header, an unpadded base64url body of at least 64
// bytes, and an optional base64url footer. None for anything else.
std::optional<Token> parse(std::string_view token);

// PAE(pieces): the little-endian 64-bit piece count, then each piece's
// length (little-endian 64-bit) and bytes.
std::string pre_auth_encode(std::initializer_list<std::string_view> pieces);

// Verifies the signature with `public_key` and reads the payload as a JSON
// object. The error is a short stable name: "InvalidSignature",
// "PayloadNotJson".
Result<records::Json, std::string> verify(const Token& token, const std::array<unsigned char, 32>& public_key);

}  // namespace container::paseto
