// The x402 payer: answers an HTTP 402 payment demand with an EIP-712 signed
// EIP-3009 transfer authorization for the PAYMENT-SIGNATURE header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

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
};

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

}  // namespace x402
