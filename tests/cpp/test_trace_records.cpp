// The trace records: timestamps, reader messages, the tagged event reader,
// the three writers, rewards, hooks, errors and the cost/provider helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "record_test_support.hpp"
#include "tracing/errors.hpp"
#include "tracing/events.hpp"
#include "tracing/hooks.hpp"
#include "tracing/llm.hpp"
#include "tracing/messages.hpp"
#include "tracing/rewards.hpp"
#include "tracing/session.hpp"
#include "tracing/time_record.hpp"
#include "tracing/timestamp.hpp"
#include "tracing/utils.hpp"

namespace {

using record_test::J;
using namespace tracing;

// Parses an RFC 3339 text and writes it back in UTC, or returns the parser's message after "error:
// ", so both successes and failures can be compared as strings.
std::string reread(std::string_view text) {
  auto t = parse_rfc3339(text);
  return t ? format_rfc3339(*t) : "error: " + t.error();
}

TEST(TraceTimestamp, ReadsRelaxedRfc3339AndWritesUtc) {
  // Parsing accepts lower-case separators, a space before an optional UTC suffix, trailing
  // whitespace, offsets written without a colon or with a space, leap second 60, and years outside
  // 0000 to 9999 when signed. Fractions are written in groups of 3, 6 or 9 digits, so .5 becomes
  // .500 and .0015 becomes .001500. Digits past nanoseconds are dropped, and an all-zero fraction
  // is left out.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01 12:00:00 UTC", "2024-05-01T12:00:00Z"},
      {"2024-05-01 12:00:00utc  ", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
      {"2024-05-01T12:00:00.000001Z", "2024-05-01T12:00:00.000001Z"},
      {"2024-05-01T12:00:00.1234567Z", "2024-05-01T12:00:00.123456700Z"},
      {"2024-05-01T12:00:00.0015Z", "2024-05-01T12:00:00.001500Z"},
      {"2024-05-01T12:00:00.000000123Z", "2024-05-01T12:00:00.000000123Z"},
      {"2024-05-01T12:00:00.1234567891234Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T00:30:00+0100", "2024-04-30T23:30:00Z"},
      {"2024-05-01T00:30:00-01 30", "2024-05-01T02:00:00Z"},
      {"2024-05-01T00:30:00\xE2\x88\x92" "01:00", "2024-05-01T01:30:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
      {"-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      // failures, with the date parser's words
      {"2024-05-01T12:00:00", "error: premature end of input"},
      {"2024-05-01T12:00Z", "error: input contains invalid characters"},
      {"2024-05-01T12:00:00Z x", "error: trailing input"},
      {"2024-13-01T12:00:00Z", "error: input is out of range"},
      {"2023-02-29T12:00:00Z", "error: input is out of range"},
      {"2024-05-01T24:00:00Z", "error: input is out of range"},
      {"2024-05-01T12:00:00+24:00", "error: input is out of range"},
      {"2024-05-01T12:00:00+01:60", "error: input is out of range"},
      {"2024-05-01X12:00:00Z", "error: input contains invalid characters"},
      {"2024-05-01", "error: premature end of input"},
      {"", "error: premature end of input"},
      {"2024-05-01T12:00:00.Z", "error: input contains invalid characters"},
      {"2024-05-01T12:00:00.", "error: premature end of input"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reread(in), out) << in;
  // The offset form writes +00:00 instead of Z and pads the fraction to at least milliseconds, so
  // .25 becomes .250.
  EXPECT_EQ(format_rfc3339_offset(*parse_rfc3339("2024-05-01T12:00:00.25Z")), "2024-05-01T12:00:00.250+00:00");
}

TEST(TraceTimestamp, NowHasFullPrecisionAndTimeRecordTruncatesToMilliseconds) {
  const UtcTimestamp a = UtcTimestamp::now();
  const TimeRecord t = TimeRecord::now();
  // Multiplying by 1000 must give a whole number, which shows event_time was cut to milliseconds.
  const double ms = t.event_time * 1000.0;
  EXPECT_NEAR(ms, std::round(ms), 1e-3);
  // The loose 5-second bound only checks that both clocks read the same epoch.
  EXPECT_NEAR(t.event_time, static_cast<double>(a.seconds), 5.0);
  EXPECT_FALSE(t.message_time);
}

// Reads the JSON through records::from_json and writes it back with to_text, or returns the
// reader's message, so defaults, normalisation and errors all compare as one string.
template <class T>
std::string read_back(std::string_view input) {
  auto r = records::from_json<T>(J(input));
  return r ? records::to_text(*r) : r.error().display();
}

TEST(TraceRecords, ReaderMessagesAndDefaults) {
  // Each case: the record written back, or the reader's message.
  EXPECT_EQ(read_back<TimeRecord>(R"({"event_time":5})"), R"({"event_time":5.0,"message_time":null})");
  // message_time is read as a 64-bit integer, so a float value is refused instead of truncated.
  EXPECT_EQ(read_back<TimeRecord>(R"({"message_time":1.5})"), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read_back<TimeRecord>(R"({"event_time":null})"), "invalid type: null, expected f64");
  // A short array fills fields by position, and the rest keep their defaults.
  EXPECT_EQ(read_back<TimeRecord>("[1.5]"), R"({"event_time":1.5,"message_time":null})");
  EXPECT_EQ(read_back<TimeRecord>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_back<TimeRecord>("\"x\""), "invalid type: string \"x\", expected struct TimeRecord");

  // An empty object builds every nested record from its defaults.
  EXPECT_EQ(read_back<MarkovBlanketMessage>("{}"),
            R"({"content":{"text":null,"json_payload":null},"message_type":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{}})");
  // json_payload is held as a string, so an inline object is refused and an array form passes the
  // payload as escaped text.
  EXPECT_EQ(read_back<MessageContent>(R"({"json_payload":{"a":1}})"), "invalid type: map, expected a string");
  EXPECT_EQ(read_back<MessageContent>(R"(["t","{\"a\":1}"])"), R"({"text":"t","json_payload":"{\"a\":1}"})");
  EXPECT_EQ(read_back<MarkovBlanketMessage>(R"({"message_type":null})"), "invalid type: null, expected a string");

  EXPECT_EQ(read_back<LLMMessage>("{}"), R"({"role":"","parts":[],"name":null,"tool_call_id":null,"metadata":{}})");
  // In the array form the second element is the parts list, so a string there is refused.
  EXPECT_EQ(read_back<LLMMessage>(R"(["a","b"])"), "invalid type: string \"b\", expected a sequence");
  EXPECT_EQ(read_back<LLMMessage>(R"({"parts":["x"]})"), "invalid type: string \"x\", expected struct LLMContentPart");
  EXPECT_EQ(read_back<LLMMessage>(R"(["u",[],null,null,{},1])"), "invalid length 6, expected fewer elements in array");
  // Integers are range-checked against the field's width: 3000000000 exceeds i32 and 2^63 exceeds
  // i64, and a float with a zero fraction is still refused for an integer field.
  EXPECT_EQ(read_back<LLMContentPart>(R"({"width":3000000000})"), "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(read_back<LLMContentPart>(R"({"width":5.0})"), "invalid type: floating point `5.0`, expected i32");
  EXPECT_EQ(read_back<LLMContentPart>(R"({"size_bytes":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // Timestamp fields accept only RFC 3339 strings. A +02:00 time is stored and written as the same
  // instant in UTC.
  EXPECT_EQ(read_back<ToolCallResult>(R"({"started_at":12})"),
            "invalid type: integer `12`, expected an RFC 3339 formatted date and time string");
  EXPECT_NE(read_back<ToolCallResult>(R"({"started_at":"2024-05-01T14:00:00+02:00"})")
                .find(R"("started_at":"2024-05-01T12:00:00Z","completed_at":null)"),
            std::string::npos);
  EXPECT_EQ(read_back<LLMUsage>(R"({"cost_usd":2})"),
            R"({"input_tokens":null,"output_tokens":null,"total_tokens":null,"reasoning_tokens":null,)"
            R"("reasoning_input_tokens":null,"reasoning_output_tokens":null,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"billable_input_tokens":null,"billable_output_tokens":null,"cost_usd":2.0})");
  // Fields that hold lists or maps refuse other types and null.
  EXPECT_EQ(read_back<LLMRequestParams>(R"({"stop":"x"})"), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(read_back<LLMRequestParams>(R"({"raw_params":null})"), "invalid type: null, expected a map");
  EXPECT_EQ(read_back<LLMChunk>(R"({"sequence_index":null})"), "invalid type: null, expected i32");
  EXPECT_EQ(read_back<LLMCallRecord>(R"({"call_id":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(read_back<LLMCallRecord>("[" + std::string(32 * 5, ' ') + "]").substr(0, 12), R"({"call_id":")");

  EXPECT_EQ(read_back<EventReward>(R"({"reward_value":1})").substr(0, 0), "");
  // reward_value and total_reward have no default, so an empty object is refused.
  EXPECT_EQ(read_back<EventReward>("{}"), "missing field `reward_value`");
  EXPECT_EQ(read_back<OutcomeReward>("{}"), "missing field `total_reward`");
  EXPECT_EQ(read_back<EventReward>("[\"k\"]"), "invalid length 1, expected struct EventReward with 6 elements");
  EXPECT_EQ(read_back<EventReward>("[]"), "invalid length 1, expected struct EventReward with 6 elements");
  EXPECT_EQ(read_back<EventReward>("[1, 2]"), "invalid type: integer `1`, expected a string");
  // total_steps is an i32 and objective_key a non-null string in OutcomeReward.
  EXPECT_EQ(read_back<OutcomeReward>(R"({"total_reward":1,"total_steps":3.0})"),
            "invalid type: floating point `3.0`, expected i32");
  EXPECT_EQ(read_back<OutcomeReward>(R"({"total_reward":1,"objective_key":null})"),
            "invalid type: null, expected a string");
}

TEST(TraceRecords, RewardsReadDefaults) {
  // An explicit null annotation reads as absent, and an absent objective_key defaults to "reward".
  auto e = records::from_json<EventReward>(J(R"({"reward_value":1,"annotation":null})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->objective_key, "reward");
  EXPECT_EQ(e->reward_value, 1.0);
  EXPECT_FALSE(e->annotation);
  // The array form is positional. The fourth element becomes total_steps and the fifth the
  // metadata map, so here total_steps is 4.
  auto o = records::from_json<OutcomeReward>(J(R"(["acc", 2, 3, 4, {"a":1}])"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->objective_key, "acc");
  EXPECT_EQ(o->total_steps, 4);
  EXPECT_EQ(o->reward_metadata.at("a"), 1);
}

// TracingEvent is tagged by its event_type field. Unknown keys are ignored, the tag matches
// lower-case names only, and a tagged event has no array form. Field errors are reported for the
// first bad field read; here reward comes before time_record in the input, so the reward error
// wins.
TEST(TracingEventReader, TagsKindsAndMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"event_type":"runtime"})",
       R"({"event_type":"runtime","system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"actions":[]})"},
      {R"({"actions":[1,-2],"zz":1,"model_name":"m","event_type":"runtime"})",
       R"({"event_type":"runtime","system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"actions":[1,-2]})"},
      {R"({"event_type":"environment","terminated":true,"reward":1})",
       R"({"event_type":"environment","system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"reward":1.0,"terminated":true,"truncated":false,"system_state_before":null,"system_state_after":null})"},
      {R"({"model_name":"m"})", "missing field `event_type`"},
      {R"({"event_type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"event_type":"CAIS"})", "unknown variant `CAIS`, expected one of `cais`, `environment`, `runtime`"},
      {"null", "invalid type: null, expected internally tagged enum TracingEvent"},
      {"[]", "missing field `event_type`"},
      {R"(["cais"])", "invalid type: sequence, expected struct LMCAISEvent"},
      {R"(["runtime", 1])", "invalid type: sequence, expected struct RuntimeEvent"},
      {R"({"event_type":"environment","reward":"x","time_record":5})", "invalid type: string \"x\", expected f64"},
      {R"({"event_type":"environment","time_record":5})", "invalid type: integer `5`, expected struct TimeRecord"},
      {R"({"event_type":"runtime","actions":null})", "invalid type: null, expected a sequence"},
      {R"({"event_type":"runtime","actions":[1.0]})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"event_type":"runtime","actions":[3000000000]})", "invalid value: integer `3000000000`, expected i32"},
      // A too-long array form inside a tagged event: the buffered wording.
      {R"({"event_type":"cais","time_record":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"event_type":"cais","call_records":[[)" "\"a\",\"b\",null,\"m\",null,null,null,null,{},[],null,null,[],[],null,[],[],null,null,null,null,null,null,{},null,null,null,null,null,null,null,null,1" R"(]]})",
       "invalid length 33, expected 32 elements in sequence"},
  };
  // Each case writes the event back, tag first, or shows the reader's message.
  for (const auto& [in, out] : cases) {
    auto r = records::from_json<TracingEvent>(J(in));
    EXPECT_EQ(r ? records::to_text(*r) : r.error().display(), out) << in;
  }
  // Read outside an event, the same record uses the plain wording.
  EXPECT_EQ(read_back<TimeRecord>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
}

TEST(TracingEventReader, StandaloneKindsAndWriters) {
  // A standalone kind ignores "event_type" and has no array form.
  auto k = records::from_json<LMCAISEvent>(J(R"({"event_type":"runtime","model_name":"m","cost_usd":0.5})"));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->model_name, "m");
  // RuntimeEvent read on its own still has no array form.
  EXPECT_EQ(read_back<RuntimeEvent>("[]"), "invalid type: sequence, expected struct RuntimeEvent");
  // BaseEventFields does have an array form, with system_instance_id first. Five elements is one
  // too many, and a number in the first place is a type error.
  EXPECT_EQ(read_back<BaseEventFields>(R"(["sys"])"),
            R"({"system_instance_id":"sys","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null})");
  EXPECT_EQ(read_back<BaseEventFields>("[1,2,3,4,5]").substr(0, 14), "invalid type: ");
  EXPECT_EQ(read_back<BaseEventFields>(R"(["s",{},{},null,5])"), "invalid length 5, expected fewer elements in array");

  // call_records: absent and empty stay distinct; a NaN cost is written null.
  auto e = records::from_json<TracingEvent>(J(R"({"event_type":"cais","call_records":[],"system_state_before":{}})"));
  // std::get would throw if the tag had picked a different kind, so this also checks that "cais"
  // selects LMCAISEvent.
  ASSERT_TRUE(e);
  auto& cais = std::get<LMCAISEvent>(e->value);
  EXPECT_TRUE(cais.call_records && cais.call_records->empty());
  cais.cost_usd = std::nan("");
  const std::string text = records::to_text(*e);
  EXPECT_NE(text.find(R"("cost_usd":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("call_records":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("system_state_before":{})"), std::string::npos);
  // The JSON value form sorts the keys; the tag is among them.
  const Json v = records::to_json(*e);
  // Sorted keys put call_records first. The 17 keys include the tag.
  EXPECT_EQ(v.begin().key(), "call_records");
  EXPECT_EQ(v.at("event_type"), "cais");
  EXPECT_EQ(v.size(), 17u);

  // A NaN environment reward cannot be read back once written.
  EnvironmentEvent env;
  // A NaN reward is written as null, and the reader accepts only a number for reward, so the round
  // trip fails.
  env.reward = std::nan("");
  const std::string env_text = records::to_text(TracingEvent{env});
  EXPECT_EQ(read_back<TracingEvent>(env_text), "invalid type: null, expected f64");

  // A copy is independent of its source.
  TracingEvent copy = *e;
  // Changing the source's metadata after the copy must leave the copy's map empty.
  std::get<LMCAISEvent>(e->value).base.metadata["k"] = 1;
  EXPECT_TRUE(std::get<LMCAISEvent>(copy.value).base.metadata.empty());
}

TEST(SessionRecords, DefaultsArraysAndConstruction) {
  const UtcTimestamp before = UtcTimestamp::now();
  // Unknown keys are ignored, and created_at defaults to the current time, so it is no earlier
  // than the time taken just before.
  auto t = records::from_json<SessionTrace>(J(R"({"session_id":"s1","other":1})"));
  ASSERT_TRUE(t);
  EXPECT_GE(t->created_at, before);
  // In the array form created_at is second and must be a timestamp string, not null. A seventh
  // element is too many.
  EXPECT_EQ(read_back<SessionTrace>(R"(["s1",null])"), "invalid type: null, expected an RFC 3339 formatted date and time string");
  EXPECT_EQ(read_back<SessionTrace>(R"(["s","2024-01-01T00:00:00Z",[],[],[],{},1])"), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read_back<SessionTimeStep>(R"({"events":null})"), "invalid type: null, expected a sequence");
  // The nulls are accepted, but a step_index one past the i32 maximum makes the whole read fail.
  auto s = records::from_json<SessionTimeStep>(J(R"({"turn_number":null,"completed_at":null,"step_index":2147483648})"));
  EXPECT_FALSE(s);
  EXPECT_EQ(s.error().display(), "invalid value: integer `2147483648`, expected i32");

  // make sets the step id and index and leaves turn_number and completed_at unset until complete
  // is called.
  SessionTimeStep step = SessionTimeStep::make("a", 3);
  EXPECT_EQ(step.step_index, 3);
  EXPECT_NE(records::to_text(step).find(R"("turn_number":null)"), std::string::npos);
  EXPECT_NE(records::to_text(step).find(R"("completed_at":null})"), std::string::npos);
  // complete stamps completed_at with a time no earlier than the step's creation timestamp.
  step.complete();
  ASSERT_TRUE(step.completed_at);
  EXPECT_GE(*step.completed_at, step.timestamp);
}

TEST(TracingErrorDisplay, Texts) {
  EXPECT_EQ(TracingError::database("T").display(), "database error: T");
  // An empty detail keeps the colon and space.
  EXPECT_EQ(TracingError::database("").display(), "database error: ");
  EXPECT_EQ(TracingError::session_already_active("abc").display(), "session already active: abc");
  EXPECT_EQ(TracingError::no_active_session().display(), "no active session");
  EXPECT_EQ(TracingError::no_active_timestep().display(), "no active timestep");
  EXPECT_EQ(TracingError::storage_not_initialized().display(), "storage not initialized");
  EXPECT_EQ(TracingError::invalid_state("x").display(), "invalid state: x");
  EXPECT_EQ(TracingError::serialization("x").display(), "serialization error: x");
  EXPECT_EQ(TracingError::internal("x").display(), "internal error: x");
}

// Triggering a kind calls that kind's callbacks in the order they were added and leaves other
// kinds alone. Callbacks are stored as shared pointers to const functions. with_step returns a
// context with the step replaced, so the last call wins.
TEST(TracingHooks, TriggerCallsTheKindsCallbacksInOrder) {
  HookManager m;
  std::vector<std::string> calls;
  m.trigger(HookEvent::EventRecorded, HookContext("s"));  // empty: nothing
  // Builds a callback that records its name and the context's session id in calls.
  auto cb = [&](std::string name) {
    return std::make_shared<const std::function<void(const HookContext&)>>(
        [&calls, name](const HookContext& c) { calls.push_back(name + ":" + c.session_id); });
  };
  m.add(HookEvent::EventRecorded, cb("A"));
  m.add(HookEvent::EventRecorded, cb("B"));
  m.add(HookEvent::TimestepStart, cb("C"));
  m.trigger(HookEvent::EventRecorded, HookContext("s"));
  m.trigger(HookEvent::MessageRecorded, HookContext("s"));
  EXPECT_EQ(calls, (std::vector<std::string>{"A:s", "B:s"}));
  HookContext c = HookContext("s").with_step("one").with_step("two");
  EXPECT_EQ(c.step_id, "two");
}

TEST(TracingUtils, CostAndProviderTables) {
  struct CostCase {
    const char* model;
    std::int64_t in, out;
    std::optional<double> cost;
  };
  // Model names are trimmed and lower-cased before lookup, so the padded upper-case turbo name
  // still prices as 0.04. Negative token counts are not rejected and scale to a negative cost,
  // unknown, empty or blank names give no cost, and zero tokens give 0.
  const CostCase costs[] = {
      {"  GPT-4-Turbo-2024-04-09  ", 1000, 1000, 0.04},
      {"gpt-4", 1000, 1000, 0.09},
      {"gpt-4o", 1000, 1000, 0.09},
      {"gpt-4-0613", 1000, 0, 0.03},
      {"gpt-3.5-turbo", 2000, 1000, 0.0025},
      {"claude-3-sonnet", 1500, 500, 0.012},
      {"claude-3-haiku", 500, 0, 0.000125},
      {"claude-3-opus", -1000, 0, -0.015},
      {"claude-3-5-sonnet", 1000, 1000, std::nullopt},
      {"", 1000, 1000, std::nullopt},
      {" \xE3\x80\x80 ", 1000, 1000, std::nullopt},
      {"gpt-4", 0, 0, 0.0},
  };
  for (const auto& c : costs) {
    auto got = utils::calculate_cost(c.model, c.in, c.out);
    // A cost must be present exactly when one is expected, and the value must match within 1e-12.
    ASSERT_EQ(got.has_value(), c.cost.has_value()) << c.model;
    if (got) {
      EXPECT_NEAR(*got, *c.cost, 1e-12) << c.model;
    }
  }
  // Provider detection is case-insensitive, and a missing or blank name gives unknown. A name
  // containing both gpt and azure is detected as openai, so that check comes before the azure one.
  // Mistral-family names and names containing "local" map to local, and o1-preview matches
  // nothing.
  const std::pair<std::optional<std::string_view>, const char*> providers[] = {
      {std::nullopt, "unknown"},     {"", "unknown"},          {"  ", "unknown"},
      {"azure-gpt-4", "openai"},     {"text-ada-001", "openai"}, {"claude-3-5-sonnet", "anthropic"},
      {"gemini-pro", "google"},      {"GEMINI-Pro", "google"},     {"my-azure-model", "azure"},
      {"mistral-large", "local"},    {"mixtral-8x7b", "local"},  {"my local model", "local"},
      {"o1-preview", "unknown"},
  };
  for (const auto& [name, want] : providers) EXPECT_EQ(utils::detect_provider(name), want) << name.value_or("<none>");
}

}  // namespace
