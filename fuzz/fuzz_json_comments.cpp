// JSON files with comments. Stripping keeps the input's bytes in order and
// leaves comment-free JSON untouched; the file loader gives what stripping
// and parsing the same bytes give, or an empty object.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "text.hpp"
#include "utils.hpp"

namespace {

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t j = 0;
  for (char c : whole)
    if (j < part.size() && part[j] == c) ++j;
  return j == part.size();
}

// The loader reads a path: an in-memory file keeps the disk out of it.
utils::Json load_through_file(std::string_view bytes) {
  const int fd = ::memfd_create("fuzz_json_comments", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FUZZ_CHECK(utils::write_all(fd, bytes) == 0, "writing the in-memory file failed");
  utils::Json v = utils::load_json_to_value("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const std::string stripped = utils::strip_json_comments(text);
  FUZZ_CHECK(is_subsequence(stripped, text), "stripping invented or reordered bytes");
  if (json_text::parse(text)) FUZZ_CHECK(stripped == text, "stripping changed comment-free JSON");

  const utils::Json loaded = load_through_file(text);
  auto expected = json_text::parse(stripped);
  if (text::is_valid_utf8(text) && expected)
    FUZZ_CHECK(loaded == *expected, "the loader and strip-then-parse disagree");
  else
    FUZZ_CHECK(loaded == utils::Json::object(), "an unreadable document did not load as an empty object");
  return 0;
}
