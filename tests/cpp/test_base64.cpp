#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

#include "base64.hpp"

namespace {

TEST(Base64, DecodesOnlyWholeCanonicalTextOfItsVariant) {
  constexpr int kStd = sodium_base64_VARIANT_ORIGINAL;
  constexpr int kStdBare = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  constexpr int kUrl = sodium_base64_VARIANT_URLSAFE;
  constexpr int kUrlBare = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  struct Case {
    std::string text;
    int variant;
    std::optional<std::string> want;
  } cases[] = {
      {"aGVsbG8=", kStd, "hello"},
      {"aGVsbG8", kStdBare, "hello"},
      {"aGVsbG8", kStd, std::nullopt},           // padding required
      {"aGVsbG8=", kStdBare, std::nullopt},      // padding refused
      {"aGVsbG9=", kStd, std::nullopt},          // non-zero padding bits
      {"-_-_", kUrlBare, std::string("\xfb\xff\xbf", 3)},
      {"-_-_", kStd, std::nullopt},              // URL-safe characters in the standard alphabet
      {"+/+/", kUrl, std::nullopt},              // and the other way round
      {"+/+/", kStd, std::string("\xfb\xff\xbf", 3)},
      {"", kStd, std::string()},
      {"aGVs bG8=", kStd, std::nullopt},         // no white space inside
      {"aGVs\nbG8=", kStd, std::nullopt},
      // Bytes libsodium 1.0.18 would take for base64 characters.
      {std::string("aGVs\x8d") + "bG8=", kStd, std::nullopt},
      {std::string("aGVs\x8d") + "bG8", kUrlBare, std::nullopt},
      {std::string("aGVsbG8\xff"), kStdBare, std::nullopt},
      {std::string("aGVs\0bG8=", 9), kStd, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::decode(c.text, c.variant), c.want) << "variant " << c.variant << ": " << c.text;
  }
}

// The encoder against libsodium's, for every variant, at every length
// around the three-byte groups and over all byte values.
TEST(Base64, EncodesAsLibsodiumDoes) {
  std::string bytes;
  for (int i = 0; i < 700; ++i) bytes += static_cast<char>((i * 151 + 7) & 0xFF);
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                      sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 63, 64, 65, 256, 700}) {
      const std::string_view in(bytes.data(), n);
      std::string want(sodium_base64_encoded_len(n, variant), '\0');
      sodium_bin2base64(want.data(), want.size(), reinterpret_cast<const unsigned char*>(in.data()), n, variant);
      want.pop_back();  // libsodium's terminating NUL
      std::string got = "prefix:";
      base64::append_encoded(got, in, variant);
      EXPECT_EQ(got, "prefix:" + want) << "variant " << variant << ", " << n << " bytes";
      EXPECT_EQ(base64::decode(got.substr(7), variant), std::string(in)) << "variant " << variant << ", " << n;
    }
  }
}

}  // namespace
