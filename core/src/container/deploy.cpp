/*
 * Implements the deployment client. Each call goes through the shared HTTP client, and every HTTP
 * failure is converted by map_http_error, so callers only see CoreError kinds. deploy_from_dir
 * packages a directory and passes the archive on to deploy_from_archive. That call uploads the
 * spec and archive as one multipart POST and, when asked, hands the answer to wait_for_ready,
 * which polls status until the build settles or time runs out. status and get address one
 * deployment through deployment_path, and list reads the collection path directly.
 */
#include "container/deploy.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "container/archive.hpp"
#include "container/client.hpp"

namespace container {

namespace asio = boost::asio;

// Request errors use the general HTTP mapping. An unusable URL or an unreadable body becomes
// Internal. Response errors are split by status code. The return after the switch covers a kind
// value that none of the named cases matches.
CoreError map_http_error(http::HttpError error) {
  using K = http::HttpError::Kind;
  switch (error.kind()) {
    case K::Request:
      return http::to_core_error(std::move(error));
    case K::InvalidUrl:
    case K::JsonParse:
      return CoreError::internal(error.display());
    case K::Response: {
      const HttpErrorDetail& d = *error.as_response();
      if (d.status == 401 || d.status == 403)
        return CoreError::authentication(fmt::format("authentication failed: {}", d.display()));
      // If the 429 details cannot be read as usage-limit information, that reading error is
      // returned instead of a usage-limit error.
      if (d.status == 429) {
        auto limit = UsageLimitInfo::from_http_429("container", d);
        if (!limit) return std::move(limit).error();
        return CoreError::usage_limit(std::move(limit).value());
      }
      return CoreError::http_response(d);
    }
  }
  return CoreError::internal(error.display());
}

namespace {

// Longer budgets wait this long: about 31 years, and within what the clock
// can add without overflowing.
constexpr double kLongestWait = 1e9;

// Moves a successful value through unchanged and turns an HTTP error into its CoreError reading.
template <class T>
CoreResult<T> mapped(Result<T, http::HttpError>&& r) {
  if (!r) return err(map_http_error(std::move(r).error()));
  return std::move(r).value();
}

// An id that the encoder refuses fails here, before any request is made. Example: id "d1" with
// suffix "/status" yields kDeploymentsPath, then "/", the encoded id and "/status".
CoreResult<std::string> deployment_path(std::string_view id, std::string_view suffix = {}) {
  auto segment = encode_path_segment(id, "deployment id");
  if (!segment) return err(std::move(segment).error());
  return fmt::format("{}/{}{}", kDeploymentsPath, *segment, suffix);
}

}  // namespace

// The first test also refuses every value from 2^64 seconds up. Examples: 0.25 fails the test
// against 1.0 and comes back as 1.0. 1e20 is refused. 5e18 passes here and is only capped later,
// in wait_for_ready.
CoreResult<double> ContainerDeployClient::build_budget(double build_timeout_s) {
  if (std::isinf(build_timeout_s) || build_timeout_s >= 18446744073709551616.0)
    return err(CoreError::invalid_input("build_timeout_s is too large to wait for"));
  if (!(build_timeout_s >= 1.0)) return 1.0;
  return build_timeout_s;
}

asio::awaitable<CoreResult<ContainerDeployResponse>> ContainerDeployClient::deploy_from_dir(
    const ContainerDeploySpec& spec, std::filesystem::path context_dir, bool wait, double build_timeout_s) const {
  // The budget is checked before the directory is read or archived, so an unusable timeout fails
  // without that work. The value itself is dropped, because wait_for_ready works it out again.
  if (wait) {
    if (auto budget = build_budget(build_timeout_s); !budget) co_return err(std::move(budget).error());
  }
  auto archive = package_context(context_dir);
  if (!archive) co_return err(std::move(archive).error());
  co_return co_await deploy_from_archive(spec, std::move(archive).value(), wait, build_timeout_s);
}

asio::awaitable<CoreResult<ContainerDeployResponse>> ContainerDeployClient::deploy_from_archive(
    const ContainerDeploySpec& spec, std::string archive, bool wait, double build_timeout_s) const {
  // The same check runs before the upload, so no deployment is created for a timeout that could
  // not be waited on.
  if (wait) {
    if (auto budget = build_budget(build_timeout_s); !budget) co_return err(std::move(budget).error());
  }
  const http::QueryPairs fields{{"spec_json", records::to_text(spec)}};
  std::vector<http::MultipartFile> files;
  files.emplace_back("context", "context.tar.gz", std::move(archive), std::string("application/gzip"));
  // The spec travels as compact JSON text in the field "spec_json", and the archive as the file
  // part "context".
  auto answer = mapped(co_await http_.post_multipart<ContainerDeployResponse>(kDeploymentsPath, fields, files));
  // A failed upload, or a call that does not wait, returns the first answer as it is.
  if (!answer || !wait) co_return answer;
  co_return co_await wait_for_ready(std::move(answer).value(), build_timeout_s);
}

asio::awaitable<CoreResult<ContainerDeployResponse>> ContainerDeployClient::wait_for_ready(
    ContainerDeployResponse response, double build_timeout_s) const {
  auto budget = build_budget(build_timeout_s);
  if (!budget) co_return err(std::move(budget).error());
  // Capping at kLongestWait keeps the conversion from seconds to clock ticks, and the addition to
  // now(), in range. For example, a budget of 5e18 waits 1e9 seconds.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(*budget, kLongestWait)));
  // The first poll runs at once. Any poll error ends the wait with that error, and any status
  // other than the two final ones sleeps one interval and polls again.
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled = co_await status(response.deployment_id);
    if (!polled) co_return err(std::move(polled).error());
    response.status = std::move(polled->status);
    // The status is compared exactly, so a different spelling or case keeps the loop polling.
    if (response.status == "ready" || response.status == "failed") co_return response;
    asio::steady_timer timer(co_await asio::this_coro::executor, poll_interval_);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Reaching the deadline is not an error: the last polled status comes back, and the caller must
  // read it.
  co_return response;
}

asio::awaitable<CoreResult<ContainerDeployStatus>> ContainerDeployClient::status(std::string deployment_id) const {
  auto path = deployment_path(deployment_id, "/status");
  if (!path) co_return err(std::move(path).error());
  co_return mapped(co_await http_.get<ContainerDeployStatus>(*path));
}

asio::awaitable<CoreResult<ContainerDeploymentInfo>> ContainerDeployClient::get(std::string deployment_id) const {
  auto path = deployment_path(deployment_id);
  if (!path) co_return err(std::move(path).error());
  co_return mapped(co_await http_.get<ContainerDeploymentInfo>(*path));
}

asio::awaitable<CoreResult<std::vector<ContainerDeploymentInfo>>> ContainerDeployClient::list() const {
  co_return mapped(co_await http_.get<std::vector<ContainerDeploymentInfo>>(kDeploymentsPath));
}

}  // namespace container
