// Job API records: typed requests, the status answer reader, the offline
// create body, and the local job lifecycle.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "api/job_payloads.hpp"
#include "api/types.hpp"
#include "jobs.hpp"
#include "json_text.hpp"
#include "records.hpp"

namespace {

using api::types::GepaJobRequest;
using api::types::PolicyJobStatus;
using nlohmann::json;

// Parse failures are recorded as a non-fatal test failure naming the error and the input, then a
// null json is returned, so the test keeps running and fails at its own later assertions rather
// than stopping here.
json parse(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v) ADD_FAILURE() << v.error().display() << " in " << text;
  return v ? std::move(v).value() : json();
}

// Expected strings list object keys alphabetically, for example the written policy puts "alpha"
// before "zeta" although the input had them the other way round, because nlohmann::json's default
// object type keeps its keys sorted.
std::string compact(const json& v) { return json_text::dump_compact(v); }

// ---------------------------------------------------------------------------
// Typed requests

TEST(JobRequests, MinimalGepaRequestTakesTheDefaults) {
  // Only the four required fields and an empty gepa object are given, so every gepa setting in the
  // expected text is a default, the algorithm falls back to "gepa" and the worker token stays
  // absent.
  auto r = records::from_json<GepaJobRequest>(
      parse(R"({"container_url":"u","env_name":"e","policy":{"model":"m","provider":"p"},"gepa":{}})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->algorithm, "gepa");
  EXPECT_FALSE(r->container_worker_token);
  EXPECT_EQ(compact(records::to_json(r->gepa)),
            R"({"crossover_rate":0.5,"elite_count":2,"generations":3,"mutation_rate":0.1,"population_size":10,)"
            R"("train_seeds":[],"validation_seeds":[]})");
}

// Each input has exactly one fault, except where a case shows which fault wins when there are
// several.
TEST(JobRequests, ReadingFailuresNameTheFirstProblem) {
  const std::string policy = R"("policy":{"model":"m","provider":"p"})";
  // The second case lacks both container_url and env_name but names only container_url, so missing
  // fields are reported in field order. 3.0 is refused for an i32 even though it is whole.
  // 3000000000 is larger than the i32 maximum of 2147483647, so it is an invalid value rather than
  // an invalid type.
  const struct {
    std::string input;
    std::string message;
  } cases[] = {
      {R"({"container_url":"u",)" + policy + R"(,"gepa":{}})", "missing field `env_name`"},
      {"{" + policy + R"(,"gepa":{}})", "missing field `container_url`"},
      {R"({"container_url":"u","env_name":"e","policy":{"provider":"p"},"gepa":{}})", "missing field `model`"},
      {R"({"container_url":"u","env_name":"e","policy":{"model":"m"},"gepa":{}})", "missing field `provider`"},
      {R"({"container_url":"u","env_name":"e",)" + policy + R"(,"gepa":{"generations":3.0}})",
       "invalid type: floating point `3.0`, expected i32"},
      {R"({"container_url":"u","env_name":"e",)" + policy + R"(,"gepa":{"generations":null}})",
       "invalid type: null, expected i32"},
      {R"({"container_url":"u","env_name":"e",)" + policy + R"(,"gepa":{"elite_count":3000000000}})",
       "invalid value: integer `3000000000`, expected i32"},
      // A value that cannot be read fails before the missing fields are looked for.
      {R"({"algorithm":5})", "invalid type: integer `5`, expected a string"},
  };
  // Every case must fail, and its message must match exactly.
  for (const auto& c : cases) {
    auto r = records::from_json<GepaJobRequest>(parse(c.input));
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

// A mixed input checks that the written form keeps unknown policy keys beside model and provider,
// and leaves out the token that was read.
TEST(JobRequests, WrittenFormKeepsPolicyExtrasBesideTheFieldsAndDropsTheToken) {
  auto r = records::from_json<GepaJobRequest>(parse(
      R"({"container_url":"u","container_worker_token":"tok","env_name":"e",)"
      R"("policy":{"zeta":[1],"model":"m","provider":"p","alpha":{"x":true},"max_tokens":64},)"
      R"("gepa":{"mutation_rate":1,"train_seeds":[1,-2]}})"));
  // The integer 1 given for mutation_rate is accepted as a double and comes back as "1.0". The
  // negative seed -2 survives unchanged.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r->container_worker_token, "tok");
  EXPECT_EQ(r->gepa.mutation_rate, 1.0);
  // container_worker_token was read at the previous check but is absent from this output, while
  // "algorithm":"gepa" appears although the input never gave it.
  EXPECT_EQ(compact(api::types::to_json_value(*r)),
            R"({"algorithm":"gepa","container_url":"u","env_name":"e","gepa":{"crossover_rate":0.5,"elite_count":2,)"
            R"("generations":3,"mutation_rate":1.0,"population_size":10,"train_seeds":[1,-2],"validation_seeds":[]},)"
            R"("policy":{"alpha":{"x":true},"max_tokens":64,"model":"m","provider":"p","zeta":[1]}})");
}

// Status words are matched without regard to case, and both the "CANCELED" and "Cancelled"
// spellings give Cancelled. A leading space, an empty string and "completed" all give no status.
TEST(JobRequests, PolicyJobStatusWords) {
  const struct {
    const char* text;
    std::optional<PolicyJobStatus> want;
  } cases[] = {
      {"running", PolicyJobStatus::Running}, {"RUNNING", PolicyJobStatus::Running},
      {"CANCELED", PolicyJobStatus::Cancelled}, {"Cancelled", PolicyJobStatus::Cancelled},
      {"paused", PolicyJobStatus::Paused},   {" running", std::nullopt},
      {"completed", std::nullopt},           {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = PolicyJobStatus::from_str(c.text);
    EXPECT_EQ(s.has_value(), c.want.has_value()) << c.text;
    // Values are compared only when both sides exist, because the line above has already reported
    // any mismatch in presence.
    if (s && c.want) {
      EXPECT_EQ(s->value(), c.want->value()) << c.text;
    }
  }
  // debug_name gives the enumerator's name in its own capitalisation, not the lower-case wire
  // word.
  EXPECT_EQ(PolicyJobStatus(PolicyJobStatus::Succeeded).debug_name(), "Succeeded");
}

// ---------------------------------------------------------------------------
// Status answers

TEST(JobStatusReading, ReadsTheWireRecordStrictly) {
  // Bodies arrive either as objects or as positional arrays such as ["K","failed",0.5]. "J" is
  // used as the job id only when the body has none, so an explicit empty "" is kept. Null
  // best_candidate, empty sensor_frames and empty lever_versions are dropped from the written
  // result, while non-empty ones and an empty best_candidate object are kept. The unknown "other"
  // key is ignored, and a 12-element array is too long.
  const struct {
    const char* body;
    // A leading '!' marks an expected failure. c.want + 1 then skips that marker before comparing
    // with the display text.
    const char* want;  // compact written result, or "!" + the error display
  } cases[] = {
      {R"({"status":"RUNNING"})", R"({"job_id":"J","status":"running"})"},
      {R"({"status":"canceled","job_id":""})", R"({"job_id":"","status":"cancelled"})"},
      {R"({"status":"running","best_reward":1,"sensor_frames":[],"lever_versions":{},"best_candidate":null})",
       R"({"job_id":"J","status":"running","best_reward":1.0})"},
      {R"({"status":"running","best_candidate":{},"lever_versions":{"a":2},"sensor_frames":[1],"other":"x"})",
       R"({"job_id":"J","status":"running","best_candidate":{},"sensor_frames":[1],"lever_versions":{"a":2}})"},
      {R"(["K","failed",0.5])", R"({"job_id":"K","status":"failed","best_reward":0.5})"},
      {R"({"status":"completed"})", "!protocol error: invalid job status: completed"},
      // Server text reaches the message with its controls escaped; other scripts pass as they are.
      {R"({"status":"\u001b[2J\u0007evil\r\nforged line"})",
       "!protocol error: invalid job status: \\u{1b}[2J\\u{7}evil\\r\\nforged line"},
      {R"({"status":"завершён 完了 🎉"})", "!protocol error: invalid job status: завершён 完了 🎉"},
      {R"({"status":null})", "!protocol error: missing required field: status"},
      {R"({})", "!protocol error: missing required field: status"},
      {R"({"status":"running","sensor_frames":null})",
       "!protocol error: invalid prompt learning status payload: invalid type: null, expected a sequence"},
      {R"({"status":"running","best_reward":"1"})",
       "!protocol error: invalid prompt learning status payload: invalid type: string \"1\", expected f64"},
      {R"({"status":"running","generations_completed":3.0})",
       "!protocol error: invalid prompt learning status payload: invalid type: floating point `3.0`, expected i32"},
      {R"({"status":"running","generations_completed":3000000000})",
       "!protocol error: invalid prompt learning status payload: invalid value: integer `3000000000`, expected i32"},
      {R"("running")",
       "!protocol error: invalid prompt learning status payload: invalid type: string \"running\", "
       "expected struct PromptLearningResultWire"},
      {R"([null,"running",null,null,null,[],{},null,null,null,null,null])",
       "!protocol error: invalid prompt learning status payload: invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The status word in the written result is normalised to lower case, so "RUNNING" comes back
    // as "running" and "canceled" as "cancelled".
    auto r = api::jobs::parse_prompt_learning_result(parse(c.body), "J");
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().display(), c.want + 1) << c.body;
    } else {
      // The error is streamed only to explain a failed assertion.
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().display();
      // records::to_text writes job_id before status, following the record's own field order
      // rather than sorting the keys.
      EXPECT_EQ(records::to_text(*r), c.want) << c.body;
    }
  }
}

// ---------------------------------------------------------------------------
// Offline create body

TEST(OfflineCreateBody, TypedGepaRequestRepeatsItselfUnderPromptLearning) {
  // The typed request appears both at the top level and under config.prompt_learning. The kind
  // comes from the argument, and config_mode and technique are added. The system name is env_name
  // trimmed (" E " becomes "E"), while the env_name field itself keeps its spaces.
  const json request = parse(R"({"algorithm":"gepa","container_url":"U","env_name":" E ","gepa":{"g":1},"policy":{"p":2}})");
  auto body = api::jobs::canonicalize_offline_create_payload(request, "gepa_offline");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(compact(*body),
            R"({"config":{"prompt_learning":{"algorithm":"gepa","container_url":"U","env_name":" E ","gepa":{"g":1},)"
            R"("policy":{"p":2}}},"config_mode":"DEFAULT","container_url":"U","env_name":" E ","gepa":{"g":1},)"
            R"("kind":"gepa_offline","policy":{"p":2},"system":{"name":"E","reuse":true},)"
            R"("technique":"discrete_optimization"})");
}

// Cases: a non-blank kind returns the request unchanged. A blank kind with " GEPA " is trimmed and
// matched without regard to case, giving gepa_offline, and with no env_name the system name falls
// back to "sdk-gepa-offline". A string prompt_learning.algorithm wins over the top-level one.
// config_body becomes config.prompt_learning, overrides is dropped and a given technique is kept.
// Top-level policy_optimization is refused unless prompt_learning sits beside it. An empty inner
// algorithm refuses even when the top level says gepa.
TEST(OfflineCreateBody, RawRequestsFindTheirKind) {
  const struct {
    const char* request;
    // Same convention as the status table: a '!' prefix holds the expected error display.
    const char* want;  // compact body, or "!" + the error display
  } cases[] = {
      {R"({"kind":"anything","algorithm":"gepa"})", R"({"algorithm":"gepa","kind":"anything"})"},
      {R"({"kind":"  ","algorithm":" GEPA "})",
       R"({"config":{"prompt_learning":{"algorithm":" GEPA ","kind":"  "}},"config_mode":"DEFAULT",)"
       R"("kind":"gepa_offline","system":{"name":"sdk-gepa-offline","reuse":true},"technique":"discrete_optimization"})"},
      {R"({"prompt_learning":{"algorithm":"mipro"},"algorithm":"gepa","config":null,"system":null})",
       R"({"config":{"prompt_learning":null},"config_mode":"DEFAULT","kind":"mipro_offline",)"
       R"("prompt_learning":{"algorithm":"mipro"},"system":null,"technique":"discrete_optimization"})"},
      {R"({"prompt_learning":{"algorithm":3},"algorithm":"VoYaGer","config":{"prompt_learning":{"x":1}},"config_body":2})",
       R"({"config":{"prompt_learning":{"x":1}},"config_body":2,"config_mode":"DEFAULT","kind":"mipro_offline",)"
       R"("prompt_learning":{"algorithm":3},"system":{"name":"sdk-mipro-offline","reuse":true},)"
       R"("technique":"discrete_optimization"})"},
      {R"({"algorithm":"gepa","config_body":{"a":1},"overrides":{"o":1},"technique":"t"})",
       R"({"config":{"prompt_learning":{"a":1}},"config_mode":"DEFAULT","kind":"gepa_offline",)"
       R"("system":{"name":"sdk-gepa-offline","reuse":true},"technique":"t"})"},
      {R"({"algorithm":"gepa","policy_optimization":{}})",
       "!validation error: top-level policy_optimization is no longer supported; use prompt_learning"},
      {R"({"algorithm":"gepa","policy_optimization":{},"prompt_learning":{}})",
       R"({"config":{"algorithm":"gepa","policy_optimization":{},"prompt_learning":{}},"config_mode":"DEFAULT",)"
       R"("kind":"gepa_offline","policy_optimization":{},"prompt_learning":{},)"
       R"("system":{"name":"sdk-gepa-offline","reuse":true},"technique":"discrete_optimization"})"},
      {R"({"algorithm":"gepa2"})", "!validation error: request kind is required; expected kind in {gepa_offline,mipro_offline}"},
      {R"({"prompt_learning":{"algorithm":""},"algorithm":"gepa"})",
       "!validation error: request kind is required; expected kind in {gepa_offline,mipro_offline}"},
      {R"([1])", "!validation error: request kind is required; expected kind in {gepa_offline,mipro_offline}"},
  };
  for (const auto& c : cases) {
    auto body = api::jobs::canonicalize_raw_offline_request(parse(c.request));
    if (c.want[0] == '!') {
      ASSERT_FALSE(body.ok()) << c.request;
      EXPECT_EQ(body.error().display(), c.want + 1) << c.request;
    } else {
      ASSERT_TRUE(body.ok()) << c.request << ": " << body.error().display();
      EXPECT_EQ(compact(*body), c.want) << c.request;
    }
  }
  // A non-object given to the typed path fails with its own message, unlike the raw path's kind
  // error for [1] above.
  auto not_object = api::jobs::canonicalize_offline_create_payload(json::array(), "gepa_offline");
  EXPECT_EQ(not_object.error().display(), "validation error: request payload must be a JSON object");
}

// A trimmed system.name comes first. A blank one falls back to env_name, whose trimming also
// removes the ideographic space U+3000. A non-string env_name falls back to a name built from the
// kind. An unknown kind with null input gives "sdk-offline-job".
TEST(OfflineCreateBody, SystemNames) {
  EXPECT_EQ(api::jobs::derive_system_name(parse(R"({"system":{"name":" s "},"env_name":"e"})"), "x"), "s");
  EXPECT_EQ(api::jobs::derive_system_name(parse(R"({"system":{"name":" "},"env_name":" e\u3000"})"), "x"), "e");
  EXPECT_EQ(api::jobs::derive_system_name(parse(R"({"env_name":5})"), "mipro_offline"), "sdk-mipro-offline");
  EXPECT_EQ(api::jobs::derive_system_name(json(), "other"), "sdk-offline-job");
}

// ---------------------------------------------------------------------------
// Local lifecycle

TEST(JobLifecycle, TransitionTable) {
  using jobs::JobLifecycle;
  using jobs::JobStatus;
  // Each case applies its history, then one operation, and gives the expected refusal text or
  // nullptr when the operation must be accepted.
  enum Op { Start, Complete, Fail, Cancel };
  const struct {
    std::vector<Op> before;
    Op op;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{}, Start, nullptr},
      {{Start}, Start, "Job j failed: Cannot start job in running status (code: INVALID_TRANSITION)"},
      {{}, Complete, "Job j failed: Cannot complete job in pending status (code: INVALID_TRANSITION)"},
      {{Start}, Complete, nullptr},
      {{}, Fail, nullptr},
      {{Start}, Fail, nullptr},
      {{Start, Complete}, Fail, "Job j failed: Cannot fail job in succeeded status (code: INVALID_TRANSITION)"},
      {{}, Cancel, nullptr},
      {{Start}, Cancel, nullptr},
      {{Start, Complete}, Cancel, "Job j failed: Cannot cancel job in succeeded status (code: INVALID_TRANSITION)"},
      {{Fail}, Cancel, "Job j failed: Cannot cancel job in failed status (code: INVALID_TRANSITION)"},
      {{Cancel}, Start, "Job j failed: Cannot start job in cancelled status (code: INVALID_TRANSITION)"},
  };
  // Every call passes nullopt for all its arguments, so these cases check transitions only, not
  // event contents.
  auto apply = [](JobLifecycle& l, Op op) {
    switch (op) {
      case Start: return l.start_with_data(std::nullopt, std::nullopt);
      case Complete: return l.complete_with_message(std::nullopt, std::nullopt);
      case Fail: return l.fail_with_data(std::nullopt, std::nullopt);
      case Cancel: return l.cancel_with_message(std::nullopt);
    }
    // Reached only if op matches no case label. It gives the lambda a return on every path.
    return l.cancel_with_message(std::nullopt);
  };
  // Start is allowed only from pending, Complete only from running, and Fail and Cancel from
  // pending or running. Once a job has ended, every operation is refused.
  for (const auto& c : cases) {
    JobLifecycle l("j");
    for (Op op : c.before) ASSERT_TRUE(apply(l, op).ok());
    const JobStatus status_before = l.status();
    const std::size_t events_before = l.events().size();
    auto r = apply(l, c.op);
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.refusal);
      // A refused transition must leave both the status and the event list unchanged.
      EXPECT_EQ(l.status(), status_before);
      EXPECT_EQ(l.events().size(), events_before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // An accepted transition's seq is the previous event count plus one, so after Start the next
      // event has seq 2.
      EXPECT_EQ(r->seq, static_cast<std::int64_t>(events_before) + 1);
    }
  }
}

// A job failed while still pending puts its error text into both data and message, and has no
// elapsed time because it never started.
TEST(JobLifecycle, EventDataOfTheEndingTransitions) {
  jobs::JobLifecycle pending_fail("p");
  auto failed = pending_fail.fail_with_data("boom", std::nullopt);
  // The first 36 characters show that written events begin with type, then job_id.
  EXPECT_EQ(records::to_text(*failed).substr(0, 36), R"({"type":"job.failed","job_id":"p","s)");
  EXPECT_EQ(compact(*failed->data), R"({"error":"boom"})");
  EXPECT_EQ(*failed->message, "boom");
  EXPECT_FALSE(pending_fail.elapsed_seconds());

  jobs::JobLifecycle l("r");
  auto started = l.start_with_data(std::nullopt, std::nullopt);
  // A start with no data carries no data object and gets the default message.
  EXPECT_FALSE(started->data);
  EXPECT_EQ(*started->message, "Job started");
  auto done = l.complete_with_message(parse(R"({"elapsed_seconds":5,"k":1})"), std::string("ok"));
  ASSERT_TRUE(done.ok());
  // The caller's elapsed_seconds of 5 is replaced by the measured value, which equals ended_at
  // minus started_at.
  EXPECT_NE((*done->data)["elapsed_seconds"], 5);
  EXPECT_GE((*done->data)["elapsed_seconds"].get<double>(), 0.0);
  EXPECT_EQ(*l.elapsed_seconds(), *l.ended_at() - *l.started_at());
  EXPECT_EQ(*done->message, "ok");

  jobs::JobLifecycle list("l");
  (void)list.start_with_data(std::nullopt, std::nullopt);
  // Data that is not an object, here [1,2], is stored as given, and the message falls back to "Job
  // failed".
  auto with_list = list.fail_with_data(std::nullopt, parse("[1,2]"));
  EXPECT_EQ(compact(*with_list->data), "[1,2]");
  EXPECT_EQ(*with_list->message, "Job failed");

  jobs::JobLifecycle cancelled("c");
  // A cancel with no message still carries an empty object as its data.
  EXPECT_EQ(compact(*cancelled.cancel_with_message(std::nullopt)->data), "{}");
}

// Surrounding spaces are trimmed and the case is ignored, and synonyms such as "SUCCESS" and
// "Completed" map to the same status. The inner separator must be a space, so "in-progress" and a
// tab are refused.
TEST(JobLifecycle, StatusWords) {
  const struct {
    const char* text;
    const char* want;  // nullptr: no status
  } cases[] = {
      {" IN PROGRESS ", "running"}, {"SUCCESS", "succeeded"}, {"Completed", "succeeded"}, {"error", "failed"},
      {"cancel", "cancelled"},      {"canceled", "cancelled"}, {"in-progress", nullptr},  {"in\tprogress", nullptr},
      {"", nullptr},                {"done", nullptr},         {"queued", "queued"},
  };
  // For accepted words, display() gives the lower-case canonical word.
  for (const auto& c : cases) {
    auto s = jobs::JobStatus::from_str(c.text);
    if (!c.want) {
      EXPECT_FALSE(s) << c.text;
    } else {
      ASSERT_TRUE(s) << c.text;
      EXPECT_EQ(s->display(), c.want);
    }
  }
}

}  // namespace
