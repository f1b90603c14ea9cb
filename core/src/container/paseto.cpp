/*
 * Reads a "v4.public." token into its message, signature and footer, and checks it. parse splits
 * off the footer at the first dot after the header, decodes the body and takes its last 64 bytes
 * as the signature. verify rebuilds the signed bytes with pre_auth_encode and checks them with
 * libsodium's detached Ed25519 verification before reading the message as JSON. A Token from parse
 * is what verify takes.
 */
#include "container/paseto.hpp"

#include <sodium.h>

#include "base64.hpp"
#include "json_text.hpp"

namespace container::paseto {
namespace {

std::optional<std::string> b64url_nopad(std::string_view text) {
  return base64::decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

void append_le64(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) {
    // The top bit is cleared so the encoding never reads as negative.
    const std::uint64_t byte = i == 7 ? (n >> 56) & 0x7F : (n >> (8 * i)) & 0xFF;
    out += static_cast<char>(byte);
  }
}

}  // namespace


std::optional<Token> parse(std::string_view token) {
  if (!token.starts_with(kHeader)) return std::nullopt;
  std::string_view rest = token.substr(kHeader.size());
  std::string_view footer_text;
  const auto dot = rest.find('.');
  if (dot != std::string_view::npos) {
    footer_text = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    // A second dot in the footer part rejects the whole token rather than being folded into the
    // footer.
    if (footer_text.find('.') != std::string_view::npos) return std::nullopt;
  }
  auto body = b64url_nopad(rest);
  // A body too short to hold the 64-byte signature cannot be a token.
  if (!body || body->size() < 64) return std::nullopt;
  Token t;
  // Example: a 100-byte body gives a 36-byte message, and bytes 36 to 99 become the signature.
  const std::size_t n = body->size() - 64;
  std::copy(body->begin() + static_cast<std::ptrdiff_t>(n), body->end(), t.signature.begin());
  body->resize(n);
  t.message = std::move(*body);
  if (dot != std::string_view::npos) {
    auto footer = b64url_nopad(footer_text);
    if (!footer) return std::nullopt;
    t.footer = std::move(*footer);
  }
  return t;
}

std::string pre_auth_encode(std::initializer_list<std::string_view> pieces) {
  std::string out;
  append_le64(out, pieces.size());
  for (auto p : pieces) {
    append_le64(out, p.size());
    out += p;
  }
  return out;
}

Result<records::Json, std::string> verify(const Token& token, const std::array<unsigned char, 32>& public_key) {
  const std::string m2 = pre_auth_encode({kHeader, token.message, token.footer, std::string_view()});
  // A libsodium start-up failure is reported under the same name as a bad signature.
  if (sodium_init() < 0) return err(std::string("InvalidSignature"));
  if (crypto_sign_verify_detached(token.signature.data(), reinterpret_cast<const unsigned char*>(m2.data()), m2.size(),
                                  public_key.data()) != 0)
    return err(std::string("InvalidSignature"));
  // The message is read as JSON only after the signature has matched.
  auto claims = json_text::parse(token.message);
  if (!claims || !claims->is_object()) return err(std::string("PayloadNotJson"));
  return std::move(claims).value();
}

}  // namespace container::paseto
