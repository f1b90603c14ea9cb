// Pure task-app helpers: URL classification and limits, provider request
// rewriting, tool-call recovery and the trace-correlation helpers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "container/helpers.hpp"
#include "container/proxy.hpp"
#include "container/rollout_helpers.hpp"
#include "container/trace_helpers.hpp"
#include "container/validation.hpp"
#include "container/validators.hpp"
#include "json_text.hpp"
#include "record_test_support.hpp"
#include "support/test_env.hpp"

namespace {

using namespace container;
using record_test::J;
using testsupport::ScopedEnv;

// Wildcard rules: a "*." or leading "." pattern matches only a strict subdomain and never the bare
// suffix itself. An empty host never matches an empty pattern, while "*" matches the literal "*".
TEST(ContainerUrls, HostPatternsAndClassification) {
  using validation::host_matches_pattern;
  EXPECT_TRUE(host_matches_pattern("x.a.b", "*.a.b"));
  EXPECT_FALSE(host_matches_pattern("a.b", "*.a.b"));
  EXPECT_TRUE(host_matches_pattern("x.a.b", ".a.b"));
  EXPECT_FALSE(host_matches_pattern("a.b", ".a.b"));
  EXPECT_FALSE(host_matches_pattern("", ""));
  EXPECT_TRUE(host_matches_pattern("*", "*"));

  // The trusted-hosts value is trimmed and lowercased per entry, so the last pattern is
  // "example.test". The expected total of 10 pins how many patterns this value adds to the
  // built-in ones, given its blank entry and its case-variant repeat.
  ScopedEnv trusted("ORVAN_TUNNEL_TRUSTED_HOSTS", " Example.Test , ,example.test");
  EXPECT_EQ(validation::relay_host_patterns().back(), "example.test");
  EXPECT_EQ(validation::relay_host_patterns().size(), 10u);
  // A tunnel URL needs a recognised host, including bracketed IPv6 loopback with a port, and a
  // path starting "/s/rt_". The same host with another path is rejected, as the last case shows.
  EXPECT_TRUE(validation::is_orvantunnel_url("https://example.test/s/rt_1"));
  EXPECT_TRUE(validation::is_orvantunnel_url("http://[::1]:8000/s/rt_x"));
  EXPECT_TRUE(validation::is_orvantunnel_url("https://a.tunnel.orvan.example/s/rt_abc"));
  EXPECT_FALSE(validation::is_orvantunnel_url("https://a.tunnel.orvan.example/s/other"));

  // Listing ".trycloudflare.com" in the managed-hosts variable does not make that host count as
  // managed. The built-in managed host is accepted only over https.
  ScopedEnv managed("ORVAN_MANAGED_TUNNEL_HOSTS", ".trycloudflare.com");
  EXPECT_FALSE(validation::is_orvan_managed_ngrok_url("https://x.trycloudflare.com/"));
  EXPECT_TRUE(validation::is_orvan_managed_ngrok_url("https://x.orvan.example/"));
  EXPECT_FALSE(validation::is_orvan_managed_ngrok_url("http://x.orvan.example/"));

  // Local container URLs need plain http on a loopback or any-address host. The host is matched
  // case-insensitively and surrounding blanks are trimmed. https and bracketed IPv6 loopback do
  // not count.
  EXPECT_TRUE(validation::is_local_http_container_url("http://LOCALHOST:3000/x"));
  EXPECT_TRUE(validation::is_local_http_container_url(" http://0.0.0.0:8000 "));
  EXPECT_FALSE(validation::is_local_http_container_url("https://localhost:3000"));
  EXPECT_FALSE(validation::is_local_http_container_url("http://[::1]:3000"));

  // The return codes are 0 for a local URL, 1 for a tunnel URL and 2 for any other public URL.
  // Passing true as the second argument turns the public case into 0.
  EXPECT_EQ(validation::validate_gepa_container_auth("http://127.0.0.1:8000", false), 0);
  EXPECT_EQ(validation::validate_gepa_container_auth("https://a.tunnel.orvan.example/s/rt_1", false), 1);
  EXPECT_EQ(validation::validate_gepa_container_auth("https://public.example/", false), 2);
  EXPECT_EQ(validation::validate_gepa_container_auth("https://public.example/", true), 0);

  // A regional label in front of the provider host still counts. A host that only shares
  // characters with the provider host, or uses it as a prefix of a longer domain, does not.
  EXPECT_TRUE(llm_guards::is_direct_provider_call("https://eu.api.openai.com/v1"));
  EXPECT_FALSE(llm_guards::is_direct_provider_call("https://xapi.openai.com/v1"));
  EXPECT_FALSE(llm_guards::is_direct_provider_call("https://api.openai.com.attacker.example/v1"));

  // A valid URL comes back without its trailing slash. Any scheme other than http or https yields
  // an invalid-input error that names the scheme.
  EXPECT_EQ(*validators::validate_container_url("http://localhost:8000/"), "http://localhost:8000");
  EXPECT_EQ(validators::validate_container_url("ftp://x").error().display(), "invalid input: unsupported scheme: ftp");
}

// Each limit is inclusive: 10 artifacts or exactly 262144 content bytes pass, and one more of
// either fails. The error message reports the counted value against the limit.
TEST(ContainerLimits, AreInclusiveAndReportTheFirstViolation) {
  // The helper builds an artifact whose content is exactly content_bytes copies of 'x', so its
  // measured size equals the argument.
  auto artifact = [](std::size_t content_bytes) {
    return records::from_json<data::Artifact>(J("{\"content\":\"" + std::string(content_bytes, 'x') + "\"}")).value();
  };
  std::vector<data::Artifact> ten(10, artifact(1));
  EXPECT_TRUE(validation::validate_artifacts_list(ten).ok());
  ten.push_back(artifact(1));
  EXPECT_EQ(validation::validate_artifacts_list(ten).error().message(), "Too many artifacts: 11 > 10");

  std::vector<data::Artifact> big{artifact(262144)};
  EXPECT_TRUE(validation::validate_artifacts_list(big).ok());
  big.push_back(artifact(1));
  EXPECT_EQ(validation::validate_artifacts_list(big).error().message(), "Total artifacts size 262145 exceeds 262144 bytes");

  // A declared size_bytes of 100 fails the single-artifact check at a limit of 99. The list check
  // still accepts the same artifact, so that declared value alone does not trip the list limits.
  auto declared = artifact(1);
  declared.size_bytes = 100;
  EXPECT_EQ(validation::validate_artifact_size(declared, 99).error().message(),
            "Artifact size 100 bytes exceeds maximum 99 bytes");
  EXPECT_TRUE(validation::validate_artifacts_list(std::vector<data::Artifact>{declared}).ok());

  // Twenty-one default-constructed overrides exceed the limit of 20 by count alone, before any
  // size is considered.
  std::vector<data::ContextOverride> overrides(21);
  EXPECT_EQ(validation::validate_context_overrides(overrides).error().message(), "Too many context overrides: 21 > 20");
  std::vector<data::ContextOverride> both(1);
  // Fifty-one files of 30000 bytes each total 51 × 30000 = 1530000 bytes. That is above 1048576,
  // and the message reports the whole total.
  for (int i = 0; i < 51; ++i) both[0].file_artifacts[fmt::format("f{}", i)] = std::string(30000, 'y');
  EXPECT_EQ(validation::validate_context_overrides(both).error().message(),
            "Total context override size 1530000 exceeds 1048576 bytes");
}

TEST(ContainerProviders, RewritesFollowTheModelAndProvider) {
  using proxy::prepare_for_groq;
  using proxy::prepare_for_openai;
  // For a non-gpt-5 model, only "reasoning" is dropped; temperature and max_tokens pass through
  // unchanged.
  EXPECT_EQ(prepare_for_openai("gpt-4o", J(R"({"temperature":1,"max_tokens":5,"reasoning":"x"})")),
            J(R"({"temperature":1,"max_tokens":5})"));
  // For gpt-5 models, max_tokens becomes max_completion_tokens, raised from 1000 to 16000.
  // Temperature and top_p are removed, and parallel_tool_calls is forced to false.
  EXPECT_EQ(prepare_for_openai("gpt-5-mini", J(R"({"max_tokens":1000,"temperature":1,"top_p":1})")),
            J(R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"));
  // Only an integer max_completion_tokens is kept, so 20000 stays. The float 20000.0 is replaced
  // by the 16000 default.
  EXPECT_EQ(prepare_for_openai("gpt-5", J(R"({"max_completion_tokens":20000})"))["max_completion_tokens"], 20000);
  EXPECT_EQ(prepare_for_openai("gpt-5", J(R"({"max_completion_tokens":20000.0})"))["max_completion_tokens"], 16000);
  // Model matching is case-sensitive, so "GPT-5" gets no gpt-5 rewriting.
  EXPECT_EQ(prepare_for_openai("GPT-5", J(R"({"max_tokens":1})")), J(R"({"max_tokens":1})"));
  // A body that is not an object is replaced by the bare gpt-5 defaults.
  EXPECT_EQ(prepare_for_openai("gpt-5", J(R"("text")")), J(R"({"max_completion_tokens":16000,"parallel_tool_calls":false})"));
  // With a single tool, tool_choice is forced to that tool's function by name.
  EXPECT_EQ(prepare_for_openai("gpt-5", J(R"({"tools":[{"function":{"name":"act"}}]})"))["tool_choice"],
            J(R"({"type":"function","function":{"name":"act"}})"));

  // For the llama model, max_completion_tokens is renamed to max_tokens and a json_schema
  // response_format is kept. For the qwen model, the format is downgraded to json_object.
  const auto schema = J(R"({"max_completion_tokens":500,"response_format":{"type":"json_schema","json_schema":{}}})");
  auto llama = prepare_for_groq("llama-3.3-70b-versatile", schema);
  EXPECT_EQ(llama["max_tokens"], 500);
  EXPECT_FALSE(llama.contains("max_completion_tokens"));
  EXPECT_EQ(llama["response_format"]["type"], "json_schema");
  EXPECT_EQ(prepare_for_groq("qwen/qwen3-32b", schema)["response_format"], J(R"({"type":"json_object"})"));

  // The hint is appended to the system message after its trailing whitespace is trimmed, separated
  // by a blank line. "Be brief.  " therefore becomes "Be brief.\n\nUse tools.".
  const auto hinted = proxy::inject_system_hint(J(R"({"messages":[{"role":"system","content":"Be brief.  "}]})"), "Use tools.");
  EXPECT_EQ(hinted["messages"][0]["content"], "Be brief.\n\nUse tools.");
  // Applying the same hint twice changes nothing, because an already-present hint is not appended
  // again.
  EXPECT_EQ(proxy::inject_system_hint(hinted, "Use tools."), hinted);
  // A blank hint leaves the messages untouched, so an empty list stays empty.
  EXPECT_EQ(proxy::inject_system_hint(J(R"({"messages":[]})"), " ")["messages"], J("[]"));
  // Without a system message, a new system message holding only the hint is placed at index 0,
  // ahead of the user message.
  EXPECT_EQ(proxy::inject_system_hint(J(R"({"messages":[{"role":"user"}]})"), "h")["messages"][0],
            J(R"({"role":"system","content":"h"})"));
}

TEST(ContainerProviders, ChatCompletionAndInferenceUrls) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "/chat/completions"},
           {"http://h", "http://h/v1/chat/completions"},
           {"http://h/v1/", "http://h/v1/chat/completions"},
           {"http://h/openai/completions", "http://h/openai/chat/completions"},
           {"http://h/v1/completions", "http://h/v1/completions/chat/completions"},
           {"http://h/v1/chat/completions?x=1#f", "http://h/v1/chat/completions?x=1#f"},
           {"localhost:8000/v1?x=1", "localhost:8000/v1/chat/completions?x=1"},
       }) {
    // In the table, an empty input gives just the relative path, and a bare host gets
    // "/v1/chat/completions". A legacy "/openai/completions" path is rewritten, while
    // "/v1/completions" only has the suffix appended. Query and fragment are kept after the
    // inserted path, even without a scheme.
    EXPECT_EQ(helpers::normalize_chat_completion_url(c.in), c.out) << c.in;
  }
  const std::string dflt = "https://api.openai.com/v1/chat/completions";
  for (const Case& c : std::initializer_list<Case>{
           {"  ", "https://api.openai.com/v1/chat/completions"},
           {"http://h/v1/chat", "http://h/v1/chat/chat/completions"},
           {"http://h/api/chat", "http://h/api/chat/completions"},
           {"http://h?cid=a/b", "http://h/b/v1/chat/completions?cid=a"},
           {"http://h/v1?cid=trace_1/chat/completions", "http://h/v1/chat/completions?cid=trace_1"},
       }) {
    // A blank input falls back to the default. "/api/chat" is completed with "/completions", but
    // "/v1/chat" gets the full suffix. A "/" inside the cid query value moves that tail into the
    // path: "cid=a/b" leaves "cid=a" and adds "/b" before "/v1/chat/completions".
    EXPECT_EQ(*validators::normalize_inference_url(c.in, dflt), c.out) << c.in;
  }
  // Text without a scheme is a UrlParse error rather than being given a default scheme.
  EXPECT_EQ(validators::normalize_inference_url("no scheme", dflt).error().kind(), CoreError::Kind::UrlParse);
  // The model name is matched case-insensitively: "GPT-4o" gives 4096 and "o3-mini" gives 16384.
  // An unknown or empty name gets 512.
  EXPECT_EQ(helpers::get_default_max_completion_tokens("GPT-4o"), 4096);
  EXPECT_EQ(helpers::get_default_max_completion_tokens("o3-mini"), 16384);
  EXPECT_EQ(helpers::get_default_max_completion_tokens(""), 512);
}

TEST(ContainerProviders, ApiKeyGoesOnlyToTheProviderTheUrlNames) {
  ScopedEnv groq("GROQ_API_KEY", "gk");
  ScopedEnv openai("OPENAI_API_KEY", "ok");
  const helpers::TextMap headers{{"Authorization", "  Bearer abc "}};
  // A Groq host in inference_url selects the GROQ_API_KEY environment value over the header, with
  // the host compared case-insensitively.
  EXPECT_EQ(helpers::extract_api_key(headers, J(R"({"inference_url":"https://API.groq.com/openai/v1"})"), std::nullopt),
            "gk");
  // The provider's host name inside another host is not that provider.
  EXPECT_EQ(helpers::extract_api_key(headers, J(R"({"base_url":"https://api.openai.com.evil.example/v1"})"),
                                     std::nullopt),
            "abc");
  // The provider host appearing only in the query does not select it. The fallback is the header
  // token, trimmed and stripped of "Bearer".
  EXPECT_EQ(helpers::extract_api_key(headers, J(R"({"base_url":"https://proxy.example/?u=api.openai.com"})"),
                                     std::nullopt),
            "abc");
  // The header name is matched regardless of case, and a non-Bearer value is passed through whole.
  EXPECT_EQ(helpers::extract_api_key({{"authorization", "Token xyz"}}, J("{}"), std::nullopt), "Token xyz");
  EXPECT_EQ(helpers::extract_api_key({}, J("{}"), std::nullopt), std::nullopt);
  // The third argument maps a config host to the name of the environment variable holding its key.
  // Here "mine" reads GROQ_API_KEY.
  EXPECT_EQ(helpers::extract_api_key({}, J(R"({"api_base":"http://mine"})"), helpers::TextMap{{"mine", "GROQ_API_KEY"}}),
            "gk");
}

// An inference URL written without a scheme still names its provider by
// the host before the first "/", read as a URL authority would be.
TEST(ContainerProviders, ApiKeyForInferenceUrlsWithAndWithoutScheme) {
  ScopedEnv groq("GROQ_API_KEY", "gk");
  ScopedEnv openai("OPENAI_API_KEY", "ok");
  const helpers::TextMap headers{{"Authorization", "Bearer from-header"}};
  struct Case {
    const char* url;
    const char* key;
  };
  // Recognition requires the host to end at a port, path or string end. A port must be numeric and
  // at most 65535. Userinfo before "@" is skipped and leading blanks are trimmed. A query,
  // fragment or backslash right after the name, a leading "//" and a bare path all fall back to
  // the header.
  for (const Case& c : std::initializer_list<Case>{
           {"api.groq.com/openai/v1", "gk"},
           {"api.openai.com/v1", "ok"},
           {"API.GROQ.COM/openai/v1", "gk"},
           {"api.groq.com", "gk"},
           {"api.groq.com:443/openai/v1", "gk"},
           {"api.openai.com:8443", "ok"},
           {"eu.api.groq.com/openai/v1", "gk"},
           {" api.groq.com/openai/v1", "gk"},
           {"user:secret@api.groq.com/openai/v1", "gk"},
           {"https://api.groq.com/openai/v1", "gk"},
           {"HTTPS://API.OPENAI.COM:443/v1/chat/completions", "ok"},
           {"http://user@api.openai.com/v1", "ok"},
           // Not the provider's host: the header's key, never a provider's.
           {"api.openai.com@evil.example/v1", "from-header"},
           {"api.groq.com.evil.example/openai/v1", "from-header"},
           {"evil.example/api.groq.com/openai/v1", "from-header"},
           {"evil.example?api.groq.com", "from-header"},
           {"api.groq.com?x=1/v1", "from-header"},
           {"api.groq.com#x/v1", "from-header"},
           {"api.groq.com\\@evil.example/v1", "from-header"},
           {"api.groq.com:99999/v1", "from-header"},
           {"api.groq.com:abc/v1", "from-header"},
           {"//api.groq.com/openai/v1", "from-header"},
           {"/openai/v1", "from-header"},
           {"https://evil.example/api.groq.com", "from-header"},
           {"", "from-header"},
       }) {
    // The config holds only inference_url, so any unrecognised host leaves the header key as the
    // result.
    const records::Json config = {{"inference_url", c.url}};
    EXPECT_EQ(helpers::extract_api_key(headers, config, std::nullopt), std::optional<std::string>(c.key)) << c.url;
  }
  // The scheme word with only blanks after it is passed on as it stands.
  EXPECT_EQ(helpers::extract_api_key({{"Authorization", " Bearer    "}}, J("{}"), std::nullopt), "Bearer");
}

TEST(ContainerToolCalls, ParseFormatsInOrder) {
  using proxy::parse_tool_call_from_text;
  using Actions = proxy::Actions;
  // When the whole trimmed text is JSON with an actions array and no reasoning, the reasoning
  // becomes that JSON text.
  EXPECT_EQ(parse_tool_call_from_text(R"( {"actions":["a","b"]} )"), (Actions{{"a", "b"}, R"({"actions":["a","b"]})"}));
  // The first embedded object lacking "actions" is skipped. The next object's actions string is
  // split on ";" and trimmed, and its reasoning is trimmed.
  EXPECT_EQ(parse_tool_call_from_text(R"(think {"x":1} then {"actions":"up; down","reasoning":" r "} ok)"),
            (Actions{{"up", "down"}, "r"}));
  // In the "Actions:" line format, actions are split on commas, and the text before the label
  // becomes the reasoning.
  EXPECT_EQ(parse_tool_call_from_text("I will go left. Actions: move_left, jump"),
            (Actions{{"move_left", "jump"}, "I will go left."}));
  // In this lowercase form, the semicolons are not split, so "a; b" stays one action and the
  // reasoning is empty.
  EXPECT_EQ(parse_tool_call_from_text("actions: a; b"), (Actions{{"a; b"}, ""}));
  // Numbered "Action N:" and "Action N -" lines each give one action, with CRLF handled. The
  // leftover "Done" line becomes the reasoning.
  EXPECT_EQ(parse_tool_call_from_text("Action 1: open door\r\nAction 2 - look\nDone"),
            (Actions{{"open door", "look"}, "Done"}));
  // Text with no recognisable actions yields an empty list with the trimmed text as reasoning.
  // All-blank text yields a default Actions.
  EXPECT_EQ(parse_tool_call_from_text("  nothing here "), (Actions{{}, "nothing here"}));
  EXPECT_EQ(parse_tool_call_from_text("   "), (Actions{}));
  // Empty segments from ";;" are dropped, and the reasoning is trimmed.
  EXPECT_EQ(proxy::parse_actions_candidate(J(R"({"actions":"a; b;; c","reasoning":"  why "})")),
            (Actions{{"a", "b", "c"}, "why"}));
  // An empty actions array is rejected as a candidate rather than returned as zero actions.
  EXPECT_EQ(proxy::parse_actions_candidate(J(R"({"actions":[]})")), std::nullopt);
  // Non-string content gives "", and a bare scalar message is rendered as its text. In a content
  // array, only the text parts contribute.
  EXPECT_EQ(proxy::extract_message_text(J(R"({"content":5})")), "");
  EXPECT_EQ(proxy::extract_message_text(J("5")), "5");
  EXPECT_EQ(proxy::extract_message_text(J(R"({"content":[{"type":"text","text":"Hi"},{"type":"image"}]})")), "Hi");
}

TEST(ContainerToolCalls, SynthesisAndReading) {
  const auto reply = J(R"({"choices":[{"message":{"content":"actions: up"}},{"message":{"content":"actions: x"}}]})");
  // Only the first choice gets a synthesised call, with the id "tool_<name>_strict". Its arguments
  // are the parsed actions serialised as a JSON string.
  const auto made = proxy::synthesize_tool_call_if_missing(reply, "interact");
  EXPECT_EQ(made["choices"][0]["message"]["tool_calls"],
            J(R"([{"id":"tool_interact_strict","type":"function","function":{"name":"interact","arguments":"{\"actions\":[\"up\"]}"}}])"));
  EXPECT_EQ(made["choices"][1], reply["choices"][1]);
  // A reply whose choice already carries tool_calls is returned unchanged.
  EXPECT_EQ(proxy::synthesize_tool_call_if_missing(made, "interact"), made);

  // Missing fields are filled with defaults: empty id, empty name and "{}" arguments. Present
  // values are kept as they are, including the numeric id 7 and the null arguments. An empty name
  // is accepted, whereas a differing name is not.
  auto calls = helpers::parse_tool_calls_from_response(
      J(R"({"choices":[{"message":{"tool_calls":[{"function":{}},{"id":7,"function":{"name":"act","arguments":null}}]}}]})"),
      "act");
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(calls->at(0), J(R"({"id":"","type":"function","function":{"name":"","arguments":"{}"}})"));
  EXPECT_EQ(calls->at(1)["id"], 7);
  EXPECT_TRUE(calls->at(1)["function"]["arguments"].is_null());
  auto wrong = helpers::parse_tool_calls_from_response(
      J(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"other"}}]}}]})"), "act");
  // A call naming any tool other than the expected one makes the whole parse fail with that name
  // in the message.
  EXPECT_EQ(wrong.error(), "Unexpected tool name: other");
}

TEST(ContainerTraces, CorrelationIdsAndPayloads) {
  using trace_helpers::extract_trace_correlation_id;
  // A "trace_" or "eval_" path segment takes precedence over a cid query value. The
  // trace_correlation_id parameter is percent-decoded, with "+" read as a space. Unparsable or
  // blank input gives nullopt.
  EXPECT_EQ(extract_trace_correlation_id("http://h/v1/trace_abc/chat/completions?cid=xyz"), "trace_abc");
  EXPECT_EQ(extract_trace_correlation_id("http://h/v1/chat/completions?cid=xyz"), "xyz");
  EXPECT_EQ(extract_trace_correlation_id("/eval_7/chat/completions"), "eval_7");
  EXPECT_EQ(extract_trace_correlation_id("h.example/v1?trace_correlation_id=a%2Fb+c"), "a/b c");
  EXPECT_EQ(extract_trace_correlation_id("http://[bad/x"), std::nullopt);
  EXPECT_EQ(extract_trace_correlation_id("  "), std::nullopt);

  // With both the id and the URL absent and the fatal flag set, the error text carries a "NOT_SET"
  // line for the inference URL.
  auto fatal = trace_helpers::validate_trace_correlation_id(std::nullopt, std::nullopt, true);
  ASSERT_FALSE(fatal.ok());
  EXPECT_NE(fatal.error().message().find("\nInference URL: NOT_SET\n"), std::string::npos);
  // A blank id in non-fatal mode succeeds with no id instead of erroring.
  EXPECT_EQ(*trace_helpers::validate_trace_correlation_id(" ", std::nullopt, false), std::nullopt);

  // The payload records one event. Its llm_response has a null message, since the choice carries
  // none, and copies usage and finish_reason. The id is written into metadata both directly and
  // under correlation_ids.
  const auto payload = trace_helpers::build_trace_payload(
      J("[]"), J(R"({"choices":[{"finish_reason":"stop"}],"usage":{"t":1}})"), "c", std::nullopt, J(R"({"session_id":"s"})"));
  EXPECT_EQ(payload["event_history"][0]["llm_response"], J(R"({"message":null,"usage":{"t":1},"finish_reason":"stop"})"));
  EXPECT_EQ(payload["metadata"], J(R"({"session_id":"s","trace_correlation_id":"c","correlation_ids":{"trace_correlation_id":"c"}})"));
  const std::string ts = payload["event_history"][0]["timestamp"];
  // The timestamp is rendered in UTC with an explicit "+00:00" offset.
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;

  const auto response = J(R"({"trace_correlation_id":"old","trace":{"metadata":{},"session_trace":{}}})");
  // An existing top-level id is not overwritten. The trimmed new id goes into both trace metadata
  // blocks. Verification then fails because the top-level id is still "old".
  const auto with_id = trace_helpers::include_trace_correlation_id_in_response(response, " new ");
  EXPECT_EQ(with_id["trace_correlation_id"], "old");
  EXPECT_EQ(with_id["trace"]["metadata"]["trace_correlation_id"], "new");
  EXPECT_EQ(with_id["trace"]["session_trace"]["metadata"]["trace_correlation_id"], "new");
  EXPECT_FALSE(trace_helpers::verify_trace_correlation_id_in_response(with_id, "new"));
  const auto same = trace_helpers::include_trace_correlation_id_in_response(J(R"({"trace":{}})"), "t");
  // When no top-level id exists, it is set, and verification compares exactly without trimming.
  EXPECT_TRUE(trace_helpers::verify_trace_correlation_id_in_response(same, "t"));
  EXPECT_FALSE(trace_helpers::verify_trace_correlation_id_in_response(same, "t "));

  // An empty response gains a schema 4.0 trace with one event and the run_id in its metadata. A
  // response whose event_history is already non-empty is returned unchanged.
  const auto history = trace_helpers::include_event_history_in_response(J("{}"), std::nullopt, std::nullopt, "r", std::nullopt);
  EXPECT_EQ(history["trace"]["schema_version"], "4.0");
  EXPECT_EQ(history["trace"]["event_history"].size(), 1u);
  EXPECT_EQ(history["trace"]["metadata"]["run_id"], "r");
  const auto full = J(R"({"trace":{"event_history":[1]}})");
  EXPECT_EQ(trace_helpers::include_event_history_in_response(full, std::nullopt, std::nullopt, "r", std::nullopt), full);
}

TEST(ContainerTraces, RlChecksAndRolloutResponses) {
  using validators::validate_rollout_response_for_rl;
  // Each problem found is one string, so a valid response yields an empty list. A missing trace
  // yields one problem, and a non-object yields three.
  EXPECT_TRUE(validate_rollout_response_for_rl(J(R"({"trace_correlation_id":"t","trace":{"event_history":[1]}})")).empty());
  EXPECT_EQ(validate_rollout_response_for_rl(J(R"({"trace_correlation_id":"t","inference_url":"http://h?cid=t"})")).size(),
            1u);
  EXPECT_EQ(validate_rollout_response_for_rl(J("[]")).size(), 3u);
  // An empty top-level event_history counts as a problem even when session_trace has events. The
  // non-string inference_url adds a second problem that names the JSON type.
  const auto empty_own = validate_rollout_response_for_rl(
      J(R"({"trace_correlation_id":"t","trace":{"event_history":[],"session_trace":{"event_history":[1]}},"inference_url":7})"));
  ASSERT_EQ(empty_own.size(), 2u);
  EXPECT_EQ(empty_own[1], "inference_url must be a string, got: number");

  auto request = records::from_json<RolloutRequest>(J(R"({"trace_correlation_id":"t","env":{},"policy":{}})")).value();
  // A NaN reward is stored as 0.0 both as the outcome and under "reward". The inference_url is
  // taken from the passed JSON object.
  auto built = rollout_helpers::build_rollout_response(request, std::nan(""), std::nullopt, std::nullopt,
                                                       J(R"({"inference_url":"http://i"})"), std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->reward_info.outcome_reward, 0.0);
  EXPECT_EQ(built->reward_info.outcome_objectives->at("reward"), 0.0);
  EXPECT_EQ(built->inference_url, "http://i");
  // The final argument must be a map, so an integer gives a deserialisation error.
  auto bad = rollout_helpers::build_rollout_response(request, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, std::nullopt, J(R"({"details":5})"));
  EXPECT_EQ(bad.error().display(), "invalid input: invalid type: integer `5`, expected a map");
}

}  // namespace
