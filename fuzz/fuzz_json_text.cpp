// The JSON reader: whatever it accepts, both writers write text that reads
// back as the same value, and the compact form is a fixed point.
#include "fuzz_check.hpp"
#include "json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  auto value = json_text::parse(text);

  // Skipping a value accepts exactly what reading it accepts.
  json_text::Cursor c(text);
  const bool skipped = c.skip_value() && c.expect_end();
  FUZZ_CHECK(skipped == value.ok(), "skip_value and parse disagree");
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
