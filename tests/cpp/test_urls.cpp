#include <gtest/gtest.h>

#include <ada.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "build_config.hpp"
#include "trace_upload.hpp"
#include "url_display.hpp"
#include "urls.hpp"

namespace {

const std::set<std::string> kParserMessages = {
    "empty host",
    "invalid international domain name",
    "invalid port number",
    "invalid IPv4 address",
    "invalid IPv6 address",
    "invalid domain character",
    "relative URL without a base",
    "relative URL with a cannot-be-a-base base",
    "URLs more than 4 GB are not supported",
};

// Clears every variable the backend resolution reads and puts the original
// values back afterwards, so the cases see only what they set.
class BackendEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {
      "ORVAN_BACKEND_URL_OVERRIDE", "ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT",
      "RAILWAY_ENVIRONMENT_NAME", "ENV", "PROD_ORVAN_BACKEND_URL", "ORVAN_BACKEND_URL", "ORVAN_API_URL",
      "PROD_BACKEND_URL", "BACKEND_URL", "DEV_ORVAN_BACKEND_URL", "DEV_BACKEND_URL", "LOCAL_BACKEND_URL",
      "ORVAN_FRONTEND_URL",
  };

  void SetUp() override {
    for (const char* name : kVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    clear();
  }
  void TearDown() override {
    clear();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void clear() {
    for (const char* name : kVars) ::unsetenv(name);
  }
  static void apply(const std::vector<std::pair<std::string, std::string>>& vars) {
    clear();
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

std::string describe(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  for (const auto& [name, value] : vars) out += name + "=[" + value + "] ";
  return out;
}

struct BaseCase {
  std::vector<std::pair<std::string, std::string>> vars;
  std::string expected;
};

TEST_F(BackendEnv, BackendUrlBaseFollowsOverrideThenModeChains) {
  const std::string prod = build_config::kProdBackendUrl;
  const std::string dev = build_config::kDevBackendUrl;
  const std::string local = "http://localhost:8000";
  const BaseCase cases[] = {
      {{}, local},
      // Override mode words, in any case and quoting.
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "Production"}}, prod},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "\"prod\""}, {"PROD_BACKEND_URL", "http://p"}}, "http://p"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "'main'"}, {"PROD_BACKEND_URL", "http://p"},
        {"PROD_ORVAN_BACKEND_URL", "http://po"}},
       "http://po"},
      // The override's production route ignores the general variables.
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "prod"}, {"ORVAN_BACKEND_URL", "http://o"}}, prod},
      // Development words fall back to the development backend, never local.
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "staging"}}, dev},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", " railway "}, {"DEV_BACKEND_URL", "http://d"}}, "http://d"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "DEV"}, {"DEV_BACKEND_URL", "http://d"},
        {"DEV_ORVAN_BACKEND_URL", "http://do"}},
       "http://do"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "development"}, {"DEV_BACKEND_URL", "   "}}, dev},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "local"}, {"LOCAL_BACKEND_URL", "http://l:1"}}, "http://l:1"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "LocalHost"}, {"ENVIRONMENT", "prod"}}, local},
      // Explicit URLs: quotes removed, double before single, case kept.
      {{{"ORVAN_BACKEND_URL_OVERRIDE", " \"https://X.example/\" "}}, "https://X.example/"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "\"'http://q'\""}}, "http://q"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "\"  https://b  \""}}, "  https://b  "},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "'\"http://q\"'"}}, local},
      // Ignored overrides: the mode chain decides.
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "HTTPS://UPPER.example"}, {"ENVIRONMENT", "prod"}}, prod},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "foo"}, {"ORVAN_BACKEND_URL", "http://o"}}, "http://o"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "\"\"''"}, {"BACKEND_URL", "http://b"}}, "http://b"},
      {{{"ORVAN_BACKEND_URL_OVERRIDE", "\xff"}, {"BACKEND_URL", "http://b"}}, "http://b"},
      // Mode selection: the first set variable wins, even when empty.
      {{{"ENVIRONMENT", ""}, {"APP_ENVIRONMENT", "prod"}}, local},
      {{{"APP_ENVIRONMENT", "main"}}, prod},
      {{{"ENV", "production"}, {"PROD_BACKEND_URL", "http://p"}}, "http://p"},
      {{{"ENVIRONMENT", "PROD"}}, prod},
      {{{"ENVIRONMENT", "prod "}}, local},
      {{{"RAILWAY_ENVIRONMENT", "staging"}, {"RAILWAY_ENVIRONMENT_NAME", "prod"}}, local},
      // Production chain order.
      {{{"ENVIRONMENT", "prod"}, {"ORVAN_BACKEND_URL", "http://a"}, {"PROD_BACKEND_URL", "http://b"},
        {"BACKEND_URL", "http://c"}},
       "http://a"},
      {{{"ENVIRONMENT", "prod"}, {"ORVAN_BACKEND_URL", "http://a"}, {"PROD_ORVAN_BACKEND_URL", "http://d"}},
       "http://d"},
      {{{"ENVIRONMENT", "prod"}, {"ORVAN_BACKEND_URL", "http://a"}, {"PROD_ORVAN_BACKEND_URL", " \t"}},
       "http://a"},
      {{{"ENVIRONMENT", "prod"}, {"ORVAN_API_URL", "http://api"}, {"PROD_BACKEND_URL", "http://b"}},
       "http://api"},
      {{{"ENVIRONMENT", "prod"}, {"DEV_BACKEND_URL", "http://dev"}}, prod},
      // Development chain order; values come back untrimmed, slashes kept.
      {{{"ORVAN_API_URL", "http://api"}, {"DEV_BACKEND_URL", "http://d"}, {"BACKEND_URL", "http://b"}},
       "http://api"},
      {{{"DEV_BACKEND_URL", "http://d"}, {"BACKEND_URL", "http://b"}}, "http://d"},
      {{{"BACKEND_URL", " http://b// "}}, " http://b// "},
      {{{"ENVIRONMENT", "staging"}, {"PROD_BACKEND_URL", "http://p"}}, local},
  };
  for (const auto& c : cases) {
    apply(c.vars);
    EXPECT_EQ(urls::backend_url_base(), c.expected) << describe(c.vars);
  }
}

TEST_F(BackendEnv, EachCallReadsTheEnvironmentAfresh) {
  EXPECT_EQ(urls::backend_url_base(), "http://localhost:8000");
  ::setenv("BACKEND_URL", "http://changed", 1);
  EXPECT_EQ(urls::backend_url_base(), "http://changed");
}

TEST_F(BackendEnv, RoutesWithoutArgumentsUseTheResolvedBase) {
  ::setenv("ORVAN_BACKEND_URL", "http://b.example//", 1);
  EXPECT_EQ(urls::backend_url_api(), "http://b.example/api");
  EXPECT_EQ(urls::backend_url_orvan_research_base(), "http://b.example/api/orvan-research");
  EXPECT_EQ(urls::backend_url_orvan_research_openai(), "http://b.example/api/orvan-research/v1");
  EXPECT_EQ(urls::backend_url_orvan_research_anthropic(), "http://b.example/api/orvan-research");
}

TEST_F(BackendEnv, FrontendAndEnvOrDefault) {
  const std::string builtin = build_config::kFrontendUrl;
  EXPECT_EQ(urls::frontend_url_base(), builtin);
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_FALSE(builtin.ends_with("/"));
  for (const char* constant : {build_config::kProdBackendUrl, build_config::kDevBackendUrl}) {
    EXPECT_TRUE(std::string(constant).starts_with("https://")) << constant;
    EXPECT_FALSE(std::string(constant).ends_with("/")) << constant;
  }
  ::setenv("ORVAN_FRONTEND_URL", " http://f ", 1);
  EXPECT_EQ(urls::frontend_url_base(), " http://f ");
  ::setenv("ORVAN_FRONTEND_URL", "\u3000", 1);  // Unicode blank
  EXPECT_EQ(urls::env_or_default("ORVAN_FRONTEND_URL", "dflt"), "dflt");
}

TEST(Urls, RouteBuildersAndJoin) {
  struct Case {
    std::string base, me, health, demo;
  };
  const Case routes[] = {
      {"http://h", "http://h/api/v1/me", "http://h/health", "http://h/api/demo/keys"},
      {"http://h///", "http://h/api/v1/me", "http://h/health", "http://h/api/demo/keys"},
      {"", "/api/v1/me", "/health", "/api/demo/keys"},
  };
  for (const auto& c : routes) {
    EXPECT_EQ(urls::backend_me_url(c.base), c.me) << c.base;
    EXPECT_EQ(urls::backend_health_url(c.base), c.health) << c.base;
    EXPECT_EQ(urls::backend_demo_keys_url(c.base), c.demo) << c.base;
  }

  const std::tuple<std::string, std::string, std::string> joins[] = {
      {"http://h/", "x", "http://h/x"},
      {"http://h/", "/x", "http://h/x"},
      {"http://h//", "", "http://h"},
      {"http://h", "//x", "http://h//x"},
      {"http://h", "x/", "http://h/x/"},
      {"", "x", "/x"},
      {"/", "", ""},
  };
  for (const auto& [base, path, expected] : joins) {
    EXPECT_EQ(urls::join_url(base, path), expected) << base << " + " << path;
  }

  EXPECT_EQ(urls::local_backend_url("localhost", 8000), "http://localhost:8000");
  EXPECT_EQ(urls::local_backend_url("not a host", 0), "http://not a host:0");
}

// Success: the expected href; failure: the expected kind and text.
struct ParseCase {
  std::string input;
  std::string href_or_message;
  bool ok = true;
  CoreError::Kind kind = CoreError::Kind::UrlParse;
};

void check(const CoreResult<urls::Url>& r, const ParseCase& c) {
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << c.input << " -> " << r.error().display();
    EXPECT_EQ(r->href(), c.href_or_message) << c.input;
  } else {
    ASSERT_FALSE(r.ok()) << c.input << " -> " << r->href();
    EXPECT_EQ(r.error().kind(), c.kind) << c.input;
    EXPECT_EQ(r.error().message(), c.href_or_message) << c.input;
  }
}

TEST(Urls, ContainerUrls) {
  const std::tuple<std::string, std::uint16_t, ParseCase> made[] = {
      {"localhost", 8000, {"", "http://localhost:8000/"}},
      {"localhost", 80, {"", "http://localhost/"}},
      {"LocalHost", 0, {"", "http://localhost:0/"}},
      {"bad host", 1, {"", "invalid domain character", false}},
      {"", 80, {"", "empty host", false}},
  };
  for (const auto& [host, port, c] : made) {
    SCOPED_TRACE(host);
    check(urls::make_container_url(host, port), c);
  }

  const ParseCase validated[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"HTTP://h:8080/x?y#z", "http://h:8080/x?y#z"},
      {"ftp://files.example/", "unsupported scheme: ftp", false, CoreError::Kind::InvalidInput},
      {"localhost:8000", "unsupported scheme: localhost", false, CoreError::Kind::InvalidInput},
      {"example.com/path", "relative URL without a base", false},
      {"http://h:65536/", "invalid port number", false},
  };
  for (const auto& c : validated) check(urls::validate_container_url(c.input), c);
}

TEST(Urls, NormalizeBackendBase) {
  const ParseCase cases[] = {
      {"http://h/api/v1/?q=1#f", "http://h/"},
      {"http://h/v1/api", "http://h/v1"},
      {"http://h/x/api", "http://h/x"},
      {"http://h/API", "http://h/API"},
      {"http://h/api/v1/v1", "http://h/api/v1"},
      {"http://h/v1/api/v1", "http://h/v1"},
      {"http://h//api//", "http://h/"},
      {"http://h/xapi", "http://h/xapi"},
      {"https://h:8443/base/api?x", "https://h:8443/base"},
      {"nope", "relative URL without a base", false},
  };
  for (const auto& c : cases) check(urls::normalize_backend_base(c.input), c);
}

TEST(Urls, NormalizeInferenceBase) {
  const ParseCase cases[] = {
      {"http://h/v1/chat/completions/", "http://h/v1"},
      {"http://h/v1/completions", "http://h/v1"},
      {"http://h/v1/chat", "http://h/v1"},
      {"http://h/chat/completions", "http://h/"},
      {"http://h/v1/chat/completions?x=1#f", "http://h/v1?x=1"},
      {"http://h/chat/chat", "http://h/chat"},
      {"http://h/v1/completions/chat", "http://h/v1/completions"},
      {"http://h/v1/Chat", "http://h/v1/Chat"},
      {"http://[::1", "invalid IPv6 address", false},
  };
  for (const auto& c : cases) check(urls::normalize_inference_base(c.input), c);
}

TEST(Urls, ComponentsAndSetters) {
  auto r = urls::parse("HTTPS://User:Pw@EXAMPLE.com:8443/a/b?q=1#frag");
  ASSERT_TRUE(r.ok());
  const urls::Url& u = *r;
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pw");
  EXPECT_EQ(u.host(), "example.com:8443");
  EXPECT_EQ(u.hostname(), "example.com");
  EXPECT_EQ(u.port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), std::optional<std::string_view>("q=1"));
  EXPECT_EQ(u.fragment(), std::optional<std::string_view>("frag"));

  auto v = urls::parse("http://[::1]:80/?");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->host(), "[::1]");
  EXPECT_EQ(v->port(), std::nullopt);
  EXPECT_EQ(v->query(), std::optional<std::string_view>(""));
  EXPECT_EQ(v->fragment(), std::nullopt);

  urls::Url copy = u;
  copy.set_path("/x y");
  copy.set_query("a b");
  copy.set_fragment("");
  EXPECT_EQ(copy.href(), "https://User:Pw@example.com:8443/x%20y?a%20b#");
  EXPECT_EQ(copy.fragment(), std::optional<std::string_view>(""));
  copy.set_query(std::nullopt);
  copy.set_fragment(std::nullopt);
  copy.set_path("");
  EXPECT_EQ(copy.href(), "https://User:Pw@example.com:8443/");
  copy.set_query("?keep");
  EXPECT_EQ(copy.query(), std::optional<std::string_view>("?keep"));
  EXPECT_EQ(u.href(), "https://User:Pw@example.com:8443/a/b?q=1#frag");  // the copy is independent

  auto base = urls::parse("http://h/a/b/");
  ASSERT_TRUE(base.ok());
  auto rel = urls::parse_with_base("../c?d", *base);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->href(), "http://h/a/c?d");
}

// Failing inputs and the step of the parser that rejects them.
struct FailureCase {
  std::string input;
  std::optional<std::string> base;
  std::string message;
};

TEST(Urls, FailuresAreClassifiedByTheFailingStep) {
  const FailureCase cases[] = {
      {"", std::nullopt, "relative URL without a base"},
      {"foo", std::nullopt, "relative URL without a base"},
      {"//example.com/", std::nullopt, "relative URL without a base"},
      {"1http://x/", std::nullopt, "relative URL without a base"},
      {"x", "mailto:a@b", "relative URL with a cannot-be-a-base base"},
      {"//h/", "data:text/plain,x", "relative URL with a cannot-be-a-base base"},
      // Empty hosts: special schemes, after '@', before ':'.
      {"http://", std::nullopt, "empty host"},
      {"https://#frag", std::nullopt, "empty host"},
      {"http:///", std::nullopt, "empty host"},
      {"http://user@/", std::nullopt, "empty host"},
      {"http://:80/", std::nullopt, "empty host"},
      {"sc://:1/", std::nullopt, "empty host"},
      {"sc://u@/", std::nullopt, "empty host"},
      {"http://a@b@/", std::nullopt, "empty host"},
      // Domain characters, raw or percent-encoded; opaque hosts too.
      {"http://ex ample.com/", std::nullopt, "invalid domain character"},
      {"http://a<b/", std::nullopt, "invalid domain character"},
      {"http://%25/", std::nullopt, "invalid domain character"},
      {"http://a%00b/", std::nullopt, "invalid domain character"},
      {"http://a<b.\u00df/", std::nullopt, "invalid domain character"},
      {"sc://a b/", std::nullopt, "invalid domain character"},
      {"sc://a^b/", std::nullopt, "invalid domain character"},
      {"file://host:80/", std::nullopt, "invalid domain character"},
      {"file://a@b/", std::nullopt, "invalid domain character"},
      // IDNA.
      {"http://%ff/", std::nullopt, "invalid international domain name"},
      {"http://\u200b/", std::nullopt, "invalid international domain name"},
      {"http://a\u200db/", std::nullopt, "invalid international domain name"},
      {"http://\xef\xbf\xbd/", std::nullopt, "invalid international domain name"},
      // IPv4: the last label is a number.
      {"http://1.2.3.4.5/", std::nullopt, "invalid IPv4 address"},
      {"http://256.256.256.256/", std::nullopt, "invalid IPv4 address"},
      {"http://0x100000000/", std::nullopt, "invalid IPv4 address"},
      {"http://1.2.3.09/", std::nullopt, "invalid IPv4 address"},
      {"http://foo.0x/", std::nullopt, "invalid IPv4 address"},
      {"http://foo.09./", std::nullopt, "invalid IPv4 address"},
      {"file://999999999999/", std::nullopt, "invalid IPv4 address"},
      // IPv6.
      {"http://[::1/", std::nullopt, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt, "invalid IPv6 address"},
      {"http://[::1]x/", std::nullopt, "invalid IPv6 address"},
      {"http://[::1:99999/", std::nullopt, "invalid IPv6 address"},
      {"sc://[::g]/", std::nullopt, "invalid IPv6 address"},
      // Ports, and the host checked before the port.
      {"http://a:99999/", std::nullopt, "invalid port number"},
      {"http://a:65536", std::nullopt, "invalid port number"},
      {"http://a:12x/", std::nullopt, "invalid port number"},
      {"sc://a:-1/", std::nullopt, "invalid port number"},
      {"http:a:1x", std::nullopt, "invalid port number"},
      {"http://a b:99999/", std::nullopt, "invalid domain character"},
      {"http://1.2.3.4.5:99999/", std::nullopt, "invalid IPv4 address"},
      {"http://[::1]:x/", std::nullopt, "invalid port number"},
      // Tabs, newlines and surrounding controls are removed before parsing.
      {" \thttp://a:\n99999/ ", std::nullopt, "invalid port number"},
      // Relative references that reach an authority through the base.
      {"//a b/", "http://h/", "invalid domain character"},
      {"\\\\a:x", "http://h/", "invalid port number"},
      {"/\\a:x", "https://h/", "invalid port number"},
      {"http:\\\\a b", "http://h/", "invalid domain character"},
      {"//a b/", "sc://h/", "invalid domain character"},
      {"//a b/", "file:///x", "invalid domain character"},
      {"//[::1", "ws://h/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    CoreResult<urls::Url> r = [&]() -> CoreResult<urls::Url> {
      if (!c.base) return urls::parse(c.input);
      auto base = urls::parse(*c.base);
      EXPECT_TRUE(base.ok()) << *c.base;
      return urls::parse_with_base(c.input, *base);
    }();
    ASSERT_FALSE(r.ok()) << c.input << " -> " << r->href();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::UrlParse) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input << " against " << c.base.value_or("(none)");
  }
}

TEST(Urls, LookalikesOfFailuresParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"http:x:99999", "http://h/"},  // same special scheme as the base: a relative path
      {"#frag", "mailto:a@b"},        // a fragment against an opaque base
      {"sc:///p", ""},                // non-special empty host
      {"file://C|/x", ""},            // drive letter, not a host
      {"http://ex%C2%ADample/", ""},  // soft hyphen maps to nothing
      {"http://0x/", ""},             // "0x" alone is the number 0
  };
  for (const auto& [input, base] : cases) {
    if (base.empty()) {
      EXPECT_TRUE(urls::parse(input).ok()) << input;
    } else {
      auto b = urls::parse(base);
      ASSERT_TRUE(b.ok());
      EXPECT_TRUE(urls::parse_with_base(input, *b).ok()) << input;
    }
  }
}

// A URL that passes every step of the parser but is longer than the parser
// accepts, lowered here from 4 GB so that the test can build one.
TEST(Urls, LengthLimitIsReportedAsOverflow) {
  const std::uint32_t saved = ada::get_max_input_length();
  ada::set_max_input_length(64);
  auto long_input = urls::parse("http://h/" + std::string(100, 'a'));
  auto long_output = urls::parse("http://h/" + std::string(30, ' ') + "x");  // grows when encoded
  ada::set_max_input_length(saved);
  ASSERT_FALSE(long_input.ok());
  EXPECT_EQ(long_input.error().message(), "URLs more than 4 GB are not supported");
  ASSERT_FALSE(long_output.ok());
  EXPECT_EQ(long_output.error().message(), "URLs more than 4 GB are not supported");
}

// The WHATWG conformance data: every expected failure fails with one of the
// parser messages (and never the length message, which none of them earns);
// every success matches the expected serialisation and components.
TEST(Urls, WhatwgConformanceData) {
  std::ifstream file(std::string(ORVAN_TESTDATA_DIR) + "/urltestdata.json");
  if (!file) GTEST_SKIP() << "urltestdata.json not present";
  const nlohmann::json data = nlohmann::json::parse(file);

  std::size_t checked = 0;
  std::map<std::string, std::size_t> messages;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;  // comments
    const std::string input = entry.at("input").get<std::string>();
    const nlohmann::json& base_json = entry.at("base");
    std::optional<CoreResult<urls::Url>> base;
    if (!base_json.is_null()) {
      base.emplace(urls::parse(base_json.get<std::string>()));
      if (!base->ok()) {
        // Only entries that expect failure may have an unusable base.
        EXPECT_TRUE(entry.value("failure", false)) << base_json;
        continue;
      }
    }
    auto r = base ? urls::parse_with_base(input, **base) : urls::parse(input);
    ++checked;
    if (entry.value("failure", false)) {
      if (r.ok()) {
        ADD_FAILURE() << "expected failure: " << input << " -> " << r->href();
        continue;
      }
      const std::string message = r.error().message();
      EXPECT_TRUE(kParserMessages.count(message)) << input;
      EXPECT_NE(message, "URLs more than 4 GB are not supported") << input;
      ++messages[message];
      continue;
    }
    if (!r.ok()) {
      ADD_FAILURE() << "unexpected failure: " << input << " -> " << r.error().message();
      continue;
    }
    const urls::Url& u = *r;
    auto prefixed = [](char mark, std::optional<std::string_view> part) {
      return part && !part->empty() ? std::string(1, mark) + std::string(*part) : std::string();
    };
    EXPECT_EQ(u.href(), entry.at("href").get<std::string>()) << input;
    EXPECT_EQ(std::string(u.scheme()) + ":", entry.at("protocol").get<std::string>()) << input;
    EXPECT_EQ(u.username(), entry.at("username").get<std::string>()) << input;
    EXPECT_EQ(u.password(), entry.at("password").get<std::string>()) << input;
    EXPECT_EQ(u.host(), entry.at("host").get<std::string>()) << input;
    EXPECT_EQ(u.hostname(), entry.at("hostname").get<std::string>()) << input;
    EXPECT_EQ(u.port() ? std::to_string(*u.port()) : "", entry.at("port").get<std::string>()) << input;
    EXPECT_EQ(u.path(), entry.at("pathname").get<std::string>()) << input;
    EXPECT_EQ(prefixed('?', u.query()), entry.at("search").get<std::string>()) << input;
    EXPECT_EQ(prefixed('#', u.fragment()), entry.at("hash").get<std::string>()) << input;
  }
  EXPECT_GT(checked, 500u);
  for (const auto& [message, count] : messages) std::printf("  %4zu  %s\n", count, message.c_str());
}

}  // namespace

namespace {

// Short inputs built from the characters that steer the parser (delimiters,
// brackets, percent signs, digits, non-ASCII). Each failure must be named by
// a parser step; the length message would mean the walk missed the cause.
TEST(Urls, GeneratedFailuresAlwaysNameTheirStep) {
  const std::string prefixes[] = {"http://", "https:", "file://", "sc://", "//", "\\\\", "", "ws:/"};
  const std::string pieces[] = {"a", "0", "9", ".", ":", "@", "[", "]", "/", "\\", "?", "#", "%",
                                "%2e", "%41", "0x", "1.2", " ", "<", "xn--", "\u00df", "\u200d", "%ff", "::",
                                "99999", "|", "C:", "\t"};
  const char* bases[] = {nullptr, "http://h/p", "sc://h/p", "file:///p", "sc:opaque"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state](std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  };
  std::vector<urls::Url> parsed_bases;
  for (const char* b : bases) {
    if (b != nullptr) parsed_bases.push_back(*urls::parse(b));
  }
  std::size_t failures = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input = prefixes[next(std::size(prefixes))];
    for (std::size_t k = 0, n = 1 + next(6); k < n; ++k) input += pieces[next(std::size(pieces))];
    const std::size_t b = next(parsed_bases.size() + 1);
    auto r = b == 0 ? urls::parse(input) : urls::parse_with_base(input, parsed_bases[b - 1]);
    if (r.ok()) continue;
    ++failures;
    EXPECT_NE(r.error().message(), "URLs more than 4 GB are not supported")
        << input << " against " << (b == 0 ? "(none)" : bases[b]);
  }
  EXPECT_GT(failures, 1000u);
}

// What every error text and diagnostic line shows of a URL: no user
// information, in any form the engine would still send as credentials; the
// rest, query included, as given.
TEST(UrlsShown, WithoutUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:s3cret@127.0.0.1:8080/x?q=1&r=u:p@e", "http://127.0.0.1:8080/x?q=1&r=u:p@e"},
      {"https://u@h/x", "https://h/x"},
      {"https://a@b:c@h/", "https://h/"},
      {"HTTPS://U:P@H", "HTTPS://H"},
      {"http://%75:%70@h/", "http://h/"},
      {"https://h/a@b/c", "https://h/a@b/c"},
      {"https://h/x?next=http://u:p@e#u:p@", "https://h/x?next=http://u:p@e#u:p@"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {" http://u:p@h/", " http://h/"},
      {"ht\ttp://u:p@h/", "ht\ttp://h/"},
      // For the special schemes the authority is where the engine finds
      // it: after any run of slashes and backslashes, up to a backslash
      // too. What follows that backslash is path, whatever "@" it holds, and
      // the host shown is the one the request goes to.
      {"http:/u:p@h/x?q", "http:/h/x?q"},
      {"http:/\\u:p@h/x", "http:/\\h/x"},
      {"http:\\\\u:p@h/x", "http:\\\\h/x"},
      {"https:u:p@h/x", "https:h/x"},
      {"http:/\t/u:p@h/", "http:/\t/h/"},
      {"http://h\\u:p@e/", "http://h\\u:p@e/"},
      {"http://127.0.0.1:8080\\@localhost/x", "http://127.0.0.1:8080\\@localhost/x"},
      {"http:\\\\127.0.0.1:8080\\@localhost", "http:\\\\127.0.0.1:8080\\@localhost"},
      {"HTTPS://u:p@h\\x@y", "HTTPS://h\\x@y"},
      {"wss://u:p@h\\@e/", "wss://h\\@e/"},
      {"Ftp://u@h\\@e/", "Ftp://h\\@e/"},
      // A file URL's host follows exactly two slashes.
      {"file://u:p@h/x", "file://h/x"},
      {"file:///u:p@h/x", "file:///u:p@h/x"},
      // Elsewhere a backslash is part of the authority.
      {"ssh://u:p@h\\@e/", "ssh://e/"},
      {"u:p@h/x?q", "h/x?q"},
      // A text the engine refuses has no authority to go by: everything up
      // to the last "@" before the first "/", "?" or "#" goes, as the plain
      // reading takes it.
      {"https://user:pa\\ss@host/", "https://host/"},
      {"https://user:pa\\ss@ho st/", "https://ho st/"},
      {"http://u:p\\w@h:99999/x?q=a@b", "http://h:99999/x?q=a@b"},
      {"ws://u:p@\\x@h/", "ws://h/"},
      {"http:\\\\u:p@h:99999/", "http:\\\\h:99999/"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_display::without_user_info(url), want) << url;
}

// What an error may show of a granted upload URL: neither credentials nor
// the query (a presigned signature), the rest as given.
TEST(TraceUploadUrls, RedactedForErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@h:1/a/b?sig=x#f", "https://h:1/a/b"},
      {"https://u@h/x", "https://h/x"},
      {"https://a@b:c@h/", "https://h/"},
      {"HTTPS://U:P@H", "HTTPS://H"},
      {"https://h/a@b/c", "https://h/a@b/c"},
      {"https://h/x?next=http://u:p@e", "https://h/x"},
      {"http://[::1]:80/x#u:p@", "http://[::1]:80/x"},
      {"u:p@h/x?q", "h/x"},
      {"https:u:p@h/x", "https:h/x"},
      {"http:/u:p@h/x?sig=s", "http:/h/x"},
      {"https://h\\u:p@e/x?sig=s", "https://h\\u:p@e/x"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(trace_upload::redact_url(url), want) << url;
}

}  // namespace
