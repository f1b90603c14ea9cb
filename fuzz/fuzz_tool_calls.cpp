// Model answers read for actions: whatever the text, the parser ends,
// returns only non-empty trimmed actions, and a synthesized tool call
// carries arguments that are JSON text.
#include "container/proxy.hpp"
#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const auto [actions, reasoning] = container::proxy::parse_tool_call_from_text(text);
  for (const auto& a : actions) FUZZ_CHECK(!a.empty() && text::trim(a) == a, "an action is empty or untrimmed");
  if (!text::is_valid_utf8(text)) return 0;
  const records::Json reply = {{"choices", records::Json::array({{{"message", {{"content", std::string(text)}}}}})}};
  const auto made = container::proxy::synthesize_tool_call_if_missing(reply, "interact");
  if (actions.empty()) {
    FUZZ_CHECK(made == reply, "a reply without actions was changed");
    return 0;
  }
  const auto& args = made["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"];
  FUZZ_CHECK(args.is_string() && json_text::parse(args.get<std::string>()).ok(), "arguments are not JSON text");
  return 0;
}
