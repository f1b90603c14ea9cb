// Container deployment: a local build context uploaded to the backend's
// deployment API as a gzip tar archive with a deployment description, the
// wait for the build, and the reading of deployments and their status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors.hpp"
#include "http.hpp"
#include "container/deploy_types.hpp"
#include "records.hpp"

namespace container {

inline constexpr std::string_view kDeploymentsPath = "/api/container/deployments";

// The deployment API's reading of HTTP failures: 401 and 403 are
// Authentication, 429 a usage limit of the API "container", a body that does
// not read and an unusable URL Internal.
CoreError map_http_error(http::HttpError error);


// A view of the backend client; requests go out with its key, identity
// headers and payment retry. Deployment ids travel as one encoded path
// segment each.
class ContainerDeployClient {
 public:
  explicit ContainerDeployClient(const http::HttpClient& http,
                                 std::chrono::milliseconds poll_interval = std::chrono::seconds(5))
      : http_(http), poll_interval_(poll_interval) {}

  boost::asio::awaitable<CoreResult<ContainerDeployResponse>> deploy_from_dir(const ContainerDeploySpec& spec,
                                                                              std::filesystem::path context_dir,
                                                                              bool wait_for_ready,
                                                                              double build_timeout_s) const;
  boost::asio::awaitable<CoreResult<ContainerDeployResponse>> deploy_from_archive(const ContainerDeploySpec& spec,
                                                                                  std::string archive,
                                                                                  bool wait_for_ready,
                                                                                  double build_timeout_s) const;
  // Polls at once, then every poll interval, until "ready" or "failed" or
  // the deadline (at least one second away; NaN counts as one second).
  boost::asio::awaitable<CoreResult<ContainerDeployResponse>> wait_for_ready(ContainerDeployResponse response,
                                                                             double build_timeout_s) const;
  boost::asio::awaitable<CoreResult<ContainerDeployStatus>> status(std::string deployment_id) const;
  boost::asio::awaitable<CoreResult<ContainerDeploymentInfo>> get(std::string deployment_id) const;
  boost::asio::awaitable<CoreResult<std::vector<ContainerDeploymentInfo>>> list() const;

  // A build timeout the wait can use: refuses infinite and astronomically
  // large values (CoreError::InvalidInput); NaN and anything below one
  // second count as one second.
  static CoreResult<double> build_budget(double build_timeout_s);

 private:
  const http::HttpClient& http_;
  std::chrono::milliseconds poll_interval_;
};

}  // namespace container
