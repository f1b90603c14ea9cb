// The records of one LLM call inside a traced session: the call record and
// its parts (messages, content parts, tool calls and results, usage,
// request parameters, streamed chunks). They hold what their producer gives
// them: nothing is computed or cross-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"
#include "tracing/json_map.hpp"
#include "tracing/timestamp.hpp"

namespace tracing {

// A single piece of message content. type is its only member that is not optional. The other
// members stay empty unless the producer sets them, so a text piece may carry only text, and a
// media piece only its reference and sizes.
struct LLMContentPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<Json> data;
  std::optional<std::string> mime_type;
  std::optional<std::string> uri;
  std::optional<std::string> base64_data;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> duration_ms;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  std::optional<std::string> language;

  // Defaulted equality compares every member in declaration order. An absent optional differs from
  // a present empty one, so a piece whose text is "" is not equal to one with no text.
  bool operator==(const LLMContentPart&) const = default;
};

// role and parts are plain members and default to an empty string and no parts. name and
// tool_call_id are optional, so "not given" stays distinct from "".
struct LLMMessage {
  std::string role;
  std::vector<LLMContentPart> parts;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  JsonMap metadata;

  bool operator==(const LLMMessage&) const = default;
};

// arguments_json is a plain string, so a call given no arguments holds "" there. arguments is
// optional and stays absent in that case. Both are stored exactly as the producer gives them.
struct ToolCallSpec {
  std::string name;
  std::string arguments_json;
  std::optional<Json> arguments;
  std::optional<std::string> call_id;
  std::optional<std::int32_t> index;
  std::optional<std::string> parent_call_id;
  JsonMap metadata;

  bool operator==(const ToolCallSpec&) const = default;
};

// Every member except metadata is optional, so a result may carry only an output, only an error,
// or only timing.
struct ToolCallResult {
  std::optional<std::string> call_id;
  std::optional<std::string> output_text;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> status;
  std::optional<std::string> error_message;
  std::optional<UtcTimestamp> started_at;
  std::optional<UtcTimestamp> completed_at;
  std::optional<std::int32_t> duration_ms;
  JsonMap metadata;

  bool operator==(const ToolCallResult&) const = default;
};

// The token counts are int32 and the cost is a double. Each one is optional, so a provider that
// reports only input and output tokens leaves the rest absent rather than zero.
struct LLMUsage {
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::int32_t> total_tokens;
  std::optional<std::int32_t> reasoning_tokens;
  std::optional<std::int32_t> reasoning_input_tokens;
  std::optional<std::int32_t> reasoning_output_tokens;
  std::optional<std::int32_t> cache_read_tokens;
  std::optional<std::int32_t> cache_write_tokens;
  std::optional<std::int32_t> billable_input_tokens;
  std::optional<std::int32_t> billable_output_tokens;
  std::optional<double> cost_usd;

  bool operator==(const LLMUsage&) const = default;
};

// Each named setting is optional, so an unset setting stays distinguishable from a zero value. For
// example, temperature 0.0 is a present value, while no temperature is absent.
struct LLMRequestParams {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::int32_t> max_tokens;
  // An absent stop means no stop list was given. An empty vector means an empty list was given.
  std::optional<std::vector<std::string>> stop;
  std::optional<std::int32_t> top_k;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::optional<double> repetition_penalty;
  std::optional<std::int32_t> seed;
  std::optional<std::int32_t> n;
  std::optional<std::int32_t> best_of;
  std::optional<Json> response_format;
  std::optional<bool> json_mode;
  std::optional<Json> tool_config;
  JsonMap raw_params;

  bool operator==(const LLMRequestParams&) const = default;
};

struct LLMChunk {
  // Defaults to 0 when the producer does not set it.
  std::int32_t sequence_index = 0;
  // Absent from the input: the moment of reading.
  UtcTimestamp received_at = UtcTimestamp::now();
  std::optional<std::string> event_type;
  std::optional<std::int32_t> choice_index;
  std::optional<std::string> raw_json;
  std::optional<std::string> delta_text;
  std::optional<Json> delta;
  JsonMap metadata;

  // Equality includes received_at, so two chunks read at different moments compare unequal even
  // when every other member matches.
  bool operator==(const LLMChunk&) const = default;
};

// call_id, api_type and model_name are plain strings that default to empty. Most other members are
// optional or empty containers.
struct LLMCallRecord {
  std::string call_id;
  std::string api_type;
  std::optional<std::string> provider;
  std::string model_name;
  std::optional<std::string> schema_version;
  std::optional<UtcTimestamp> started_at;
  std::optional<UtcTimestamp> completed_at;
  std::optional<std::int32_t> latency_ms;
  // Held by value, so every record has request parameters, with every setting absent by default.
  LLMRequestParams request_params;
  std::vector<LLMMessage> input_messages;
  std::optional<std::string> input_text;
  std::optional<std::string> tool_choice;
  std::vector<LLMMessage> output_messages;
  std::vector<LLMMessage> outputs;
  std::optional<std::string> output_text;
  std::vector<ToolCallSpec> output_tool_calls;
  std::vector<ToolCallResult> tool_results;
  // Optional as a whole, so a record with no usage differs from one holding an LLMUsage whose
  // counts are all absent.
  std::optional<LLMUsage> usage;
  std::optional<std::string> finish_reason;
  std::optional<std::int32_t> choice_index;
  // Absent and empty are different values.
  std::optional<std::vector<LLMChunk>> chunks;
  std::optional<std::string> request_raw_json;
  std::optional<std::string> response_raw_json;
  JsonMap metadata;
  std::optional<std::string> provider_request_id;
  std::optional<Json> request_server_timing;
  std::optional<std::string> outcome;
  std::optional<Json> error;
  std::optional<JsonList> token_traces;
  std::optional<Json> safety;
  std::optional<Json> refusal;
  std::optional<JsonList> redactions;

  // Compares the nested messages, tool calls, results, chunks and usage member by member through
  // their own defaulted equality.
  bool operator==(const LLMCallRecord&) const = default;
};

// Each overload returns the field descriptor of one record type. The pointer argument selects the
// overload by its static type.
const records::RecordDesc& record_desc(const LLMContentPart*);
const records::RecordDesc& record_desc(const LLMMessage*);
const records::RecordDesc& record_desc(const ToolCallSpec*);
const records::RecordDesc& record_desc(const ToolCallResult*);
const records::RecordDesc& record_desc(const LLMUsage*);
const records::RecordDesc& record_desc(const LLMRequestParams*);
const records::RecordDesc& record_desc(const LLMChunk*);
const records::RecordDesc& record_desc(const LLMCallRecord*);

}  // namespace tracing
