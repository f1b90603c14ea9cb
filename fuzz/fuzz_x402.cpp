// x402 payment demands (the PAYMENT-REQUIRED header): base64 over one JSON
// document. The input is tried both as the header itself (the base64 layer)
// and as the document, which this target encodes (the JSON layer and the
// payer behind it). Properties: a decoded demand written and encoded again
// decodes to the same demand; a signed answer decodes as a payment payload
// for the "exact" requirement it was built from.
#include <optional>
#include <string>

#include <sodium.h>

#include "env.hpp"
#include "fuzz_check.hpp"
#include "records.hpp"
#include "x402.hpp"
#include "x402_testing.hpp"

namespace {

std::optional<x402::X402Payer> g_payer;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

void check_demand(const x402::PaymentRequired& demand) {
  auto again = x402::decode_payment_required_header(base64(records::to_text(demand)));
  FUZZ_CHECK(again.ok(), "a written demand does not decode");
  FUZZ_CHECK(*again == demand, "a written demand decodes as another demand");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  x402::testing::set_clock([]() -> std::int64_t { return 1700000000; });
  x402::testing::set_nonce_source([](std::uint8_t* out) {
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(i);
  });
  env::set("ORVAN_X402_PRIVATE_KEY", "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  g_payer = x402::X402Payer::from_env();
  FUZZ_CHECK(g_payer.has_value(), "the fixed test key is refused");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);

  if (auto raw = x402::decode_payment_required_header(text)) check_demand(*raw);

  const std::string header = base64(text);
  auto demand = x402::decode_payment_required_header(header);
  FUZZ_CHECK(demand.ok() == records::from_text<x402::PaymentRequired>(text).ok(),
             "the header and the document disagree");
  if (demand) check_demand(*demand);

  auto answer = g_payer->build_payment_signature_header(header);
  if (!answer) return 0;
  FUZZ_CHECK(demand.ok(), "a demand that does not decode was answered");
  auto json = unbase64(*answer);
  FUZZ_CHECK(json.has_value(), "the answer is not base64");
  auto payload = records::from_text<x402::PaymentPayload>(*json);
  FUZZ_CHECK(payload.ok(), "the answer is not a payment payload");
  FUZZ_CHECK(payload->accepted.scheme == "exact", "the answer accepts a scheme other than exact");
  FUZZ_CHECK(payload->payload.is_object() && payload->payload.contains("signature"), "the answer has no signature");
  return 0;
}
