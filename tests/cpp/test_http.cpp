#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "env.hpp"
#include "support/test_env.hpp"
#include "http.hpp"
#include "shared_client.hpp"
#include "support/io_runner.hpp"
#include "support/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using http::HttpClient;
using http::HttpError;
using testsupport::Answer;
using testsupport::EnvGuard;
using testsupport::RecordedRequest;
using testsupport::ScriptedServer;

// Clears every variable the client reads so tests start from a known state.
void clear_client_env(EnvGuard& g) { testsupport::clear_http_client_env(g); }

using testsupport::json_answer;

HttpClient make_client(const std::string& base, const std::string& key = "k", std::uint64_t timeout = 10) {
  auto c = HttpClient::create(base, key, timeout);
  if (!c) ADD_FAILURE() << c.error().display();
  return std::move(c).value();
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_client_env(env_); }
  EnvGuard env_;
  testsupport::IoRunner runner_;
};

// ---------------------------------------------------------------------------

TEST(HttpAbsUrl, ResolvesPathsAgainstTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://h:1///", "/items/abc", "http://h:1/items/abc"},
      {"http://h:1///", "items/abc", "http://h:1/items/abc"},
      {"http://h:1/api", "/api/items/abc", "http://h:1/api/items/abc"},
      {"http://h:1/api/", "api/items/abc", "http://h:1/api/items/abc"},
      {"http://h:1/api", "api", "http://h:1/api/api"},
      {"http://h:1/api", "///api/x", "http://h:1/api/x"},
      {"http://h:1/v1", "api/x", "http://h:1/v1/api/x"},
      {"http://h:1", "https://other/x", "https://other/x"},
      {"http://h:1", "http://other/x", "http://other/x"},
      {"http://h:1", "HTTPS://other/x", "http://h:1/HTTPS://other/x"},
      {"http://h:1", "", "http://h:1/"},
  };
  for (const auto& c : cases) {
    auto client = HttpClient::create(c.base, "", 5);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->abs_url(c.path), c.want) << c.base << " + " << c.path;
  }
  auto client = HttpClient::create("http://h:1///", "", 5);
  EXPECT_EQ(client->base_url(), "http://h:1");
}

TEST(HttpClientNew, RefusesKeysThatCannotBeAHeaderValue) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"plain", true}, {"with\ttab", true}, {"caf\xC3\xA9", true}, {"", true},
      {"new\nline", false}, {"del\x7F", false}, {std::string("nul\0x", 5), false}, {"cr\r", false},
  };
  for (const auto& c : cases) {
    auto client = HttpClient::create("http://127.0.0.1:1", c.key, 5);
    EXPECT_EQ(client.ok(), c.ok) << c.key;
    if (!client.ok()) {
      EXPECT_EQ(client.error().kind(), HttpError::Kind::InvalidUrl);
      EXPECT_EQ(client.error().display(), "invalid url: invalid api key characters");
    }
  }
}

TEST_F(HttpClientTest, SendsBearerAndIdentityHeadersFromTheEnvironment) {
  ScriptedServer server([](const RecordedRequest&) { return json_answer(200, "{}"); });
  struct Case {
    std::string key;
    std::vector<std::pair<std::string, std::string>> set;
    std::optional<std::string> auth, user, org;
  } cases[] = {
      {"secret", {}, "Bearer secret", std::nullopt, std::nullopt},
      {"", {}, std::nullopt, std::nullopt, std::nullopt},
      {"k", {{"ORVAN_USER_ID", ""}, {"X_USER_ID", "u2"}}, "Bearer k", "", std::nullopt},
      {"k", {{"X_USER_ID", "u2"}, {"X_ORG_ID", "o2"}}, "Bearer k", "u2", "o2"},
      {"k", {{"ORVAN_ORG_ID", "o1"}, {"X_ORG_ID", "o2"}}, "Bearer k", std::nullopt, "o1"},
      // A first variable whose value cannot be sent drops the header rather
      // than falling through to the second one.
      {"k", {{"ORVAN_USER_ID", "bad\nvalue"}, {"X_USER_ID", "u2"}}, "Bearer k", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard local;
    for (const auto& [n, v] : c.set) local.set(n, v);
    HttpClient client = make_client(server.base_url(), c.key);
    auto r = runner_.run(client.get_json("/h"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    RecordedRequest req = server.requests().back();
    EXPECT_EQ(req.header("Authorization"), c.auth) << c.key;
    EXPECT_EQ(req.header("X-User-ID"), c.user);
    EXPECT_EQ(req.header("X-Org-ID"), c.org);
  }
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  ScriptedServer server([](const RecordedRequest&) { return json_answer(200, "{}"); });
  HttpClient client = make_client(server.base_url());
  struct Case {
    std::string name, value;
  } cases[] = {
      {"X-Token", "a\r\nX-Injected: 1"},
      {"X-Token", "a\nb"},
      {"X-Token", std::string("a\0b", 3)},
      {"X Bad", "v"},
      {"X-Bad\r\nX-Injected", "v"},
      {"", "v"},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    h.add(c.name, c.value);
    auto r = runner_.run(client.post_json_with_headers("/p", nlohmann::json::object(), h));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Request) << r.error().display();
    EXPECT_EQ(r.error().display().find("a\r\n"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, VerbsSendTheirMethodPathQueryAndBody) {
  ScriptedServer server([](const RecordedRequest&) { return json_answer(200, R"({"ok":true})"); });
  HttpClient client = make_client(server.base_url() + "/api");

  auto g = runner_.run(client.get_json("/api/items", http::QueryPairs{{"q", "a b&c"}, {"x", "\xC3\xA9*-._~"}}));
  ASSERT_TRUE(g.ok()) << g.error().display();
  EXPECT_EQ((*g)["ok"], true);
  auto g2 = runner_.run(client.get_json("items?a=1", http::QueryPairs{{"b", "2"}}));
  ASSERT_TRUE(g2.ok());
  auto p = runner_.run(client.post_json("/jobs", nlohmann::json{{"n", 1}}));
  ASSERT_TRUE(p.ok());
  auto pa = runner_.run(client.patch_json("jobs/1", nlohmann::json{{"s", "x"}}));
  ASSERT_TRUE(pa.ok());
  http::HeaderMap extra;
  extra.add("X-OrvanTunnel-Worker-Token", "tok");
  extra.add("content-type", "application/vnd.test+json");
  auto ph = runner_.run(client.post_json_with_headers("/jobs", nlohmann::json::array(), extra));
  ASSERT_TRUE(ph.ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/items?q=a+b%26c&x=%C3%A9*-._%7E");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].target, "/api/items?a=1&b=2");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].target, "/api/jobs");
  EXPECT_EQ(reqs[2].body, R"({"n":1})");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].header("Expect"), std::nullopt);
  EXPECT_EQ(reqs[3].method, "PATCH");
  EXPECT_EQ(reqs[3].body, R"({"s":"x"})");
  EXPECT_EQ(reqs[4].header("X-OrvanTunnel-Worker-Token"), "tok");
  EXPECT_EQ(reqs[4].header_count("Content-Type"), 1u);
  EXPECT_EQ(reqs[4].header("Content-Type"), "application/vnd.test+json");
  EXPECT_EQ(reqs[4].body, "[]");
}

TEST_F(HttpClientTest, DecodesAnswersAndReportsFailures) {
  const std::string long_body(10000, 'x');
  // 99 ASCII bytes then a two-byte character across the 100-byte cut.
  const std::string split_body = std::string(99, 'a') + "\xC3\xA9" + "tail";
  ScriptedServer server([&](const RecordedRequest& r) {
    if (r.target == "/empty") return json_answer(204, "");
    if (r.target == "/bad") return json_answer(200, split_body);
    if (r.target == "/short") return json_answer(200, "{oops");
    if (r.target == "/long") return json_answer(500, long_body);
    if (r.target == "/blank") return json_answer(404, " \n ");
    if (r.target == "/binary") return json_answer(502, "a\xFF" "b");
    return json_answer(200, "{}");
  });
  HttpClient client = make_client(server.base_url());

  auto empty = runner_.run(client.post_json("/empty", nlohmann::json::object()));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display().rfind("json parse error: ", 0), 0u) << empty.error().display();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), HttpError::Kind::JsonParse);
  EXPECT_TRUE(runner_.run(client.delete_("/empty")).ok());

  auto bad = runner_.run(client.get_json("/bad"));
  ASSERT_FALSE(bad.ok());
  ASSERT_EQ(bad.error().kind(), HttpError::Kind::JsonParse);
  const std::string& bad_text = *bad.error().text();
  EXPECT_EQ(bad_text.substr(bad_text.size() - 101), ": " + std::string(99, 'a'));

  auto short_body = runner_.run(client.get_json("/short"));
  ASSERT_FALSE(short_body.ok());
  const std::string& short_text = *short_body.error().text();
  EXPECT_EQ(short_text.substr(short_text.size() - 7), ": {oops");

  auto long_err = runner_.run(client.get_json("/long"));
  ASSERT_FALSE(long_err.ok());
  ASSERT_EQ(long_err.error().kind(), HttpError::Kind::Response);
  const HttpErrorDetail& d = *long_err.error().as_response();
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.url, server.base_url() + "/long");
  EXPECT_EQ(d.message, "request_failed");
  EXPECT_EQ(d.body_snippet->size(), 4096u);
  EXPECT_EQ(long_err.error().display(),
            "HTTP 500 for " + server.base_url() + "/long: request_failed | body[0:200]=" + std::string(200, 'x'));

  auto blank_get = runner_.run(client.get_json("/blank"));
  ASSERT_FALSE(blank_get.ok());
  EXPECT_EQ(blank_get.error().as_response()->body_snippet, " \n ");
  auto blank_del = runner_.run(client.delete_("/blank"));
  ASSERT_FALSE(blank_del.ok());
  EXPECT_EQ(blank_del.error().as_response()->status, 404);
  EXPECT_FALSE(blank_del.error().as_response()->body_snippet.has_value());

  auto binary = runner_.run(client.delete_("/binary"));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().as_response()->body_snippet, "a\xEF\xBF\xBD" "b");
}

TEST_F(HttpClientTest, ReusesOneConnectionForSequentialRequests) {
  ScriptedServer server([](const RecordedRequest&) { return json_answer(200, R"({"n":1})"); });
  HttpClient client = make_client(server.base_url());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(runner_.run(client.get_json("/n")).ok());
  EXPECT_EQ(server.requests().size(), 25u);
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HttpClientTest, TimesOutAndZeroMeansAtOnceNotNever) {
  ScriptedServer server([](const RecordedRequest&) {
    Answer a = json_answer(200, "{}");
    a.delay = 3s;
    return a;
  });
  for (std::uint64_t secs : {1u, 0u}) {
    HttpClient client = make_client(server.base_url(), "k", secs);
    auto start = std::chrono::steady_clock::now();
    auto r = runner_.run(client.get_json("/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), HttpError::Kind::Request);
    EXPECT_TRUE(r.error().as_request()->is_timeout) << r.error().display();
    EXPECT_LT(took, secs * 1s + 1500ms);
    EXPECT_NE(r.error().display().find("is_timeout=true"), std::string::npos);
  }
}

TEST_F(HttpClientTest, ConnectFailuresAndBadUrlsAreRequestErrors) {
  // A port that was just free: nothing listens there.
  std::string dead_base;
  {
    ScriptedServer gone([](const RecordedRequest&) { return Answer{}; });
    dead_base = gone.base_url();
  }
  HttpClient dead = make_client(dead_base);
  auto r = runner_.run(dead.get_json("/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().as_request()->is_connect) << r.error().display();
  EXPECT_FALSE(r.error().as_request()->is_timeout);

  for (const char* base : {"not a url", "http://", "file:///etc"}) {
    auto client = HttpClient::create(base, "k", 5);
    ASSERT_TRUE(client.ok()) << base;  // only sending can fail
    auto sent = runner_.run(client->get_json("passwd"));
    ASSERT_FALSE(sent.ok()) << base;
    EXPECT_EQ(sent.error().kind(), HttpError::Kind::Request) << base;
  }
}

TEST_F(HttpClientTest, MultipartSendsFieldsThenFiles) {
  ScriptedServer server([](const RecordedRequest&) { return json_answer(200, R"({"id":"d1"})"); });
  HttpClient client = make_client(server.base_url());
  std::vector<http::MultipartFile> files;
  files.emplace_back("archive", "app.tar.gz", std::string("\x1F\x8B\0bin", 6), "application/gzip");
  files.emplace_back("notes", "notes.txt", "hello", "not a type");
  auto r = runner_.run(client.post_multipart<nlohmann::json>(
      "/api/container/deployments", http::QueryPairs{{"name", "demo"}, {"say", "\"hi\"\r\n"}}, files));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["id"], "d1");

  RecordedRequest req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  ASSERT_TRUE(req.header("Content-Type").has_value());
  EXPECT_EQ(req.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
  const std::string& b = req.body;
  auto name_at = b.find("Content-Disposition: form-data; name=\"name\"\r\n\r\ndemo\r\n");
  auto say_at = b.find("name=\"say\"\r\n\r\n\"hi\"\r\n\r\n");
  auto archive_at = b.find(
      "Content-Type: application/gzip\r\nContent-Disposition: form-data; name=\"archive\"; "
      "filename=\"app.tar.gz\"\r\n\r\n" + std::string("\x1F\x8B\0bin", 6) + "\r\n");
  auto notes_at = b.find("Content-Disposition: form-data; name=\"notes\"; filename=\"notes.txt\"\r\n\r\nhello\r\n");
  EXPECT_NE(name_at, std::string::npos) << b;
  EXPECT_NE(say_at, std::string::npos) << b;
  EXPECT_NE(archive_at, std::string::npos) << b;
  EXPECT_NE(notes_at, std::string::npos) << b;
  EXPECT_LT(name_at, say_at);
  EXPECT_LT(say_at, archive_at);
  EXPECT_LT(archive_at, notes_at);
}

TEST_F(HttpClientTest, PaymentDemandWithoutPayerIsReturnedAsTheAnswer) {
  ScriptedServer server([](const RecordedRequest&) {
    Answer a = json_answer(402, R"({"detail":"pay"})");
    a.headers.emplace_back("PAYMENT-REQUIRED", "eyJ4NDAyVmVyc2lvbiI6Mn0=");
    return a;
  });
  HttpClient client = make_client(server.base_url());
  ASSERT_FALSE(client.has_payer());
  auto r = runner_.run(client.get_json("/paid"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as_response()->status, 402);
  EXPECT_EQ(server.requests().size(), 1u);
}

constexpr const char* kDemand =
    "eyJ4NDAyVmVyc2lvbiI6MiwiYWNjZXB0cyI6W3sic2NoZW1lIjoiZXhhY3QiLCJuZXR3b3JrIjoiZWlwMTU1Ojg0NTMiLCJhc3NldCI6IjB4ODMzNT"
    "g5ZkNENmVEYjZFMDhmNGM3QzMyRDRmNzFiNTRiZEEwMjkxMyIsImFtb3VudCI6IjEwMDAiLCJwYXlUbyI6IjB4MjA5NjkzQmM2YWZjMEM1MzI4YkEz"
    "NkZhRjAzQzUxNEVGMzEyMjg3QyIsIm1heFRpbWVvdXRTZWNvbmRzIjozMDB9XX0=";

TEST_F(HttpClientTest, PaysADemandOnceAndRepeatsTheRequest) {
  env_.set("ORVAN_X402_PRIVATE_KEY", "0x0000000000000000000000000000000000000000000000000000000000000001");
  struct Case {
    const char* name;
    bool pay_ok;       // the second answer is 200 rather than 402 again
    bool from_body;    // the demand sits in the body instead of the header
    bool multipart;
    std::size_t requests;
    int status;
  } cases[] = {
      {"header demand", true, false, false, 2, 200},
      {"body demand", true, true, false, 2, 200},
      {"second 402 returned", false, false, false, 2, 402},
      {"multipart never paid", true, false, true, 1, 402},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest& r) {
      if (r.header("PAYMENT-SIGNATURE") && c.pay_ok) return json_answer(200, R"({"paid":true})");
      Answer a = json_answer(402, "{}");
      if (c.from_body) {
        a.body = std::string(R"({"detail":{"x402":{"payment_required_header":")") + kDemand + "\"}}}";
      } else {
        a.headers.emplace_back("PAYMENT-REQUIRED", kDemand);
      }
      return a;
    });
    HttpClient client = make_client(server.base_url(), "secret-key");
    ASSERT_TRUE(client.has_payer());
    Result<nlohmann::json, HttpError> r =
        c.multipart ? runner_.run(client.post_multipart("/up", http::QueryPairs{{"a", "b"}}, {}))
                    : runner_.run(client.post_json("/jobs", nlohmann::json{{"n", 1}}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    if (c.status == 200) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ((*r)["paid"], true);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().as_response()->status, 402) << c.name;
    }
    EXPECT_FALSE(reqs[0].header("PAYMENT-SIGNATURE").has_value());
    if (reqs.size() == 2) {
      auto sig = reqs[1].header("PAYMENT-SIGNATURE");
      ASSERT_TRUE(sig.has_value());
      EXPECT_FALSE(sig->empty());
      EXPECT_EQ(reqs[1].body, reqs[0].body);
      EXPECT_EQ(reqs[1].header("Authorization"), "Bearer secret-key");
    }
    // Neither key ever shows in what the caller sees.
    if (!r.ok()) {
      EXPECT_EQ(r.error().display().find("secret-key"), std::string::npos);
      EXPECT_EQ(r.error().debug().find("0000000001"), std::string::npos);
    }
  }
}

// A demand in the body is read only within a bound: a body past it is an
// error answer like any other, quoted from its start and never paid.
TEST_F(HttpClientTest, ReadsADemandInTheBodyOnlyWithinItsBound) {
  env_.set("ORVAN_X402_PRIVATE_KEY", "0x0000000000000000000000000000000000000000000000000000000000000001");
  const std::string demand = std::string(R"({"detail":{"x402":{"payment_required_header":")") + kDemand + "\"}}}";
  for (const bool padded : {false, true}) {
    const std::size_t room = HttpClient::kMaxDemandBodyBytes - demand.size();
    const std::string body = demand + std::string(padded ? room + 1 : room, ' ');
    ScriptedServer server([&](const RecordedRequest& r) {
      if (r.header("PAYMENT-SIGNATURE")) return json_answer(200, R"({"paid":true})");
      return json_answer(402, body);
    });
    HttpClient client = make_client(server.base_url());
    auto r = runner_.run(client.post_json("/jobs", nlohmann::json{{"n", 1}}));
    if (!padded) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(server.requests().size(), 2u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), HttpError::Kind::Response) << r.error().display();
    EXPECT_EQ(r.error().as_response()->status, 402);
    EXPECT_EQ(r.error().as_response()->body_snippet, body.substr(0, HttpError::kSnippetChars));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Error answers are read only as far as their error shows: the status and
// the start of the body, also after a redirect and when the body is cut
// off; a 2xx answer is read whole.
TEST_F(HttpClientTest, ErrorAnswersKeepTheirStatusAndTheStartOfTheBody) {
  const std::string long_body = std::string(5000, 'e') + "\xC3\xA9" + std::string(20000, 'x');
  ScriptedServer server([&](const RecordedRequest& r) {
    if (r.target == "/moved") {
      Answer a = json_answer(302, "");
      a.headers.emplace_back("Location", "/long");
      return a;
    }
    if (r.target == "/cut") {
      Answer a;
      a.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000\r\n\r\nbusy";
      return a;
    }
    if (r.target == "/ok") return json_answer(200, "[\"" + long_body + "\"]");
    return json_answer(500, long_body);
  });
  HttpClient client = make_client(server.base_url());
  for (const char* path : {"/long", "/moved"}) {
    auto r = runner_.run(client.get_json(path));
    ASSERT_FALSE(r.ok()) << path;
    ASSERT_EQ(r.error().kind(), HttpError::Kind::Response) << path << ": " << r.error().display();
    const HttpErrorDetail& d = *r.error().as_response();
    EXPECT_EQ(d.status, 500) << path;
    EXPECT_EQ(d.body_snippet, long_body.substr(0, HttpError::kSnippetChars)) << path;
  }
  auto cut = runner_.run(client.delete_("/cut"));
  ASSERT_FALSE(cut.ok());
  ASSERT_EQ(cut.error().kind(), HttpError::Kind::Response) << cut.error().display();
  EXPECT_EQ(cut.error().as_response()->status, 503);
  auto ok = runner_.run(client.get_json("/ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ((*ok)[0].get<std::string>(), long_body);
}

// What an error shows of an answer: its URL without user information (the
// query kept), and the server's text with its control characters escaped.
TEST_F(HttpClientTest, ErrorTextsShowNoCredentialsAndEscapeServerText) {
  ScriptedServer server([](const RecordedRequest& r) {
    if (r.target.rfind("/bad", 0) == 0) return json_answer(200, "\x1b[2J\x07 \u043f\u0440\u0438\r\nfake line");
    return json_answer(500, "\x1b]0;title\x07\r\n\u65e5\u672c");
  });
  const std::string base = server.base_url();
  const std::string with_user = "http://user:s3cret@" + base.substr(std::string("http://").size());
  HttpClient client = make_client(with_user);
  auto failed = runner_.run(client.get_json("/x", http::QueryPairs{{"q", "1"}}));
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(failed.error().kind(), HttpError::Kind::Response);
  EXPECT_EQ(failed.error().as_response()->url, base + "/x");
  EXPECT_EQ(failed.error().as_response()->body_snippet, "\x1b]0;title\x07\r\n\u65e5\u672c");
  EXPECT_EQ(failed.error().display(),
            "HTTP 500 for " + base + "/x: request_failed | body[0:200]=\\u{1b}]0;title\\u{7}\\r\\n\u65e5\u672c");
  EXPECT_EQ(HttpError::from_response(404, with_user + "/y?sig=1", std::nullopt).as_response()->url,
            base + "/y?sig=1");

  auto bad = runner_.run(client.get_json("/bad"));
  ASSERT_FALSE(bad.ok());
  ASSERT_EQ(bad.error().kind(), HttpError::Kind::JsonParse);
  EXPECT_EQ(*bad.error().text(),
            "expected value at line 1 column 1: \\u{1b}[2J\\u{7} \u043f\u0440\u0438\\r\\nfake line");
}

// Two scripted servers on 127.0.0.1 with different ports: two origins. The
// client's base is `own`; `other` stands for anyone else.
TEST_F(HttpClientTest, PaysOnlyItsOwnOriginAndNeverSendsThePaymentElsewhere) {
  env_.set("ORVAN_X402_PRIVATE_KEY", "0x0000000000000000000000000000000000000000000000000000000000000001");
  auto demand = [] {
    Answer a = json_answer(402, "{}");
    a.headers.emplace_back("PAYMENT-REQUIRED", kDemand);
    return a;
  };
  auto redirect = [](int status, std::string to) {
    Answer a = json_answer(status, "");
    a.headers.emplace_back("Location", std::move(to));
    return a;
  };
  ScriptedServer other([&](const RecordedRequest& r) {
    if (r.header("PAYMENT-SIGNATURE")) return json_answer(200, R"({"paid":"elsewhere"})");
    return demand();
  });
  std::string other_base = other.base_url();
  ScriptedServer own([&](const RecordedRequest& r) {
    const bool paid = r.header("PAYMENT-SIGNATURE").has_value();
    if (r.target == "/moved") return redirect(307, "/pay");
    if (r.target == "/pay") return paid ? json_answer(200, R"({"paid":true})") : demand();
    if (r.target == "/away") return redirect(302, other_base + "/pay");
    if (r.target == "/pay-then-away") return paid ? redirect(307, other_base + "/collect") : demand();
    return json_answer(404, "{}");
  });
  HttpClient client = make_client(own.base_url(), "secret-key");

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> own_targets;  // what the own origin saw, in order
    std::size_t other_requests;
    int status;  // of the answer the caller gets
  } cases[] = {
      {"402 after a same-origin redirect is paid", "/moved", {"/moved", "/pay", "/moved", "/pay"}, 0, 200},
      {"402 after a redirect to another origin is not paid", "/away", {"/away"}, 1, 402},
      {"absolute URL of another origin is not paid", other_base + "/pay", {}, 1, 402},
      {"paid repeat stops at a redirect to another origin", "/pay-then-away", {"/pay-then-away", "/pay-then-away"}, 0,
       307},
  };
  std::size_t own_seen = 0;
  std::size_t other_seen = 0;
  for (const auto& c : cases) {
    auto r = runner_.run(client.post_json(c.path, nlohmann::json{{"n", 1}}));
    if (c.status == 200) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ((*r)["paid"], true) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      ASSERT_EQ(r.error().kind(), HttpError::Kind::Response) << c.name << ": " << r.error().display();
      EXPECT_EQ(r.error().as_response()->status, c.status) << c.name;
    }
    auto own_reqs = own.requests();
    std::vector<std::string> targets;
    for (std::size_t i = own_seen; i < own_reqs.size(); ++i) targets.push_back(own_reqs[i].target);
    EXPECT_EQ(targets, c.own_targets) << c.name;
    own_seen = own_reqs.size();
    auto other_reqs = other.requests();
    EXPECT_EQ(other_reqs.size() - other_seen, c.other_requests) << c.name;
    other_seen = other_reqs.size();
  }
  // The payment never reached the other origin, nor did the bearer key
  // along a redirect.
  for (const auto& r : other.requests()) EXPECT_FALSE(r.header("PAYMENT-SIGNATURE").has_value()) << r.target;
  EXPECT_FALSE(other.requests().at(0).header("Authorization").has_value());
}

TEST(HttpOrigin, ComparesSchemeHostAndPortWithDefaultPortsLeftOut) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:80/api", "http://127.0.0.1"},
      {"HTTP://Example.COM/x?q", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://example.com:443/", "http://example.com:443"},
      {"http://user:pw@[::1]:8080/p", "http://[::1]:8080"},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_engine::origin_of(c.url), c.origin) << c.url;
}

// A server that closes the connection inside the header block has not
// answered, whatever the status line said.
TEST_F(HttpClientTest, AnswerCutInsideItsHeadIsATransportError) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"after the status line", "HTTP/1.1 200 OK\r\n", 200},
      {"after a field", "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n", 204},
      {"inside a field", "HTTP/1.1 200 OK\r\nContent-Ty", 200},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&) {
      Answer a;
      a.raw = c.raw;
      return a;
    });
    HttpClient client = make_client(server.base_url());
    std::vector<std::optional<HttpError>> errors;
    auto keep = [&](auto r) { errors.push_back(r.ok() ? std::nullopt : std::optional<HttpError>(r.error())); };
    keep(runner_.run(client.delete_("/x")));
    keep(runner_.run(client.get_json("/x")));
    keep(runner_.run(client.post_json("/x", nlohmann::json::object())));
    for (const auto& e : errors) {
      ASSERT_TRUE(e.has_value()) << c.name;
      ASSERT_EQ(e->kind(), HttpError::Kind::Request) << c.name << ": " << e->display();
      EXPECT_EQ(e->as_request()->status, c.status) << c.name;
    }
  }
}

TEST(HttpPaymentDemand, IsTakenFromHeadersThenBody) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {{{"payment-required", "abc"}, {"X-PAYMENT-REQUIRED", "xyz"}}, "", "abc"},
      {{{"X-Payment-Required", "xyz"}}, "", "xyz"},
      {{{"PAYMENT-REQUIRED", ""}}, "", ""},
      {{{"PAYMENT-REQUIRED", "a\tb"}}, "", "a\tb"},
      // A value outside visible ASCII sends the reader to the body, not to
      // the other header.
      {{{"PAYMENT-REQUIRED", "caf\xC3\xA9"}, {"X-PAYMENT-REQUIRED", "xyz"}},
       R"({"detail":{"x402":{"payment_required_header":"from-body"}}})",
       "from-body"},
      {{}, R"({"x402":{"payment_required_header":"top"}})", "top"},
      {{}, R"({"detail":"nope","x402":{"payment_required_header":"top"}})", std::nullopt},
      {{}, R"({"detail":{"x402":{"payment_required_header":5}}})", std::nullopt},
      {{}, R"({"detail":{"x402":"s"}})", std::nullopt},
      {{}, "not json", std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(http::extract_payment_required_header(h, c.body), c.want) << c.body;
  }
}

TEST(HttpError, DisplaysEachVariant) {
  EXPECT_EQ(HttpError::request({"Timeout was reached", false, true, std::nullopt}).display(),
            "request failed: Timeout was reached (is_connect=false, is_timeout=true)");
  EXPECT_EQ(HttpError::invalid_url("x").display(), "invalid url: x");
  EXPECT_EQ(HttpError::json_parse("y").display(), "json parse error: y");
  EXPECT_EQ(HttpError::from_response(404, "http://h/x", std::nullopt).display(), "HTTP 404 for http://h/x: request_failed");
  EXPECT_EQ(HttpError::from_response(404, "http://h/x", "").display(),
            "HTTP 404 for http://h/x: request_failed | body[0:200]=");
}

TEST(HttpMime, AcceptsOnlyWellFormedTypes) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"application/gzip", true}, {"text/plain; charset=utf-8", true}, {"a/b;x=\"q;uo\\\"ted\"", true},
      {"not a type", false},      {"text/", false},                    {"/plain", false},
      {"text/plain;", false},     {"text/plain; x", false},            {"text/pl ain", false},
      {"text/plain\r\nX: y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_engine::is_valid_mime_type(c.in), c.ok) << c.in;
}

// ---------------------------------------------------------------------------
// The engine underneath: streams, TLS.

class HttpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_client_env(env_); }
  EnvGuard env_;
  testsupport::IoRunner runner_;
};

TEST_F(HttpEngineTest, StreamsTheBodyChunkByChunk) {
  ScriptedServer server([](const RecordedRequest&) {
    Answer a;
    a.headers = {{"Content-Type", "text/event-stream"}};
    a.pieces = {{0ms, "data: one\n\n"}, {300ms, "data: two\n\n"}, {300ms, "data: three\n\n"}};
    return a;
  });
  auto client = shared_client::build_pooled_client(std::nullopt);
  http_engine::Request req;
  req.url = server.base_url() + "/events";
  req.headers.add("Accept", "text/event-stream");

  auto got = runner_.run([&]() -> boost::asio::awaitable<std::vector<std::pair<std::string, long>>> {
    std::vector<std::pair<std::string, long>> out;
    auto start = std::chrono::steady_clock::now();
    auto opened = co_await client.open(req);
    if (!opened) co_return out;
    http_engine::BodyStream stream = std::move(opened).value();
    out.emplace_back(std::to_string(stream.status()) + " " + std::string(stream.headers().get("content-type").value_or("")), 0);
    for (;;) {
      auto chunk = co_await stream.next_chunk();
      if (!chunk || !*chunk) break;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      out.emplace_back(**chunk, ms.count());
    }
    co_return out;
  }());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, "200 text/event-stream");
  EXPECT_EQ(got[1].first, "data: one\n\n");
  EXPECT_EQ(got[2].first, "data: two\n\n");
  EXPECT_EQ(got[3].first, "data: three\n\n");
  // Each piece arrives as it is sent, not when the body ends.
  EXPECT_LT(got[1].second, 250);
  EXPECT_LT(got[2].second, got[3].second - 150);
}

TEST_F(HttpEngineTest, OpenResolvesAtTheHeadAndTheTotalTimeoutEndsTheStream) {
  ScriptedServer server([](const RecordedRequest&) {
    Answer a;
    a.hold_open = 5s;
    return a;
  });
  http_engine::ClientConfig cfg;
  cfg.total_timeout = 1s;
  auto client = http_engine::Client::create(cfg).value();
  http_engine::Request req;
  req.url = server.base_url() + "/forever";

  struct Outcome {
    long open_ms = -1;
    long end_ms = -1;
    std::optional<http_engine::TransportError> error;
  };
  Outcome o = runner_.run([&]() -> boost::asio::awaitable<Outcome> {
    Outcome out;
    auto start = std::chrono::steady_clock::now();
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    auto opened = co_await client.open(req);
    if (!opened) co_return out;
    out.open_ms = since();
    auto chunk = co_await opened->next_chunk();
    out.end_ms = since();
    if (!chunk) out.error = chunk.error();
    co_return out;
  }());
  EXPECT_GE(o.open_ms, 0);
  EXPECT_LT(o.open_ms, 500);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_TRUE(o.error->is_timeout) << o.error->text;
  EXPECT_GE(o.end_ms, 900);
  EXPECT_LT(o.end_ms, 2500);
}

TEST_F(HttpEngineTest, StreamCutInsideItsHeadFailsToOpen) {
  ScriptedServer server([](const RecordedRequest&) {
    Answer a;
    a.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    return a;
  });
  auto client = http_engine::Client::create({}).value();
  http_engine::Request req;
  req.url = server.base_url() + "/events";
  auto opened = runner_.run([&]() -> boost::asio::awaitable<std::optional<http_engine::TransportError>> {
    auto r = co_await client.open(req);
    if (r) co_return std::nullopt;
    co_return r.error();
  }());
  ASSERT_TRUE(opened.has_value()) << "the stream opened on half a head";
  EXPECT_EQ(opened->status, 200);
}

TEST_F(HttpEngineTest, WholeBodiesAreBoundedStreamsAreNot) {
  const std::string big(5000, 'b');
  ScriptedServer server([&](const RecordedRequest& r) {
    Answer a;
    if (r.target == "/announced") {
      a.body = big;  // with its Content-Length
    } else if (r.target == "/chunked") {
      a.pieces = {{0ms, big.substr(0, 800)}, {0ms, big.substr(800)}};
    } else if (r.target == "/endless") {
      a.pieces = {{0ms, big}};
      a.hold_open = 5s;
    } else {
      a.body = big.substr(0, 1000);
    }
    return a;
  });
  http_engine::ClientConfig cfg;
  cfg.max_body_size = 1000;
  cfg.total_timeout = 10s;
  auto client = http_engine::Client::create(cfg).value();
  auto send = [&](const char* path) {
    http_engine::Request req;
    req.url = server.base_url() + path;
    return runner_.run(client.send(req));
  };
  auto fits = send("/fits");
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1000u);
  for (const char* path : {"/announced", "/chunked", "/endless"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = send(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().status, 200) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << path << " waited for the end of the body";
  }
  EXPECT_EQ(send("/chunked").error().text, "answer body larger than 1000 bytes");

  http_engine::Request req;
  req.url = server.base_url() + "/chunked";
  auto streamed = runner_.run([&]() -> boost::asio::awaitable<Result<std::string, http_engine::TransportError>> {
    auto opened = co_await client.open(req);
    if (!opened) co_return err(opened.error());
    co_return co_await opened->read_to_end(std::size_t{1} << 30);
  }());
  ASSERT_TRUE(streamed.ok()) << streamed.error().text;
  EXPECT_EQ(*streamed, big);
}

// With an error body limit, an answer outside 2xx keeps its status and the
// start of its body however large, cut short or slow the rest is; a 2xx
// answer is still bounded as a whole, and a length that cannot frame the
// body still fails.
TEST_F(HttpEngineTest, ErrorAnswersKeepTheirStatusAndStartUnderAnErrorBodyLimit) {
  const std::string big(5000, 'e');
  ScriptedServer server([&](const RecordedRequest& r) {
    Answer a;
    a.status = r.target.rfind("/ok", 0) == 0 ? 200 : 500;
    const std::string_view kind = std::string_view(r.target).substr(r.target.rfind('/'));
    if (kind == "/announced") {
      a.body = big;
    } else if (kind == "/chunked") {
      a.pieces = {{0ms, big.substr(0, 800)}, {0ms, big.substr(800)}};
    } else if (kind == "/endless") {
      a.pieces = {{0ms, big}};
      a.hold_open = 5s;
    } else if (kind == "/cut") {
      a.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4000\r\n\r\n" + big.substr(0, 300);
    } else if (kind == "/framing") {
      a.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2e3\r\n\r\n" + big.substr(0, 300);
    } else {
      a.body = big.substr(0, 100);
    }
    return a;
  });
  http_engine::ClientConfig cfg;
  cfg.max_body_size = 1000;
  cfg.total_timeout = 10s;
  auto client = http_engine::Client::create(cfg).value();
  auto send = [&](const std::string& path) {
    http_engine::Request req;
    req.url = server.base_url() + path;
    req.error_body_limit = 700;
    return runner_.run(client.send(req));
  };
  struct Case {
    const char* path;
    std::size_t kept;  // bytes of the body kept; 0: the exchange fails
    const char* error = nullptr;
  } cases[] = {
      {"/small", 100},
      {"/announced", 700},
      {"/chunked", 700},
      {"/endless", 700},
      {"/cut", 300},
      {"/framing", 0, "Weird server reply: Invalid Content-Length: value"},
      {"/ok/small", 100},
      {"/ok/announced", 0, "answer body larger than 1000 bytes"},
      {"/ok/chunked", 0, "answer body larger than 1000 bytes"},
      {"/ok/endless", 0, "answer body larger than 1000 bytes"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = send(c.path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.path << " waited for the end of the body";
    if (c.kept == 0) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text, c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->status, std::string_view(c.path).substr(0, 3) == "/ok" ? 200 : 500) << c.path;
    EXPECT_EQ(r->body, big.substr(0, c.kept)) << c.path;
  }
}

// A Content-Length that cannot say where the body ends, or that promises
// more than arrives before the close, fails the exchange: whole bodies and
// streams alike, never a cut body read as the whole answer.
TEST_F(HttpEngineTest, AnswersWhoseLengthCannotFrameTheBodyFail) {
  const std::string invalid = "Weird server reply: Invalid Content-Length: value";
  // A length past the whole-body limit is refused as too large before the
  // head is complete, which is as good.
  const std::string too_large = "answer body larger than 1073741824 bytes";
  struct Case {
    const char* fields;
    std::optional<std::string> error;  // none: the body "{}" is read whole
    std::optional<std::string> whole_error = std::nullopt;  // when `send` says it otherwise
  } cases[] = {
      {"Content-Length: abc\r\n", invalid},
      {"Content-Length: -1\r\n", invalid},
      {"Content-Length: \r\n", invalid},
      {"Content-Length: +2\r\n", invalid},
      {"Content-Length: 1e3\r\n", invalid},
      {"Content-Length: 2e3\r\n", invalid},
      {"Content-Length: 2 2\r\n", invalid},
      {"Content-Length: 0x2\r\n", invalid},
      {"Content-Length: 2, 3\r\n", invalid},
      {"Content-Length: 3\r\nContent-Length: 2\r\n", invalid},
      {"Content-Length: 2\r\nContent-Length: 3\r\n", invalid},
      {"Content-Length: 99999999999999999999999\r\n", invalid, too_large},
      {"Content-Length: 9223372036854775808\r\n", invalid, too_large},
      {"Content-Length: 50\r\n", "transfer closed with 48 bytes remaining to read"},
      {"Content-Length: 2\r\n", std::nullopt},
      {"Content-Length:  02 \r\n", std::nullopt},
      {"Content-Length: 2, 2\r\n", std::nullopt},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", std::nullopt},
      {"", std::nullopt},
      // A field line that starts like a status line starts no new head.
      {"X-A: 1\r\nHTTP/1.1 204 a: b\r\nContent-Length: 2e3\r\n", invalid},
      {"X-A: 1\r\nHTTP/1.1 204 a: b\r\nContent-Length: 50\r\n", "transfer closed with 48 bytes remaining to read"},
      {"HTTP/1.1 204 a: b\r\nContent-Length: 2\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&) {
      Answer a;
      a.raw = std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n{}";
      return a;
    });
    auto client = http_engine::Client::create({}).value();
    http_engine::Request req;
    req.url = server.base_url() + "/x";
    auto whole = runner_.run(client.send(req));
    auto streamed = runner_.run([&]() -> boost::asio::awaitable<Result<std::string, http_engine::TransportError>> {
      auto opened = co_await client.open(req);
      if (!opened) co_return err(opened.error());
      co_return co_await opened->read_to_end(std::size_t{1} << 30);
    }());
    if (!c.error) {
      ASSERT_TRUE(whole.ok()) << c.fields << whole.error().text;
      EXPECT_EQ(whole->body, "{}") << c.fields;
      ASSERT_TRUE(streamed.ok()) << c.fields << streamed.error().text;
      EXPECT_EQ(*streamed, "{}") << c.fields;
      continue;
    }
    ASSERT_FALSE(whole.ok()) << c.fields << "read as " << whole->body;
    EXPECT_NE(whole.error().text.find(c.whole_error.value_or(*c.error)), std::string::npos)
        << c.fields << whole.error().text;
    EXPECT_EQ(whole.error().status, 200) << c.fields;
    ASSERT_FALSE(streamed.ok()) << c.fields << "read as " << *streamed;
    EXPECT_NE(streamed.error().text.find(*c.error), std::string::npos) << c.fields << streamed.error().text;
  }

  // Where a length says nothing of a body, it is not held against the
  // answer: HEAD, 204, 304, and a body sent with Transfer-Encoding.
  ScriptedServer server([&](const RecordedRequest& r) {
    Answer a;
    if (r.method == "HEAD") a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2e3\r\n\r\n";
    else if (r.target == "/204") a.raw = "HTTP/1.1 204 No Content\r\nContent-Length: 2, 3\r\n\r\n";
    else if (r.target == "/304") a.raw = "HTTP/1.1 304 Not Modified\r\nContent-Length: 7e1\r\n\r\n";
    else a.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2, 3\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    return a;
  });
  auto client = http_engine::Client::create({}).value();
  for (const char* method : {"HEAD", "GET"}) {
    for (const char* path : {"/204", "/304", "/chunked"}) {
      http_engine::Request req;
      req.method = method;
      req.url = server.base_url() + path;
      auto r = runner_.run(client.send(req));
      ASSERT_TRUE(r.ok()) << method << " " << path << ": " << r.error().text;
      if (std::string_view(method) == "GET" && std::string_view(path) == "/chunked") {
        EXPECT_EQ(r->body, "{}");
      }
    }
  }
}

TEST_F(HttpEngineTest, StreamsCanBeReadWithinALimitOrOnlyTheirStart) {
  const std::string big(5000, 'b');
  ScriptedServer server([&](const RecordedRequest& r) {
    Answer a;
    a.status = 500;
    a.pieces = {{0ms, big.substr(0, 800)}, {0ms, big.substr(800)}};
    // A body that never ends: only a reader that stops early sees an end.
    if (r.target == "/endless") a.hold_open = 5s;
    return a;
  });
  http_engine::ClientConfig cfg;
  cfg.total_timeout = 10s;
  auto client = http_engine::Client::create(cfg).value();
  using Read = std::function<boost::asio::awaitable<Result<std::string, http_engine::TransportError>>(
      http_engine::BodyStream&)>;
  auto read = [&](const char* path, Read how) {
    http_engine::Request req;
    req.url = server.base_url() + path;
    return runner_.run([&]() -> boost::asio::awaitable<Result<std::string, http_engine::TransportError>> {
      auto opened = co_await client.open(req);
      if (!opened) co_return err(opened.error());
      co_return co_await how(*opened);
    }());
  };
  auto limited = [](std::size_t n) { return [n](http_engine::BodyStream& s) { return s.read_to_end(n); }; };
  auto prefix = [](std::size_t n) { return [n](http_engine::BodyStream& s) { return s.read_prefix(n); }; };

  auto over = read("/chunked", limited(4999));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, "answer body larger than 4999 bytes");
  auto fits = read("/chunked", limited(5000));
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  EXPECT_EQ(*fits, big);

  for (std::size_t n : {0u, 1u, 800u, 801u, 4999u}) {
    auto start = std::chrono::steady_clock::now();
    auto head = read("/endless", prefix(n));
    ASSERT_TRUE(head.ok()) << n << ": " << head.error().text;
    EXPECT_EQ(*head, big.substr(0, n));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << n << " waited for the end of the body";
  }
  auto whole = read("/chunked", prefix(100000));
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(*whole, big);
}

TEST_F(HttpEngineTest, ErrorSnippetsKeepWholeCharactersAndReadOnlyThem) {
  // More two-byte characters than a snippet keeps, in a body that never
  // ends.
  std::string accented;
  for (int i = 0; i < 10000; ++i) accented += "\xC3\xA9";
  ScriptedServer server([&](const RecordedRequest& r) {
    Answer a;
    a.status = 502;
    if (r.target == "/accented") {
      a.pieces = {{0ms, accented}};
      a.hold_open = 5s;
    } else if (r.target == "/bytes") {
      a.body = "ok \xFF\xFE end";
    } else {
      a.raw = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nonly this";
    }
    return a;
  });
  http_engine::ClientConfig cfg;
  cfg.total_timeout = 10s;
  auto client = http_engine::Client::create(cfg).value();
  auto snippet = [&](const char* path) {
    http_engine::Request req;
    req.url = server.base_url() + path;
    return runner_.run([&]() -> boost::asio::awaitable<std::string> {
      auto opened = co_await client.open(req);
      if (!opened) co_return "not opened: " + opened.error().text;
      co_return co_await http::error_body_snippet(*opened);
    }());
  };
  auto start = std::chrono::steady_clock::now();
  const std::string head = snippet("/accented");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "waited for the end of the body";
  EXPECT_TRUE(head == accented.substr(0, 2 * HttpError::kSnippetChars)) << head.size() << " bytes";
  EXPECT_EQ(snippet("/bytes"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  // A body cut short cannot be read: no text rather than part of one.
  EXPECT_EQ(snippet("/cut"), "");
}

// A pool reuses its transfer handles and connections: nothing of one request
// (method, body, fields, target, limits) may reach the next, and a
// connection the server closed, saying so or not, is replaced rather than
// waited on.
TEST_F(HttpEngineTest, EachRequestIsSentAsItsOwnOnReusedHandlesAndConnections) {
  ScriptedServer server([](const RecordedRequest& r) {
    Answer a;
    a.body = r.method + " " + r.target + " [" + r.body + "] " + r.header("X-One").value_or("-");
    if (r.target == "/big") a.body = std::string(5000, 'b');
    if (r.target == "/close") a.headers = {{"Connection", "close"}};
    // Closed after the answer without a word: found dead when next used.
    if (r.target == "/drop") a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndrop";
    return a;
  });
  http_engine::ClientConfig cfg;
  cfg.max_body_size = 1000;
  cfg.total_timeout = 5s;
  auto client = http_engine::Client::create(cfg).value();
  struct Step {
    const char* method;
    const char* path;
    const char* body;
    const char* field;
    const char* target;
    bool stream;
    const char* want;  // the answer's body, or "!" for a failure
  } steps[] = {
      {"POST", "/a", "one", "1", nullptr, false, "POST /a [one] 1"},
      {"GET", "/b", nullptr, nullptr, nullptr, false, "GET /b [] -"},
      {"HEAD", "/c", nullptr, nullptr, nullptr, false, ""},
      {"GET", "/", nullptr, nullptr, "/raw%2F?", false, "GET /raw%2F? [] -"},
      {"DELETE", "/d", nullptr, nullptr, nullptr, false, "DELETE /d [] -"},
      {"GET", "/big", nullptr, nullptr, nullptr, true, nullptr},
      {"GET", "/big", nullptr, nullptr, nullptr, false, "!"},
      {"GET", "/e", nullptr, nullptr, nullptr, false, "GET /e [] -"},
      {"GET", "/close", nullptr, nullptr, nullptr, false, "GET /close [] -"},
      {"GET", "/f", nullptr, nullptr, nullptr, false, "GET /f [] -"},
      {"GET", "/drop", nullptr, nullptr, nullptr, false, "drop"},
      {"GET", "/g", nullptr, nullptr, nullptr, false, "GET /g [] -"},
      {"GET", "/close", nullptr, nullptr, nullptr, false, "GET /close [] -"},
      {"GET", "/drop", nullptr, nullptr, nullptr, false, "drop"},
      {"PUT", "/h", "two", "2", nullptr, false, "PUT /h [two] 2"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    http_engine::Request req;
    req.method = step.method;
    req.url = server.base_url() + step.path;
    if (step.body) req.body = std::string(step.body);
    if (step.field) req.headers.add("X-One", step.field);
    if (step.target) req.request_target = std::string(step.target);
    if (step.stream) {
      auto streamed = runner_.run([&]() -> boost::asio::awaitable<Result<std::string, http_engine::TransportError>> {
        auto opened = co_await client.open(req);
        if (!opened) co_return err(opened.error());
        co_return co_await opened->read_to_end(std::size_t{1} << 30);
      }());
      ASSERT_TRUE(streamed.ok()) << streamed.error().text;
      EXPECT_EQ(streamed->size(), 5000u);
      continue;
    }
    auto r = runner_.run(client.send(req));
    if (std::string_view(step.want) == "!") {
      EXPECT_FALSE(r.ok()) << step.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << step.method << " " << step.path << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, step.want);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(steps));
  EXPECT_EQ(seen[2].method, "HEAD");
  EXPECT_FALSE(seen[1].header("Content-Length").has_value());
}

// curl bounds the head but keeps every trailer after a chunked body. They
// are not kept here, and a trailer section larger than a head may be fails
// the answer instead of filling memory.
TEST_F(HttpEngineTest, TrailersAreNotKeptAndAreBounded) {
  // "/disguised": the first trailer starts like a status line, which
  // must not start the count again.
  auto answer_with_trailers = [](int count, bool disguised) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: 1\r\n\r\n2\r\n{}\r\n0\r\n";
    if (disguised) raw += "HTTP/1.1 200 a: b\r\n";
    for (int i = 0; i < count; ++i) raw += "X-Trailer-" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
    return raw + "\r\n";
  };
  ScriptedServer server([&](const RecordedRequest& r) {
    Answer a;
    a.raw = answer_with_trailers(r.target == "/few" ? 100 : 5000, r.target == "/disguised");
    return a;
  });
  auto client = http_engine::Client::create({}).value();
  http_engine::Request req;
  req.url = server.base_url() + "/few";
  auto few = runner_.run(client.send(req));
  ASSERT_TRUE(few.ok()) << few.error().text;
  EXPECT_EQ(few->body, "{}");
  EXPECT_EQ(few->headers.get("X-Head"), "1");
  EXPECT_FALSE(few->headers.contains("X-Trailer-0"));
  EXPECT_EQ(few->headers.size(), 2u);

  for (const char* path : {"/many", "/disguised"}) {
    req.url = server.base_url() + path;
    auto many = runner_.run(client.send(req));
    ASSERT_FALSE(many.ok()) << path;
    EXPECT_EQ(many.error().text, "answer trailers larger than 307200 bytes") << path;
  }
}

TEST_F(HttpEngineTest, ReportsTheFinalUrlAndCanKeepRedirectsWithinTheOrigin) {
  ScriptedServer other([](const RecordedRequest&) { return json_answer(200, R"({"at":"other"})"); });
  std::string other_base = other.base_url();
  ScriptedServer own([&](const RecordedRequest& r) {
    Answer a = json_answer(200, R"({"at":"own"})");
    if (r.target == "/here") {
      a.status = 308;
      a.headers.emplace_back("Location", "/there");
    } else if (r.target == "/away") {
      a.status = 308;
      a.headers.emplace_back("Location", other_base + "/landed");
    }
    return a;
  });
  auto client = http_engine::Client::create({}).value();
  struct Case {
    const char* path;
    bool bound;
    int status;
    std::string url;
    std::size_t other_requests;
  } cases[] = {
      {"/here", false, 200, own.base_url() + "/there", 0},
      {"/away", false, 200, other_base + "/landed", 1},
      {"/here", true, 200, own.base_url() + "/there", 1},
      {"/away", true, 308, own.base_url() + "/away", 1},
  };
  for (const auto& c : cases) {
    http_engine::Request req;
    req.method = "POST";
    req.url = own.base_url() + c.path;
    req.body = std::string("{}");
    req.headers.add("X-Secret", "for own eyes");
    req.redirects_within_origin = c.bound;
    auto r = runner_.run(client.send(req));
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->status, c.status) << c.path << " bound=" << c.bound;
    EXPECT_EQ(r->url, c.url) << c.path << " bound=" << c.bound;
    EXPECT_EQ(other.requests().size(), c.other_requests) << c.path << " bound=" << c.bound;
    if (c.status == 308) {
      EXPECT_EQ(r->headers.get("Location"), other_base + "/landed");
    }
  }
}

TEST_F(HttpEngineTest, PutsARawBodyWithoutInventingAContentType) {
  ScriptedServer server([](const RecordedRequest&) { return Answer{}; });
  auto client = http_engine::Client::create({}).value();
  http_engine::Request req;
  req.method = "PUT";
  req.url = server.base_url() + "/upload?sig=a%2Fb";
  req.body = std::string(2 << 20, 'z');  // large enough for curl to want "Expect: 100-continue"
  auto r = runner_.run(client.send(req));
  ASSERT_TRUE(r.ok()) << r.error().text;
  RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/upload?sig=a%2Fb");
  EXPECT_EQ(got.body.size(), std::size_t(2 << 20));
  EXPECT_FALSE(got.header("Content-Type").has_value());
  EXPECT_FALSE(got.header("Authorization").has_value());
  EXPECT_FALSE(got.header("Expect").has_value());
}

TEST_F(HttpEngineTest, LeavesTheLibrarysAcceptOutOnlyWhenAsked) {
  ScriptedServer server([](const RecordedRequest&) { return Answer{}; });
  struct Case {
    bool without_default_accept;
    std::optional<std::string> own;       // the request's own Accept
    std::optional<std::string> expected;  // what reaches the server
  };
  const Case cases[] = {
      {false, std::nullopt, "*/*"},
      {true, std::nullopt, std::nullopt},
      {true, "text/event-stream", "text/event-stream"},
  };
  auto client = http_engine::Client::create({}).value();
  for (const Case& c : cases) {
    http_engine::Request req;
    req.url = server.base_url() + "/a";
    req.without_default_accept = c.without_default_accept;
    if (c.own) req.headers.add("accept", *c.own);
    auto r = runner_.run(client.send(req));
    ASSERT_TRUE(r.ok()) << r.error().text;
    const RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.header("Accept"), c.expected) << c.without_default_accept;
    EXPECT_LE(got.header_count("Accept"), 1u);
  }
}

TEST_F(HttpEngineTest, HttpsTrustsTheCertificateFileFromTheEnvironment) {
  auto certs = testsupport::TestCertificates::make();
  if (!certs) GTEST_SKIP() << "openssl command unavailable";
  ScriptedServer server([](const RecordedRequest&) { return json_answer(200, R"({"tls":true})"); }, &*certs);

  {
    HttpClient untrusting = make_client(server.base_url());
    auto r = runner_.run(untrusting.get_json("/secure"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
  }
  env_.set("SSL_CERT_FILE", certs->ca_file);
  HttpClient client = make_client(server.base_url());
  auto r = runner_.run(client.get_json("/secure"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["tls"], true);

  HttpClient by_name = make_client("https://localhost:" + std::to_string(server.port()));
  EXPECT_TRUE(runner_.run(by_name.get_json("/secure")).ok());
}

}  // namespace
