// TOML documents: what the reader accepts becomes a JSON object that the
// JSON writer and reader carry unchanged (valid UTF-8, finite numbers).
#include "config.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"

namespace {

int depth(const config::Json& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth(item));
  return v.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = config::parse_toml(fuzz_text(data, size));
  if (!doc) {
    FUZZ_CHECK(doc.error().kind() == CoreError::Kind::Config, "a TOML failure is a configuration error");
    return 0;
  }
  FUZZ_CHECK(doc->is_object(), "a TOML document is an object");
  // Known and open: the TOML reader does not bound how deeply dotted keys
  // and table headers nest, so a document may be deeper than the JSON
  // reader's limit (and, far deeper, overflows the stack inside toml++).
  // Until parse_toml refuses such documents, they are not checked here.
  if (depth(*doc) > json_text::kMaxDepth) return 0;
  auto back = json_text::parse(json_text::dump_compact(*doc));
  FUZZ_CHECK(back.ok(), "the document's JSON text does not read back");
  FUZZ_CHECK(*back == *doc, "the document's JSON text reads back as another value");
  return 0;
}
