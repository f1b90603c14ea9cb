#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <string>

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

}  // namespace
