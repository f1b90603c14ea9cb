/*
 * Checks api::ApiVersion parsing and the api::routes path builders against tables of inputs and
 * expected strings. It then checks the helpers that turn an id into one path segment. The builder
 * cases show ids and subpaths placed into the path as given. Escaping and refusing ids belong to
 * encode_path_segment, id_segment and is_dot_segment.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/routes.hpp"

namespace {

using api::ApiVersion;
namespace routes = api::routes;

// Text is trimmed of Unicode white space at both ends and compared without regard to case. Any
// other extra character, inside or at the ends, gives nullopt.
TEST(RoutesApiVersion, ParsesTrimmedCaseInsensitiveText) {
  const struct {
    const char* text;
    std::optional<ApiVersion> expected;
  } cases[] = {
      {"v1", ApiVersion::V1},
      {"v2", ApiVersion::V2},
      {"  V2  ", ApiVersion::V2},
      {"\tV1\n", ApiVersion::V1},
      {"\u3000v2\u00a0", ApiVersion::V2},  // Unicode white space, not only ASCII
      {"v3", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"v 1", std::nullopt},
      {"v1/", std::nullopt},
      {"\u200bv1", std::nullopt},  // a zero-width space is not white space
  };
  for (const auto& c : cases) {
    // The quoted text names the failing case, since every case shares this line.
    EXPECT_EQ(ApiVersion::from_str(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(ApiVersion(ApiVersion::V1).text(), "v1");
  EXPECT_EQ(ApiVersion(ApiVersion::V2).text(), "v2");
}

// A subpath loses at most one leading slash: "/events" and "events" give the same path, "//x"
// keeps one slash, and an empty subpath leaves a trailing slash. Ids are inserted without
// escaping.
TEST(RoutesBuilders, BuildTheExpectedPaths) {
  const struct {
    std::string actual;
    const char* expected;
  } cases[] = {
      {routes::offline_jobs_base(ApiVersion::V1), "/v1/offline/jobs"},
      {routes::offline_jobs_base(ApiVersion::V2), "/v2/offline/jobs"},
      {routes::offline_job_path("J", ApiVersion::V1), "/v1/offline/jobs/J"},
      {routes::offline_job_path("", ApiVersion::V1), "/v1/offline/jobs/"},
      {routes::offline_job_path("a/b c%", ApiVersion::V2), "/v2/offline/jobs/a/b c%"},
      {routes::offline_job_subpath("J", "events", ApiVersion::V1), "/v1/offline/jobs/J/events"},
      {routes::offline_job_subpath("J", "/events", ApiVersion::V1), "/v1/offline/jobs/J/events"},
      {routes::offline_job_subpath("J", "", ApiVersion::V1), "/v1/offline/jobs/J/"},
      {routes::offline_job_subpath("J", "//x", ApiVersion::V1), "/v1/offline/jobs/J//x"},
      {routes::offline_job_subpath("J", "events/stream/", ApiVersion::V2), "/v2/offline/jobs/J/events/stream/"},
      {routes::policy_systems_base(ApiVersion::V2), "/v2/policy-optimization/systems"},
      {routes::policy_system_path("s1", ApiVersion::V1), "/v1/policy-optimization/systems/s1"},
      {routes::online_sessions_base(ApiVersion::V1), "/v1/online/sessions"},
      {routes::online_session_path("s", ApiVersion::V2), "/v2/online/sessions/s"},
      {routes::online_session_subpath("s", "", ApiVersion::V2), "/v2/online/sessions/s/"},
      {routes::online_session_subpath("s", "/m", ApiVersion::V1), "/v1/online/sessions/s/m"},
      {routes::online_session_subpath("s", "m", ApiVersion::V1), "/v1/online/sessions/s/m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace

namespace {

// Letters, digits and "-._~" pass unchanged. Every other byte becomes "%" plus two upper-case hex
// digits, so a multi-byte sequence is escaped byte by byte.
TEST(RoutesPathSegments, IdsBecomeOneSegment) {
  EXPECT_EQ(api::routes::encode_path_segment("job_1-x.y~Z9"), "job_1-x.y~Z9");
  EXPECT_EQ(api::routes::encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(api::routes::encode_path_segment("\xC3\xA9"), "%C3%A9");
  for (const char* refused : {"", ".", ".."}) EXPECT_FALSE(api::routes::id_segment(refused)) << refused;
  EXPECT_EQ(*api::routes::id_segment("..."), "...");
  // id_segment escapes before returning, so "%2e" comes back as "%252e" and no longer reads as a
  // dot.
  EXPECT_EQ(*api::routes::id_segment("%2e"), "%252e");
  // Each of one or two characters counts as a dot if it is "." or "%2e" in either case. Three of
  // them, or none, is not a dot segment.
  for (const char* dot : {".", "..", "%2e", "%2E.", ".%2e", "%2e%2E"}) EXPECT_TRUE(api::routes::is_dot_segment(dot));
  for (const char* not_dot : {"...", "a.", "%2e%2e%2e", ""}) EXPECT_FALSE(api::routes::is_dot_segment(not_dot));
}

}  // namespace
