/*
 * Tests the x402 payment code: Keccak-256 hashing, address parsing and EIP-55 case, loading a
 * signing key from environment variables, strict decoding of the base64 demand header, and
 * building the signed answer header. The X402 fixture clears the three key variables and installs
 * a fixed clock and nonce source before each test, then restores them afterwards, so answers are
 * reproducible unless a test resets the hooks to nullptr. Signature checks rebuild the claimed
 * transfer authorization from the decoded answer with the domain the test expects, hash it with
 * typed_data_digest, recover the signer with libsecp256k1 and compare it with the key's address. A
 * last test hands the same data to a Python eth-account script for an independent check.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include "env.hpp"
#include "x402.hpp"
#include "x402_testing.hpp"

namespace x402 {
// Readable failures for EXPECT_EQ on errors.
void PrintTo(const X402Error& e, std::ostream* os) {
  *os << "X402Error{" << static_cast<int>(e.kind) << ", \"" << e.detail << "\"}";
}
}  // namespace x402

namespace {

using nlohmann::json;
using x402::X402Error;
using Kind = x402::X402Error::Kind;

// Listed in the precedence order KeyVariableOrder checks; SetUp and TearDown index saved_ by
// position in this array, so the two must stay aligned.
constexpr const char* kKeyVars[] = {"ORVAN_X402_PRIVATE_KEY", "ORVAN_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY"};
// The private key with value 1; kAddressOne is the checksummed address the tests expect the payer
// to report for it.
constexpr const char* kKeyOne = "0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kAddressOne = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
// Used as the group order n: a key equal to it is rejected, and the same digits ending in 0
// instead of 1 give n minus 1, the largest accepted key.
constexpr const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// Fixed Unix time returned by fixed_clock, so validAfter and validBefore are predictable.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kAsset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
constexpr const char* kPayTo = "0x209693Bc6afc0C5328bA36FaF03C514EF312287C";

// Mutable so ValidityWindow can move the clock per case; SetUp resets it to kNow for each test.
std::int64_t g_fixed_now = kNow;
std::int64_t fixed_clock() { return g_fixed_now; }
// Fills the 32 nonce bytes with 0xA0, 0xA1, ... 0xBF, which kFixedNonceHex spells out as lowercase
// hex with a 0x prefix.
void fixed_nonce(std::uint8_t* out) {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
}
constexpr const char* kFixedNonceHex = "0xa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

// Lowercase hex with no prefix, high nibble first, so byte 0x3e becomes "3e"; tests compare this
// with digests and parsed addresses.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xF]);
  }
  return s;
}

// Sized for s.size() / 2 bytes and shrunk to what sodium_hex2bin actually wrote; a decode failure
// is reported through EXPECT_EQ, and the partial result is still returned.
std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out(s.size() / 2);
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr), 0) << s;
  out.resize(len);
  return out;
}

std::string b64(std::string_view bytes) {
  // ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, which pop_back then
  // drops, leaving padded standard base64.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string unb64(std::string_view text) {
  // Decoded base64 is never longer than its text, so text.size() bytes is enough room before
  // resizing to the decoded length.
  std::string out(text.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// On a parse failure the test is marked failed and the all-zero Address is returned, so later
// comparisons fail rather than dereferencing an error.
x402::Address address(std::string_view text) {
  auto a = x402::parse_address(text);
  EXPECT_TRUE(a.ok()) << text;
  return a.ok() ? *a : x402::Address{};
}

// A valid exact requirement; its amount 10000 is 0x2710, the value_hex several tests pass to
// claimed().
json requirement(std::string scheme = "exact", std::string network = "eip155:84532") {
  return json{{"scheme", scheme}, {"network", network},         {"asset", kAsset},
              {"amount", "10000"}, {"payTo", kPayTo},           {"maxTimeoutSeconds", 300}};
}

// Wraps one requirement in a version-2 demand and base64-encodes it as a header value.
std::string demand_with(const json& req) { return b64(json{{"x402Version", 2}, {"accepts", json::array({req})}}.dump()); }

// Clears the key variables and fixes the clock and nonce for every test.
class X402 : public ::testing::Test {
 protected:
  // Saves and unsets every key variable so only what a test sets is seen by from_env, then
  // installs the fixed time and nonce hooks.
  void SetUp() override {
    for (auto* v : kKeyVars) {
      saved_.push_back(env::get(v));
      env::unset(v);
    }
    g_fixed_now = kNow;
    x402::testing::set_clock(&fixed_clock);
    x402::testing::set_nonce_source(&fixed_nonce);
  }
  // Restores each variable to its saved value, or unsets it if it was absent, and passing nullptr
  // returns the library to its default clock and nonce source.
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) env::set(kKeyVars[i], *saved_[i]);
      else env::unset(kKeyVars[i]);
    }
    x402::testing::set_clock(nullptr);
    x402::testing::set_nonce_source(nullptr);
  }

  // Setting the first-precedence variable overrides any lower one; the std::move assumes from_env
  // succeeded, which EXPECT_TRUE reports otherwise.
  static x402::X402Payer payer(const char* key = kKeyOne) {
    env::set("ORVAN_X402_PRIVATE_KEY", key);
    auto p = x402::X402Payer::from_env();
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  // The decoded answer document (keys re-sorted by nlohmann).
  static json answer(const std::string& header) { return json::parse(unb64(header)); }

  // The signer's address recovered from an answer, for the given digest.
  static x402::Address recover(const json& doc, const x402::Digest& digest) {
    // "0x" plus 130 hex digits: r (32 bytes), s (32 bytes) and v (1 byte).
    const std::string sig = doc["payload"]["signature"].get<std::string>();
    EXPECT_EQ(sig.size(), 132u);
    const auto rsv = unhex(std::string_view(sig).substr(2));
    // v is 27 or 28, so v minus 27 gives the recovery id 0 or 1 that parse_compact expects.
    EXPECT_TRUE(rsv[64] == 27 || rsv[64] == 28) << int(rsv[64]);
    secp256k1_ecdsa_recoverable_signature rs;
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(secp256k1_context_static, &rs, rsv.data(),
                                                                    rsv[64] - 27));
    // A failed recovery returns the zero address, which cannot equal the expected signer.
    if (!secp256k1_ecdsa_recover(secp256k1_context_static, &pub, &rs, digest.data())) return {};
    unsigned char uncompressed[65];
    size_t len = sizeof uncompressed;
    // Uncompressed form is 0x04 followed by the 64-byte X and Y; the address is the last 20 bytes
    // of the Keccak hash of those 64 bytes.
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, uncompressed, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    const auto d = x402::keccak256(std::span<const std::uint8_t>(uncompressed + 1, 64));
    x402::Address a{};
    std::copy(d.end() - 20, d.end(), a.begin());
    return a;
  }

  // The authorization the answer claims to have signed, with the domain the
  // test expects; the signature must verify against it.
  static x402::testing::TransferAuthorization claimed(const json& doc, std::string name, std::string version,
                                                      std::uint64_t chain_id, const std::string& amount) {
    // Domain fields come from the test, not the answer, so a wrong domain chosen by the payer
    // shows up as a recovered address that does not match.
    const json& a = doc["payload"]["authorization"];
    x402::testing::TransferAuthorization t;
    t.domain_name = std::move(name);
    t.domain_version = std::move(version);
    t.chain_id = chain_id;
    // The asset address is the verifying contract of the signed domain.
    t.verifying_contract = address(doc["accepted"]["asset"].get<std::string>());
    t.from = address(a["from"].get<std::string>());
    t.to = address(a["to"].get<std::string>());
    // The amount is passed as hex rather than read from the answer because the answer keeps the
    // demand's text verbatim, spaces included; e.g. "03e8" fills the last two bytes of value with
    // 0x03 0xe8, right-aligned as a big-endian number.
    auto v = unhex(amount);
    std::copy(v.begin(), v.end(), t.value.end() - v.size());
    t.valid_after = std::stoull(a["validAfter"].get<std::string>());
    t.valid_before = std::stoull(a["validBefore"].get<std::string>());
    // Skips the "0x" prefix of the nonce before decoding its 32 bytes.
    auto n = unhex(a["nonce"].get<std::string>().substr(2));
    std::copy(n.begin(), n.end(), t.nonce.begin());
    return t;
  }

 private:
  // One entry per kKeyVars element, empty when the variable was unset at SetUp.
  std::vector<std::optional<std::string>> saved_;
};

// ------------------------------------------------------------ Keccak and addresses

TEST(X402Keccak, KnownDigestsAcrossTheRateBoundary) {
  // Bytes 0..255 twice, covering every byte value and several rate-sized blocks.
  std::string bytes512;
  for (int i = 0; i < 512; ++i) bytes512.push_back(static_cast<char>(i & 0xFF));
  const struct {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      // One short of the 136-byte rate, exactly one block, one over.
      {std::string(135, 'a'), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
      {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
      {std::string(137, 'a'), "d869f639c7046b4929fc92a4d988a8b22c55fbadb802c0c66ebcd484f1915f39"},
      {bytes512, "f55ba327291604f0e5be6651752398b7be2331aad65f5763ce067df95cc13be1"},
  };
  // The input size is printed on failure so the failing boundary case is identifiable.
  for (const auto& c : cases) EXPECT_EQ(hex(x402::keccak256(c.in)), c.digest) << c.in.size();
}

// Round trip: parsing and re-rendering each mixed-case address must reproduce its exact case.
TEST(X402Address, Eip55ChecksumCase) {
  // The examples published with EIP-55.
  for (const char* a : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                        "0x52908400098527886E0F7030069857D2E4169EE7", "0xde709f2102306220921060314715629080e2fb77"}) {
    EXPECT_EQ(x402::testing::checksum_address(address(a)), a);
  }
}

// Shows what parse_address accepts: optional lowercase 0x, any letter case, no checksum check, and
// trimmed surrounding whitespace including U+3000; it rejects uppercase 0X, 39 or 41 digits, a
// non-hex digit and an inner space.
TEST(X402Address, ParseAddress) {
  const std::string digits = "209693bc6afc0c5328ba36faf03c514ef312287c";
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"0x" + digits, true},
      {digits, true},
      {"0x209693BC6AFC0C5328BA36FAF03C514EF312287C", true},
      {kPayTo, true},  // checksum case
      {"0x209693Bc6afc0C5328bA36FaF03C514EF312287c", true},  // wrong checksum case is not checked
      {" \t0x" + digits + "\u3000", true},
      {"0X" + digits, false},
      {"0x" + digits.substr(1), false},
      {"0x" + digits + "0", false},
      {digits.substr(1), false},
      {digits + "0", false},
      {"0x" + digits.substr(0, 39) + "g", false},
      {"0x" + digits.substr(0, 20) + " " + digits.substr(21), false},
      {"0x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = x402::parse_address(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(hex(*r), digits) << c.in;
    } else {
      // The error detail is the caller's text as given, whitespace included, not the trimmed form.
      EXPECT_EQ(r.error(), (X402Error{Kind::InvalidAddress, c.in}));  // untrimmed input
    }
  }
}

// ------------------------------------------------------------ keys

TEST_F(X402, KeysFromTheEnvironment) {
  // n minus 1 is built by swapping n's last digit 1 for 0.
  const std::string n = kOrder;
  const std::string n_minus_1 = n.substr(0, 63) + "0";
  const struct {
    std::string value;
    const char* address;  // nullptr: no payer
  } cases[] = {
      {kKeyOne, kAddressOne},
      {std::string("0x") + kKeyOne, kAddressOne},
      {"  0x" + std::string(kKeyOne) + "\n", kAddressOne},
      {"4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318",
       "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"},
      {"0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318",
       "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"},
      {n_minus_1, "0x80C0dbf239224071c59dD8970ab9d542E3414aB2"},
      {std::string(kKeyOne).substr(1), nullptr},  // 63 digits
      {std::string(kKeyOne) + "0", nullptr},      // 65 digits
      {std::string("0X") + kKeyOne, nullptr},
      {std::string(64, '0'), nullptr},
      {n, nullptr},
      {std::string(64, 'f'), nullptr},
      {std::string(kKeyOne).substr(0, 63) + "g", nullptr},
      {"0x", nullptr},
      {"0x0x" + std::string(kKeyOne).substr(4), nullptr},
  };
  // A nullptr address means from_env must return no payer: zero, n and anything above n are
  // rejected along with bad lengths, an uppercase 0X prefix and a doubled prefix.
  for (const auto& c : cases) {
    env::set("ORVAN_X402_PRIVATE_KEY", c.value);
    auto p = x402::X402Payer::from_env();
    ASSERT_EQ(p.has_value(), c.address != nullptr) << c.value;
    if (p) {
      EXPECT_EQ(p->address(), c.address) << c.value;
    }
  }
}

// Each from_env call re-reads the environment, so later sets of higher-precedence variables take
// effect immediately.
TEST_F(X402, KeyVariableOrder) {
  const std::string two = std::string(63, '0') + "2";
  const char* address_two = "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF";

  // SetUp cleared all three variables, so there is no key.
  EXPECT_FALSE(x402::X402Payer::from_env().has_value());

  env::set("X402_PRIVATE_KEY", two);
  EXPECT_EQ(x402::X402Payer::from_env()->address(), address_two);

  env::set("ORVAN_X402_EVM_PRIVATE_KEY", kKeyOne);
  // ORVAN_X402_EVM_PRIVATE_KEY outranks X402_PRIVATE_KEY.
  EXPECT_EQ(x402::X402Payer::from_env()->address(), kAddressOne);

  // A blank first variable falls through...
  env::set("ORVAN_X402_PRIVATE_KEY", " \t ");
  EXPECT_EQ(x402::X402Payer::from_env()->address(), kAddressOne);

  // ...an unusable one does not.
  env::set("ORVAN_X402_PRIVATE_KEY", "not a key");
  // A non-blank but invalid first variable gives no payer instead of falling back to the valid
  // lower ones.
  EXPECT_FALSE(x402::X402Payer::from_env().has_value());
}

// ------------------------------------------------------------ the demand document

TEST(X402Demand, Base64IsStrict) {
  // The space before the closing brace pads the document to 31 bytes.
  const std::string doc = R"({"x402Version":1,"accepts":[] })";
  // 31 bytes: the encoding ends in "==" and its last digit carries four
  // padding bits.
  ASSERT_EQ(doc.size() % 3, 1u) << doc;
  // 31 % 3 is 1, so the last group encodes a single byte as two digits plus "==".
  const std::string good = b64(doc);
  ASSERT_TRUE(good.ends_with("=="));

  std::string stray_bits = good;
  // Sets the lowest of the padding bits ("fQ==" becomes "fR==").
  ASSERT_EQ(stray_bits[stray_bits.size() - 3], 'Q');
  // Only the padding bits change, so a lenient decoder would yield the same bytes; strict decoding
  // must reject it.
  stray_bits[stray_bits.size() - 3] = 'R';

  // A document whose encoding uses both "+" and "/", to try the URL-safe alphabet.
  const std::string binary_doc = R"({"x402Version":1,"accepts":[],"error":"\u00ff>>??"})";
  // The trailing spaces are JSON whitespace and change only the encoding, here so the standard
  // alphabet's "+" or "/" appears, which the ASSERT confirms.
  const std::string std_alpha = b64(json::parse(binary_doc).dump() + "  ");
  ASSERT_NE(std_alpha.find_first_of("+/"), std::string::npos) << std_alpha;
  std::string url_alpha = std_alpha;
  for (char& c : url_alpha) c = c == '+' ? '-' : c == '/' ? '_' : c;

  const struct {
    std::string header;
    std::optional<Kind> failure;
  } cases[] = {
      {good, std::nullopt},
      {" \r\n" + good + "\t\u00A0", std::nullopt},
      {std_alpha, std::nullopt},
      {good.substr(0, good.size() - 2), Kind::Base64},  // padding left out
      {good.substr(0, good.size() - 1), Kind::Base64},  // half the padding
      {good + "=", Kind::Base64},
      {stray_bits, Kind::Base64},
      {url_alpha, Kind::Base64},
      {good.substr(0, 8) + " " + good.substr(8), Kind::Base64},
      {good + good, Kind::Base64},
      {"", Kind::Json},  // decodes to no bytes
      {b64(doc + " \n"), std::nullopt},
      {b64(doc + "x"), Kind::Json},
      {b64(doc + doc), Kind::Json},
      {b64("{\"x402Version\":1,\"accepts\":[],\"error\":\"\xff\"}"), Kind::Json},  // invalid UTF-8
  };
  // Failures are compared with an empty detail, so these errors carry only a kind; surrounding
  // whitespace including U+00A0 is trimmed, while inner spaces, missing or extra padding and the
  // URL-safe alphabet are not accepted.
  for (const auto& c : cases) {
    auto r = x402::decode_payment_required_header(c.header);
    if (!c.failure) {
      EXPECT_TRUE(r.ok()) << c.header;
    } else {
      ASSERT_FALSE(r.ok()) << c.header;
      EXPECT_EQ(r.error(), (X402Error{*c.failure, ""})) << c.header;
    }
  }
}

// Both the object form and a positional array form are read; arrays hold version, error, resource,
// accepts and optionally extensions, so 4 or 5 elements pass and 3 or 6 fail.
TEST(X402Demand, ReadsTheRecords) {
  const json req = requirement();
  const struct {
    std::string name;
    std::string doc;
    bool ok;
  } cases[] = {
      {"minimal", json{{"x402Version", 2}, {"accepts", json::array({req})}}.dump(), true},
      {"unknown keys ignored", R"({"x402Version":2,"accepts":[],"other":{"x":[1,2]},"resource":{"url":"u","z":1}})",
       true},
      {"nulls in optionals", R"({"x402Version":2,"error":null,"resource":null,"accepts":[],"extensions":null})",
       true},
      {"negative integers", R"({"x402Version":-1,"accepts":[["a","b","c","d","e",-9223372036854775808]]})", true},
      {"record arrays", R"([1,null,["u"],[["a","b","c","d","e",5,{"name":"N"}]]])", true},
      {"array stopping after accepts", R"([1,"e",null,[]])", true},
      {"missing accepts", R"({"x402Version":2})", false},
      {"missing version", R"({"accepts":[]})", false},
      {"missing payTo", R"({"x402Version":2,"accepts":[{"scheme":"exact","network":"n","asset":"a",)"
                        R"("amount":"1","maxTimeoutSeconds":1}]})",
       false},
      {"missing url", R"({"x402Version":2,"accepts":[],"resource":{"description":"d"}})", false},
      {"fraction", R"({"x402Version":2.0,"accepts":[]})", false},
      {"out of i64", R"({"x402Version":9223372036854775808,"accepts":[]})", false},
      {"number as text", R"({"x402Version":2,"accepts":[],"error":5})", false},
      {"null required", R"({"x402Version":2,"accepts":null})", false},
      {"null required inside", R"({"x402Version":2,"accepts":[["a",null,"c","d","e",5]]})", false},
      {"array too short", R"([1,null,null])", false},
      {"array too long", R"([1,null,null,[],null,null])", false},
      {"record array too short", R"([1,null,null,[["a","b","c","d","e"]]])", false},
      {"scalar", "5", false},
      {"duplicate field", R"({"x402Version":2,"accepts":[],"accepts":[]})", false},
      {"duplicate nested field", R"({"x402Version":2,"accepts":[],"resource":{"url":"a","url":"b"}})", false},
  };
  // Each document is wrapped in valid base64 so any failure must come from the JSON layer.
  for (const auto& c : cases) {
    auto r = x402::decode_payment_required_header(b64(c.doc));
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // error() is read only when the result really failed; an unexpected success is already
    // reported by the check above.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), (X402Error{Kind::Json, ""})) << c.name;
    }
  }

  // Resource array elements are url, description and mimeType; requirement arrays are scheme,
  // network, asset, amount, payTo, maxTimeoutSeconds and an optional extra.
  auto arr = x402::decode_payment_required_header(b64(R"([1,null,["u",null,"m"],[["a","b","c","d","e",5]]])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->x402_version, 1);
  EXPECT_EQ(arr->resource, (x402::ResourceInfo{"u", std::nullopt, "m"}));
  ASSERT_EQ(arr->accepts.size(), 1u);
  EXPECT_EQ(arr->accepts[0], (x402::PaymentRequirements{"a", "b", "c", "d", "e", 5, std::nullopt}));
}

// ------------------------------------------------------------ paying

TEST_F(X402, AnswerShape) {
  // The demand lists keys in reverse order, says version 1 and pads payTo and amount with spaces,
  // to show what the answer normalises and what it copies verbatim.
  const auto p = payer();
  const json resource = {{"url", "https://api.example/x"}, {"mimeType", "application/json"}};
  // Keys of "accepted" come out in declaration order whatever the demand's order.
  const std::string demand_doc =
      R"({"accepts":[{"extra":{"version":"2","name":"USD Coin"},"maxTimeoutSeconds":60,"payTo":" )" +
      std::string(kPayTo) + R"( ","amount":" 1000 ","asset":")" + kAsset +
      R"(","network":"eip155:8453","scheme":"exact"}],"x402Version":1,"resource":)" + resource.dump() +
      R"(,"extensions":{"b":[1,true,null],"a":"\u00e9"},"error":"payment required"})";
  // With the fixed clock, validAfter is kNow minus 30 (1699999970) and validBefore is kNow plus
  // the 60-second timeout (1700000060).
  auto header = p.build_payment_signature_header(b64(demand_doc));
  ASSERT_TRUE(header.ok());
  const std::string text = unb64(*header);
  const json doc = json::parse(text);
  const std::string sig = doc["payload"]["signature"];

  // The answer always says version 2, sorts the authorization, extra and extensions keys, keeps
  // "accepted" in declaration order, drops "error", and copies payTo and amount with their spaces.
  const std::string expected =
      R"({"x402Version":2,"payload":{"authorization":{"from":")" + std::string(kAddressOne) + R"(","nonce":")" +
      kFixedNonceHex + R"(","to":" )" + kPayTo + R"( ","validAfter":"1699999970","validBefore":"1700000060",)"
      R"("value":" 1000 "},"signature":")" + sig + R"("},"accepted":{"scheme":"exact","network":"eip155:8453",)"
      R"("asset":")" + kAsset + R"(","amount":" 1000 ","payTo":" )" + kPayTo +
      R"( ","maxTimeoutSeconds":60,"extra":{"name":"USD Coin","version":"2"}},)"
      R"("resource":{"url":"https://api.example/x","mimeType":"application/json"},)"
      R"("extensions":{"a":"é","b":[1,true,null]}})";
  EXPECT_EQ(text, expected);

  // Domain "USD Coin" version "2" comes from extra; 1000 is 0x03e8 and 8453 is the chain id from
  // the network string.
  const auto digest = x402::testing::typed_data_digest(claimed(doc, "USD Coin", "2", 8453, "03e8"));
  EXPECT_EQ(recover(doc, digest), address(kAddressOne));

  // Signing is deterministic for a fixed clock and nonce (RFC 6979).
  EXPECT_EQ(*p.build_payment_signature_header(b64(demand_doc)), *header);
}

// JSON nulls count as absent, so the answer has only x402Version, payload and accepted, and
// accepted only its six required keys.
TEST_F(X402, AnswerLeavesOutAbsentOptionals) {
  const auto p = payer();
  json req = requirement();
  req["extra"] = nullptr;
  const std::string doc =
      json{{"x402Version", 2}, {"accepts", json::array({req})}, {"resource", nullptr}, {"extensions", nullptr}}.dump();
  auto header = p.build_payment_signature_header(b64(doc));
  ASSERT_TRUE(header.ok());
  const json answer_doc = answer(*header);
  EXPECT_EQ(answer_doc.size(), 3u);
  EXPECT_FALSE(answer_doc.contains("resource"));
  EXPECT_FALSE(answer_doc.contains("extensions"));
  EXPECT_FALSE(answer_doc["accepted"].contains("extra"));
  EXPECT_EQ(answer_doc["accepted"].size(), 6u);
  EXPECT_EQ(answer_doc["x402Version"], 2);

  // A resource with only its url keeps only the url.
  const std::string with_url = json{{"x402Version", 1}, {"accepts", json::array({req})}, {"resource", {{"url", "u"}}}}.dump();
  // Unset resource fields are omitted rather than written as null, and the answer is version 2
  // though this demand says 1.
  EXPECT_EQ(answer(*p.build_payment_signature_header(b64(with_url)))["resource"], json({{"url", "u"}}));
}

// other has a different payTo so that equality with requirement() proves the second entry was
// chosen.
TEST_F(X402, ChoosesTheFirstExactRequirement) {
  const auto p = payer();
  json other = requirement("upto");
  other["payTo"] = "0x0000000000000000000000000000000000000001";
  const struct {
    std::string name;
    json accepts;
    std::optional<X402Error> failure;
  } cases[] = {
      {"second is exact", {other, requirement()}, std::nullopt},
      {"none exact", {other, requirement("Exact"), requirement(" exact")}, X402Error{Kind::UnsupportedScheme, "upto"}},
      {"empty", json::array(), X402Error{Kind::NoRequirements, ""}},
  };
  // Scheme matching is case-sensitive and untrimmed, so "Exact" and " exact" are skipped; the
  // error detail is the first requirement's scheme, and an empty list gives NoRequirements.
  for (const auto& c : cases) {
    auto r = p.build_payment_signature_header(b64(json{{"x402Version", 2}, {"accepts", c.accepts}}.dump()));
    if (!c.failure) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(answer(*r)["accepted"], requirement()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name;
    }
  }
}

// The chain id is the decimal after "eip155:" in the trimmed network, with an optional "+", up to
// 2^64 - 1; the amount is decimal up to 2^256 - 1, with leading zeros and surrounding spaces
// allowed, e.g. 42 gives 0x2a.
TEST_F(X402, ChainIdsAndAmounts) {
  const auto p = payer();
  const std::string max256 = std::string(64, 'f');
  const struct {
    std::string network, amount;
    std::uint64_t chain_id;
    std::string value_hex;  // empty: the failure below
    std::string failure;
  } cases[] = {
      {" eip155:8453\t", "1000", 8453, "03e8", ""},
      {"eip155:+1", "0", 1, "00", ""},
      {"eip155:18446744073709551615", "1", UINT64_MAX, "01", ""},
      {"eip155:1", "115792089237316195423570985008687907853269984665640564039457584007913129639935", 1, max256, ""},
      {"eip155:1", "0000000000000000000000000000000000000000000000000000000000000000000000000000000042", 1, "2a", ""},
      {"eip155:1", " 1000 ", 1, "03e8", ""},
      {"eip155:", "1", 0, "", "eip155:"},
      {"eip155:-1", "1", 0, "", "eip155:-1"},
      {"EIP155:1", "1", 0, "", "EIP155:1"},
      {"eip155: 1", "1", 0, "", "eip155: 1"},
      {"eip155:+", "1", 0, "", "eip155:+"},
      {"eip155:1x", "1", 0, "", "eip155:1x"},
      {"eip155:18446744073709551616", "1", 0, "", "eip155:18446744073709551616"},
      {"  solana:1 ", "1", 0, "", "solana:1"},
      {"eip155:1", "115792089237316195423570985008687907853269984665640564039457584007913129639936", 0, "",
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
      {"eip155:1", "", 0, "", ""},
      {"eip155:1", "  ", 0, "", "  "},
      {"eip155:1", "1.5", 0, "", "1.5"},
      {"eip155:1", "-1", 0, "", "-1"},
      {"eip155:1", "+1", 0, "", "+1"},
      {"eip155:1", "1e3", 0, "", "1e3"},
      {"eip155:1", "0x10", 0, "", "0x10"},
      {"eip155:1", "1 000", 0, "", "1 000"},
  };
  // An empty value_hex marks an expected InvalidValue whose detail is the trimmed network or the
  // amount exactly as given.
  for (const auto& c : cases) {
    json req = requirement("exact", c.network);
    req["amount"] = c.amount;
    auto r = p.build_payment_signature_header(demand_with(req));
    const std::string label = c.network + " / " + c.amount;
    if (!c.value_hex.empty()) {
      ASSERT_TRUE(r.ok()) << label;
      const json doc = answer(*r);
      // Network and amount are echoed untrimmed even though their trimmed values were signed.
      EXPECT_EQ(doc["payload"]["authorization"]["value"], c.amount) << label;
      EXPECT_EQ(doc["accepted"]["network"], c.network) << label;
      // With no extra, the domain defaults to name "USDC", version "1".
      const auto digest = x402::testing::typed_data_digest(claimed(doc, "USDC", "1", c.chain_id, c.value_hex));
      EXPECT_EQ(recover(doc, digest), address(kAddressOne)) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error(), (X402Error{Kind::InvalidValue, c.failure})) << label;
    }
  }
}

// Name and version are each taken from extra only when it is an object and that field is a string;
// otherwise "USDC" and "1" apply, and empty strings are used as given.
TEST_F(X402, DomainNameAndVersion) {
  const auto p = payer();
  const struct {
    std::optional<json> extra;  // nullopt: no "extra" key
    std::string name, version;
  } cases[] = {
      {std::nullopt, "USDC", "1"},
      {json(nullptr), "USDC", "1"},
      {json("USD Coin"), "USDC", "1"},
      {json::array({"USD Coin", "2"}), "USDC", "1"},
      {json{{"name", 5}, {"version", "2"}}, "USDC", "2"},
      {json{{"name", "USD Coin"}, {"version", nullptr}}, "USD Coin", "1"},
      {json{{"name", "USD Coin"}, {"version", "2"}}, "USD Coin", "2"},
      {json{{"name", ""}, {"version", ""}}, "", ""},
      {json{{"name", "Ünïcode ☃"}}, "Ünïcode ☃", "1"},
  };
  for (const auto& c : cases) {
    json req = requirement();
    if (c.extra) req["extra"] = *c.extra;
    auto r = p.build_payment_signature_header(demand_with(req));
    ASSERT_TRUE(r.ok()) << req.dump();
    const json doc = answer(*r);
    // 84532 is the chain id of requirement()'s network and 0x2710 its amount.
    const auto digest = x402::testing::typed_data_digest(claimed(doc, c.name, c.version, 84532, "2710"));
    EXPECT_EQ(recover(doc, digest), address(kAddressOne)) << req.dump();
  }
}

// validAfter is now minus 30, floored at 0; validBefore is now plus the timeout, with timeouts
// below 1 raised to 1, floored at 0 and capped at INT64_MAX, e.g. now -100, timeout 10 gives -90,
// floored to 0 for both.
TEST_F(X402, ValidityWindow) {
  const auto p = payer();
  const struct {
    std::int64_t now, max_timeout;
    std::uint64_t after, before;
  } cases[] = {
      {kNow, 300, kNow - 30, kNow + 300},
      {kNow, 0, kNow - 30, kNow + 1},
      {kNow, -5, kNow - 30, kNow + 1},
      {kNow, INT64_MIN, kNow - 30, kNow + 1},
      {kNow, 1, kNow - 30, kNow + 1},
      {30, 10, 0, 40},
      {10, 10, 0, 20},
      {-100, 10, 0, 0},
      {kNow, INT64_MAX, kNow - 30, INT64_MAX},
  };
  for (const auto& c : cases) {
    // The fixed clock reads g_fixed_now on each call, so setting it here changes the next answer.
    g_fixed_now = c.now;
    json req = requirement();
    req["maxTimeoutSeconds"] = c.max_timeout;
    auto r = p.build_payment_signature_header(demand_with(req));
    ASSERT_TRUE(r.ok());
    const json a = answer(*r)["payload"]["authorization"];
    EXPECT_EQ(a["validAfter"], std::to_string(c.after)) << c.now << " " << c.max_timeout;
    EXPECT_EQ(a["validBefore"], std::to_string(c.before)) << c.now << " " << c.max_timeout;
  }
}

// Errors carry the offending field's untrimmed text, and only the first failing field is reported.
TEST_F(X402, AddressFailuresInOrder) {
  const auto p = payer();
  const struct {
    std::string asset, pay_to, amount, network;
    X402Error failure;
  } cases[] = {
      {"0X036CbD53842c5426634e7929541eC2318f3dCF7e", kPayTo, "1", "eip155:1",
       {Kind::InvalidAddress, "0X036CbD53842c5426634e7929541eC2318f3dCF7e"}},
      {kAsset, " 0x209693Bc6afc0C5328bA36FaF03C514EF312287", "1", "eip155:1",
       {Kind::InvalidAddress, " 0x209693Bc6afc0C5328bA36FaF03C514EF312287"}},
      // The network is checked before the asset, the asset before payTo, payTo before the amount.
      {"bad", "bad too", "x", "eip155:x", {Kind::InvalidValue, "eip155:x"}},
      {"bad", "bad too", "x", "eip155:1", {Kind::InvalidAddress, "bad"}},
      {kAsset, "bad too", "x", "eip155:1", {Kind::InvalidAddress, "bad too"}},
  };
  // Each case changes one more field to valid, exposing the next check in the order network,
  // asset, payTo, amount.
  for (const auto& c : cases) {
    json req = requirement("exact", c.network);
    req["asset"] = c.asset;
    req["payTo"] = c.pay_to;
    req["amount"] = c.amount;
    auto r = p.build_payment_signature_header(demand_with(req));
    ASSERT_FALSE(r.ok()) << req.dump();
    EXPECT_EQ(r.error(), c.failure) << req.dump();
  }
  // Addresses in any case, with or without "0x", are accepted.
  json req = requirement();
  req["asset"] = "036CBD53842C5426634E7929541EC2318F3DCF7E";
  req["payTo"] = "0x209693bc6afc0c5328ba36faf03c514ef312287c";
  EXPECT_TRUE(p.build_payment_signature_header(demand_with(req)).ok());
}

// Real clock and nonce source, so two answers to the same demand must differ in nonce and
// therefore in signature.
TEST_F(X402, FreshNonceAndLowS) {
  x402::testing::set_nonce_source(nullptr);
  x402::testing::set_clock(nullptr);
  const auto p = payer();
  const std::string demand = demand_with(requirement());
  const json a = answer(*p.build_payment_signature_header(demand));
  const json b = answer(*p.build_payment_signature_header(demand));
  EXPECT_NE(a["payload"]["authorization"]["nonce"], b["payload"]["authorization"]["nonce"]);
  EXPECT_NE(a["payload"]["signature"], b["payload"]["signature"]);
  const std::string nonce = a["payload"]["authorization"]["nonce"];
  EXPECT_EQ(nonce.size(), 66u);
  // 66 characters is "0x" plus 64 lowercase hex digits, i.e. 32 bytes.
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef", 2), std::string::npos);

  // s in the lower half of the group order: its top byte is below 0x7f, or
  // the whole s is at most n / 2.
  const std::string half_order = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
  for (const json& doc : {a, b}) {
    const std::string sig = doc["payload"]["signature"];
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    // s follows the 0x prefix and the 64 digits of r; equal-length lowercase hex strings compare
    // like the numbers they spell.
    EXPECT_LE(sig.substr(66, 64), half_order);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto after = std::stoll(doc["payload"]["authorization"]["validAfter"].get<std::string>());
    // Five seconds of slack between the payer's clock read and this one.
    EXPECT_LE(std::llabs(now - 30 - after), 5);
  }
}

// The fixed clock stays, but the real nonce source is used; the signer must give valid signatures
// when one payer is shared by threads.
TEST_F(X402, OnePayerSignsFromSeveralThreads) {
  x402::testing::set_nonce_source(nullptr);
  const auto p = payer();
  const std::string demand = demand_with(requirement());
  std::vector<std::string> headers(8);
  {
    std::vector<std::thread> threads;
    // Each thread writes only its own element of headers, so the results need no locking; the
    // joins finish before they are read.
    for (auto& h : headers)
      threads.emplace_back([&p, &demand, &h] {
        for (int i = 0; i < 20; ++i) h = p.build_payment_signature_header(demand).value();
      });
    for (auto& t : threads) t.join();
  }
  for (const auto& h : headers) {
    const json doc = answer(h);
    const auto digest = x402::testing::typed_data_digest(claimed(doc, "USDC", "1", 84532, "2710"));
    EXPECT_EQ(recover(doc, digest), address(kAddressOne));
  }
}

// Encoding applies no validation: a negative timeout passes through, extra keys are sorted, an
// unset mimeType is omitted, and the padded output length is a multiple of 4.
TEST(X402Encode, PaddedStandardBase64OfCompactJson) {
  x402::PaymentPayload p;
  p.payload = json{{"signature", "0x"}, {"authorization", json::object()}};
  p.accepted = {"exact", "eip155:1", "a", "1", "b", -7, json{{"z", 1}, {"a", 0.5}}};
  p.resource = x402::ResourceInfo{"u", "d", std::nullopt};
  auto r = x402::encode_payment_signature_header(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(unb64(*r),
            R"({"x402Version":2,"payload":{"authorization":{},"signature":"0x"},)"
            R"("accepted":{"scheme":"exact","network":"eip155:1","asset":"a","amount":"1","payTo":"b",)"
            R"("maxTimeoutSeconds":-7,"extra":{"a":0.5,"z":1}},"resource":{"url":"u","description":"d"}})");
  EXPECT_EQ(r->size() % 4, 0u);
}

// ------------------------------------------------------------ independent peer

// Signs a few demands and has eth-account (a separate EIP-712 implementation)
// recompute the digest, recover the signer and derive the key's address.
TEST_F(X402, PeerCheckWithEthAccount) {
  // The check runs only when python3 can import eth_account; otherwise the test is skipped.
  const std::string script = std::string(ORVAN_TESTS_DIR) + "/peers/x402_eth_account_check.py";
  if (std::system("python3 -c 'import eth_account' >/dev/null 2>&1") != 0) GTEST_SKIP() << "eth-account missing";

  // Real nonces here, so the peer checks digests over data the test did not choose.
  x402::testing::set_nonce_source(nullptr);
  const struct {
    std::string key;
    std::optional<json> extra;
    std::string name, version, network, amount;
    std::uint64_t chain_id;
    std::string value_hex;
  } cases[] = {
      {kKeyOne, std::nullopt, "USDC", "1", "eip155:84532", "10000", 84532, "2710"},
      {std::string(63, '0') + "2", json{{"name", "USD Coin"}, {"version", "2"}}, "USD Coin", "2", "eip155:8453",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935", 8453,
       std::string(64, 'f')},
      {"4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318", json{{"name", "Ünïcode ☃"}},
       "Ünïcode ☃", "1", "eip155:18446744073709551615", " 0 ", UINT64_MAX, "00"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", std::nullopt, "USDC", "1", "eip155:1",
       "1", 1, "01"},
  };
  // Each entry carries the key, its address, the EIP-712 domain and message, the digest computed
  // here and the signature, for the script to recompute and compare.
  json fixture = json::array();
  for (const auto& c : cases) {
    const auto p = payer(c.key.c_str());
    json req = requirement("exact", c.network);
    req["amount"] = c.amount;
    // A lowercase asset, so the peer sees an unchecksummed verifying contract.
    req["asset"] = "0x036cbd53842c5426634e7929541ec2318f3dcf7e";
    if (c.extra) req["extra"] = *c.extra;
    auto header = p.build_payment_signature_header(demand_with(req));
    ASSERT_TRUE(header.ok());
    const json doc = answer(*header);
    const json& a = doc["payload"]["authorization"];
    const auto t = claimed(doc, c.name, c.version, c.chain_id, c.value_hex);
    fixture.push_back({
        {"key", c.key},
        {"address", p.address()},
        {"domain", {{"name", c.name}, {"version", c.version}, {"chainId", c.chain_id},
                    {"verifyingContract", req["asset"]}}},
        {"message", {{"from", a["from"]}, {"to", a["to"]}, {"value", a["value"]}, {"validAfter", a["validAfter"]},
                     {"validBefore", a["validBefore"]}, {"nonce", a["nonce"]}}},
        {"digest", "0x" + hex(x402::testing::typed_data_digest(t))},
        {"signature", doc["payload"]["signature"]},
    });
  }
  // Unique per process: several test runs may share the temporary directory.
  const std::string path =
      ::testing::TempDir() + "x402_peer_fixture_" + std::to_string(static_cast<long>(::getpid())) + ".json";
  // The temporary ofstream is flushed and closed at the end of this statement, before the script
  // reads the file.
  std::ofstream(path) << fixture.dump();
  const int rc = std::system(("python3 '" + script + "' '" + path + "'").c_str());
  // Removed before the asserts so a failing check leaves no file behind.
  std::remove(path.c_str());
  // A non-zero exit status from the script fails the test; a script killed by a signal fails the
  // WIFEXITED check.
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
}

}  // namespace
