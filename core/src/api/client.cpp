/*
 * Builds OrvanClient values. create fixes the default timeout, and with_timeout picks the base URL
 * and constructs the authenticated HttpClient. from_env reads the API key and the optional
 * ORVAN_BACKEND_URL, then delegates to create.
 */
#include "api/client.hpp"

#include "auth.hpp"
#include "env.hpp"
#include "urls.hpp"

namespace api {

CoreResult<OrvanClient> OrvanClient::create(std::string_view api_key, std::optional<std::string_view> base_url) {
  return with_timeout(api_key, base_url, kDefaultTimeoutSecs);
}

CoreResult<OrvanClient> OrvanClient::with_timeout(std::string_view api_key, std::optional<std::string_view> base_url,
                                                  std::uint64_t timeout_secs) {
  // The same base string is handed to the HttpClient and kept as base_url_, unchanged.
  std::string base = base_url ? std::string(*base_url) : urls::backend_url_base();
  auto http = http::HttpClient::create(base, api_key, timeout_secs);
  // A failure to build the HTTP client is reported as an internal error carrying that client's
  // display text.
  if (!http) return err(CoreError::internal("failed to create HTTP client: " + http.error().display()));
  return OrvanClient(std::move(http).value(), std::move(base));
}

CoreResult<OrvanClient> OrvanClient::from_env() {
  const auto key = auth::get_api_key();
  // The key is checked first, so a missing key fails before the base URL is looked up.
  if (!key) return err(CoreError::authentication("ORVAN_API_KEY environment variable not set"));
  const auto base = env::get("ORVAN_BACKEND_URL");
  // A set variable is passed on even when it is empty; only an unset one falls back to the
  // resolved base.
  return create(*key, base ? std::optional<std::string_view>(*base) : std::nullopt);
}

}  // namespace api
