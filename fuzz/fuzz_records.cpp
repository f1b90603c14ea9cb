// The record codec over real records: a record read from text is also read
// from the parsed value alike, writes text that reads back as the same
// record, and that text is stable.
#include "data/artifacts.hpp"
#include "data/objectives.hpp"
#include "data/rewards.hpp"
#include "data/rubrics.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "records.hpp"

namespace {

template <class T>
void check_record(std::string_view text, const Result<records::Json, json_text::ReadError>& value) {
  auto from_text = records::from_text<T>(text);
  if (value) {
    auto from_value = records::from_json<T>(*value);
    // Text reading also refuses repeated fields, which a parsed value no
    // longer shows; otherwise both readers agree.
    if (from_text) FUZZ_CHECK(from_value.ok() && *from_value == *from_text, "text and value readers disagree");
  } else {
    FUZZ_CHECK(!from_text.ok(), "a record was read from text that is not JSON");
  }
  if (!from_text) return;

  const std::string written = records::to_text(*from_text);
  auto back = records::from_text<T>(written);
  FUZZ_CHECK(back.ok(), "written record does not read back");
  FUZZ_CHECK(*back == *from_text, "written record reads back as another record");
  FUZZ_CHECK(records::to_text(*back) == written, "written text is not stable");
  auto parsed = json_text::parse(written);
  FUZZ_CHECK(parsed.ok() && *parsed == records::to_json(*from_text), "text and value writers disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto value = json_text::parse(text);
  check_record<data::ArtifactBundle>(text, value);
  check_record<data::ContextOverride>(text, value);
  check_record<data::ContextOverrideStatus>(text, value);
  check_record<data::RewardObservation>(text, value);
  check_record<data::EventRewardRecord>(text, value);
  check_record<data::CalibrationExample>(text, value);
  check_record<data::Rubric>(text, value);
  check_record<data::Judgement>(text, value);
  return 0;
}
