// The JSON reader: whatever it accepts, both writers write text that reads
// back as the same value, and the compact form is a fixed point; what it
// tells of each string (its length in characters and the range of its
// largest one, from which strs are laid out) is true of the string.
#include <algorithm>
#include <cstdint>

#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "text.hpp"

namespace {

// The str kind a character range needs: 0 ASCII, 1 one byte, 2 two, 3 four.
int kind_of(std::uint32_t c) { return c < 0x80 ? 0 : c < 0x100 ? 1 : c < 0x10000 ? 2 : 3; }

struct InfoCheck {
  bool string(std::string_view s, const json_text::TextInfo& info) {
    FUZZ_CHECK(info.chars == text::char_count(s), "TextInfo miscounts the characters");
    std::uint32_t top = 0;
    std::size_t i = 0;
    char32_t c;
    while (text::decode_next(s, i, c)) top = std::max<std::uint32_t>(top, c);
    FUZZ_CHECK(kind_of(info.max_char) == kind_of(top), "TextInfo gives another str kind");
    return true;
  }
  bool key(std::string_view s, const json_text::TextInfo& info) { return string(s, info); }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool integer(std::int64_t) { return true; }
  bool unsigned_integer(std::uint64_t) { return true; }
  bool floating(double) { return true; }
  bool begin_object() { return true; }
  bool end_object() { return true; }
  bool begin_array() { return true; }
  bool end_array() { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  auto value = json_text::parse(text);

  // Skipping a value accepts exactly what reading it accepts.
  json_text::Cursor c(text);
  const bool skipped = c.skip_value() && c.expect_end();
  FUZZ_CHECK(skipped == value.ok(), "skip_value and parse disagree");

  json_text::Cursor events(text);
  InfoCheck check;
  FUZZ_CHECK((events.read_events(check) && events.expect_end()) == value.ok(), "read_events and parse disagree");
  if (!value) {
    FUZZ_CHECK(value.error().line >= 1, "a text failure carries its position");
    return 0;
  }

  const std::string compact = json_text::dump_compact(*value);
  auto again = json_text::parse(compact);
  FUZZ_CHECK(again.ok(), "compact text does not read back");
  FUZZ_CHECK(*again == *value, "compact text reads back as another value");
  FUZZ_CHECK(json_text::dump_compact(*again) == compact, "compact text is not a fixed point");

  auto pretty = json_text::parse(json_text::dump_pretty(*value));
  FUZZ_CHECK(pretty.ok() && *pretty == *value, "pretty text does not read back as the same value");
  return 0;
}
