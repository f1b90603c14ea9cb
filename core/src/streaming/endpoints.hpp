// The backend paths from which the job streamer reads one job's status,
// events, metric points and timeline, each with ordered fallback paths
// tried when a path answers 404. Paths are relative to the base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace streaming {

struct StreamEndpoints {
  std::optional<std::string> status;
  std::optional<std::string> events;
  std::optional<std::string> metrics;
  std::optional<std::string> timeline;
  std::vector<std::string> status_fallbacks;
  std::vector<std::string> event_fallbacks;
  std::vector<std::string> metric_fallbacks;
  std::vector<std::string> timeline_fallbacks;
  // Set by the job constructors below when the id is empty, "." or "..":
  // the primary paths would then name another resource (the job collection,
  // or what URL resolution leaves once it takes a dot segment away), so the
  // streamer sends none of them (it goes on to the fallbacks) and no event
  // stream path is given out. Paths the caller gives are not checked.
  std::optional<std::string> refused_job_id;

  // The job id becomes one percent-encoded path segment (ordinary ids are
  // unchanged).
  static StreamEndpoints learning(std::string_view job_id);
  static StreamEndpoints prompt_learning(std::string_view job_id);
  static StreamEndpoints sft(std::string_view job_id);
  static StreamEndpoints graph_optimization(std::string_view job_id);

  StreamEndpoints& with_status_strict(std::string path);
  StreamEndpoints& with_event_strict(std::string path);

  // The primary path when present, then the fallbacks in order.
  std::vector<std::string> all_status_endpoints() const;
  std::vector<std::string> all_event_endpoints() const;
  std::vector<std::string> all_metric_endpoints() const;
  std::vector<std::string> all_timeline_endpoints() const;

  // The events path followed by "/stream". Built from a refused job id, it
  // is refused as the streamer's polls refuse that id.
  CoreResult<std::optional<std::string>> events_stream_url() const;
};

}  // namespace streaming
