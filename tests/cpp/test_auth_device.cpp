/*
 * Tests the unauthenticated helpers in auth: minting a demo key, choosing between an environment,
 * stored or minted API key, starting a device session, and polling for its credentials. Each test
 * points a function at a ScriptedServer (which answers and records each request) or a RawServer
 * (one raw HTTP reply or a silent close per connection). It runs the coroutine to completion
 * through the fixture's IoRunner and checks both the result or error and what was sent. The
 * fixture gives every test its own temporary HOME and sets user and org identity variables, so the
 * tests can check that no request carries them. Proxy variables from the outer environment are
 * cleared before each test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "env.hpp"
#include "support/test_env.hpp"
#include "json_text.hpp"
#include "support/io_runner.hpp"
#include "support/scripted_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::EnvGuard;
using testsupport::RecordedRequest;
using testsupport::ScriptedServer;

// Builds an answer with a JSON content type; the status is used as given, including codes outside
// the standard set such as 599.
Answer answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// Answers with each scripted answer in turn, then repeats the last.
ScriptedServer::Script sequence(std::vector<Answer> answers) {
  // The mutex and queue sit behind a shared_ptr, so every copy of the returned script shares one
  // position in the sequence; the lock guards the queue against concurrent calls.
  auto state = std::make_shared<std::pair<std::mutex, std::deque<Answer>>>();
  state->second.assign(answers.begin(), answers.end());
  return [state](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    Answer a = state->second.front();
    // The last answer is never popped, so for {428, 200} the first call returns 428 and the second
    // and every later call return 200.
    if (state->second.size() > 1) state->second.pop_front();
    return a;
  };
}

// A base URL where nothing listens.
std::string dead_base() {
  // The server goes out of scope on return, leaving a URL with no listener; the tests use it for
  // failures below HTTP.
  ScriptedServer gone([](const RecordedRequest&) { return Answer{}; });
  return gone.base_url();
}

// One raw answer per connection, then the connection is closed; an empty
// answer closes it without a word (a failure below HTTP for the client).
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address leaves port 0, so the kernel picks a free loopback port, and getsockname
    // reads the chosen port back for base_url.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // The thread starts last, after answers_, fd_ and port_ are set, because serve reads them.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down and closing the listening socket makes an accept still blocked in serve fail, so
  // serve returns and join can finish even when fewer clients connected than answers were
  // scripted.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_.load(); }

 private:
  // Uses answers_ in order, one per accepted connection; after the last one it stops accepting, so
  // any further connection gets no reply.
  void serve() {
    for (const std::string& raw : answers_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads only up to the end of the headers and leaves any body unread, since the reply does
      // not depend on the request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before answering: the client may act on the answer before
      // this thread runs again.
      served_.fetch_add(1);
      // An empty entry writes nothing and just closes the connection; the negated cast discards
      // write's result without an unused-result warning.
      if (!raw.empty()) (void)!::write(c, raw.data(), raw.size());
      ::close(c);
    }
  }
  std::vector<std::string> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because serve increments it on its own thread while the test reads it through served.
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Builds a complete HTTP/1.1 response with the fixed reason phrase X, a Content-Length equal to
// the body's byte count, and Connection: close to match serve closing after each reply.
std::string raw_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class AuthDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl names the created directory afterwards; HOME
    // points there so credential storage lands in a throwaway directory.
    std::string tmpl = (fs::temp_directory_path() / "orvan-authdev-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    env_.set("HOME", home_.string());
    // The API key variable is removed so each test starts without one and sets it only where the
    // test needs it.
    env_.unset("ORVAN_API_KEY");
    // Identity the authenticated client would send; these requests must not.
    env_.set("ORVAN_USER_ID", "user-1");
    env_.set("ORVAN_ORG_ID", "org-1");
    for (const char* n : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(n);
  }
  void TearDown() override {
    // The error_code overload keeps cleanup from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Streams the header name with each check, so a failure shows which header was found.
  static void expect_anonymous(const RecordedRequest& r) {
    for (const char* h : {"Authorization", "X-User-ID", "X-Org-ID"}) EXPECT_FALSE(r.header(h)) << h;
  }

  // Runs the awaitable to completion on the fixture's IoRunner and returns its value, so tests
  // call the coroutine API synchronously.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runner_.run(std::move(op));
  }

  EnvGuard env_;
  fs::path home_;
  testsupport::IoRunner runner_;
};

// ------------------------------------------------------------ demo keys

TEST_F(AuthDevice, DemoKeyRequestIsAnonymousJsonOnTheCleanedBase) {
  ScriptedServer server([](const RecordedRequest&) { return answer(200, R"({"api_key": "sk-demo"})"); });
  // The environment key set here must not reach the request; expect_anonymous checks that no
  // Authorization header is sent.
  env_.set("ORVAN_API_KEY", "sk-user");
  struct Case {
    std::optional<std::uint32_t> ttl;
    const char* body;
  };
  // Without a ttl the body asks for 4 hours; 0 and the largest uint32 value are sent unchanged.
  for (Case c : {Case{std::nullopt, R"({"ttl_hours":4})"}, Case{0, R"({"ttl_hours":0})"},
                 Case{4294967295u, R"({"ttl_hours":4294967295})"}}) {
    // A base ending in two slashes must still yield the target /api/demo/keys, so trailing slashes
    // are expected to be stripped.
    auto r = run(auth::mint_demo_key(server.base_url() + "//", c.ttl));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "sk-demo");
    const RecordedRequest req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/demo/keys");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    expect_anonymous(req);
  }
}

TEST_F(AuthDevice, DemoKeyFailures) {
  struct Case {
    Answer answer;
    std::string expected;
    bool prefix_only = false;
  };
  // Non-2xx answers report the status, its reason phrase and the body trimmed of surrounding
  // whitespace, so an all-whitespace body leaves nothing after the colon. A 2xx answer needs a
  // JSON object with a non-empty api_key string. Unparsable JSON gives a parser-dependent message,
  // checked by prefix only.
  const Case cases[] = {
      {answer(500, " \n\t "), "demo key minting failed (500 Internal Server Error): "},
      {answer(404, "  no such route \n"), "demo key minting failed (404 Not Found): no such route"},
      {answer(599, "x"), "demo key minting failed (599 <unknown status code>): x"},
      {answer(200, R"({"api_key": ""})"), "no api_key in response"},
      {answer(200, R"({"api_key": 5})"), "no api_key in response"},
      {answer(200, R"({"api_key": null})"), "no api_key in response"},
      {answer(200, R"(["sk"])"), "no api_key in response"},
      {answer(200, "not json"), "invalid JSON: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedServer server([&](const RecordedRequest&) { return c.answer; });
    auto r = run(auth::mint_demo_key(server.base_url(), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Authentication);
    if (c.prefix_only) {
      // rfind at position 0 can only match at the start, so comparing its result to 0 is a
      // starts-with test.
      EXPECT_EQ(r.error().message().rfind(c.expected, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
  // An unreachable base fails before any HTTP answer and gets its own message prefix.
  auto r = run(auth::mint_demo_key(dead_base(), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to mint demo key: ", 0), 0u) << r.error().message();
}

TEST_F(AuthDevice, GetOrMintPrefersTheStoredKeyAndNeverStoresAMintedOne) {
  ScriptedServer server([](const RecordedRequest&) { return answer(200, R"({"api_key": "sk-minted"})"); });

  // With minting refused and no key in the environment or the store, the call fails without a
  // request; the count of one at the end shows this.
  auto denied = run(auth::get_or_mint_api_key(server.base_url(), false));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), CoreError::Kind::Authentication);
  EXPECT_EQ(denied.error().message(), "ORVAN_API_KEY is required but missing");

  auto minted = run(auth::get_or_mint_api_key(server.base_url(), true));
  ASSERT_TRUE(minted) << minted.error().display();
  EXPECT_EQ(*minted, "sk-minted");
  EXPECT_EQ(server.requests().back().body, R"({"ttl_hours":4})");
  // A minted key is returned but not persisted: no credentials directory appears under HOME.
  EXPECT_FALSE(fs::exists(home_ / ".orvan-ai"));

  // A stored key wins over minting, and an environment key wins over the stored one whether or not
  // minting is allowed; none of these three calls reaches the server.
  ASSERT_TRUE(auth::store_credentials({{"ORVAN_API_KEY", "sk-file"}}));
  EXPECT_EQ(*run(auth::get_or_mint_api_key(server.base_url(), true)), "sk-file");
  env_.set("ORVAN_API_KEY", "sk-env");
  for (bool allow : {true, false}) EXPECT_EQ(*run(auth::get_or_mint_api_key(server.base_url(), allow)), "sk-env");
  EXPECT_EQ(server.requests().size(), 1u);
}

// ------------------------------------------------------ device sessions

TEST_F(AuthDevice, InitReadsTheSessionAndItsLifetime) {
  struct Case {
    const char* expires_in;  // JSON text, nullptr: absent
    double expected_secs;
  };
  // expires_in counts only when it is a JSON integer that fits a signed 64-bit value. Absent,
  // fractional, string, null and 9223372036854775808 all fall back to 600 seconds, while
  // negatives, down to the lowest 64-bit value, are added as they are.
  const Case cases[] = {
      {nullptr, 600},     {"120", 120},          {"-5", -5},
      {"30.5", 600},      {"\"30\"", 600},       {"null", 600},
      {"9223372036854775808", 600},              {"-9223372036854775808", -9223372036854775808.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in ? c.expires_in : "absent");
    // The unknown field other must be ignored rather than rejected.
    std::string body = R"({"device_code": "dc-1", "verification_uri": "https://x/verify", "other": [1])";
    if (c.expires_in) body += std::string(R"(, "expires_in": )") + c.expires_in;
    body += "}";
    ScriptedServer server([&](const RecordedRequest&) { return answer(200, body); });
    // expires_at is the current time plus the lifetime, so it must fall between timestamps taken
    // before and after the call; with expires_in 120 and a call at 1000.0 it is 1120.0.
    const double before = auth::now_timestamp();
    auto r = run(auth::init_device_auth(server.base_url() + "/"));
    const double after = auth::now_timestamp();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->device_code, "dc-1");
    EXPECT_EQ(r->verification_uri, "https://x/verify");
    EXPECT_GE(r->expires_at, before + c.expected_secs);
    EXPECT_LE(r->expires_at, after + c.expected_secs);
    const RecordedRequest req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/auth/device/init");
    // Init posts an empty body with no Content-Type, unlike the demo key and token requests.
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.header("Content-Type"));
    expect_anonymous(req);
  }
}

TEST_F(AuthDevice, InitFailures) {
  struct Case {
    Answer answer;
    std::string expected;
    bool prefix_only = false;
  };
  // device_code must be a non-empty string and is checked before verification_uri, so a body with
  // neither reports device_code. A top-level array counts as missing fields, not as invalid JSON.
  const Case cases[] = {
      {answer(500, "  server exploded \n"), "init failed (500 Internal Server Error): server exploded"},
      {answer(503, ""), "init failed (503 Service Unavailable): "},
      {answer(200, "{}"), "missing device_code"},
      {answer(200, R"({"verification_uri": "https://v"})"), "missing device_code"},
      {answer(200, R"({"device_code": "", "verification_uri": "https://v"})"), "missing device_code"},
      {answer(200, R"({"device_code": "d"})"), "missing verification_uri"},
      {answer(200, R"({"device_code": "d", "verification_uri": 1})"), "missing verification_uri"},
      {answer(200, "[]"), "missing device_code"},
      {answer(200, "{"), "invalid JSON response: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedServer server([&](const RecordedRequest&) { return c.answer; });
    auto r = run(auth::init_device_auth(server.base_url()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Authentication);
    if (c.prefix_only) {
      EXPECT_EQ(r.error().message().rfind(c.expected, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
  auto r = run(auth::init_device_auth(dead_base()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to reach init endpoint: ", 0), 0u) << r.error().message();
}

// -------------------------------------------------------------- polling

TEST_F(AuthDevice, PollReturnsWhatTheFirstSuccessfulAnswerHolds) {
  struct Case {
    const char* body;
    std::optional<std::string> key;
  };
  // The key comes from orvan_api_key when that is a non-empty string, else from keys.orvan, with
  // whitespace kept. If neither holds a non-empty string, the call still succeeds with empty
  // credentials after a single request.
  const Case cases[] = {
      {R"({"orvan_api_key": "k1"})", "k1"},
      {R"({"orvan_api_key": " k1 "})", " k1 "},
      {R"({"keys": {"orvan": "k2", "other": "x"}})", "k2"},
      {R"({"orvan_api_key": "", "keys": {"orvan": "k3"}})", "k3"},
      {R"({"orvan_api_key": null, "keys": null, "extra": [1]})", std::nullopt},
      {R"({"keys": {"orvan": ""}})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedServer server([&](const RecordedRequest&) { return answer(200, c.body); });
    // With an interval of 0 and a 30-second time-out, the first 200 ends polling after one
    // request.
    auto r = run(auth::poll_device_token(server.base_url(), "code-1", 0, 30));
    ASSERT_TRUE(r) << r.error().display();
    const auth::Credentials expected =
        c.key ? auth::Credentials{{"ORVAN_API_KEY", *c.key}} : auth::Credentials{};
    EXPECT_EQ(*r, expected);
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest req = server.requests()[0];
    EXPECT_EQ(req.target, "/api/auth/device/token");
    EXPECT_EQ(req.body, R"({"device_code":"code-1"})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    expect_anonymous(req);
  }
}

TEST_F(AuthDevice, PollStopsAtOnceOnRefusalsAndUnreadableAnswers) {
  struct Case {
    Answer answer;
    std::string expected;
    bool prefix_only = false;
  };
  // 410 and 404 end polling as a refusal. A 200 whose key fields have the wrong type or repeat a
  // field is a parse error, unlike the null fields in the previous test, which yield empty
  // credentials.
  const Case cases[] = {
      {answer(410, ""), "device code expired or was revoked"},
      {answer(404, "{}"), "device code expired or was revoked"},
      {answer(200, R"({"keys": {"orvan": 5}})"), "invalid JSON: ", true},
      {answer(200, R"({"orvan_api_key": 7})"), "invalid JSON: ", true},
      {answer(200, R"({"orvan_api_key": "a", "orvan_api_key": "b"})"),
       "invalid JSON: duplicate field `orvan_api_key`", true},
      {answer(200, "not json"), "invalid JSON: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedServer server([&](const RecordedRequest&) { return c.answer; });
    // An empty device code is still sent as a JSON string.
    auto r = run(auth::poll_device_token(server.base_url(), "", 0, 30));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Authentication);
    if (c.prefix_only) {
      EXPECT_EQ(r.error().message().rfind(c.expected, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.expected);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"device_code":""})");
  }
}

TEST_F(AuthDevice, PollRetriesPendingAnswersAndTransportFailures) {
  // Pending 428, busy 503, a connection closed without a reply and rate-limited 429 each lead to
  // another attempt; only the fifth answer, a 200, ends polling.
  RawServer server({raw_answer(428, R"({"error": "authorization_pending"})"), raw_answer(503, "busy"), "",
                    raw_answer(429, "{}"), raw_answer(200, R"({"orvan_api_key": "k"})")});
  auto r = run(auth::poll_device_token(server.base_url(), "c", 0, 30));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (auth::Credentials{{"ORVAN_API_KEY", "k"}}));
  EXPECT_EQ(server.served(), 5);
}

TEST_F(AuthDevice, PollWaitsTheIntervalBetweenAttempts) {
  ScriptedServer server(sequence({answer(428, ""), answer(200, R"({"orvan_api_key": "k"})")}));
  const auto start = std::chrono::steady_clock::now();
  // With a 1-second interval, one pending answer forces a wait of at least that long before the
  // second request.
  auto r = run(auth::poll_device_token(server.base_url(), "c", 1, 30));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_GE(elapsed, 1s);
}

TEST_F(AuthDevice, PollTimesOut) {
  ScriptedServer server([](const RecordedRequest&) { return answer(428, ""); });
  // A time-out of 0 expires before the first attempt, so the server records no request.
  auto r = run(auth::poll_device_token(server.base_url(), "c", 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
  EXPECT_EQ(r.error().message(), "device auth timed out before credentials were returned");
  EXPECT_EQ(server.requests().size(), 0u);

  // Pending answers and a frontend that cannot be reached both run into it.
  for (const std::string& base : {server.base_url(), dead_base()}) {
    const auto start = std::chrono::steady_clock::now();
    r = run(auth::poll_device_token(base, "c", 0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  }
  // More than one request across the one-second run shows that pending answers were retried until
  // the deadline.
  EXPECT_GT(server.requests().size(), 1u);
}

TEST_F(AuthDevice, PollNeverSleepsPastItsTimeOut) {
  // An interval far longer than the time-out (up to the largest one) is cut
  // to the time that remains; time-outs too long for the clock saturate.
  ScriptedServer server([](const RecordedRequest&) { return answer(428, ""); });
  // Each run makes one request, then sleeps only for the time that remains and times out, so the
  // two runs leave exactly two requests.
  for (const std::uint64_t interval : {std::uint64_t{1} << 34, std::numeric_limits<std::uint64_t>::max()}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run(auth::poll_device_token(server.base_url(), "c", interval, 1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
    EXPECT_GE(elapsed, 1s);
    // The 5-second bound would catch a sleep for the full interval.
    EXPECT_LT(elapsed, 5s);
  }
  EXPECT_EQ(server.requests().size(), 2u);

  ScriptedServer approved(sequence({answer(428, ""), answer(200, R"({"orvan_api_key": "k"})")}));
  // A time-out at the uint64 maximum must not overflow into an immediate expiry; polling still
  // retries once and returns the key.
  auto r = run(auth::poll_device_token(approved.base_url(), "c", 0, std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(approved.requests().size(), 2u);
}

TEST(AuthClock, NowTimestampIsTheWallClockWithFraction) {
  const double now = auth::now_timestamp();
  // now_timestamp is seconds since the epoch as a double; the 2-second tolerance allows for the
  // whole-second time() reading and for scheduling.
  EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
