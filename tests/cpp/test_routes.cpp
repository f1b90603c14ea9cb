#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/routes.hpp"

namespace {

using api::ApiVersion;
namespace routes = api::routes;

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
    EXPECT_EQ(ApiVersion::from_str(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(ApiVersion(ApiVersion::V1).text(), "v1");
  EXPECT_EQ(ApiVersion(ApiVersion::V2).text(), "v2");
}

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
