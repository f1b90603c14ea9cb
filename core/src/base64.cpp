#include "base64.hpp"

#include <sodium.h>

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

void append_encoded(std::string& out, std::string_view bytes, int variant) {
  const std::size_t start = out.size();
  // The encoded length counts libsodium's terminating NUL.
  const std::size_t room = sodium_base64_encoded_len(bytes.size(), variant);
  out.resize(start + room);
  sodium_bin2base64(out.data() + start, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(start + room - 1);
}

}  // namespace base64
