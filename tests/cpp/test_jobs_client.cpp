// The offline-jobs client against a scripted server: the error mapping,
// the requests it sends, and polling to the end with its backoff.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/client.hpp"
#include "api/jobs.hpp"
#include "events.hpp"
#include "sse.hpp"
#include "support/io_runner.hpp"
#include "support/scripted_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using api::OrvanClient;
using testsupport::Answer;
using testsupport::RecordedRequest;
using testsupport::ScriptedServer;

Answer answer(int status, std::string body, std::string type = "application/json") {
  Answer a;
  a.status = status;
  if (!type.empty()) a.headers = {{"Content-Type", type}};
  a.body = std::move(body);
  return a;
}

// Each HTTP error must map to a CoreError kind, and where display is non-null, to its exact text.
// The 401 and 403 texts carry the "authentication failed" prefix twice, and the body is quoted
// under body[0:200]. A 429 whose body is not JSON maps to Protocol; its text is left unchecked.
TEST(JobsErrorMapping, Table) {
  // The URL is fixed, so the rows differ only in status and body.
  const auto response = [](std::uint16_t status, std::string body) {
    return http::HttpError::from_response(status, "http://h/api/v1/offline/jobs", body);
  };
  const struct {
    http::HttpError error;
    CoreError::Kind kind;
    const char* display;
  } cases[] = {
      {response(401, "no"), CoreError::Kind::Authentication,
       "authentication failed: authentication failed: HTTP 401 for http://h/api/v1/offline/jobs: request_failed"
       " | body[0:200]=no"},
      {response(403, ""), CoreError::Kind::Authentication,
       "authentication failed: authentication failed: HTTP 403 for http://h/api/v1/offline/jobs: request_failed"
       " | body[0:200]="},
      {response(404, "gone"), CoreError::Kind::HttpResponse,
       "HTTP 404 for http://h/api/v1/offline/jobs: request_failed | body[0:200]=gone"},
      {response(500, "x"), CoreError::Kind::HttpResponse,
       "HTTP 500 for http://h/api/v1/offline/jobs: request_failed | body[0:200]=x"},
      {response(429, "not json"), CoreError::Kind::Protocol, nullptr},
      {http::HttpError::request({"connection refused", true, false, std::nullopt}), CoreError::Kind::Http,
       "http error: connection refused"},
      {http::HttpError::json_parse("expected value: <"), CoreError::Kind::Internal,
       "internal error: json parse error: expected value: <"},
      {http::HttpError::invalid_url("bad"), CoreError::Kind::Internal, "internal error: invalid url: bad"},
  };
  for (const auto& c : cases) {
    const CoreError e = api::jobs::map_http_error(c.error);
    // The original error's display is streamed out so a failing row can be identified.
    EXPECT_EQ(e.kind(), c.kind) << c.error.display();
    // Only the 429 row has a null display; for it only the kind is checked.
    if (c.display) {
      EXPECT_EQ(e.display(), c.display);
    }
  }
  // A 429 whose body holds a detail object of the rate-limit form maps to UsageLimit rather than
  // Protocol, and the payload names the API "jobs".
  const CoreError limited = api::jobs::map_http_error(
      response(429, R"({"detail":{"error":"rate_limit_exceeded","message":"slow down","limit":10,"current":11,)"
                    R"("tier":"free","retry_after_seconds":30,"upgrade_url":"https://u"}})"));
  EXPECT_EQ(limited.kind(), CoreError::Kind::UsageLimit);
  EXPECT_EQ(limited.as_usage_limit()->api, "jobs");
}

// The scripted server answers from answers_ in order and records each request's arrival time.
// answers_, next_ and arrivals_ are used both from the server's handler and from the test body, so
// every access holds mutex_.
class JobsClientTest : public ::testing::Test {
 protected:
  // Runs clear_http_client_env on env_ before each test, so every test starts from the same
  // environment.
  void SetUp() override { testsupport::clear_http_client_env(env_); }
  OrvanClient client() {
    // The base URL ends in "/", yet the targets checked below start "/api/v1/...", so the client
    // must join paths without doubling the slash.
    auto c = OrvanClient::create("sk", server_.base_url() + "/");
    if (!c) ADD_FAILURE() << c.error().display();
    return std::move(c).value();
  }
  // Restarts from the first answer. arrivals_ and the server's request list are not cleared, so
  // request indices keep counting across scripts.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    next_ = 0;
  }
  // Arrival times of the requests, relative to the first.
  std::vector<std::chrono::milliseconds> gaps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> out;
    // Each entry is the gap between consecutive arrivals, so n requests give n-1 gaps, and fewer
    // than two give none.
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(arrivals_[i] - arrivals_[i - 1]));
    }
    return out;
  }

  testsupport::EnvGuard env_;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  ScriptedServer server_{[this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    arrivals_.push_back(std::chrono::steady_clock::now());
    // With no script, every request gets 404 "{}".
    if (answers_.empty()) return answer(404, "{}");
    // The index is clamped, so the last answer repeats. For example, with four answers the fifth
    // and later requests all get the fourth.
    return answers_[std::min(next_++, answers_.size() - 1)];
  }};
  testsupport::IoRunner runner_;
};

TEST_F(JobsClientTest, RequestsAndTheirBodies) {
  // Extra fields in the reply are ignored, and only job_id is returned.
  script({answer(200, R"({"job_id":"j-1","extra":1})")});
  auto c = client();
  auto id = runner_.run(c.jobs().submit_raw_with_worker_token(nlohmann::json{{"algorithm", "mipro"}}, "t\tok"));
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(*id, "j-1");
  auto reqs = server_.requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/offline/jobs");
  // A tab inside the token is passed through as it is.
  EXPECT_EQ(reqs[0].header("X-OrvanTunnel-Worker-Token"), "t\tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");

  // An empty token is still sent, empty.
  ASSERT_TRUE(runner_.run(c.jobs().submit_raw_with_worker_token(nlohmann::json{{"kind", "k"}}, "")).ok());
  EXPECT_EQ(server_.requests()[1].header("X-OrvanTunnel-Worker-Token"), "");
  // The body is compact JSON with no added fields.
  EXPECT_EQ(server_.requests()[1].body, R"({"kind":"k"})");

  // A token that could end the header line is refused before sending.
  auto refused = runner_.run(c.jobs().submit_raw_with_worker_token(nlohmann::json{{"kind", "k"}}, "a\nb"));
  EXPECT_EQ(refused.error().display(), "validation error: invalid OrvanTunnel worker token");
  // The request count is still two, so the refused token never reached the server.
  EXPECT_EQ(server_.requests().size(), 2u);

  // The pause and cancel become requests 2 and 3, since the request list keeps growing across
  // scripts.
  script({answer(200, "{}")});
  ASSERT_TRUE(runner_.run(c.jobs().pause("a/b c", std::nullopt)).ok());
  ASSERT_TRUE(runner_.run(c.jobs().cancel("j", std::string("why \"not\""))).ok());
  reqs = server_.requests();
  EXPECT_EQ(reqs[2].method, "PATCH");
  // The job id is percent-encoded as a single path segment: '/' becomes %2F and the space becomes
  // %20.
  EXPECT_EQ(reqs[2].target, "/api/v1/offline/jobs/a%2Fb%20c");
  // A missing reason is sent as JSON null, and the keys come out sorted, "reason" before "status".
  EXPECT_EQ(reqs[2].body, R"({"reason":null,"status":"paused"})");
  // Quotes in the reason are escaped as JSON.
  EXPECT_EQ(reqs[3].body, R"({"reason":"why \"not\"","status":"cancelled"})");

  // An empty id and the dot segments "." and ".." are refused as InvalidInput by both get_status
  // and poll_until_complete.
  for (const char* id_text : {"", ".", ".."}) {
    auto r = runner_.run(c.jobs().get_status(id_text));
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << id_text;
    // Refused before the first read, not retried as failed reads.
    auto polled = runner_.run(c.jobs().poll_until_complete(id_text, 60, 0.5));
    EXPECT_EQ(polled.error().display(), r.error().display()) << id_text;
  }
  // Still four requests: none of the six id checks reached the server.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(JobsClientTest, UndecodableAnswers) {
  auto c = client();
  script({answer(200, "<html>", "text/html")});
  auto raw = runner_.run(c.jobs().submit_raw_with_worker_token(nlohmann::json{{"kind", "k"}}, std::nullopt));
  // rfind(prefix, 0) == 0 checks that the display starts with prefix. The raw submit and the typed
  // submit_gepa report the same bad body with different messages.
  EXPECT_EQ(raw.error().display().rfind("internal error: invalid JSON response: ", 0), 0u) << raw.error().display();
  api::types::GepaJobRequest typed;
  typed.container_url = "u";
  typed.env_name = "e";
  auto gepa = runner_.run(c.jobs().submit_gepa(typed));
  EXPECT_EQ(gepa.error().display().rfind("internal error: json parse error: ", 0), 0u) << gepa.error().display();
  script({answer(200, "")});
  auto empty = runner_.run(c.jobs().resume("j", std::nullopt));
  // An empty 200 body to resume is also an Internal error.
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::Internal);
}

TEST_F(JobsClientTest, PollSleepsTheIntervalAndBacksOffOnErrors) {
  auto c = client();
  script({answer(200, R"({"status":"running"})"), answer(500, "x"), answer(500, "x"),
          answer(200, R"({"status":"succeeded","best_reward":1})")});
  // The poll interval is 0.05 s: a running status, two 500s, then a succeeded status.
  auto done = runner_.run(c.jobs().poll_until_complete("j", 30, 0.05));
  ASSERT_TRUE(done.ok()) << done.error().display();
  EXPECT_EQ(done->status, api::types::PolicyJobStatus::Succeeded);
  const auto g = gaps();
  // Four requests give three gaps.
  ASSERT_EQ(g.size(), 3u);
  // running: the base; 1st error: the base; 2nd error: twice the base.
  EXPECT_GE(g[0], 50ms);
  EXPECT_GE(g[1], 50ms);
  EXPECT_GE(g[2], 100ms);
  // The upper bound catches a wait far beyond twice the base, not only its lower limit.
  EXPECT_LT(g[2], 400ms);
}

TEST_F(JobsClientTest, TenFailuresInARowEndThePollNineDoNot) {
  auto c = client();
  std::vector<Answer> nine_then_ok(9, answer(500, "x"));
  nine_then_ok.push_back(answer(200, R"({"status":"failed"})"));
  script(nine_then_ok);
  // Nine errors then a terminal "failed" status still end in a value, not an error. The 1 ms
  // interval keeps the nine backoff waits short.
  auto ok = runner_.run(c.jobs().poll_until_complete("j", 30, 0.001));
  ASSERT_TRUE(ok.ok()) << ok.error().display();

  // The single answer repeats for every request, so each read fails to decode; the tenth failure
  // in a row ends the poll with that error wrapped.
  script({answer(200, R"({"status":"bogus"})")});
  auto failed = runner_.run(c.jobs().poll_until_complete("j", 30, 0.001));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(),
            "internal error: too many consecutive errors polling job j: protocol error: invalid job status: bogus");
}

TEST_F(JobsClientTest, TimeoutsThatCannotBeWaitedAreRefusedBeforeAnyRequest) {
  auto c = client();
  script({answer(200, R"({"status":"running"})")});
  // Negative, NaN, infinite and 1e300 timeouts are all InvalidInput.
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    auto r = runner_.run(c.jobs().poll_until_complete("j", bad, 1));
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << bad;
  }
  auto zero = runner_.run(c.jobs().poll_until_complete("j", 0, 1));
  EXPECT_EQ(zero.error().display(), "timeout: job j did not complete within 0 seconds");
  EXPECT_TRUE(server_.requests().empty());
  // The deadline cuts a long sleep short; the timeout is shown rounded.
  const auto started = std::chrono::steady_clock::now();
  // The 1e12 s interval would never end on its own, so finishing under 2 s shows the deadline cut
  // the sleep short; 0.25 s is shown as 0.
  auto late = runner_.run(c.jobs().poll_until_complete("j", 0.25, 1e12));
  EXPECT_EQ(late.error().display(), "timeout: job j did not complete within 0 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Exactly one status read was made before the deadline.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(JobsClientTest, EventPollRaisesOnErrorAnswers) {
  config::CoreConfig config;
  // The backend URL ends with three slashes, yet the targets below hold a single slash.
  config.backend_url = server_.base_url() + "///";
  config.api_key = "";
  script({answer(500, R"({"detail":"x"})")});
  // since_seq -5 and limit 0 are passed through unchanged into the query.
  auto failed = runner_.run(events::poll_events(events::EventKind::Eval, "j", config, -5, 0));
  ASSERT_FALSE(failed.ok());
  // Unlike the jobs client, poll_events maps an HTML body on a 200 to Http, not Internal.
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::HttpResponse);
  EXPECT_EQ(failed.error().as_http_response()->status, 500);
  script({answer(401, "{}")});
  EXPECT_EQ(runner_.run(events::poll_events(events::EventKind::Eval, "j", config, {}, {})).error().kind(),
            CoreError::Kind::Authentication);
  script({answer(200, "<html>", "text/html")});
  EXPECT_EQ(runner_.run(events::poll_events(events::EventKind::Eval, "j", config, {}, {})).error().kind(),
            CoreError::Kind::Http);
  const auto reqs = server_.requests();
  EXPECT_EQ(reqs[0].target, "/api/v1/offline/jobs/j/events?since_seq=-5&limit=0");
  // An empty key is still sent ("Bearer " and nothing; the server trims the space).
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer");
  // The User-Agent header is set on event polls too.
  EXPECT_EQ(reqs[0].header("User-Agent"), "orvan-core/0.1");
  // Empty optionals leave out the query string altogether.
  EXPECT_EQ(reqs[1].target, "/api/v1/offline/jobs/j/events");
}

// The same engine client rejects a 5000-byte body with a fixed message, then still serves a
// 1000-byte body under the 1024-byte limit, so a failure does not break later sends.
TEST(EngineBodyLimit, LongerAnswersFailInsteadOfGrowing) {
  testsupport::IoRunner runner;
  ScriptedServer server([](const RecordedRequest& r) {
    return answer(200, std::string(r.target == "/big" ? 5000 : 1000, 'x'), "text/plain");
  });
  http_engine::ClientConfig config;
  config.max_body_size = 1024;
  auto client = http_engine::Client::create(config);
  http_engine::Request req;
  req.url = server.base_url() + "/big";
  auto big = runner.run(client->send(req));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text, "answer body larger than 1024 bytes");
  req.url = server.base_url() + "/small";
  EXPECT_EQ(runner.run(client->send(req))->body.size(), 1000u);
}

// ---------------------------------------------------------------------------
// Server-sent-event requests

boost::asio::awaitable<bool> ready_now(sse::EventStream& s) { co_return s.ready(); }

// EventStream::ready, asked where the stream's work runs, as it must be.
boost::asio::awaitable<bool> ready_on_its_thread(sse::EventStream& s) {
  // ready() is run on the stream's own executor and its result is awaited back on the caller's.
  co_return co_await boost::asio::co_spawn(s.executor(), ready_now(s), boost::asio::use_awaitable);
}

TEST(SseRequest, OpensAndReadsStreams) {
  testsupport::IoRunner runner;
  // The default route (used by /held) sends one event split mid-field across two pieces 20 ms
  // apart, then holds the connection open for 5 s.
  ScriptedServer server([](const RecordedRequest& r) {
    if (r.target == "/empty") return answer(200, "", "text/event-stream");
    if (r.target == "/missing") return answer(404, std::string(300, 'x'), "text/plain");
    if (r.target == "/bad") return answer(200, "data: \xFF\n\ndata: ok\n\n", "text/event-stream");
    Answer a = answer(200, "", "text/event-stream");
    a.pieces = {{0ms, "data: one\nda"}, {20ms, "ta: two\n\n"}};
    a.hold_open = 5s;
    return a;
  });
  // Reads items until next() yields nothing, which marks the end of the stream. Each item is
  // recorded as an event or an error, and reading stops at 11 so a stream that never ends cannot
  // hang the test.
  auto drain = [&](sse::EventStream& s) {
    std::vector<std::string> out;
    for (;;) {
      auto item = runner.run(s.next());
      if (!item) return out;
      out.push_back(*item ? "event:" + (*item)->data : "error:" + item->error().display());
      if (out.size() > 10) return out;
    }
  };
  // An empty event-stream body opens successfully and yields no items.
  auto empty = runner.run(sse::stream_sse_events(server.base_url() + "/empty", "GET", {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(drain(*empty).empty());

  // A 404 fails at open with message "sse_stream_failed", and the 300-byte body is cut to 200
  // bytes.
  auto missing = runner.run(sse::stream_sse_events(server.base_url() + "/missing", "GET", {}, std::nullopt, 5s));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().as_http_response()->message, "sse_stream_failed");
  EXPECT_EQ(missing.error().as_http_response()->body_snippet, std::string(200, 'x'));

  // "data: " takes bytes 0–5, so the bad byte is byte 6. The error item is followed by the next
  // event: one bad event does not end the stream.
  auto bad = runner.run(sse::stream_sse_events(server.base_url() + "/bad", "GET", {}, std::nullopt, std::nullopt));
  EXPECT_EQ(drain(*bad), (std::vector<std::string>{"error:protocol error: UTF8 error: invalid utf-8 sequence at byte 6",
                                                   "event:ok"}));
  EXPECT_TRUE(runner.run(ready_on_its_thread(*bad)));  // ended: the end is at hand

  // An open stream whose next event has not arrived has nothing at hand.
  auto open = runner.run(sse::stream_sse_events(server.base_url() + "/held", "GET", {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(open.ok());
  auto first = runner.run(open->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->data, "one\ntwo");
  // ready() is false while the server holds the connection with no further event.
  EXPECT_FALSE(runner.run(ready_on_its_thread(*open)));

  // The time-out bounds the stream's whole life.
  http_engine::HeaderMap headers;
  headers.add("Accept", "text/event-stream");
  const auto started = std::chrono::steady_clock::now();
  // The 300 ms time-out ends a stream the server would hold for 5 s: first the event, then a
  // transport error, all well under 3 s.
  auto held = runner.run(sse::stream_sse_events(server.base_url() + "/held", "POST", headers,
                                                nlohmann::json{{"b", 1}, {"a", 2}}, 300ms));
  ASSERT_TRUE(held.ok());
  const auto items = drain(*held);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "event:one\ntwo");
  EXPECT_EQ(items[1].rfind("error:protocol error: Transport error: ", 0), 0u) << items[1];
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const auto reqs = server.requests();
  // The JSON body is sent with sorted keys and a JSON Content-Type. A GET with no body sends no
  // Content-Type.
  EXPECT_EQ(reqs.back().body, R"({"a":2,"b":1})");
  EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].header("Content-Type"));

  const std::size_t sent = server.requests().size();
  auto method = runner.run(sse::stream_sse_events(server.base_url() + "/x", "GE T", {}, std::nullopt, std::nullopt));
  // A method containing a space is refused before any request; the request count is unchanged.
  EXPECT_EQ(method.error().display(), "invalid input: invalid HTTP method GE T: invalid HTTP method");
  EXPECT_EQ(server.requests().size(), sent);
}

// A body of tiny events that has arrived whole comes out in small batches,
// every item in order and with its own text: a batch is never everything
// the connection had buffered.
TEST(SseRequest, BatchesStayBoundedHoweverMuchHasArrived) {
  testsupport::IoRunner runner;
  constexpr std::size_t kUnits = 300'000;
  // Each unit adds one error item (the bad byte) and one event, so the stream yields 600000 items
  // in alternating order.
  const std::string unit = "\xFF\n\ndata:x\n\n";  // an error item, then an event
  std::string body;
  for (std::size_t i = 0; i < kUnits; ++i) body += unit;
  ScriptedServer server([&](const RecordedRequest&) { return answer(200, body, "text/event-stream"); });
  auto opened = runner.run(sse::stream_sse_events(server.base_url() + "/s", "GET", {}, std::nullopt, 30s));
  ASSERT_TRUE(opened.ok());
  // The pause lets the connection buffer all it holds before reading, so the batch bound is tested
  // against a full buffer.
  std::this_thread::sleep_for(200ms);  // the connection buffers all it holds

  std::size_t items = 0;
  std::size_t largest = 0;
  std::size_t wrong = 0;
  std::string first_wrong;
  for (;;) {
    // next_batch returns nothing at the end of the stream.
    auto batch = runner.run(opened->next_batch());
    if (!batch) break;
    largest = std::max(largest, batch->size());
    for (const sse::SseItem& item : *batch) {
      const std::size_t unit_no = items / 2;
      // Item 2u is the error of unit u, reported at byte u * unit.size(), its offset in the whole
      // body. For example, unit 2 reports byte 2 * unit.size(). Item 2u+1 is the event "x".
      const bool ok = items % 2 == 0
                          ? !item && item.error().display() == "protocol error: UTF8 error: invalid utf-8 sequence "
                                                               "at byte " + std::to_string(unit_no * unit.size())
                          : item && item->data == "x";
      // wrong++ == 0 holds only once, so only the first mismatch is kept for the message.
      if (!ok && wrong++ == 0) first_wrong = std::to_string(items) + ": " + (item ? item->data : item.error().display());
      ++items;
    }
  }
  EXPECT_EQ(items, 2 * kUnits);
  EXPECT_EQ(wrong, 0u) << "first at item " << first_wrong;
  // No batch may exceed 4096 items, although all 600000 were available at once.
  EXPECT_LE(largest, 4096u);
}

}  // namespace
