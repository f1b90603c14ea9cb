// Base64 writing, and strict base64 reading (RFC 4648): the whole text must
// be base64 of the given libsodium variant, with canonical padding and
// padding bits.
//
// libsodium's decoder (1.0.18, as Debian ships it) also takes some bytes
// outside the alphabet, those with the high bit set among them, as if they
// were base64 characters: every byte is checked here first, so that one
// text has one meaning and no other text decodes to the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

// `variant` is one of libsodium's sodium_base64_VARIANT_* values.
std::optional<std::string> decode(std::string_view text, int variant);

// Appends the base64 text of `bytes` (the given variant) to `out`.
void append_encoded(std::string& out, std::string_view bytes, int variant);

// The base64 text of `bytes` (the given variant).
std::string encode(std::string_view bytes, int variant);

}  // namespace base64
