/*
 * Parses API version names and builds backend route paths. Each path is a slash, the version's
 * text and the resource, with ids and suffixes appended as further segments. Ids are appended
 * exactly as given, with no encoding.
 */
#include "api/routes.hpp"

#include "text.hpp"

namespace api {

std::optional<ApiVersion> ApiVersion::from_str(std::string_view text) {
  // Surrounding space and case are ignored: " V2 " parses as V2.
  const std::string folded = text::to_lower(text::trim(text));
  if (folded == "v1") return ApiVersion(V1);
  if (folded == "v2") return ApiVersion(V2);
  return std::nullopt;
}

namespace routes {
namespace {

std::string versioned(ApiVersion version, std::string_view rest) {
  std::string out;
  // This reservation is only a capacity hint; the string still grows as needed.
  out.reserve(3 + rest.size());
  out += '/';
  out += version.text();
  out += rest;
  return out;
}

std::string with_id(std::string base, std::string_view id) {
  base += '/';
  base += id;
  return base;
}

// A suffix with or without a leading slash gives the same path: "events" and "/events" both give
// ".../j1/events". An empty suffix leaves a trailing slash.
std::string with_suffix(std::string path, std::string_view suffix) {
  if (suffix.empty() || suffix.front() != '/') path += '/';
  path += suffix;
  return path;
}

}  // namespace

// The result is "/" followed by version.text() and "/offline/jobs".
std::string offline_jobs_base(ApiVersion version) { return versioned(version, "/offline/jobs"); }

std::string offline_job_path(std::string_view job_id, ApiVersion version) {
  return with_id(offline_jobs_base(version), job_id);
}

std::string offline_job_subpath(std::string_view job_id, std::string_view suffix, ApiVersion version) {
  return with_suffix(offline_job_path(job_id, version), suffix);
}

// The policy-systems and online-session routes are built the same way as the offline-jobs ones.
std::string policy_systems_base(ApiVersion version) {
  return versioned(version, "/policy-optimization/systems");
}

std::string policy_system_path(std::string_view system_id, ApiVersion version) {
  return with_id(policy_systems_base(version), system_id);
}

std::string online_sessions_base(ApiVersion version) { return versioned(version, "/online/sessions"); }

std::string online_session_path(std::string_view session_id, ApiVersion version) {
  return with_id(online_sessions_base(version), session_id);
}

std::string online_session_subpath(std::string_view session_id, std::string_view suffix, ApiVersion version) {
  return with_suffix(online_session_path(session_id, version), suffix);
}

}  // namespace routes
}  // namespace api
