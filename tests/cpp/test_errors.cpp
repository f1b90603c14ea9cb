#include <gtest/gtest.h>

#include <string>

#include "errors.hpp"

namespace {

TEST(CoreError, DisplayPrefixesAndBareMessages) {
  struct Case {
    CoreError e;
    CoreError::Kind kind;
    const char* display;
    const char* message;
  };
  const Case cases[] = {
      {CoreError::invalid_input("x"), CoreError::Kind::InvalidInput, "invalid input: x", "x"},
      {CoreError::url_parse("empty host"), CoreError::Kind::UrlParse, "url parse error: empty host", "empty host"},
      {CoreError::http("connect failed"), CoreError::Kind::Http, "http error: connect failed", "connect failed"},
      {CoreError::authentication("no key"), CoreError::Kind::Authentication, "authentication failed: no key", "no key"},
      {CoreError::validation("v"), CoreError::Kind::Validation, "validation error: v", "v"},
      {CoreError::config("c"), CoreError::Kind::Config, "config error: c", "c"},
      {CoreError::timeout("t"), CoreError::Kind::Timeout, "timeout: t", "t"},
      {CoreError::protocol("p"), CoreError::Kind::Protocol, "protocol error: p", "p"},
      {CoreError::internal("i"), CoreError::Kind::Internal, "internal error: i", "i"},
      {CoreError::job({"j1", "boom", std::nullopt}), CoreError::Kind::Job, "Job j1 failed: boom", "Job j1 failed: boom"},
      {CoreError::job({"j1", "boom", "E42"}), CoreError::Kind::Job, "Job j1 failed: boom (code: E42)",
       "Job j1 failed: boom (code: E42)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.message(), c.message);
  }
  EXPECT_EQ(static_cast<int>(CoreError::Kind::Internal), 11);
}

TEST(CoreError, HttpResponseKeepsTwoHundredCharacters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "é";
  auto e = CoreError::http_response(502, "http://h/x", "bad gateway", body);
  ASSERT_NE(e.as_http_response(), nullptr);
  EXPECT_EQ(e.as_http_response()->body_snippet->size(), 400u);  // 200 two-byte characters
  EXPECT_EQ(e.display(), "HTTP 502 for http://h/x: bad gateway | body[0:200]=" + body.substr(0, 400));

  auto none = CoreError::http_response(404, "u", "m", std::nullopt);
  EXPECT_EQ(none.display(), "HTTP 404 for u: m");
  auto empty = CoreError::http_response(404, "u", "m", std::string_view());
  EXPECT_EQ(empty.display(), "HTTP 404 for u: m | body[0:200]=");

  // A longer snippet stored by another producer is still cut in the display.
  HttpErrorInfo info{500, "u", "m", std::string(250, 'x')};
  EXPECT_EQ(info.display(), "HTTP 500 for u: m | body[0:200]=" + std::string(200, 'x'));
}

TEST(CoreError, UsageLimitDisplayWritesPlainNumbers) {
  UsageLimitInfo info{"Too many jobs", "jobs", 5, 5, "free", std::nullopt, "https://p"};
  EXPECT_EQ(CoreError::usage_limit(info).display(),
            "Rate limit exceeded: Too many jobs (5/5) for tier 'free'. Upgrade at https://p");
  info.current = 1.5;
  info.limit = 1e21;
  info.tier = " pro ";
  EXPECT_EQ(info.display(),
            "Rate limit exceeded: Too many jobs (1.5/1000000000000000000000) for tier ' pro '. Upgrade at https://p");
}

}  // namespace
