// The body of an HTTP 429 answer read as a usage limit: it is read or it
// fails as a protocol error naming the body; a reading holds a tier.
#include "errors.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HttpErrorDetail detail;
  detail.status = 429;
  detail.url = "https://api.orvan.example/api/v1/jobs";
  detail.message = "Too Many Requests";
  detail.body_snippet = std::string(fuzz_text(data, size));

  auto info = UsageLimitInfo::from_http_429("jobs", detail);
  if (!info) {
    FUZZ_CHECK(info.error().kind() == CoreError::Kind::Protocol, "a bad body is a protocol error");
    FUZZ_CHECK(!info.error().display().empty(), "a failure without text");
    return 0;
  }
  FUZZ_CHECK(!text::is_blank(info->tier), "a usage limit without a tier");
  FUZZ_CHECK(info->api == "jobs", "the api name was not kept");
  (void)CoreError::usage_limit(*info).display();
  return 0;
}
