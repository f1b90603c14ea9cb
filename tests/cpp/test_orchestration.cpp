// The orchestration core where Python cannot reach it directly: the sizes of
// the built-in tables, the lenient number readings, the mirrored host, the
// terminal event types, the tracker's summary and the prompt summary's cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "json_text.hpp"
#include "orchestration/event_schemas.hpp"
#include "orchestration/event_types.hpp"
#include "orchestration/events.hpp"
#include "orchestration/numbers.hpp"
#include "orchestration/progress_tracker.hpp"
#include "orchestration/prompt_learning.hpp"
#include "orchestration/schemas.hpp"
#include "orchestration/validation.hpp"

namespace {

using orchestration::EventParser;
using orchestration::TerminalStatus;
using Json = nlohmann::json;

// The embedded enum text must parse to the same document the accessor returns, and then each of
// the nine enum lists has a pinned length.
TEST(OrchestrationTables, EventEnumTablesHaveTheirSizes) {
  auto doc = json_text::parse(orchestration::event_types::event_enum_values_text());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, orchestration::event_types::event_enum_values());
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"CandidateStatus", 8}, {"ErrorType", 6}, {"EventLevel", 3},     {"EventType", 54},         {"JobEventType", 8},
      {"JobStatus", 9},       {"MutationType", 9}, {"Phase", 5},       {"TerminationReason", 8}};
  // Checking the count first makes an extra enum fail too, which the loop alone would miss because
  // it only looks up the expected names.
  ASSERT_EQ(doc->size(), sizes.size());
  for (const auto& [name, n] : sizes) EXPECT_EQ((*doc)[name].size(), n) << name;
  std::set<std::string> distinct;
  for (const auto& v : (*doc)["EventType"]) distinct.insert(v.get<std::string>());
  // EventType holds 54 entries but only 37 distinct strings, so some values repeat under different
  // entries; the set counts the distinct ones.
  EXPECT_EQ(distinct.size(), 37u);
}

// Each known-key list is checked by position, name and length, and none may hold a key twice.
TEST(OrchestrationTables, KnownKeyListsHaveTheirSizes) {
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"top level", 4},      {"prompt_learning", 28},   {"prompt_learning.termination_config", 8},
      {"verifier", 18},      {"proxy_models", 11},      {"prompt_learning.artifact", 7},
      {"ontology", 9},       {"ontology.batch_proposer", 16}, {"gepa.rollout", 4},
      {"gepa.evaluation", 7}, {"gepa.mutation", 5},     {"gepa.population", 6},
      {"gepa.archive", 4},   {"gepa.token", 4},         {"adaptive_pool", 18},
      {"gepa.adaptive_batch", 6}, {"mipro.text_dreamer", 15}, {"prompt_learning.gepa", 68},
      {"prompt_learning.mipro", 62}};
  // The lists are compared by index, so reordering them fails this test even when every name and
  // size still matches.
  const auto lists = orchestration::validation::known_key_lists();
  ASSERT_EQ(lists.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(lists[i].name, sizes[i].first);
    EXPECT_EQ(lists[i].keys.size(), sizes[i].second) << sizes[i].first;
    // A set built from the keys is smaller than the list exactly when some key repeats.
    std::set<std::string_view> unique(lists[i].keys.begin(), lists[i].keys.end());
    EXPECT_EQ(unique.size(), lists[i].keys.size()) << sizes[i].first;
  }
}

TEST(OrchestrationTables, SupportedModelSets) {
  const auto& models = orchestration::validation::supported_models();
  // ASSERT ends the test before an empty result is dereferenced below.
  ASSERT_TRUE(models);
  EXPECT_EQ(models->openai.size(), 15u);
  EXPECT_EQ(models->google.size(), 6u);
  EXPECT_EQ(models->groq.size(), 20u);
  // count on a set gives 0 or 1, so this checks that one particular model name is a member.
  EXPECT_TRUE(models->groq.count("moonshotai/kimi-k2-0905"));
}

// The document has eight top-level keys, one of them the table of seven base schemas, and the
// standalone job-failed schema must equal its entry in that table.
TEST(OrchestrationTables, BaseSchemasShareTheSite) {
  const auto doc = std::optional<Json>(orchestration::event_schemas::base_event_schemas());
  EXPECT_EQ((*doc)["BASE_EVENT_SCHEMAS"].size(), 7u);
  EXPECT_EQ(doc->size(), 8u);
  EXPECT_EQ((*doc)["JOB_FAILED_EVENT_SCHEMA"], (*doc)["BASE_EVENT_SCHEMAS"]["job.failed"]);
  EXPECT_EQ((*doc)["BASE_JOB_EVENT_SCHEMA"]["properties"].size(), 8u);
  const std::string prefix = std::string(orchestration::event_schemas::kSchemaSite) + "/schemas/events/";
  for (const auto& [name, schema] : (*doc)["BASE_EVENT_SCHEMAS"].items()) {
    // rfind(prefix, 0) can only match at position 0, so this is a starts-with test: every $id must
    // begin with the schema site followed by /schemas/events/.
    EXPECT_EQ(schema["$id"].get<std::string>().rfind(prefix, 0), 0u) << name;
    // Every base schema must name the same meta-schema.
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  }
}

// The reader takes an optional sign, digits with a dot allowed on either side (but not a lone
// dot), an optional complete exponent, and the words Infinity, inf and NaN. It refuses surrounding
// spaces, hex, underscores, repeated signs and NaN payloads. Overflow gives a signed infinity and
// underflow gives zero, not a failure.
TEST(OrchestrationNumbers, FloatText) {
  using orchestration::numbers::parse_float_text;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (const Case& c : std::vector<Case>{{"1", 1.0},        {"-2.5", -2.5},     {"+.5", 0.5},      {"5.", 5.0},
                                         {"1e-3", 0.001},   {"1E3", 1000.0},    {"Infinity", inf}, {"-inf", -inf},
                                         {"1e400", inf},    {"-1e400", -inf},   {"1e-400", 0.0},   {"0e999999", 0.0},
                                         {"", std::nullopt}, {"+", std::nullopt}, {"1e", std::nullopt},
                                         {" 1", std::nullopt}, {"1 ", std::nullopt}, {".", std::nullopt},
                                         {"nan(1)", std::nullopt}, {"0x10", std::nullopt}, {"1_0", std::nullopt},
                                         {"++1", std::nullopt}}) {
    EXPECT_EQ(parse_float_text(c.text), c.value) << c.text;
  }
  // NaN never equals itself, so it cannot go through the EXPECT_EQ table and is checked with
  // isnan.
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
  // Underflow keeps its sign: -1e-400 reads as negative zero, which compares equal to 0.0, so only
  // signbit can tell it apart.
  EXPECT_TRUE(std::signbit(*parse_float_text("-1e-400")));
}

// Integer readers accept an optional sign and leading zeros but no spaces, fraction, exponent or
// doubled sign. The most negative value of each width is accepted, while one past the positive
// maximum is refused instead of wrapping.
TEST(OrchestrationNumbers, IntegerText) {
  using orchestration::numbers::parse_i32_text;
  using orchestration::numbers::parse_i64_text;
  EXPECT_EQ(parse_i64_text("+42"), 42);
  EXPECT_EQ(parse_i64_text("007"), 7);
  EXPECT_EQ(parse_i64_text("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* bad : {"", "+", "-", " 1", "1.0", "9223372036854775808", "+-1", "1e3"})
    EXPECT_EQ(parse_i64_text(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_i32_text("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i32_text("2147483648"), std::nullopt);
}

// Mirroring swaps a known API host for its infra- counterpart and back. It lowercases the host,
// keeps port, path and query, and drops trailing slashes, so three slashes vanish along with one.
TEST(OrchestrationMirror, ExactHostsOnly) {
  using orchestration::mirrored_base_url;
  EXPECT_EQ(mirrored_base_url("https://infra-api-dev.orvan.example/api/"), "https://api-dev.orvan.example/api");
  EXPECT_EQ(mirrored_base_url("https://api.orvan.example///"), "https://infra-api.orvan.example");
  EXPECT_EQ(mirrored_base_url("https://api-dev.orvan.example:8443/x?y=1"), "https://infra-api-dev.orvan.example:8443/x?y=1");
  EXPECT_EQ(mirrored_base_url("https://API.ORVAN.EXAMPLE"), "https://infra-api.orvan.example");
  // Only an exact host counts. A known host inside a path, as the start of a longer host, under an
  // extra subdomain or as userinfo before @ gives no mirror, and so does a local address, a
  // non-URL or an empty string.
  for (const char* none : {"http://localhost:8000", "https://evil.test/api.orvan.example",
                           "https://api.orvan.example.evil.test", "https://x.infra-api.orvan.example",
                           "https://api.orvan.example@evil.test", "not a url", ""})
    EXPECT_EQ(mirrored_base_url(none), std::nullopt) << none;
}

// Terminal types match on a suffix regardless of case: job.completed, job.failed, job.canceled or
// job.paused, alone or after a prefix that ends in a dot, so xjob.failed and a trailing .retry do
// not count. Of the underscore spellings, JOB_COMPLETED and job_cancelled are accepted, but
// job_canceled, job_paused and x.job_failed are not.
TEST(OrchestrationEvents, TerminalTypes) {
  struct Case {
    const char* type;
    std::optional<TerminalStatus> status;
  };
  for (const Case& c : std::vector<Case>{
           {"job.completed", TerminalStatus::Completed}, {"JOB_COMPLETED", TerminalStatus::Completed},
           {"x.[MASKED].job.failed", TerminalStatus::Failed}, {"JOB.FAILED", TerminalStatus::Failed},
           {"job.canceled", TerminalStatus::Cancelled}, {"y.job.canceled", TerminalStatus::Cancelled},
           {"job_cancelled", TerminalStatus::Cancelled}, {"a.job.paused", TerminalStatus::Paused},
           {"job_canceled", std::nullopt}, {"job_paused", std::nullopt}, {"x.job_failed", std::nullopt},
           {"x.job.failed.retry", std::nullopt}, {"xjob.failed", std::nullopt}, {"", std::nullopt}}) {
    EXPECT_EQ(EventParser::terminal_status(c.type), c.status) << c.type;
    // is_terminal_event_type must agree with terminal_status on every case.
    EXPECT_EQ(EventParser::is_terminal_event_type(c.type), c.status.has_value()) << c.type;
  }
  // coerce_string takes a pointer; a null pointer gives no string, and a float keeps its decimal
  // form, so 1.0 comes out as "1.0", not "1".
  EXPECT_EQ(EventParser::coerce_string(nullptr), std::nullopt);
  const Json one = 1.0;
  EXPECT_EQ(EventParser::coerce_string(&one), "1.0");
}

// Builds the object shape EventParser::parse reads, a type string plus a data payload, so tracker
// tests can feed events in one line.
orchestration::ParsedEvent event(const char* type, Json data) {
  return EventParser::parse(Json{{"type", type}, {"data", std::move(data)}});
}

// Lift is relative: (best - baseline) / baseline. In doubles (0.6 - 0.5) / 0.5 gives
// 0.19999999999999996, so the table holds that exact value. A baseline of zero or below gives 0,
// and no baseline at all gives null.
TEST(OrchestrationTracker, Summary) {
  struct Case {
    std::optional<double> baseline;
    double best;
    Json lift;
  };
  for (const Case& c : std::vector<Case>{{0.5, 0.6, 0.19999999999999996}, {0.0, 0.6, 0.0}, {-1.0, 0.6, 0.0},
                                         {std::nullopt, 0.6, nullptr}}) {
    orchestration::ProgressTracker t;
    Json complete = {{"best_reward", c.best}};
    if (c.baseline) complete["baseline_reward"] = *c.baseline;
    t.update(event("x.job.completed", complete));
    // The frontier list has three entries, and its length is what frontier_size reports.
    t.update(event("x.frontier.updated", {{"frontier", {"a", "b", "c"}}}));
    const Json s = t.to_summary();
    EXPECT_EQ(s["lift"], c.lift);
    EXPECT_EQ(s["frontier_size"], 3u);
    // Pins the summary at ten keys, with no eta or finish reason in this flow.
    EXPECT_EQ(s.size(), 10u);
    EXPECT_FALSE(s.contains("eta_seconds") || s.contains("finish_reason"));
  }
}

// Every event that could set a best reward sends NaN as a string, in both spellings, and the
// tracker must skip all of them. That leaves the only finite reward, 0.25, as the best.
TEST(OrchestrationTracker, NanNeverBecomesTheBest) {
  orchestration::ProgressTracker t;
  for (const auto& e : {event("x.baseline", {{"accuracy", "nan"}}),
                        event("x.candidate.evaluated", {{"candidate_id", "a"}, {"reward", "NaN"}}),
                        event("x.frontier.updated", {{"best_reward", "nan"}}),
                        event("x.progress", {{"best_reward", "nan"}}), event("x.job.completed", {{"best_reward", "nan"}}),
                        event("x.candidate.evaluated", {{"candidate_id", "b"}, {"reward", 0.25}})}) {
    t.update(e);
  }
  EXPECT_EQ(t.progress().best_reward, 0.25);
}

// Each stage is written as its name upper-cased in brackets, and instructions are cut only on
// UTF-8 boundaries, with ... added after any cut. Each instruction also has a cap of 4000 bytes
// that applies even under a large limit.
TEST(OrchestrationCandidate, PromptSummaryCutsOnCharacterBoundaries) {
  orchestration::ProgramCandidate c;
  c.stages["s"].instruction = std::string(3999, 'x') + "\xc3\xa9";  // byte 4000 falls inside "é"
  EXPECT_EQ(c.prompt_summary(100000), "[S]: " + std::string(3999, 'x') + "...");
  c.stages["s"].instruction = "\xe2\x82\xac\xe2\x82\xac";  // two "€"
  // The limit counts the five-byte header plus the kept instruction bytes, not the ellipsis. A
  // limit of 7 leaves 2 bytes, too few for one three-byte character, 8 leaves 3 for one, and 11
  // leaves 6, enough for both with nothing cut, so no ellipsis.
  EXPECT_EQ(c.prompt_summary(7), "[S]: ...");
  EXPECT_EQ(c.prompt_summary(8), "[S]: \xe2\x82\xac...");
  EXPECT_EQ(c.prompt_summary(11), "[S]: \xe2\x82\xac\xe2\x82\xac");
}

}  // namespace
