#include <gtest/gtest.h>

#include <string>

#include "errors.hpp"
#include "text.hpp"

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

// The body is data: kept as the server sent it, for callers that parse it.
// Its display, and the usage texts the server chose, are escaped, so that a
// printed error can neither drive a terminal nor end its line; text in any
// script stays as it is.
TEST(CoreError, ServerTextIsShownEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\x07", "\\u{7}"},
      {std::string("a\0b", 3), "a\\0b"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x7f\xc2\x9b", "\\u{7f}\\u{9b}"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // replaced when the snippet was taken
      {"\"quoted\" \\path", "\"quoted\" \\path"},
      {"привет 日本 🎉", "привет 日本 🎉"},
  };
  for (const auto& [body, shown] : cases) {
    HttpErrorInfo info{500, "http://h/x", "m", text::utf8_lossy_prefix(body, 4096)};
    auto e = CoreError::http_response(info);
    EXPECT_EQ(e.as_http_response()->body_snippet, info.body_snippet) << shown;
    EXPECT_EQ(e.display(), "HTTP 500 for http://h/x: m | body[0:200]=" + shown);
    const std::string& sent = *info.body_snippet;
    UsageLimitInfo limit{sent, "jobs", 1, 2, sent, std::nullopt, "https://p"};
    EXPECT_EQ(limit.display(),
              "Rate limit exceeded: " + shown + " (1/2) for tier '" + shown + "'. Upgrade at https://p");
  }
  // The display quotes 200 characters of the body, then escapes them.
  HttpErrorInfo info{500, "u", "m", std::string(199, 'x') + "\x1b\x1b"};
  EXPECT_EQ(info.display(), "HTTP 500 for u: m | body[0:200]=" + std::string(199, 'x') + "\\u{1b}");
}

// Every HTTP answer error keeps its URL without user information, whichever
// way it was made; the query stays.
TEST(CoreError, HttpResponseUrlsCarryNoUserInformation) {
  const std::string given = "http://user:s3cret@127.0.0.1:9/x?q=1";
  const std::string shown = "http://127.0.0.1:9/x?q=1";
  EXPECT_EQ(CoreError::http_response(500, given, "m", "b").as_http_response()->url, shown);
  auto e = CoreError::http_response(HttpErrorInfo{404, given, "m", std::nullopt});
  EXPECT_EQ(e.as_http_response()->url, shown);
  EXPECT_EQ(e.display(), "HTTP 404 for " + shown + ": m");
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
