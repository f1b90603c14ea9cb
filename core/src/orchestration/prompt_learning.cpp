/*
 * Drives one prompt-learning job on the backend. The factories resolve an API key and build a
 * client. submit posts the configuration once and stores the job id, which every later call
 * requires; status, pause, cancel and resume pass through to the jobs client.
 * stream_until_complete reads the job's server-sent events, folding each into the owned
 * ProgressTracker until a terminal event. It then fetches the final status, retries once on a
 * mirrored host after a 404, and fills what the status lacks from the tracker.
 */
#include "orchestration/prompt_learning.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "api/jobs.hpp"
#include "api/routes.hpp"
#include "auth.hpp"
#include "build_config.hpp"
#include "diagnostics.hpp"
#include "http.hpp"
#include "http_engine.hpp"
#include "json_members.hpp"
#include "json_text.hpp"
#include "polling.hpp"
#include "sse.hpp"
#include "text.hpp"
#include "url_display.hpp"
#include "urls.hpp"

namespace orchestration {

namespace asio = boost::asio;
using api::types::PolicyJobStatus;
using diagnostics::escape_controls;
using diagnostics::write_stderr_line;
using prompt_learning::PromptLearningResult;
using prompt_learning::PromptResults;

// ------------------------------------------------------------ results

namespace prompt_learning {

// Tries system_prompt, then instruction, then stages.main.instruction; a non-string value at one
// step moves on to the next.
std::optional<std::string> PromptLearningResult::get_system_prompt() const {
  if (!best_candidate) return std::nullopt;
  const Json& c = *best_candidate;
  if (const std::string* s = json_members::string_member(c, "system_prompt")) return *s;
  if (const std::string* s = json_members::string_member(c, "instruction")) return *s;
  const Json* stages = json_members::member(c, "stages");
  const Json* main = stages ? json_members::member(*stages, "main") : nullptr;
  if (const std::string* s = main ? json_members::string_member(*main, "instruction") : nullptr) return *s;
  return std::nullopt;
}

// Counts absent from the status become 0; baseline_reward and raw keep their defaults.
PromptLearningResult PromptLearningResult::from_status(api::types::PromptLearningResult s) {
  PromptLearningResult r;
  r.job_id = std::move(s.job_id);
  r.status = s.status;
  r.best_reward = s.best_reward;
  r.best_candidate = std::move(s.best_candidate);
  r.lever_summary = std::move(s.lever_summary);
  r.sensor_frames = std::move(s.sensor_frames);
  r.lever_versions = std::move(s.lever_versions);
  r.best_lever_version = s.best_lever_version;
  r.candidates_evaluated = s.candidates_evaluated.value_or(0);
  r.generations_completed = s.generations_completed.value_or(0);
  r.error = std::move(s.error);
  return r;
}

const records::RecordDesc& record_desc(const PromptResults*) {
  using records::dflt;
  // Each entry pairs a member with its JSON key; the table is built once as a constant.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&PromptResults::best_candidate>("best_candidate"),
      dflt<&PromptResults::best_reward>("best_reward"),
      dflt<&PromptResults::lever_summary>("lever_summary"),
      dflt<&PromptResults::sensor_frames>("sensor_frames"),
      dflt<&PromptResults::lever_versions>("lever_versions"),
      dflt<&PromptResults::best_lever_version>("best_lever_version"),
  };
  static constexpr records::RecordDesc kDesc{"PromptResults", kFields};
  return kDesc;
}

}  // namespace prompt_learning

// ------------------------------------------------------------ mirrored host

namespace {

struct Mirror {
  std::string host;
  std::string counterpart;
};

// An unparsable URL gives an empty host, which the mirror lookup skips.
std::string host_of(const char* url) {
  auto parsed = urls::parse(url);
  return parsed ? std::string(parsed->hostname()) : std::string();
}

// Infrastructure hosts first, as the lookup order has them.
const std::vector<Mirror>& mirrors() {
  // Built once, on first use, from the build-time URLs; each pairing appears in both directions.
  static const std::vector<Mirror> kMirrors = [] {
    const std::string dev_infra = host_of(build_config::kDevInfraUrl);
    const std::string prod_infra = host_of(build_config::kProdInfraUrl);
    const std::string dev_api = host_of(build_config::kDevBackendUrl);
    const std::string prod_api = host_of(build_config::kProdBackendUrl);
    return std::vector<Mirror>{
        {dev_infra, dev_api}, {prod_infra, prod_api}, {dev_api, dev_infra}, {prod_api, prod_infra}};
  }();
  return kMirrors;
}

// Removes every trailing slash: "x//" becomes "x".
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

// When the host is exactly a known one, only the host is swapped and the scheme, port, path and
// query are kept; with no match or no parse the result is nullopt.
std::optional<std::string> mirrored_base_url(std::string_view base_url) {
  const std::string_view base = without_trailing_slashes(base_url);
  auto parsed = urls::parse(base);
  if (!parsed) return std::nullopt;
  const std::string_view href = parsed->href();
  const std::string_view host = parsed->hostname();
  // The host is compared exactly, as parsed: a host name that merely
  // contains a known one, or one in the path or query, has no mirror.
  for (const Mirror& m : mirrors()) {
    if (m.host.empty() || m.counterpart.empty() || host != m.host) continue;
    // The host's offset is found by pointer arithmetic, which holds only if hostname() views into
    // href(); the check below gives nullopt otherwise.
    const auto at = static_cast<std::size_t>(host.data() - href.data());
    if (host.data() < href.data() || at + host.size() > href.size()) return std::nullopt;
    std::string out(href.substr(0, at));
    out += m.counterpart;
    out += href.substr(at + host.size());
    // Slashes are stripped again because href may end in one.
    return std::string(without_trailing_slashes(out));
  }
  return std::nullopt;
}

// ------------------------------------------------------------ construction

CoreResult<api::OrvanClient> PromptLearningJob::make_client(std::optional<std::string_view> api_key,
                                                          std::optional<std::string_view> base_url) {
  // An explicit key is used even when empty; otherwise auth::get_api_key is asked, and failing
  // both gives an authentication error.
  std::string key;
  if (api_key) {
    key = std::string(*api_key);
  } else if (auto found = auth::get_api_key()) {
    key = std::move(*found);
  } else {
    return err(CoreError::authentication("ORVAN_API_KEY not found"));
  }
  return api::OrvanClient::create(key, base_url);
}

CoreResult<PromptLearningJob> PromptLearningJob::from_job_id(std::string job_id,
                                                             std::optional<std::string_view> api_key,
                                                             std::optional<std::string_view> base_url) {
  auto client = make_client(api_key, base_url);
  if (!client) return err(std::move(client).error());
  // Built with an id and no configuration, so submit refuses it.
  return PromptLearningJob(std::move(client).value(), std::move(job_id), Json(), std::nullopt);
}

CoreResult<PromptLearningJob> PromptLearningJob::from_dict(Json config, std::optional<std::string_view> api_key,
                                                           std::optional<std::string_view> base_url,
                                                           std::optional<std::string> container_worker_token) {
  auto client = make_client(api_key, base_url);
  if (!client) return err(std::move(client).error());
  return PromptLearningJob(std::move(client).value(), std::nullopt, std::move(config),
                           std::move(container_worker_token));
}

// ------------------------------------------------------------ operations

CoreResult<std::string> PromptLearningJob::require_id() const {
  if (!job_id_) return err(CoreError::validation("job not submitted yet"));
  return *job_id_;
}

// A second submit and a null configuration both fail before any request; the id is stored only
// when the request succeeds.
asio::awaitable<CoreResult<std::string>> PromptLearningJob::submit() {
  if (job_id_) co_return err(CoreError::validation("job already submitted"));
  if (config_.is_null()) co_return err(CoreError::validation("no configuration provided"));
  auto id = co_await client_.jobs().submit_raw_with_worker_token(config_, container_worker_token_);
  if (!id) co_return err(std::move(id).error());
  job_id_ = *id;
  co_return std::move(id).value();
}

asio::awaitable<CoreResult<PromptLearningResult>> PromptLearningJob::get_status() {
  auto id = require_id();
  if (!id) co_return err(std::move(id).error());
  auto status = co_await client_.jobs().get_status(std::move(id).value());
  if (!status) co_return err(std::move(status).error());
  co_return PromptLearningResult::from_status(std::move(status).value());
}

asio::awaitable<CoreResult<PromptLearningResult>> PromptLearningJob::poll_until_complete(double timeout_secs,
                                                                                        double interval_secs) {
  auto id = require_id();
  if (!id) co_return err(std::move(id).error());
  auto status = co_await client_.jobs().poll_until_complete(std::move(id).value(), timeout_secs, interval_secs);
  if (!status) co_return err(std::move(status).error());
  co_return PromptLearningResult::from_status(std::move(status).value());
}

asio::awaitable<CoreResult<void>> PromptLearningJob::pause(std::optional<std::string> reason) {
  auto id = require_id();
  if (!id) co_return err(std::move(id).error());
  co_return co_await client_.jobs().pause(std::move(id).value(), std::move(reason));
}

asio::awaitable<CoreResult<void>> PromptLearningJob::cancel(std::optional<std::string> reason) {
  auto id = require_id();
  if (!id) co_return err(std::move(id).error());
  co_return co_await client_.jobs().cancel(std::move(id).value(), std::move(reason));
}

asio::awaitable<CoreResult<void>> PromptLearningJob::resume(std::optional<std::string> reason) {
  auto id = require_id();
  if (!id) co_return err(std::move(id).error());
  co_return co_await client_.jobs().resume(std::move(id).value(), std::move(reason));
}

asio::awaitable<CoreResult<PromptResults>> PromptLearningJob::get_results() {
  auto status = co_await get_status();
  if (!status) co_return err(std::move(status).error());
  PromptLearningResult& s = *status;
  PromptResults out;
  // Here best_candidate holds only the extracted prompt text, not the candidate JSON.
  out.best_candidate = s.get_system_prompt();
  // The server's reward wins; otherwise the tracker's best, which is 0.0 when no event was folded.
  out.best_reward = s.best_reward ? s.best_reward : std::optional<double>(tracker_.progress().best_reward);
  out.lever_summary = std::move(s.lever_summary);
  out.sensor_frames = std::move(s.sensor_frames);
  out.lever_versions = std::move(s.lever_versions);
  out.best_lever_version = s.best_lever_version;
  co_return out;
}

// ------------------------------------------------------------ streaming

namespace {

// An optional number as the progress lines show it: None, or Some(v) with
// the shortest digits that read back and always a fraction.
std::string optional_number(const std::optional<double>& v) {
  if (!v) return "None";
  if (std::isnan(*v)) return "Some(NaN)";
  if (std::isinf(*v)) return *v < 0 ? "Some(-inf)" : "Some(inf)";
  return "Some(" + json_text::format_float(*v) + ")";
}

std::string optional_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(";
  records::append_debug_string(out, *v);
  out += ')';
  return out;
}

PolicyJobStatus from_terminal(TerminalStatus t) {
  switch (t) {
    case TerminalStatus::Completed: return PolicyJobStatus::Succeeded;
    case TerminalStatus::Failed: return PolicyJobStatus::Failed;
    case TerminalStatus::Cancelled: return PolicyJobStatus::Cancelled;
    case TerminalStatus::Paused: return PolicyJobStatus::Paused;
  }
  // Reached only for a value outside the four enumerators.
  return PolicyJobStatus::Succeeded;
}

// Paused is not final, so a paused server status gives way to the terminal event.
bool is_final(PolicyJobStatus s) {
  return s == PolicyJobStatus::Succeeded || s == PolicyJobStatus::Failed || s == PolicyJobStatus::Cancelled;
}

// Only an error carrying an HTTP response with status 404 counts.
bool is_not_found(const CoreError& e) {
  const HttpErrorInfo* info = e.as_http_response();
  return info != nullptr && info->status == 404;
}

}  // namespace

asio::awaitable<CoreResult<PromptLearningResult>> PromptLearningJob::stream_until_complete(double timeout_secs,
                                                                                          EventCallback on_event) {
  if (!job_id_) co_return err(CoreError::validation("job not submitted yet"));
  const std::string job_id = *job_id_;
  write_stderr_line(fmt::format("[PL] stream_until_complete: job={} timeout={:.0f}s", escape_controls(job_id),
                                timeout_secs));
  // Checked after the first log line; NaN, infinite or negative seconds are rejected.
  const auto timeout = polling::wait_from_seconds(timeout_secs);
  if (!timeout) {
    co_return err(CoreError::invalid_input(
        fmt::format("timeout_secs must be a finite, non-negative number of seconds, got {}", timeout_secs)));
  }
  // The id goes into the path as one segment, as the jobs client sends it.
  auto segment = api::jobs::job_segment(job_id);
  if (!segment) co_return err(std::move(segment).error());
  // Joined as every other request of the job is, so that a base URL that
  // already ends in "/api" does not get a second one.
  const std::string url = http::abs_url(without_trailing_slashes(client_.base_url()),
                                        "/api" + api::routes::offline_job_subpath(*segment, "events/stream",
                                                                                   api::ApiVersion::V1));

  const std::string bearer = "Bearer " + client_.http().api_key();
  // The key must be usable as a header value before any connection is made.
  if (!http_engine::is_valid_header_value(bearer)) co_return err(CoreError::validation("invalid api key"));
  http_engine::HeaderMap headers;
  headers.set("Accept", "text/event-stream");
  headers.set("Authorization", bearer);

  auto opened = co_await sse::stream_sse_events(url, "GET", std::move(headers), std::nullopt, *timeout);
  if (!opened) co_return err(std::move(opened).error());
  std::optional<sse::EventStream> stream(std::move(opened).value());

  std::uint64_t count = 0;
  std::optional<TerminalStatus> terminal;
  for (;;) {
    auto item = co_await stream->next();
    // The loop ends on stream end, "[DONE]", a stream error or a terminal event.
    if (!item) break;
    if (!*item) co_return err(std::move(*item).error());
    const std::string& data = (*item)->data;
    if (text::trim(data) == "[DONE]") break;
    auto value = json_text::parse(data);
    // Data that does not parse is folded as a null event, counted, and not treated as an error.
    const ParsedEvent event = EventParser::parse(value ? std::move(value).value() : Json());
    ++count;
    // The const overload copies the candidate payload, since the event is still needed for the
    // callback.
    tracker_.update(event);
    const bool is_terminal = EventParser::is_terminal_event_type(event.event_type);
    const GEPAProgress& p = tracker_.progress();
    // Logs every fifth event, and each terminal one.
    if (count % 5 == 0 || is_terminal) {
      write_stderr_line(fmt::format(
          "[PL] Event #{}: type={} category={} | tracker: best={:.3f} baseline={} candidates={} gens={}", count,
          escape_controls(event.event_type), display_name(event.category), p.best_reward,
          optional_number(p.baseline_reward), p.candidates_evaluated, p.generations_completed));
    }
    if (on_event) on_event(event);
    if (is_terminal) {
      write_stderr_line(fmt::format("[PL] Terminal event received: {} (category={})",
                                    escape_controls(event.event_type), display_name(event.category)));
      terminal = EventParser::terminal_status(event.event_type);
      break;
    }
  }
  // Closes the stream before the status request.
  stream.reset();
  write_stderr_line(fmt::format("[PL] stream_until_complete: streaming finished, processed {} events", count));
  // "[DONE]" or the stream's end without a terminal event is reported as a timeout.
  if (!terminal) co_return err(CoreError::timeout("stream ended without terminal event"));

  write_stderr_line("[PL] Fetching final job status...");
  auto status = co_await get_status();
  // Only a 404 tries the mirror; any other error falls through to the terminal-event result.
  if (!status && is_not_found(status.error())) {
    if (auto mirror = mirrored_status_base_url()) {
      if (auto other = api::OrvanClient::create(client_.http().api_key(), *mirror)) {
        write_stderr_line("[PL] Final status fallback lookup via mirrored host: " +
                          escape_controls(url_display::without_user_info(*mirror)));
        auto again = co_await other->jobs().get_status(job_id);
        // When the mirrored lookup fails too, status keeps the first 404 error.
        if (again) status = PromptLearningResult::from_status(std::move(again).value());
      }
    }
  }

  const GEPAProgress& p = tracker_.progress();
  PromptLearningResult result;
  if (status) {
    result = std::move(status).value();
    // A status that is not final is replaced by the one the terminal event implies.
    if (!is_final(result.status)) {
      result.status = from_terminal(*terminal);
      write_stderr_line(fmt::format("[PL] Final status override from terminal event: {}", result.status.debug_name()));
    }
    write_stderr_line(fmt::format("[PL] Final status: status={} best_reward={} error={}", result.status.debug_name(),
                                  optional_number(result.best_reward),
                                  optional_text(result.error)));
    // The tracker's best fills in only when the server gave no reward.
    if (!result.best_reward) result.best_reward = p.best_reward;
  } else {
    write_stderr_line("[PL] Warning: failed to fetch final job status: " + escape_controls(status.error().display()));
    // Without a final status the terminal event is the best word on how the
    // job ended.
    result.job_id = job_id;
    result.status = from_terminal(*terminal);
    result.best_reward = p.best_reward;
    write_stderr_line(fmt::format("[PL] Final status: status={} best_reward=None error=None", result.status.debug_name()));
  }
  // These three always come from the tracker, overriding what the server's status held.
  result.baseline_reward = p.baseline_reward;
  result.candidates_evaluated = p.candidates_evaluated;
  result.generations_completed = p.generations_completed;
  result.raw = Json();
  write_stderr_line(fmt::format("[PL] RESULT: status={} best={} baseline={} candidates={} gens={}",
                                result.status.debug_name(), optional_number(result.best_reward),
                                optional_number(result.baseline_reward), result.candidates_evaluated,
                                result.generations_completed));
  co_return result;
}

}  // namespace orchestration

namespace records {

void Codec<orchestration::prompt_learning::PromptLearningResult>::write(
    Sink& s, const orchestration::prompt_learning::PromptLearningResult& v) {
  // Declares 13 keys up front; that count must match the keys written below.
  s.begin_object(13);
  s.write_key("job_id");
  s.write_string(v.job_id);
  s.write_key("status");
  s.write_string(v.status.wire());
  s.write_key("best_reward");
  Codec<std::optional<double>>::write(s, v.best_reward);
  s.write_key("best_candidate");
  Codec<std::optional<Json>>::write(s, v.best_candidate);
  s.write_key("lever_summary");
  Codec<std::optional<Json>>::write(s, v.lever_summary);
  s.write_key("sensor_frames");
  Codec<std::vector<Json>>::write(s, v.sensor_frames);
  s.write_key("lever_versions");
  Codec<std::map<std::string, std::int64_t>>::write(s, v.lever_versions);
  s.write_key("best_lever_version");
  Codec<std::optional<std::int64_t>>::write(s, v.best_lever_version);
  s.write_key("baseline_reward");
  Codec<std::optional<double>>::write(s, v.baseline_reward);
  s.write_key("candidates_evaluated");
  s.write_i64(v.candidates_evaluated);
  s.write_key("generations_completed");
  s.write_i64(v.generations_completed);
  s.write_key("error");
  Codec<std::optional<std::string>>::write(s, v.error);
  s.write_key("raw");
  s.write_json(v.raw);
  s.end_object();
}

}  // namespace records
