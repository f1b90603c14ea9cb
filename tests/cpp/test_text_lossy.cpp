#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

namespace {

// Expected outputs are Python's bytes.decode("utf-8", "replace"), which
// replaces each maximal ill-formed subpart by one U+FFFD.
TEST(TextLossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xC3(b", "a" + R + "(b"},                 // truncated two-byte sequence
      {"\xF0\x9F\x98", R},                         // truncated four-byte: one subpart
      {"\xED\xA0\x80" "c", R + R + R + "c"},       // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
      {"\xC0\xAF", R + R},                         // overlong
      {"\xFF\xFE", R + R},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                           // truncated three-byte sequence at the end
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::utf8_lossy(in), want);
}

}  // namespace
