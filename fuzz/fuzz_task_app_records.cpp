// The task-app answers the client reads from outside (health, info, task
// and rollout records, deployment answers): text and value readers agree,
// and a record read writes text that reads back as itself.
#include "container/datasets.hpp"
#include "container/deploy_types.hpp"
#include "container/types.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "records.hpp"

namespace {

template <class T>
void check_record(std::string_view text, const Result<records::Json, json_text::ReadError>& value) {
  auto from_text = records::from_text<T>(text);
  if (value) {
    auto from_value = records::from_json<T>(*value);
    if (from_text) FUZZ_CHECK(from_value.ok() && *from_value == *from_text, "text and value readers disagree");
  } else {
    FUZZ_CHECK(!from_text.ok(), "a record was read from text that is not JSON");
  }
  if (!from_text) return;
  const std::string written = records::to_text(*from_text);
  auto back = records::from_text<T>(written);
  FUZZ_CHECK(back.ok() && *back == *from_text, "written record does not read back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto value = json_text::parse(text);
  check_record<container::HealthResponse>(text, value);
  check_record<container::InfoResponse>(text, value);
  check_record<container::TaskInfo>(text, value);
  check_record<container::RolloutRequest>(text, value);
  check_record<container::RolloutResponse>(text, value);
  check_record<container::TaskDatasetSpec>(text, value);
  check_record<container::ContainerDeployStatus>(text, value);
  check_record<container::ContainerDeploymentInfo>(text, value);
  return 0;
}
