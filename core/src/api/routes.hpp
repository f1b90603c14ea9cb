// Paths of the backend's optimization API, without the "/api" prefix and
// without a host: callers put both in front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "urls.hpp"

namespace api {

class ApiVersion {
 public:
  enum Value : std::uint8_t { V1, V2 };

  constexpr ApiVersion(Value v) noexcept : value_(v) {}  // NOLINT: implicit on purpose

  // Trims Unicode white space and lower-cases before comparing, so " V2 "
  // reads as V2. Builds no message: callers word their own failure.
  static std::optional<ApiVersion> from_str(std::string_view text);

  // "v1" or "v2".
  constexpr std::string_view text() const noexcept { return value_ == V1 ? "v1" : "v2"; }
  constexpr Value value() const noexcept { return value_; }

  friend constexpr bool operator==(ApiVersion a, ApiVersion b) noexcept { return a.value_ == b.value_; }

 private:
  Value value_;
};

// Identifiers are inserted as given (no escaping, no checks). A suffix that
// starts with "/" is appended directly, any other (also the empty one) after
// a "/".
namespace routes {

std::string offline_jobs_base(ApiVersion version);
std::string offline_job_path(std::string_view job_id, ApiVersion version);
std::string offline_job_subpath(std::string_view job_id, std::string_view suffix, ApiVersion version);

std::string policy_systems_base(ApiVersion version);
std::string policy_system_path(std::string_view system_id, ApiVersion version);

std::string online_sessions_base(ApiVersion version);
std::string online_session_path(std::string_view session_id, ApiVersion version);
std::string online_session_subpath(std::string_view session_id, std::string_view suffix, ApiVersion version);

// The path-segment rules of urls.hpp, under the names the job routes have
// always used.
using urls::encode_path_segment;
using urls::id_segment;
using urls::is_dot_segment;

}  // namespace routes
}  // namespace api
