// The x402 payer: answers an HTTP 402 payment demand with an EIP-712 signed
// EIP-3009 transfer authorization for the PAYMENT-SIGNATURE header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace records {
struct RecordDesc;
}

namespace x402 {

struct X402Error {
  enum class Kind : std::uint8_t {
    NoRequirements,
    UnsupportedScheme,
    Base64,
    Json,
    InvalidKey,
    InvalidAddress,
    InvalidValue,
    Signing,
  };
  Kind kind;
  // The scheme, address or value the kind carries; empty for the others.
  std::string detail;

  friend bool operator==(const X402Error&, const X402Error&) = default;
};

using Digest = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;

// The resource a demand is about.
struct ResourceInfo {
  std::string url;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;  // "mimeType"

  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

// One accepted way to pay.
struct PaymentRequirements {
  std::string scheme;
  std::string network;                  // "eip155:{chain id}"
  std::string asset;                    // token contract address
  std::string amount;                   // decimal transfer value
  std::string pay_to;                   // "payTo"
  std::int64_t max_timeout_seconds = 0; // "maxTimeoutSeconds"
  std::optional<nlohmann::json> extra;  // may name the token's EIP-712 domain

  friend bool operator==(const PaymentRequirements&, const PaymentRequirements&) = default;
};

// The demand carried by a 402 answer.
struct PaymentRequired {
  std::int64_t x402_version = 0;  // "x402Version"
  std::optional<std::string> error;
  std::optional<ResourceInfo> resource;
  std::vector<PaymentRequirements> accepts;
  std::optional<nlohmann::json> extensions;

  friend bool operator==(const PaymentRequired&, const PaymentRequired&) = default;
};

// The answer sent back in PAYMENT-SIGNATURE.
struct PaymentPayload {
  std::int64_t x402_version = 2;  // "x402Version"
  nlohmann::json payload;         // {"authorization": {...}, "signature": "0x..."}
  PaymentRequirements accepted;
  std::optional<ResourceInfo> resource;
  std::optional<nlohmann::json> extensions;

  friend bool operator==(const PaymentPayload&, const PaymentPayload&) = default;
};

// Field tables of the JSON codec.
const records::RecordDesc& record_desc(const ResourceInfo*);
const records::RecordDesc& record_desc(const PaymentRequirements*);
const records::RecordDesc& record_desc(const PaymentRequired*);
const records::RecordDesc& record_desc(const PaymentPayload*);

class X402Payer {
 public:
  // The payer for the first usable key variable, or none.
  static std::optional<X402Payer> from_env();

  // The PAYMENT-SIGNATURE value for a demand as taken from the 402 answer.
  Result<std::string, X402Error> build_payment_signature_header(std::string_view demand) const;

  // "0x" + 40 hex digits in EIP-55 checksum case.
  const std::string& address() const noexcept { return address_; }

  X402Payer(X402Payer&&) noexcept;
  X402Payer& operator=(X402Payer&&) noexcept;
  ~X402Payer();  // zeroes the key

 private:
  struct Key;
  X402Payer(std::string address, std::unique_ptr<Key> key);
  std::string address_;
  std::unique_ptr<Key> key_;
};

// Ethereum's Keccak-256 (original Keccak padding, not SHA3-256).
Digest keccak256(std::span<const std::uint8_t> data) noexcept;
Digest keccak256(std::string_view data) noexcept;

// 40 hex digits, optionally after a lower-case "0x", white space around
// allowed; the checksum case is not checked.
Result<Address, X402Error> parse_address(std::string_view text);

// Trimmed standard base64 (canonical padding) of one PaymentRequired JSON
// document.
Result<PaymentRequired, X402Error> decode_payment_required_header(std::string_view header);

// Compact JSON of the payload in standard padded base64.
Result<std::string, X402Error> encode_payment_signature_header(const PaymentPayload& payload);

}  // namespace x402
