// PASETO v4 public tokens from outside: the token reader never crashes, a
// token it reads rebuilds the text it came from, and no input verifies
// against a key nothing signed with.
#include <sodium.h>

#include <string>

#include "container/paseto.hpp"
#include "fuzz_check.hpp"

namespace {

std::string b64url(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  auto token = container::paseto::parse(text);
  if (!token) return 0;
  std::string body = token->message;
  body.append(reinterpret_cast<const char*>(token->signature.data()), token->signature.size());
  std::string rebuilt = std::string(container::paseto::kHeader) + b64url(body);
  if (text.find('.', container::paseto::kHeader.size()) != std::string_view::npos) rebuilt += "." + b64url(token->footer);
  FUZZ_CHECK(rebuilt == text, "a read token does not rebuild its own text");
  // An all-zero key is not the key of any signature the input can carry.
  const std::array<unsigned char, 32> zero{};
  FUZZ_CHECK(!container::paseto::verify(*token, zero).ok(), "a token verified against the zero key");
  return 0;
}
