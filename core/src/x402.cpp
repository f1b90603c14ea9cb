/*
 * Turns a base64 HTTP 402 payment demand into a signed PAYMENT-SIGNATURE header value.
 * build_payment_signature_header decodes the demand through the records JSON tables and picks the
 * first "exact" requirement. It parses that requirement's chain id, token contract, payee and
 * amount, and fills a TransferAuthorization with a fresh nonce and a validity window taken from
 * the clock. typed_data_digest hashes this as EIP-712 typed data, using a Keccak-256 built on
 * Nettle's permutation, and the payer's secp256k1 key signs the digest recoverably. The clock and
 * nonce seams are process-wide atomics that tests may swap; the signing context is created once
 * and only read afterwards.
 */
#include "x402.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include <nettle/sha3.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include "base64.hpp"
#include "env.hpp"
#include "records.hpp"
#include "text.hpp"
#include "x402_testing.hpp"

namespace x402 {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// EIP-712 type strings; their Keccak hashes are the type hashes that open the domain words and the
// message words.
constexpr std::string_view kDomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
constexpr std::string_view kTransferType =
    "TransferWithAuthorization(address from,address to,uint256 value,uint256 validAfter,"
    "uint256 validBefore,bytes32 nonce)";
constexpr char kHexLower[] = "0123456789abcdef";

X402Error error(X402Error::Kind kind, std::string detail = {}) {
  return X402Error{kind, std::move(detail)};
}

// ------------------------------------------------------------ seams

std::atomic<testing::ClockFn> g_clock{nullptr};
// Null means the system clock or libsodium randomness. They change only through testing::set_clock
// and set_nonce_source.
std::atomic<testing::NonceFn> g_nonce{nullptr};

void ensure_sodium() noexcept {
  // sodium_init is idempotent and thread-safe; it picks the random source.
  static const int once = sodium_init();
  (void)once;
}

std::int64_t now_unix_seconds() {
  if (auto fn = g_clock.load(std::memory_order_acquire)) return fn();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The nonce starts zeroed, so any bytes a test nonce source leaves unwritten stay zero in the
// signed nonce.
Bytes32 fresh_nonce() {
  Bytes32 n{};
  if (auto fn = g_nonce.load(std::memory_order_acquire)) {
    fn(n.data());
  } else {
    ensure_sodium();
    randombytes_buf(n.data(), n.size());
  }
  return n;
}

// One signing context for the process. Signing and key derivation need the
// generator tables that the static context lacks; the context is randomised
// once as a side-channel blinding and only read afterwards, which the library
// allows from several threads at once.
const secp256k1_context* signing_context() {
  // Initialising a function-local static runs once even when several threads call first, so the
  // context is created and randomised only once.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    Bytes32 seed{};
    ensure_sodium();
    randombytes_buf(seed.data(), seed.size());
    // Failing to blind leaves signatures correct, only less side-channel hardened.
    [[maybe_unused]] const int blinded = secp256k1_context_randomize(c, seed.data());
    sodium_memzero(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

// ------------------------------------------------------------ hex and words

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly out.size() bytes from 2 * out.size() hex digits.
bool decode_hex(std::string_view digits, std::span<std::uint8_t> out) noexcept {
  // The length must match exactly, so a leading "0x" makes decoding fail and callers strip it
  // first; "abc" into one byte fails.
  if (digits.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example, "a7" gives hi 10 and lo 7, so the byte is 0xa7.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(kHexLower[b >> 4]);
    out.push_back(kHexLower[b & 0xF]);
  }
}

// For example, bytes {0x01, 0xab} give "0x01ab". Used for the nonce and the 65-byte signature.
std::string prefixed_hex(std::span<const std::uint8_t> bytes) {
  std::string s = "0x";
  s.reserve(2 + bytes.size() * 2);
  append_hex(s, bytes);
  return s;
}

// The value sits big-endian in the last 8 bytes of a 32-byte word: v = 0x0102 sets w[30] = 0x01
// and w[31] = 0x02, and the rest stay zero.
Bytes32 u64_word(std::uint64_t v) noexcept {
  Bytes32 w{};
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

// Right-aligned: 12 zero bytes, then the 20 address bytes, as ABI encoding lays out an address.
Bytes32 address_word(const Address& a) noexcept {
  Bytes32 w{};
  std::copy(a.begin(), a.end(), w.begin() + 12);
  return w;
}

// Concatenation of 32-byte words.
template <std::size_t N>
Digest keccak_words(const std::array<Bytes32, N>& words) noexcept {
  // N words are laid end to end in one buffer and hashed in one call; typed_data_digest uses N = 5
  // and N = 7.
  std::array<std::uint8_t, 32 * N> buf{};
  for (std::size_t i = 0; i < N; ++i) std::copy(words[i].begin(), words[i].end(), buf.begin() + 32 * i);
  return keccak256(buf);
}

// ------------------------------------------------------------ addresses

Address address_of(const secp256k1_pubkey& pub) {
  // The uncompressed key is a 0x04 byte followed by X and Y. subspan(1) drops that byte, so Keccak
  // covers the 64 coordinate bytes, and the address is the hash's last 20 bytes.
  std::array<std::uint8_t, 65> uncompressed{};
  std::size_t len = uncompressed.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, uncompressed.data(), &len, &pub,
                                SECP256K1_EC_UNCOMPRESSED);
  const Digest d = keccak256(std::span<const std::uint8_t>(uncompressed).subspan(1));
  Address a{};
  std::copy(d.end() - 20, d.end(), a.begin());
  return a;
}

}  // namespace

// Applies EIP-55: hash the lower-case hex text, not the raw bytes, and upper-case each letter
// whose matching hash nibble is 8 or more; digits stay as they are.
std::string testing::checksum_address(const Address& a) {
  std::string lower;
  append_hex(lower, a);
  const Digest d = keccak256(lower);
  std::string out = "0x";
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // Digit i reads byte i/2 of the hash, using the high nibble for even i; digit 3, for example,
    // uses the low nibble of d[1].
    const std::uint8_t nibble = (i % 2 == 0) ? d[i / 2] >> 4 : d[i / 2] & 0xF;
    char c = lower[i];
    if (c >= 'a' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

namespace {

// ------------------------------------------------------------ demand values

// "eip155:" then an optional '+' and an unsigned 64-bit decimal.
std::optional<std::uint64_t> parse_chain_id(std::string_view network) {
  // "eip155:+8453" gives 8453; "eip155:", "eip155:+", "eip155:-1" and any other prefix give
  // nullopt.
  constexpr std::string_view prefix = "eip155:";
  if (!network.starts_with(prefix)) return std::nullopt;
  std::string_view digits = network.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each step checks v*10 + digit for overflow, so 18446744073709551616 (2^64) is rejected
    // rather than wrapped.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Decimal digits only, at most 2^256 - 1, as a big-endian word.
std::optional<Bytes32> parse_u256(std::string_view digits) {
  // There is no trimming here, so callers trim first. Leading zeros are accepted.
  if (digits.empty()) return std::nullopt;
  Bytes32 w{};
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned carry = static_cast<unsigned>(c - '0');
    // Multiplies the whole big-endian word by 10 and adds the digit, carrying byte by byte from
    // the low end. "12" first sets w[31] = 1, then 1*10 + 2 = 12. A carry left past byte 0 means
    // the value exceeded 2^256 - 1.
    for (int i = 31; i >= 0; --i) {
      const unsigned v = w[i] * 10u + carry;
      w[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    if (carry != 0) return std::nullopt;
  }
  return w;
}

// These are the defaults when extra gives no string name or version.
struct Domain {
  std::string name = "USDC";
  std::string version = "1";
};

// The two keys are read independently. A non-object extra, or a non-string entry, keeps the
// matching default.
Domain domain_from_extra(const std::optional<nlohmann::json>& extra) {
  Domain d;
  if (extra && extra->is_object()) {
    if (auto it = extra->find("name"); it != extra->end() && it->is_string()) d.name = it->get<std::string>();
    if (auto it = extra->find("version"); it != extra->end() && it->is_string())
      d.version = it->get<std::string>();
  }
  return d;
}

}  // namespace

// ============================================================ public helpers

Digest keccak256(std::span<const std::uint8_t> data) noexcept {
  // Keccak-256 is the SHA3-256 sponge (rate 136 bytes over Keccak-f[1600])
  // with Keccak's own padding, 0x01 ... 0x80, where SHA3 pads 0x06 ... 0x80:
  // Nettle's permutation with that padding. Lanes hold bytes little-endian.
  constexpr std::size_t kRate = SHA3_256_BLOCK_SIZE;
  sha3_state state{};
  auto absorb = [&state](std::size_t i, std::uint8_t b) {
    // Byte i of the block is XORed into lane i/8 at bit 8*(i%8); byte 9, for example, goes into
    // lane 1 shifted left by 8.
    state.a[i / 8] ^= static_cast<std::uint64_t>(b) << (8 * (i % 8));
  };
  std::size_t pos = 0;
  for (const std::uint8_t b : data) {
    absorb(pos, b);
    // A full 136-byte block is permuted before more input arrives, so exactly 136 input bytes
    // permute once here and the padding fills a fresh block.
    if (++pos == kRate) {
      sha3_permute(&state);
      pos = 0;
    }
  }
  // The padding is XORed rather than stored, so when only one byte is left (pos 135), 0x01 and
  // 0x80 combine into 0x81 in the same byte.
  absorb(pos, 0x01);
  absorb(kRate - 1, 0x80);
  sha3_permute(&state);
  Digest out{};
  // The first 32 bytes are squeezed from lanes 0 to 3, little-endian; they fit inside one rate
  // block, so no further permutation is needed.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state.a[i / 8] >> (8 * (i % 8)));
  return out;
}

Digest keccak256(std::string_view data) noexcept {
  return keccak256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// After trimming, "0x" is stripped only when the whole text is 42 characters; otherwise 40 bare
// hex digits are required. "0X" is treated as hex digits and fails. The error detail keeps the
// untrimmed input.
Result<Address, X402Error> parse_address(std::string_view input) {
  std::string_view s = text::trim(input);
  if (s.size() >= 2 && s.starts_with("0x")) {
    if (s.size() != 42) return err(error(X402Error::Kind::InvalidAddress, std::string(input)));
    s.remove_prefix(2);
  }
  Address a{};
  if (!decode_hex(s, a)) return err(error(X402Error::Kind::InvalidAddress, std::string(input)));
  return a;
}

// The documents leave absent optional fields out when written. Optional
// fields before the last required one are plain optionals (an array form
// must fill their place); those after it may be cut off the array's end.

const records::RecordDesc& record_desc(const ResourceInfo*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&ResourceInfo::url>("url"),
      records::dflt<&ResourceInfo::description>("description"),
      records::dflt<&ResourceInfo::mime_type>("mimeType"),
  };
  // Table order is the field order of the array form, so reordering entries changes that layout.
  static constexpr records::RecordDesc kDesc{"ResourceInfo", kFields, /*omit_absent=*/true};
  return kDesc;
}

const records::RecordDesc& record_desc(const PaymentRequirements*) {
  static constexpr records::FieldDesc kFields[] = {
      records::req<&PaymentRequirements::scheme>("scheme"),
      records::req<&PaymentRequirements::network>("network"),
      records::req<&PaymentRequirements::asset>("asset"),
      records::req<&PaymentRequirements::amount>("amount"),
      records::req<&PaymentRequirements::pay_to>("payTo"),
      records::req<&PaymentRequirements::max_timeout_seconds>("maxTimeoutSeconds"),
      records::dflt<&PaymentRequirements::extra>("extra"),
  };
  static constexpr records::RecordDesc kDesc{"PaymentRequirements", kFields, /*omit_absent=*/true};
  return kDesc;
}

const records::RecordDesc& record_desc(const PaymentRequired*) {
  // error and resource come before the required accepts, so they are opt; extensions comes after
  // it, so it is dflt.
  static constexpr records::FieldDesc kFields[] = {
      records::req<&PaymentRequired::x402_version>("x402Version"),
      records::opt<&PaymentRequired::error>("error"),
      records::opt<&PaymentRequired::resource>("resource"),
      records::req<&PaymentRequired::accepts>("accepts"),
      records::dflt<&PaymentRequired::extensions>("extensions"),
  };
  static constexpr records::RecordDesc kDesc{"PaymentRequired", kFields, /*omit_absent=*/true};
  return kDesc;
}

const records::RecordDesc& record_desc(const PaymentPayload*) {
  // resource and extensions follow the last required field, so an array form may leave them off
  // its end.
  static constexpr records::FieldDesc kFields[] = {
      records::req<&PaymentPayload::x402_version>("x402Version"),
      records::req<&PaymentPayload::payload>("payload"),
      records::req<&PaymentPayload::accepted>("accepted"),
      records::dflt<&PaymentPayload::resource>("resource"),
      records::dflt<&PaymentPayload::extensions>("extensions"),
  };
  static constexpr records::RecordDesc kDesc{"PaymentPayload", kFields, /*omit_absent=*/true};
  return kDesc;
}

Result<PaymentRequired, X402Error> decode_payment_required_header(std::string_view header) {
  // Any base64 failure maps to Base64 and any codec failure to Json, and neither carries a detail.
  auto bytes = base64::decode(text::trim(header), sodium_base64_VARIANT_ORIGINAL);
  if (!bytes) return err(error(X402Error::Kind::Base64));

  auto doc = records::from_text<PaymentRequired>(*bytes);
  if (!doc) return err(error(X402Error::Kind::Json));
  return std::move(doc).value();
}

Result<std::string, X402Error> encode_payment_signature_header(const PaymentPayload& payload) {
  return base64::encode(records::to_text(payload), sodium_base64_VARIANT_ORIGINAL);
}

namespace testing {

// These release stores pair with the acquire loads in now_unix_seconds and fresh_nonce, so a seam
// set on one thread is seen on another.
void set_clock(ClockFn fn) noexcept { g_clock.store(fn, std::memory_order_release); }
void set_nonce_source(NonceFn fn) noexcept { g_nonce.store(fn, std::memory_order_release); }

Digest typed_data_digest(const TransferAuthorization& t) noexcept {
  // Domain separator: the two strings go in as their Keccak hashes, and the chain id and contract
  // as 32-byte words.
  const Digest domain = keccak_words(std::array<Bytes32, 5>{
      keccak256(kDomainType), keccak256(t.domain_name), keccak256(t.domain_version),
      u64_word(t.chain_id), address_word(t.verifying_contract)});
  // Struct hash of the seven TransferWithAuthorization words; value and nonce are already 32-byte
  // words.
  const Digest body = keccak_words(std::array<Bytes32, 7>{
      keccak256(kTransferType), address_word(t.from), address_word(t.to), t.value,
      u64_word(t.valid_after), u64_word(t.valid_before), t.nonce});
  // EIP-712 message: 0x19 0x01, then the domain separator, then the struct hash, for 2 + 32 + 32 =
  // 66 bytes.
  std::array<std::uint8_t, 66> msg{0x19, 0x01};
  std::copy(domain.begin(), domain.end(), msg.begin() + 2);
  std::copy(body.begin(), body.end(), msg.begin() + 34);
  return keccak256(msg);
}

}  // namespace testing

// ============================================================ the payer

struct X402Payer::Key {
  Bytes32 secret{};
  secp256k1_pubkey pub{};
  Address address{};

  Key() = default;
  // Copying is deleted so the secret lives in one place that the destructor zeroes; the payer owns
  // it through unique_ptr.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(secret.data(), secret.size()); }
};

X402Payer::X402Payer(std::string address, std::unique_ptr<Key> key)
    : address_(std::move(address)), key_(std::move(key)) {}
X402Payer::X402Payer(X402Payer&&) noexcept = default;
X402Payer& X402Payer::operator=(X402Payer&&) noexcept = default;
// Defined here, where Key is complete, so unique_ptr<Key> can destroy it.
X402Payer::~X402Payer() = default;

std::optional<X402Payer> X402Payer::from_env() {
  // The first nonblank variable in this order is used. Any failure below yields no payer rather
  // than an error.
  std::optional<std::string> raw =
      env::first_nonblank({"ORVAN_X402_PRIVATE_KEY", "ORVAN_X402_EVM_PRIVATE_KEY", "X402_PRIVATE_KEY"});
  if (!raw) return std::nullopt;
  // Zeroes the string holding the key text on every return path, including the early nullopt
  // returns.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{*raw};

  std::string_view hex = text::trim(*raw);
  // Only a lower-case "0x" is stripped; exactly 64 hex digits must remain.
  if (hex.size() >= 2 && hex.starts_with("0x")) hex.remove_prefix(2);

  auto key = std::make_unique<Key>();
  if (!decode_hex(hex, key->secret)) return std::nullopt;
  // Rejects a zero secret or one not below the curve order before a public key is derived.
  if (!secp256k1_ec_seckey_verify(secp256k1_context_static, key->secret.data())) return std::nullopt;
  if (!secp256k1_ec_pubkey_create(signing_context(), &key->pub, key->secret.data())) return std::nullopt;
  key->address = address_of(key->pub);
  std::string address = testing::checksum_address(key->address);
  return X402Payer(std::move(address), std::move(key));
}

Result<std::string, X402Error> X402Payer::build_payment_signature_header(std::string_view demand) const {
  using Kind = X402Error::Kind;
  // A moved-from payer has no key.
  if (!key_) return err(error(Kind::InvalidKey));

  auto decoded = decode_payment_required_header(demand);
  if (!decoded) return err(std::move(decoded).error());
  PaymentRequired& required = *decoded;

  // An empty list fails first. Otherwise the first "exact" entry wins; if there is none, the error
  // names the first entry's scheme.
  if (required.accepts.empty()) return err(error(Kind::NoRequirements));
  auto chosen = std::find_if(required.accepts.begin(), required.accepts.end(),
                             [](const PaymentRequirements& r) { return r.scheme == "exact"; });
  if (chosen == required.accepts.end())
    return err(error(Kind::UnsupportedScheme, required.accepts.front().scheme));
  PaymentRequirements& req = *chosen;

  testing::TransferAuthorization t;
  const std::string_view network = text::trim(req.network);
  const auto chain_id = parse_chain_id(network);
  if (!chain_id) return err(error(Kind::InvalidValue, std::string(network)));
  t.chain_id = *chain_id;

  auto contract = parse_address(req.asset);
  if (!contract) return err(std::move(contract).error());
  t.verifying_contract = *contract;

  Domain domain = domain_from_extra(req.extra);
  t.domain_name = std::move(domain.name);
  t.domain_version = std::move(domain.version);

  t.nonce = fresh_nonce();

  const std::int64_t now = now_unix_seconds();
  // validAfter is 30 seconds before now, clamped at zero: now = 1000 gives 970, and now = 10 gives
  // 0.
  t.valid_after = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 30) - 30);
  // A zero or negative maxTimeoutSeconds still gives a one-second window: now = 1000 with timeout
  // 0 gives validBefore 1001.
  const std::int64_t timeout = std::max<std::int64_t>(req.max_timeout_seconds, 1);
  std::int64_t before = 0;
  // Past the signed range the end time saturates rather than wrapping into
  // the past, which would make the authorization useless.
  if (__builtin_add_overflow(now, timeout, &before)) before = std::numeric_limits<std::int64_t>::max();
  // A negative end time becomes 0.
  t.valid_before = before < 0 ? 0 : static_cast<std::uint64_t>(before);

  t.from = key_->address;

  auto to = parse_address(req.pay_to);
  if (!to) return err(std::move(to).error());
  t.to = *to;

  // The amount is trimmed for parsing; the error detail keeps the raw text.
  const auto value = parse_u256(text::trim(req.amount));
  if (!value) return err(error(Kind::InvalidValue, req.amount));
  t.value = *value;

  const Digest digest = testing::typed_data_digest(t);
  secp256k1_ecdsa_recoverable_signature sig;
  // Null nonce arguments select the library's default deterministic nonce, so a fixed clock and
  // nonce seam make the signature reproducible.
  if (!secp256k1_ecdsa_sign_recoverable(signing_context(), &sig, digest.data(), key_->secret.data(), nullptr,
                                        nullptr))
    return err(error(Kind::Signing));
  std::array<std::uint8_t, 65> rsv{};
  int recid = 0;
  // The compact form fills r and s in bytes 0 to 63. Byte 64 becomes v = 27 + recid, so recid 1
  // gives 28.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp256k1_context_static, rsv.data(), &recid, &sig);
  if (recid < 0 || recid > 255 - 27) return err(error(Kind::Signing));
  rsv[64] = static_cast<std::uint8_t>(recid + 27);

  // x402_version keeps its default of 2.
  PaymentPayload out;
  out.payload = nlohmann::json::object();
  // The authorization carries the demand's payTo and amount text, the checksum-case from address,
  // decimal time strings and the 0x-hex nonce.
  out.payload["authorization"] = nlohmann::json{
      {"from", address_},
      {"to", req.pay_to},
      {"value", req.amount},
      {"validAfter", std::to_string(t.valid_after)},
      {"validBefore", std::to_string(t.valid_before)},
      {"nonce", prefixed_hex(t.nonce)},
  };
  out.payload["signature"] = prefixed_hex(rsv);
  // req and required are moved from only after their last reads above.
  out.accepted = std::move(req);
  out.resource = std::move(required.resource);
  out.extensions = std::move(required.extensions);
  return encode_payment_signature_header(out);
}

}  // namespace x402
