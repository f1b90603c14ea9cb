// Seams of the x402 payer for its own tests: a fixed clock and nonce make
// signatures reproducible, and the typed-data digest can be checked against
// an independent EIP-712 implementation. Not used by the rest of the core.
#pragma once

#include <cstdint>
#include <string>

#include "x402.hpp"

namespace x402::testing {

// Whole Unix seconds, UTC.
using ClockFn = std::int64_t (*)();
// Fills 32 bytes.
using NonceFn = void (*)(std::uint8_t* out);

// nullptr restores the system clock / the OS random source.
void set_clock(ClockFn fn) noexcept;
void set_nonce_source(NonceFn fn) noexcept;

// "0x" + the address in EIP-55 checksum case.
std::string checksum_address(const Address& a);

// Everything an EIP-3009 TransferWithAuthorization signature covers.
struct TransferAuthorization {
  std::string domain_name;
  std::string domain_version;
  std::uint64_t chain_id = 0;
  Address verifying_contract{};
  Address from{};
  Address to{};
  Digest value{};  // 256-bit big-endian
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  Digest nonce{};
};

// The EIP-712 digest that the payer signs.
Digest typed_data_digest(const TransferAuthorization& t) noexcept;

}  // namespace x402::testing
