// OrvanClient: the job-API client, one authenticated HttpClient bound to one
// backend base URL and one API key. Its offline-job operations are reached
// through the JobsClient view it lends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/jobs.hpp"
#include "errors.hpp"
#include "http.hpp"

namespace api {

class OrvanClient {
 public:
  static constexpr std::uint64_t kDefaultTimeoutSecs = 120;

  // OrvanClient::new: a request timeout of 120 s. Without a base URL, the
  // one resolved from the environment.
  static CoreResult<OrvanClient> create(std::string_view api_key, std::optional<std::string_view> base_url);
  static CoreResult<OrvanClient> with_timeout(std::string_view api_key, std::optional<std::string_view> base_url,
                                              std::uint64_t timeout_secs);
  // The key from ORVAN_API_KEY or the credentials file; the base URL from
  // ORVAN_BACKEND_URL whenever it is set (even empty), else resolved.
  static CoreResult<OrvanClient> from_env();

  jobs::JobsClient jobs() const noexcept { return jobs::JobsClient(http_); }
  const http::HttpClient& http() const noexcept { return http_; }
  // The base URL exactly as given (not normalised).
  const std::string& base_url() const noexcept { return base_url_; }

 private:
  OrvanClient(http::HttpClient http, std::string base_url) : http_(std::move(http)), base_url_(std::move(base_url)) {}

  http::HttpClient http_;
  std::string base_url_;
};

}  // namespace api
