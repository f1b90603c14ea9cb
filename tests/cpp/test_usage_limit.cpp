/*
 * Checks how UsageLimitInfo::from_http_429 reads the body of an HTTP 429 answer for a named api. A
 * body it refuses must fail as a Protocol CoreError whose message joins a fixed prefix naming the
 * api, a reason, and a suffix quoting status, url and the body. Accepted bodies yield message,
 * current, limit, tier and retry seconds, taken from a detail object, a positional detail array or
 * top-level keys in a set order. Other cases show that server text is escaped in messages, while
 * the tier is kept raw until it is displayed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.hpp"
#include "errors.hpp"

namespace {

// Every case shares this status, url and error code; only the body varies, and nullopt stands for
// an answer that carried no body at all.
HttpErrorDetail answer(std::optional<std::string> body) {
  return HttpErrorDetail{429, "https://api.test/v1/jobs", "request_failed", std::move(body)};
}

// Tail of every failure message; callers pass "<empty>" in place of a missing body, as the loop in
// EveryFailureMessage does.
std::string suffix(std::string_view body) {
  return " status=429 url=https://api.test/v1/jobs body_snippet=" + std::string(body);
}

// Each failure message starts with this text, with the api name inside the quotes, here 'jobs'.
constexpr const char* kPrefix = "Corrupted HTTP 429 rate-limit payload for api 'jobs': ";
// Follows only schema mismatches and a missing or non-object detail; missing-field failures end at
// their own sentence.
constexpr const char* kExpected = "Expected detail object with {message, limit, current, tier}.";

// One body that must be refused, and the reason text expected for it.
struct FailCase {
  std::optional<std::string> body;
  std::string middle;  // between the prefix and the suffix
};

TEST(UsageLimit429, EveryFailureMessage) {
  const std::string ok_detail = R"("message": "m", "limit": 5, "current": 5, "tier": "free")";
  // Cases run from unparseable text, through JSON of the wrong shape, to a well-formed detail
  // lacking one required field; an array detail of one element fails asking for 8 elements, nine
  // fails as too many, and ChoosesValues reads an eight-element array.
  const FailCase cases[] = {
      {std::nullopt, "body is not valid JSON (expected value at line 1 column 1)."},
      {"", "body is not valid JSON (EOF while parsing a value at line 1 column 0)."},
      {R"({"detail": {"message": "m", "limit": 5, "curr)",
       "body is not valid JSON (EOF while parsing a string at line 1 column 45)."},
      {R"([1, 2])",
       std::string("payload schema mismatch (invalid type: sequence, expected struct ParsedRateLimitBody). ") +
           kExpected},
      {R"("text")",
       std::string("payload schema mismatch (invalid type: string \"text\", expected struct ParsedRateLimitBody). ") +
           kExpected},
      {R"({"detail": "x"})",
       std::string("payload schema mismatch (invalid type: string \"x\", expected struct ParsedRateLimitFields). ") +
           kExpected},
      {R"({"detail": {)" + ok_detail + R"(, "limit": "5"}})",
       std::string("payload schema mismatch (invalid type: string \"5\", expected f64). ") + kExpected},
      {R"({"detail": {)" + ok_detail + R"(, "retry_after_seconds": 1.5}})",
       std::string("payload schema mismatch (invalid type: floating point `1.5`, expected i64). ") + kExpected},
      // a wrong type under a key that is never used still fails the read
      {R"({"error": 5, "detail": {)" + ok_detail + "}}",
       std::string("payload schema mismatch (invalid type: integer `5`, expected a string). ") + kExpected},
      {R"({"detail": ["m"]})",
       std::string("payload schema mismatch (invalid length 1, expected struct ParsedRateLimitFields with 8 "
                   "elements). ") +
           kExpected},
      {R"({"detail": [null, null, null, null, null, null, null, null, null]})",
       std::string("payload schema mismatch (invalid length 9, expected fewer elements in array). ") + kExpected},
      {R"({"message": "m"})", std::string("required key `detail` is missing or not an object. ") + kExpected},
      {R"({"detail": null, "message": "m"})",
       std::string("required key `detail` is missing or not an object. ") + kExpected},
      {R"({"detail": {"error": "e", "limit": 5, "current": 5, "tier": "free"}})",
       "missing required field `detail.message` (string)."},
      {R"({"detail": {"message": "m", "current": 5, "tier": "free"}})",
       "missing required field `detail.limit` (number)."},
      {R"({"detail": {"message": "m", "limit": 5, "tier": "free"}})",
       "missing required field `detail.current` (number)."},
      {R"({"detail": {"message": "m", "limit": 5, "current": 5}})",
       "missing required field `detail.tier` (non-empty string)."},
      {R"({"detail": {"message": "m", "limit": 5, "current": 5, "tier": "   "}})",
       "missing required field `detail.tier` (non-empty string)."},
      // a blank tier in the detail is chosen, and fails, even with a good top-level one
      {R"({"tier": "pro", "detail": {"message": "m", "limit": 5, "current": 5, "tier": "\u3000"}})",
       "missing required field `detail.tier` (non-empty string)."},
  };
  for (const auto& c : cases) {
    auto r = UsageLimitInfo::from_http_429("jobs", answer(c.body));
    ASSERT_FALSE(r.ok()) << c.body.value_or("<none>");
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Protocol);
    // An empty string body is quoted as nothing after body_snippet=, and its parse error reports
    // column 0; only a missing body is quoted as "<empty>".
    EXPECT_EQ(r.error().message(), kPrefix + c.middle + suffix(c.body ? *c.body : "<empty>"))
        << c.body.value_or("<none>");
  }
}

// A body cut short by the HTTP client is no longer JSON; the whole text is
// quoted in the message, not its first 200 characters.
TEST(UsageLimit429, TruncatedBodyIsQuotedWhole) {
  // The 5000 'x' characters push the body past 4096, so the cut lands inside the message string
  // and the parser reports EOF while parsing a string at column 4096.
  std::string body = R"({"detail": {"message": ")" + std::string(5000, 'x') + R"(", "limit": 1}})";
  body.resize(4096);
  auto r = UsageLimitInfo::from_http_429("container", answer(body));
  ASSERT_FALSE(r.ok());
  const std::string m = r.error().message();
  EXPECT_EQ(m.rfind("Corrupted HTTP 429 rate-limit payload for api 'container': body is not valid JSON (EOF while "
                    "parsing a string at line 1 column 4096). status=429 ",
                    0),
            0u)
      << m;
  // The message ends with all 4096 characters of the cut body, so nothing was shortened.
  EXPECT_EQ(m.substr(m.size() - body.size()), body);
}

// Values expected from one accepted body; retry stays nullopt when no retry_after_seconds is given
// anywhere.
struct OkCase {
  std::string body;
  std::string message;
  double current;
  double limit;
  std::string tier;
  std::optional<std::int64_t> retry;
};

TEST(UsageLimit429, ChoosesValues) {
  // Order shown by the cases: detail.error beats detail.code, which beats detail.message;
  // top-level error and code are ignored; detail.current beats detail.current_active, which beats
  // top-level current; a null current falls through; top-level keys fill what detail lacks. The
  // array form is positional: ["e", null, "m", 10, 9, null, "t", 7] gives message "e", limit 10,
  // current 9, tier "t", retry 7.
  const OkCase cases[] = {
      {R"({"detail": {"message": "Too many jobs", "limit": 5, "current": 5, "tier": "free"}})", "Too many jobs", 5, 5,
       "free", std::nullopt},
      {R"({"detail": {"message": "m", "error": "quota", "code": "c", "limit": 5, "current": 5, "tier": "free"}})",
       "quota", 5, 5, "free", std::nullopt},
      {R"({"detail": {"message": "m", "code": "c", "limit": 5, "current": 5, "tier": "free"}})", "c", 5, 5, "free",
       std::nullopt},
      // top-level "error" and "code" are never used
      {R"({"error": "top", "code": "tc", "detail": {"message": "m", "limit": 5, "current": 5, "tier": "free"}})", "m",
       5, 5, "free", std::nullopt},
      {R"({"detail": {}, "message": "m", "limit": 2, "current_active": 1.5, "tier": "free"})", "m", 1.5, 2, "free",
       std::nullopt},
      {R"({"detail": {"current_active": 3}, "current": 1, "message": "m", "limit": 2, "tier": "t"})", "m", 3, 2, "t",
       std::nullopt},
      {R"({"detail": {"current": 4, "current_active": 3}, "message": "m", "limit": 2, "tier": "t"})", "m", 4, 2, "t",
       std::nullopt},
      {R"({"detail": {"message": "m", "limit": 1, "current": 1, "tier": " pro ", "retry_after_seconds": -3}})", "m", 1,
       1, " pro ", -3},
      {R"({"retry_after_seconds": 60, "detail": {"message": "m", "limit": 1, "current": null, "current_active": 0.5,)"
       R"( "tier": "t", "unknown": [1]}})",
       "m", 0.5, 1, "t", 60},
      {R"({"detail": ["e", null, "m", 10, 9, null, "t", 7]})", "e", 9, 10, "t", 7},
  };
  for (const auto& c : cases) {
    auto r = UsageLimitInfo::from_http_429("jobs", answer(c.body));
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().display();
    EXPECT_EQ(r->message, c.message) << c.body;
    EXPECT_EQ(r->current, c.current) << c.body;
    EXPECT_EQ(r->limit, c.limit) << c.body;
    EXPECT_EQ(r->tier, c.tier) << c.body;
    EXPECT_EQ(r->retry_after_seconds, c.retry) << c.body;
    EXPECT_EQ(r->api, "jobs");
    // The upgrade url comes from the build configuration, never from the body.
    EXPECT_EQ(r->upgrade_url, build_config::kPricingUrl);
  }
}

// What the server wrote reaches a message escaped: the quoted body of a
// refusal, and the usage message, which the kit's exception shows as it
// stands. The tier is data, escaped only where it is displayed.
TEST(UsageLimit429, ServerTextIsEscaped) {
  auto bad = UsageLimitInfo::from_http_429("jobs", answer(std::string("\x1b[2J\x07\0\r\n\u00e9", 10)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            std::string(kPrefix) + "body is not valid JSON (expected value at line 1 column 1)." +
                suffix("\\u{1b}[2J\\u{7}\\0\\r\\n\u00e9"));
  auto ok = UsageLimitInfo::from_http_429(
      "jobs", answer(R"({"detail": {"error": "\u001b]0;x\u0007 limit\r\nnext", "message": "m", "limit": 1,)"
                     R"( "current": 1, "tier": "t\u001b"}})"));
  ASSERT_TRUE(ok.ok());
  // The chosen message is the detail's error field, escaped already when read, so the message
  // never holds raw control bytes.
  EXPECT_EQ(ok->message, "\\u{1b}]0;x\\u{7} limit\\r\\nnext");
  // The tier keeps its raw ESC byte here; the display below is where it gets escaped.
  EXPECT_EQ(ok->tier, "t\x1b");
  EXPECT_EQ(ok->display(), std::string("Rate limit exceeded: \\u{1b}]0;x\\u{7} limit\\r\\nnext (1/1) for tier ")
                               + "'t\\u{1b}'. Upgrade at " + build_config::kPricingUrl);
}

TEST(UsageLimit429, Display) {
  auto r = UsageLimitInfo::from_http_429(
      "jobs", answer(R"({"detail": {"message": "Too many jobs", "limit": 5, "current": 5, "tier": "free"}})"));
  ASSERT_TRUE(r.ok());
  // Wrapping the info in CoreError::usage_limit gives the same display as the info itself:
  // message, current/limit, quoted tier and the upgrade url.
  EXPECT_EQ(CoreError::usage_limit(*r).display(),
            std::string("Rate limit exceeded: Too many jobs (5/5) for tier 'free'. Upgrade at ") +
                build_config::kPricingUrl);
  // The top-level values fill an empty detail; current 1.5 prints with its fraction while limit 2
  // prints without one, and the tier's spaces stay inside the quotes.
  auto half = UsageLimitInfo::from_http_429(
      "jobs", answer(R"({"detail": {}, "message": "m", "limit": 2, "current_active": 1.5, "tier": " t "})"));
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->display(), std::string("Rate limit exceeded: m (1.5/2) for tier ' t '. Upgrade at ") +
                                 build_config::kPricingUrl);
}

}  // namespace
