// TEMPORARY link stub until the payer lands; remove before merging.
#include "x402.hpp"

namespace x402 {
struct X402Payer::Key {};
std::optional<X402Payer> X402Payer::from_env() { return std::nullopt; }
Result<std::string, X402Error> X402Payer::build_payment_signature_header(std::string_view) const {
  return err(X402Error{X402Error::Kind::Signing, {}});
}
X402Payer::X402Payer(X402Payer&&) noexcept = default;
X402Payer& X402Payer::operator=(X402Payer&&) noexcept = default;
X402Payer::~X402Payer() = default;
}  // namespace x402
