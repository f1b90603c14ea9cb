#include "base64.hpp"

#include <sodium.h>

#include <cstdint>

namespace base64 {
namespace {

bool in_alphabet(char c, int variant) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  const bool url_safe =
      variant == sodium_base64_VARIANT_URLSAFE || variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  const bool padded = variant == sodium_base64_VARIANT_ORIGINAL || variant == sodium_base64_VARIANT_URLSAFE;
  if (c == '=') return padded;
  return url_safe ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

}  // namespace

std::optional<std::string> decode(std::string_view text, int variant) {
  for (char c : text) {
    if (!in_alphabet(c, variant)) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // Without an end pointer libsodium insists on consuming the whole input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, variant) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// A table lookup per character rather than libsodium's encoder, which
// computes each character in constant time (it is made for secrets) and so
// costs about as much per body byte as the rest of relaying a small answer.
// What is encoded here is data about to leave the process anyway.
void append_encoded(std::string& out, std::string_view bytes, int variant) {
  const bool url_safe =
      variant == sodium_base64_VARIANT_URLSAFE || variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  const bool padded = variant == sodium_base64_VARIANT_ORIGINAL || variant == sodium_base64_VARIANT_URLSAFE;
  const char* const alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t start = out.size();
  out.resize(start + whole * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest == 0) return;
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
  o[0] = alphabet[v >> 18];
  o[1] = alphabet[(v >> 12) & 63];
  if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
  if (padded) {
    if (rest == 1) o[2] = '=';
    o[3] = '=';
  }
}

std::string encode(std::string_view bytes, int variant) {
  std::string out;
  append_encoded(out, bytes, variant);
  return out;
}

}  // namespace base64
