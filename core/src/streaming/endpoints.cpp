/*
 * Builds the backend paths of one job for each job kind, lets callers append status and event
 * fallbacks, and lists each stream's paths with the primary first. Every kind derives status,
 * events and metrics (and, for learning jobs, a timeline) from one base path, so they all share
 * the job's segment. A refused job id is recorded on the set rather than failing here; only
 * events_stream_url turns it into an error.
 */
#include "streaming/endpoints.hpp"

#include "api/jobs.hpp"
#include "api/routes.hpp"

namespace streaming {

namespace {

// The paths of one job under `prefix` (which ends in "/").
StreamEndpoints under(std::string_view prefix, std::string_view job_id, bool with_timeline) {
  StreamEndpoints e;
  const std::optional<std::string> segment = api::routes::id_segment(job_id);
  if (!segment) e.refused_job_id = std::string(job_id);
  std::string base(prefix);
  base += segment ? std::string_view(*segment) : job_id;  // a refused id ("", ".", "..") is its own encoding
  e.events = base + "/events";
  e.metrics = base + "/metrics";
  if (with_timeline) e.timeline = base + "/timeline";
  // status is the base itself, so it takes the buffer last, after the other paths have copied it;
  // learning("abc") gives status /learning/jobs/abc and events /learning/jobs/abc/events.
  e.status = std::move(base);
  return e;
}

std::vector<std::string> chain(const std::optional<std::string>& primary, const std::vector<std::string>& fallbacks) {
  std::vector<std::string> out;
  out.reserve(fallbacks.size() + 1);
  // An absent primary contributes nothing, so the fallbacks alone remain, in order.
  if (primary) out.push_back(*primary);
  out.insert(out.end(), fallbacks.begin(), fallbacks.end());
  return out;
}

}  // namespace

StreamEndpoints StreamEndpoints::learning(std::string_view job_id) {
  return under("/learning/jobs/", job_id, true);
}

StreamEndpoints StreamEndpoints::prompt_learning(std::string_view job_id) {
  return under("/api" + api::routes::offline_jobs_base(api::ApiVersion::V1) + "/", job_id, false);
}

StreamEndpoints StreamEndpoints::sft(std::string_view job_id) { return under("/sft/jobs/", job_id, false); }

StreamEndpoints StreamEndpoints::graph_optimization(std::string_view job_id) {
  return under("/graphs/optimization/jobs/", job_id, false);
}

StreamEndpoints& StreamEndpoints::with_status_strict(std::string path) {
  status_fallbacks.push_back(std::move(path));
  return *this;
}

StreamEndpoints& StreamEndpoints::with_event_strict(std::string path) {
  event_fallbacks.push_back(std::move(path));
  return *this;
}

std::vector<std::string> StreamEndpoints::all_status_endpoints() const { return chain(status, status_fallbacks); }
std::vector<std::string> StreamEndpoints::all_event_endpoints() const { return chain(events, event_fallbacks); }
std::vector<std::string> StreamEndpoints::all_metric_endpoints() const { return chain(metrics, metric_fallbacks); }
std::vector<std::string> StreamEndpoints::all_timeline_endpoints() const {
  return chain(timeline, timeline_fallbacks);
}

CoreResult<std::optional<std::string>> StreamEndpoints::events_stream_url() const {
  // With no events path there is no stream URL, and that is a success rather than an error, even
  // for a refused id.
  if (!events) return std::optional<std::string>();
  if (refused_job_id) return err(api::jobs::invalid_job_id(*refused_job_id));
  return std::optional<std::string>(*events + "/stream");
}

}  // namespace streaming
