/*
 * Checks the models module from three sides: the embedded supported-models text and the JSON
 * document parsed from it, the mapping of a model name to a provider, and the normalisation of a
 * model name. The document test pins key order, list lengths and chosen entries, so any edit to
 * the embedded text must also update the counts here. Provider detection and normalisation each
 * return a result that tests as true on success, and for blank input both return the same
 * validation error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models.hpp"

namespace {

using Json = nlohmann::json;

// Turns a JSON array into strings; get throws if any element is not a string, which fails the test
// instead of yielding a value.
std::vector<std::string> strings(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(Models, SupportedModelsDocument) {
  // The exact byte length and the trailing newline pin the embedded text itself, so even a
  // whitespace change to it fails here.
  EXPECT_EQ(models::supported_models_text().size(), 3189u);
  EXPECT_EQ(models::supported_models_text().back(), '\n');
  const Json doc = models::supported_models();
  std::vector<std::string> top, providers;
  // items() walks an object in its stored order, and nlohmann::json keeps object keys sorted,
  // which is why the expected lists are alphabetical.
  for (const auto& [k, _] : doc.items()) top.push_back(k);
  for (const auto& [k, _] : doc["prompt_optimization"].items()) providers.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"graph_opt", "prompt_optimization"}));
  EXPECT_EQ(providers, (std::vector<std::string>{"google", "google_image", "groq", "openai", "openai_image"}));

  const Json& openai = doc["prompt_optimization"]["openai"];
  EXPECT_EQ(strings(openai["models"]).front(), "gpt-4o");
  EXPECT_EQ(strings(openai["display_models"]).front(), "gpt-5.3-codex");
  // Only one provider carries an excluded list; the loop below checks that no other provider has
  // one.
  EXPECT_EQ(strings(openai["excluded_models"]), std::vector<std::string>{"gpt-5-pro"});
  struct Count {
    const char* provider;
    std::size_t models, display;
  };
  // Each row gives a provider's expected models and display_models lengths; in one row the display
  // list is shorter (20 against 5), so display_models is not always the full model list.
  for (const Count c : {Count{"openai", 11, 11}, Count{"openai_image", 4, 4}, Count{"groq", 20, 5},
                        Count{"google", 4, 4}, Count{"google_image", 2, 2}}) {
    const Json& p = doc["prompt_optimization"][c.provider];
    EXPECT_EQ(p["models"].size(), c.models) << c.provider;
    EXPECT_EQ(p["display_models"].size(), c.display) << c.provider;
    // Requires excluded_models on exactly one provider and forbids it on the other four.
    EXPECT_EQ(p.contains("excluded_models"), std::string(c.provider) == "openai") << c.provider;
  }
  // Vector equality compares position by position, so the order of the display list matters as
  // well as its contents.
  EXPECT_EQ(strings(doc["prompt_optimization"]["groq"]["display_models"]),
            (std::vector<std::string>{"openai/gpt-oss-20b", "openai/gpt-oss-120b", "meta/llama-3.3-70b-versatile",
                                      "qwen/qwen3-32b", "meta/llama-3.1-8b-instant"}));
  const Json& graph = doc["graph_opt"];
  EXPECT_EQ(graph["policy_models"].size(), 20u);
  EXPECT_EQ(strings(graph["policy_models"]).back(), "claude-3-5-haiku-latest");
  EXPECT_EQ(strings(graph["verifier_models"]),
            (std::vector<std::string>{"llama-3.3-70b-versatile", "llama-3.1-70b-versatile", "gpt-4o-mini", "gpt-4o"}));
  // Compares the whole defaults object, so an added, removed or renamed default key also fails.
  EXPECT_EQ(graph["defaults"], (Json{{"policy_model", "gpt-4o-mini"},
                                     {"verifier_model", "llama-3.3-70b-versatile"},
                                     {"verifier_provider", "groq"}}));
}

// The padded upper-case first case shows the name is trimmed and matched without regard to case. A
// name that several rules match takes the first rule, and names no rule recognises still map to a
// provider instead of failing.
TEST(Models, ProviderDetection) {
  const std::pair<const char*, const char*> cases[] = {
      {"  GPT-4o \n", "openai"},
      {"o1-preview", "openai"},
      {"claude-3-5-sonnet-latest", "anthropic"},
      {"meta/llama-3.3-70b-versatile", "groq"},
      {"Mixtral-8x7b", "groq"},
      {"gemini-2.5-pro", "google"},
      {"gpt-llama-hybrid", "openai"},  // the first rule decides
      {"mistral-large", "openai"},
      {"o3-mini", "openai"},
      {"grok-2", "openai"},
  };
  for (const auto& [in, want] : cases) {
    auto r = models::detect_model_provider(in);
    // ASSERT ends the test before a failed result is dereferenced.
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
}

// Surrounding whitespace is always trimmed, but case is lowered only for names without a slash:
// names with a vendor prefix keep their case, while names without one are lowered, non-ASCII
// letters included.
TEST(Models, Normalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"  GPT-4o  ", "gpt-4o"},
      {"Qwen/Qwen3-32B", "Qwen/Qwen3-32B"},
      {" Meta/Llama ", "Meta/Llama"},
      {"ΟΔΟΣ", "οδος"},  // full lower-casing with the final sigma
  };
  for (const auto& [in, want] : cases) {
    auto r = models::normalize_model_identifier(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(Models, BlankNamesAreRefused) {
  // Blank means empty or whitespace only, including non-ASCII whitespace such as the ideographic
  // space; both functions refuse it with the same kind and message.
  for (const char* blank : {"", "   ", "\t\u3000\n"}) {
    // Both calls go into one initializer list, so the two functions must return the same result
    // type.
    for (auto r : {models::detect_model_provider(blank), models::normalize_model_identifier(blank)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
      EXPECT_EQ(r.error().message(), "Model identifier cannot be empty");
    }
  }
}

}  // namespace
