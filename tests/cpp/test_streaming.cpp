// Stream configuration, messages, endpoints and the job streamer (against a
// scripted server).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "records.hpp"
#include "streaming/config.hpp"
#include "streaming/endpoints.hpp"
#include "streaming/streamer.hpp"
#include "streaming/types.hpp"
#include "support/io_runner.hpp"
#include "support/scripted_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using streaming::JobStreamer;
using streaming::StreamConfig;
using streaming::StreamEndpoints;
using streaming::StreamMessage;
using streaming::StreamType;
using testsupport::Answer;
using testsupport::RecordedRequest;
using testsupport::ScriptedServer;

// A parse failure is reported as a non-fatal test failure and yields null, so the test carries on.
json parse(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v) ADD_FAILURE() << v.error().display();
  return v ? std::move(v).value() : json();
}

// ---------------------------------------------------------------------------
// Configuration

TEST(StreamConfig, PresetsAndFilters) {
  const StreamConfig d = StreamConfig::defaults();
  // The default exclusion matches the whole type only, so "sft.loss.x" passes.
  EXPECT_FALSE(d.should_include_event(parse(R"({"type":"sft.loss"})")));
  EXPECT_TRUE(d.should_include_event(parse(R"({"type":"sft.loss.x"})")));
  EXPECT_TRUE(d.should_include_event(parse(R"({"level":"x"})")));  // no type: the empty text
  EXPECT_TRUE(StreamConfig::all().should_include_event(parse(R"({"type":"sft.loss"})")));
  for (auto t : {StreamType::Status, StreamType::Events, StreamType::Metrics, StreamType::Timeline}) {
    EXPECT_TRUE(d.is_stream_enabled(t));
  }
  // The presets differ in poll interval and in which streams they enable.
  EXPECT_EQ(StreamConfig::minimal().poll_interval_secs, 5.0);
  EXPECT_FALSE(StreamConfig::minimal().is_stream_enabled(StreamType::Events));
  EXPECT_EQ(StreamConfig::metrics_only().poll_interval_secs, 1.0);
  EXPECT_TRUE(StreamConfig::metrics_only().is_stream_enabled(StreamType::Metrics));

  // This preset filters on the level, case-sensitively, and an event with no level is left out.
  const StreamConfig errors = StreamConfig::errors_only();
  EXPECT_FALSE(errors.should_include_event(parse(R"({"type":"t"})")));
  EXPECT_TRUE(errors.should_include_event(parse(R"({"type":"t","level":"warning"})")));
  EXPECT_FALSE(errors.should_include_event(parse(R"({"type":"t","level":"Warning"})")));

  // Once a type is included, only included types pass.
  StreamConfig c = StreamConfig::all();
  c.include_event_type("a");
  EXPECT_TRUE(c.should_include_event(parse(R"({"type":"a"})")));
  EXPECT_FALSE(c.should_include_event(parse(R"({"type":"b"})")));
  c.exclude_event_type("a");  // exclusions come first
  EXPECT_FALSE(c.should_include_event(parse(R"({"type":"a"})")));
  StreamConfig none = StreamConfig::all();
  // An empty level list admits no level, not even an empty one.
  none.with_levels({});
  EXPECT_FALSE(none.should_include_event(parse(R"({"type":"a","level":""})")));
  // The setters return the config for chaining, and enabling a stream after disabling it restores
  // it.
  none.disable_stream(StreamType::Events).enable_stream(StreamType::Events);
  EXPECT_TRUE(none.is_stream_enabled(StreamType::Events));
}

TEST(StreamConfig, SamplingHashesTheCompactSortedText) {
  // SipHash-1-3 with a zero key, as CPython hashes bytes under PYTHONHASHSEED=0.
  EXPECT_EQ(streaming::siphash13("a"), 4644417185603328019ULL);
  EXPECT_EQ(streaming::siphash13("abcdefghijklmnop"), 10733781318231302930ULL);
  const json event = parse(R"({"type":"a"})");
  // The hash divided by 2^64 is about 0.6245. The event passes at a rate of 0.7 and not at 0.6, so
  // it is kept when that fraction lies below sample_rate.
  EXPECT_NEAR(static_cast<double>(streaming::event_sample_hash(event)) / 18446744073709551616.0, 0.6245, 1e-4);
  StreamConfig c = StreamConfig::all();
  c.sample_rate = 0.7;
  EXPECT_TRUE(c.should_include_event(event));
  c.sample_rate = 0.6;
  EXPECT_FALSE(c.should_include_event(event));
  // The decision depends on the content only, not on the members' order.
  EXPECT_EQ(streaming::event_sample_hash(parse(R"({"b":1,"a":2})")),
            streaming::event_sample_hash(parse(R"({"a":2,"b":1})")));
  // A NaN rate keeps every event here and a negative rate drops it.
  c.sample_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(c.should_include_event(event));
  c.sample_rate = -1.0;
  EXPECT_FALSE(c.should_include_event(event));
}

// ---------------------------------------------------------------------------
// Messages and endpoints

TEST(StreamMessages, KeysAndTimestamps) {
  // An event's key is "event:" plus its seq, and type and level are copied when present.
  const auto e = StreamMessage::event("j", parse(R"({"seq":12,"type":"t","level":"info"})"), 12);
  EXPECT_EQ(e.key(), "event:12");
  EXPECT_EQ(*e.event_type, "t");
  EXPECT_EQ(*e.level, "info");
  // A non-string type leaves event_type unset.
  EXPECT_FALSE(StreamMessage::event("j", parse(R"({"type":5})"), 0).event_type);

  // A metric key is "metric:<name>:<step>", with "unknown" and 0 when those are absent.
  auto metric = StreamMessage::plain(StreamType::Metrics, "j", json::object());
  EXPECT_EQ(metric.key(), "metric:unknown:0");
  auto status = StreamMessage::plain(StreamType::Status, "j", parse(R"({"status":3})"));
  // A status key ends in the message's timestamp, so two status messages differ by time.
  EXPECT_EQ(status.key(), "status:unknown:" + status.timestamp);
  // An empty phase leaves "timeline::" at the start of the key.
  auto timeline = StreamMessage::timeline("j", "", json::object());
  EXPECT_EQ(timeline.key().substr(0, 10), "timeline::");

  // stream_type is written first, and unset optional fields are written as null.
  EXPECT_EQ(records::to_text(status).substr(0, 30), R"({"stream_type":"status","times)");
  EXPECT_NE(records::to_text(status).find(R"("seq":null,"step":null,"phase":null,"event_type":null,"level":null})"),
            std::string::npos);

  using std::chrono::system_clock;
  // Builds a time point from nanoseconds since the epoch.
  const auto at = [](long long ns) { return system_clock::time_point(std::chrono::nanoseconds(ns)); };
  // A zero fraction prints no digits. Otherwise the fraction prints 3, 6 or 9 digits, the fewest
  // that hold it: 120 ms gives .120, 120 µs gives .000120 and 1 ns needs nine.
  EXPECT_EQ(streaming::rfc3339_utc(at(0)), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(streaming::rfc3339_utc(at(1'700'000'000'120'000'000LL)), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(streaming::rfc3339_utc(at(1'700'000'000'000'120'000LL)), "2023-11-14T22:13:20.000120+00:00");
  EXPECT_EQ(streaming::rfc3339_utc(at(951'782'400'000'000'001LL)), "2000-02-29T00:00:00.000000001+00:00");
  EXPECT_TRUE(std::regex_match(streaming::now_rfc3339(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(StreamEndpoints, PathSets) {
  const auto l = StreamEndpoints::learning("j1");
  EXPECT_EQ(*l.status, "/learning/jobs/j1");
  EXPECT_EQ(*l.timeline, "/learning/jobs/j1/timeline");
  const auto p = StreamEndpoints::prompt_learning("j1");
  EXPECT_EQ(*p.events, "/api/v1/offline/jobs/j1/events");
  EXPECT_FALSE(p.timeline);
  EXPECT_TRUE(p.all_timeline_endpoints().empty());
  // events_stream_url returns a Result holding an optional, so two dereferences reach the text:
  // the events path plus "/stream".
  EXPECT_EQ(**p.events_stream_url(), "/api/v1/offline/jobs/j1/events/stream");
  EXPECT_EQ(*StreamEndpoints::sft("j").metrics, "/sft/jobs/j/metrics");
  EXPECT_EQ(*StreamEndpoints::graph_optimization("j").status, "/graphs/optimization/jobs/j");
  auto chain = StreamEndpoints::learning("j");
  // Strict fallbacks are kept after the built path, in the order added.
  chain.with_event_strict("A").with_event_strict("B");
  EXPECT_EQ(chain.all_event_endpoints(), (std::vector<std::string>{"/learning/jobs/j/events", "A", "B"}));
  // Without an events path the URL is absent, which is not an error.
  EXPECT_FALSE(*StreamEndpoints{}.events_stream_url());
  // An id is one path segment: its "/", "?" and "#" cannot change the path.
  EXPECT_EQ(*StreamEndpoints::learning("a/b?c#d").status, "/learning/jobs/a%2Fb%3Fc%23d");
  EXPECT_EQ(*StreamEndpoints::learning("job_1-x.y~z").status, "/learning/jobs/job_1-x.y~z");
}

// A path built from an id that names no job is given out nowhere, not even
// as the event stream's: for ".." it would name another resource.
TEST(StreamEndpoints, NoEventStreamPathFromARefusedJobId) {
  // Each factory with the events path it builds for the id "j1".
  const struct {
    StreamEndpoints (*make)(std::string_view);
    const char* events;  // of the id "j1"
  } kinds[] = {
      {&StreamEndpoints::learning, "/learning/jobs/j1/events"},
      {&StreamEndpoints::prompt_learning, "/api/v1/offline/jobs/j1/events"},
      {&StreamEndpoints::sft, "/sft/jobs/j1/events"},
      {&StreamEndpoints::graph_optimization, "/graphs/optimization/jobs/j1/events"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.events);
    // The ids id_segment refuses. The URL is refused even though a fallback of the caller's own
    // follows.
    for (const char* id : {"", ".", ".."}) {
      StreamEndpoints e = kind.make(id);
      e.with_event_strict("/own/events");
      auto url = e.events_stream_url();
      ASSERT_FALSE(url.ok()) << id;
      EXPECT_EQ(url.error().display(), std::string("invalid input: invalid job id \"") + id + "\": it names no job");
    }
    EXPECT_EQ(**kind.make("j1").events_stream_url(), std::string(kind.events) + "/stream");
  }
  // Endpoints with only a status path give no stream URL and no error.
  StreamEndpoints own;
  own.status = "/s";
  EXPECT_FALSE(*own.events_stream_url());
}

// ---------------------------------------------------------------------------
// The streamer against a scripted server

using testsupport::json_answer;

// Answers by request target (path and query); unknown targets are 404.
class Routes {
 public:
  // A later set for the same target replaces the earlier answer.
  void set(std::string target, Answer a) {
    std::lock_guard lock(mutex_);
    routes_[std::move(target)] = std::move(a);
  }
  // Both methods take the mutex, since answer() runs in the server's handler while set() runs in
  // the test body.
  Answer answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(r.target);
    // Only the exact target matches, so a query string makes a different route.
    return it != routes_.end() ? it->second : json_answer(404, R"({"detail":"not found"})");
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Answer> routes_;
};

class StreamerTest : public ::testing::Test {
 protected:
  // Runs clear_http_client_env before each test through env_, so the environment does not change
  // how the client sends its requests.
  void SetUp() override { testsupport::clear_http_client_env(env_); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  // The base URL ends in "//", yet the recorded targets start with a single slash, so base and
  // path are joined without doubling it.
  JobStreamer streamer(StreamConfig config = StreamConfig::all()) {
    JobStreamer s(server_.base_url() + "//", "key", "j1");
    s.with_config(std::move(config));
    return s;
  }

  // Members are built in this order: routes_ exists before server_, whose script calls it, and
  // server_ is destroyed first.
  testsupport::EnvGuard env_;
  Routes routes_;
  ScriptedServer server_{[this](const RecordedRequest& r) { return routes_.answer(r); }};
  testsupport::IoRunner runner_;
};

// Records message keys and the lifecycle calls in the order the streamer makes them.
class Recorder : public streaming::StreamHandler {
 public:
  void handle(const StreamMessage& m) override { seen.push_back(m.key()); }
  void on_start(std::string_view job) override { seen.push_back("start:" + std::string(job)); }
  void on_complete(std::string_view job, std::optional<std::string_view> status) override {
    seen.push_back("complete:" + std::string(job) + ":" + std::string(status.value_or("-")));
  }
  void flush() override { seen.push_back("flush"); }
  std::vector<std::string> seen;
};

TEST_F(StreamerTest, EventsCursorCapAndDeduplication) {
  routes_.set("/learning/jobs/j1/events",
              json_answer(200, R"({"events":[{"seq":3,"type":"a"},{"seq":7,"type":"sft.loss"},{"type":"x"},)"
                               R"({"seq":5.0,"type":"y"},{"seq":7,"type":"b"}]})"));
  // The second answer is a bare array, read the same way as an "events" member.
  routes_.set("/learning/jobs/j1/events?since_seq=7", json_answer(200, R"([{"seq":8},{"type":"x"},{"seq":9}])"));
  StreamConfig config = StreamConfig::defaults();
  auto s = streamer(config);
  auto recorder = std::make_shared<Recorder>();
  s.add_handler(recorder);

  auto first = runner_.run(s.poll_events());
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->size(), 4u);  // sft.loss is dropped by the default filters
  EXPECT_EQ((*first)[1].seq, 0);  // no usable seq: message seq 0
  // The event with seq 5.0 also gets 0: a non-integer seq counts as none.
  EXPECT_EQ((*first)[2].seq, 0);
  // The cursor becomes 7, the largest seq in the answer, and the next poll sends it as since_seq.
  EXPECT_EQ(s.last_event_seq(), 7);
  // Two messages share the key event:0: the handler sees the first only.
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"event:3", "event:0", "event:7"}));

  // With a cap of 2 only seq 8 and the typeless event are taken.
  config.max_events_per_poll = 2;
  s.with_config(config);
  auto second = runner_.run(s.poll_events());
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(s.last_event_seq(), 8);  // the events after the cap are not looked at
  EXPECT_EQ(targets(), (std::vector<std::string>{"/learning/jobs/j1/events", "/learning/jobs/j1/events?since_seq=7"}));

  config.max_events_per_poll = 0;  // still one message
  s.with_config(config);
  routes_.set("/learning/jobs/j1/events?since_seq=8", json_answer(200, R"({"events":[{"seq":20},{"seq":21}]})"));
  EXPECT_EQ(runner_.run(s.poll_events())->size(), 1u);
}

// Each poll tries the primary path and then the fallbacks in order, stopping at the first answer
// that is not a 404.
TEST_F(StreamerTest, FallbackOnlyOn404AndQueriesJoinedWithAmpersand) {
  routes_.set("/ok/status", json_answer(200, R"({"status":"running"})"));
  routes_.set("/err/status", json_answer(500, "boom"));
  routes_.set("/fallback/events?x=1", json_answer(200, R"({"events":[{"seq":4}]})"));
  // since_seq joins with "&" when the path already has a query and with "?" otherwise.
  routes_.set("/fallback/events?x=1&since_seq=4", json_answer(200, R"({"events":{}})"));
  auto s = streamer();
  StreamEndpoints e;
  e.status = "/missing/status";
  e.with_status_strict("/ok/status").with_status_strict("/err/status");
  e.events = "/missing/events";
  e.with_event_strict("/fallback/events?x=1");
  s.with_endpoints(e);

  auto status = runner_.run(s.poll_status());
  ASSERT_TRUE(status.ok()) << status.error().display();
  EXPECT_EQ((**status)["status"], "running");
  EXPECT_EQ(runner_.run(s.poll_events())->size(), 1u);
  EXPECT_TRUE(runner_.run(s.poll_events())->empty());  // "events" is no array: nothing, no error
  // The targets show that the second poll starts again from the primary path instead of
  // remembering the fallback that answered.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/missing/status", "/ok/status", "/missing/events",
                                                 "/fallback/events?x=1", "/missing/events?since_seq=4",
                                                 "/fallback/events?x=1&since_seq=4"}));

  // A 500 stops the search: the paths after it are not tried.
  StreamEndpoints failing;
  failing.status = "/err/status";
  failing.with_status_strict("/ok/status");
  s.with_endpoints(failing);
  auto failed = runner_.run(s.poll_status());
  // The error is the HTTP response itself, with its status kept.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::HttpResponse);
  EXPECT_EQ(failed.error().as_http_response()->status, 500);
  EXPECT_EQ(targets().back(), "/err/status");

  // Every path 404, or none at all: an empty result, no error.
  StreamEndpoints missing;
  missing.status = "/nope";
  s.with_endpoints(missing);
  auto absent = runner_.run(s.poll_status());
  ASSERT_TRUE(absent.ok());
  // When every path answers 404, the result is ok and holds no status.
  EXPECT_FALSE(*absent);
  s.with_endpoints(StreamEndpoints{});
  const std::size_t before = server_.requests().size();
  // With no paths at all no request is sent.
  EXPECT_TRUE(runner_.run(s.poll_metrics())->empty());
  EXPECT_FALSE(*runner_.run(s.poll_status()));
  EXPECT_EQ(server_.requests().size(), before);
}

// The minimal preset leaves events and metrics disabled, so those polls return empty without
// sending anything.
TEST_F(StreamerTest, DisabledStreamsSendNothingAndMetricsAreRead) {
  routes_.set("/learning/jobs/j1/metrics",
              json_answer(200, R"({"metrics":[{"name":"loss","step":3},{"name":"acc","step":1.5}]})"));
  StreamConfig only_status = StreamConfig::minimal();
  auto s = streamer(only_status);
  EXPECT_TRUE(runner_.run(s.poll_events())->empty());
  EXPECT_TRUE(runner_.run(s.poll_metrics())->empty());
  EXPECT_TRUE(server_.requests().empty());

  s.with_config(StreamConfig::all());
  auto points = runner_.run(s.poll_metrics());
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0].step, 3);
  // The non-integer step 1.5 becomes 0, as an event's non-integer seq does.
  EXPECT_EQ((*points)[1].step, 0);
  EXPECT_EQ((*points)[0].key(), "metric:loss:3");
}

TEST_F(StreamerTest, RequestsCarryTheKeyAndJobIdsThatNameNoJobAreRefused) {
  routes_.set("/learning/jobs/j1", json_answer(200, R"({"status":"queued"})"));
  auto s = streamer();
  ASSERT_TRUE(runner_.run(s.poll_status()).ok());
  // Each request carries the key as a bearer token.
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer key");

  // The paths built for the id are refused, whichever stream reads them.
  JobStreamer dots(server_.base_url(), "key", "..");
  dots.with_config(StreamConfig::all());
  auto refused = runner_.run(dots.poll_status());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid input: invalid job id \"..\": it names no job");
  EXPECT_FALSE(runner_.run(dots.poll_events()).ok());
  EXPECT_FALSE(runner_.run(dots.poll_metrics()).ok());
  // stream_until_terminal fails with the same error before starting, and the request count stays
  // at 1.
  auto never_started = runner_.run(dots.stream_until_terminal());
  ASSERT_FALSE(never_started.ok());
  EXPECT_EQ(never_started.error().display(), refused.error().display());
  // Of the polls since the first, none reached the server for the refused id.
  EXPECT_EQ(server_.requests().size(), 1u);

  // The same id under paths of the caller's own is only a name.
  StreamEndpoints own;
  own.status = "/learning/jobs/j1";
  dots.with_endpoints(own);
  ASSERT_TRUE(runner_.run(dots.poll_status()).ok());
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Answers `status_path` "running" twice, then with the status `last`; every
// target under `events_path` with one event of seq 1; anything else 404.
ScriptedServer::Script running_twice_then(std::string status_path, std::string events_path, std::string last) {
  // The counter sits in a shared atomic, so copies of the script and concurrent requests share one
  // count. Status reads 1 and 2 answer "running", and read 3 onward gives `last`.
  auto status_reads = std::make_shared<std::atomic<int>>(0);
  return [=](const RecordedRequest& r) {
    if (r.target == status_path) {
      return json_answer(200, ++*status_reads < 3 ? R"({"status":"running"})" : R"({"status":")" + last + "\"}");
    }
    // A prefix match, so the since_seq queries get the same answer.
    if (r.target.rfind(events_path, 0) == 0) return json_answer(200, R"({"events":[{"seq":1,"type":"t"}]})");
    return json_answer(404, "{}");
  };
}

// A refused id leaves out only the paths built from it: the caller's own
// fallbacks are tried in order, and within the rounds a stream left with no
// path yields nothing, so the caller's status path is followed to the end.
TEST(JobStreamerRefusedId, TheCallersOwnPathsAreFollowed) {
  // Each combination gets a fresh runner and server, so the status counter starts at zero.
  for (const bool with_events : {true, false}) {
    for (const char* id : {"", ".", ".."}) {
      SCOPED_TRACE(std::string("id \"") + id + (with_events ? "\" with" : "\" without") + " an events path");
      testsupport::IoRunner runner;
      ScriptedServer server(running_twice_then("/own/status", "/own/events", "failed"));
      // The built paths are refused for these ids. Only the fallbacks added next can be used.
      StreamEndpoints own = StreamEndpoints::learning(id);
      // "/missing" answers 404, so each status read goes on to "/own/status".
      own.with_status_strict("/missing").with_status_strict("/own/status");
      if (with_events) own.with_event_strict("/own/events");
      StreamConfig config = StreamConfig::all();
      config.poll_interval_secs = 0.001;
      JobStreamer s(server.base_url(), "k", "j1");
      s.with_endpoints(own).with_config(config);

      // This poll uses status read 1, so inside stream_until_terminal read 2 says "running" and
      // read 3 "failed".
      auto status = runner.run(s.poll_status());
      ASSERT_TRUE(status.ok()) << status.error().display();
      EXPECT_EQ((**status)["status"], "running");
      auto events = runner.run(s.poll_events());
      if (with_events) {
        ASSERT_TRUE(events.ok()) << events.error().display();
        EXPECT_EQ(events->size(), 1u);
      } else {  // on its own, a poll with no path of the caller's is refused
        ASSERT_FALSE(events.ok());
        EXPECT_EQ(events.error().display(),
                  std::string("invalid input: invalid job id \"") + id + "\": it names no job");
      }
      // After the terminal status no events are read, so the target lists end with "/own/status".
      auto end = runner.run(s.stream_until_terminal());
      ASSERT_TRUE(end.ok()) << end.error().display();
      EXPECT_EQ((*end)["status"], "failed");

      std::vector<std::string> targets;
      for (const auto& r : server.requests()) targets.push_back(r.target);
      // The loop's events read sends since_seq=1, the cursor left by poll_events.
      const std::vector<std::string> expected =
          with_events ? std::vector<std::string>{"/missing", "/own/status", "/own/events", "/missing", "/own/status",
                                                 "/own/events?since_seq=1", "/missing", "/own/status"}
                      : std::vector<std::string>{"/missing", "/own/status", "/missing", "/own/status", "/missing",
                                                 "/own/status"};
      EXPECT_EQ(targets, expected);
    }
  }
}

// The value must be a string under "status" and exactly one of these lower-case words.
TEST(JobStreamerTerminal, ExactLowerCaseWords) {
  for (const char* word : {"succeeded", "completed", "failed", "error", "cancelled", "canceled", "paused"}) {
    EXPECT_TRUE(JobStreamer::is_terminal(json{{"status", word}})) << word;
  }
  // A different case, a non-string, another key, a bare string or null are not terminal.
  for (const json& other : {json{{"status", "Succeeded"}}, json{{"status", "running"}}, json{{"status", 1}},
                            json{{"state", "failed"}}, json("failed"), json()}) {
    EXPECT_FALSE(JobStreamer::is_terminal(other)) << other;
  }
}

// "/s" answers "running" twice and then "paused", giving three status reads with an events read
// after each non-terminal one.
TEST(JobStreamerLoop, PollsUntilTheStatusIsTerminal) {
  testsupport::IoRunner runner;
  ScriptedServer server(running_twice_then("/s", "/e", "paused"));
  JobStreamer s(server.base_url(), "k", "j");
  StreamEndpoints e;
  e.status = "/s";
  e.events = "/e";
  StreamConfig c = StreamConfig::all();
  c.poll_interval_secs = 0.05;
  s.with_endpoints(e).with_config(c);
  auto recorder = std::make_shared<Recorder>();
  s.add_handler(recorder);
  const auto started = std::chrono::steady_clock::now();
  auto end = runner.run(s.stream_until_terminal());
  ASSERT_TRUE(end.ok()) << end.error().display();
  EXPECT_EQ((*end)["status"], "paused");
  // Each of the two non-terminal rounds waits 50 ms before the next.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);  // two waits
  EXPECT_EQ(recorder->seen.front(), "start:j");
  // on_complete receives the final status, and flush comes after it as the last call.
  EXPECT_EQ(recorder->seen[recorder->seen.size() - 2], "complete:j:paused");
  EXPECT_EQ(recorder->seen.back(), "flush");
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  // The cursor from the first events answer, 1, is sent in the second events read.
  EXPECT_EQ(targets, (std::vector<std::string>{"/s", "/e", "/s", "/e?since_seq=1", "/s"}));
}

// When no status path answers, the loop stops with an error rather than polling without end.
TEST(JobStreamerLoop, EndsWithAnErrorInsteadOfSpinning) {
  testsupport::IoRunner runner;
  ScriptedServer server([](const RecordedRequest&) { return json_answer(404, "{}"); });
  JobStreamer s(server.base_url(), "k", "j");
  StreamConfig quick = StreamConfig::minimal();
  quick.poll_interval_secs = 0.001;
  s.with_config(quick);
  // The minimal preset polls only status, so the number of requests equals the number of rounds.
  auto no_answer = runner.run(s.stream_until_terminal());
  ASSERT_FALSE(no_answer.ok());
  EXPECT_EQ(no_answer.error().display(),
            "invalid input: no status path of job j answered in 10 rounds in a row (404 from /learning/jobs/j)");
  // kMaxRoundsWithoutStatus rounds, 10 by the error text, each sending one request.
  EXPECT_EQ(server.requests().size(), JobStreamer::kMaxRoundsWithoutStatus);

  s.with_endpoints(StreamEndpoints{});
  // With no status path at all the loop refuses to start.
  EXPECT_EQ(runner.run(s.stream_until_terminal()).error().display(), "invalid input: job j has no status path");

  const std::size_t sent = server.requests().size();
  // A negative, NaN, infinite or huge interval is refused as invalid input.
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    StreamConfig c = StreamConfig::all();
    c.poll_interval_secs = bad;
    s.with_config(c);
    auto refused = runner.run(s.stream_until_terminal());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidInput) << bad;
  }
  // The count stays where it was, so the interval is checked before any request.
  EXPECT_EQ(server.requests().size(), sent);  // refused before any request
}

// RecentKeys holds up to 3 keys. insert is true only for a key not currently held, and the oldest
// key is dropped to make room.
TEST(JobStreamerKeys, TheRememberedKeysAreBounded) {
  streaming::RecentKeys keys(3);
  EXPECT_TRUE(keys.insert("a"));
  EXPECT_FALSE(keys.insert("a"));
  for (std::string k : {"b", "c", "d"}) EXPECT_TRUE(keys.insert(k));
  EXPECT_EQ(keys.size(), 3u);
  // After b, c and d, "a" was the oldest and was dropped. Inserting it again drops b.
  EXPECT_TRUE(keys.insert("a"));  // forgotten: the oldest went first
  // d is still among the three keys held.
  EXPECT_FALSE(keys.insert("d"));
}

}  // namespace
