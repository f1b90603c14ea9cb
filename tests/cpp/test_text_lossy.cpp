#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <string_view>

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

// Decoding only a prefix gives exactly the start of the whole decoding, also
// when the cut falls inside a character or an ill-formed sequence.
TEST(TextLossy, PrefixIsTheStartOfTheWholeDecoding) {
  const std::string inputs[] = {
      "caf\xC3\xA9 \xF0\x9F\x98\x80!",
      "a\xC3(b\xF0\x9F\x98\xED\xA0\x80" "c\xF4\x90\x80\x80\xC0\xAF\xFF\xFE\xE2\x82",
      std::string(5, '\xFF') + "\xE2\x82\xAC\xE2\x82",
      "",
  };
  for (const auto& in : inputs) {
    const std::string whole = text::utf8_lossy(in);
    for (std::size_t n = 0; n <= in.size() + 1; ++n) {
      EXPECT_EQ(text::utf8_lossy_prefix(in, n), text::truncate_chars(whole, n)) << n;
    }
  }
}

// Texts past 2 GiB: ICU's indexes are 32-bit. The view spans untouched
// zero pages, so only the last page takes memory.
TEST(TextLossy, TrimsPastTwoGibibytes) {
  const std::size_t size = (std::size_t{3} << 30);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 3 GiB of address space";
  char* bytes = static_cast<char*>(p);
  const std::string tail = "\xC3\xA9 \xE2\x80\x83";  // é, a space, an em space
  std::copy(tail.begin(), tail.end(), bytes + size - tail.size());
  const std::string_view all(bytes, size);
  EXPECT_EQ(text::trim_end(all).size(), size - 4);
  munmap(p, size);
}

}  // namespace
