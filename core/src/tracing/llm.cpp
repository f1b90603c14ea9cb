/*
 * Describes how each LLM-call tracing type maps to named fields. Each record_desc overload returns
 * a compile-time table that pairs every member pointer with its key string, and every entry goes
 * through dflt, so any field may be left out. The overload is picked by the type of its pointer
 * argument alone. The tables are constant data only; reading and writing records happens in the
 * records code that consumes them.
 */
#include "tracing/llm.hpp"

namespace tracing {

// Every field takes its default when left out, also at the end of the array
// form.
using records::dflt;

// The pointer parameter only selects this overload. It is unnamed and never read, so a null
// pointer of this type is enough.
const records::RecordDesc& record_desc(const LLMContentPart*) {
  using P = LLMContentPart;
  // The note above says the array form takes defaults at its end, which makes entry order part of
  // that form. Add new fields at the end of a table, because reordering shifts which value lands
  // in which member. The key strings, not the member names, are what the keyed form carries.
  static constexpr records::FieldDesc kFields[] = {
      dflt<&P::type>("type"),
      dflt<&P::text>("text"),
      dflt<&P::data>("data"),
      dflt<&P::mime_type>("mime_type"),
      dflt<&P::uri>("uri"),
      dflt<&P::base64_data>("base64_data"),
      dflt<&P::size_bytes>("size_bytes"),
      dflt<&P::sha256>("sha256"),
      dflt<&P::width>("width"),
      dflt<&P::height>("height"),
      dflt<&P::duration_ms>("duration_ms"),
      dflt<&P::sample_rate>("sample_rate"),
      dflt<&P::channels>("channels"),
      dflt<&P::language>("language"),
  };
  // Both arrays are static constexpr. They are built at compile time with no first-call
  // initialization, and the returned reference stays valid for the whole program.
  static constexpr records::RecordDesc kDesc{"LLMContentPart", kFields};
  return kDesc;
}

// role and parts come first here, so a two-element array fills just those two. name, tool_call_id
// and metadata then keep their defaults.
const records::RecordDesc& record_desc(const LLMMessage*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&LLMMessage::role>("role"),
      dflt<&LLMMessage::parts>("parts"),
      dflt<&LLMMessage::name>("name"),
      dflt<&LLMMessage::tool_call_id>("tool_call_id"),
      dflt<&LLMMessage::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"LLMMessage", kFields};
  return kDesc;
}

// arguments_json and arguments are separate entries, and nothing in this table ties one to the
// other. Each is read and written on its own.
const records::RecordDesc& record_desc(const ToolCallSpec*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ToolCallSpec::name>("name"),
      dflt<&ToolCallSpec::arguments_json>("arguments_json"),
      dflt<&ToolCallSpec::arguments>("arguments"),
      dflt<&ToolCallSpec::call_id>("call_id"),
      dflt<&ToolCallSpec::index>("index"),
      dflt<&ToolCallSpec::parent_call_id>("parent_call_id"),
      dflt<&ToolCallSpec::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"ToolCallSpec", kFields};
  return kDesc;
}

// started_at, completed_at and duration_ms are three independent entries; none is derived from the
// others here.
const records::RecordDesc& record_desc(const ToolCallResult*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&ToolCallResult::call_id>("call_id"),
      dflt<&ToolCallResult::output_text>("output_text"),
      dflt<&ToolCallResult::exit_code>("exit_code"),
      dflt<&ToolCallResult::status>("status"),
      dflt<&ToolCallResult::error_message>("error_message"),
      dflt<&ToolCallResult::started_at>("started_at"),
      dflt<&ToolCallResult::completed_at>("completed_at"),
      dflt<&ToolCallResult::duration_ms>("duration_ms"),
      dflt<&ToolCallResult::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"ToolCallResult", kFields};
  return kDesc;
}

// There are eleven entries, ten token counters plus cost_usd. A record that gives only
// input_tokens and output_tokens leaves the other nine at their defaults.
const records::RecordDesc& record_desc(const LLMUsage*) {
  using U = LLMUsage;
  static constexpr records::FieldDesc kFields[] = {
      dflt<&U::input_tokens>("input_tokens"),
      dflt<&U::output_tokens>("output_tokens"),
      dflt<&U::total_tokens>("total_tokens"),
      dflt<&U::reasoning_tokens>("reasoning_tokens"),
      dflt<&U::reasoning_input_tokens>("reasoning_input_tokens"),
      dflt<&U::reasoning_output_tokens>("reasoning_output_tokens"),
      dflt<&U::cache_read_tokens>("cache_read_tokens"),
      dflt<&U::cache_write_tokens>("cache_write_tokens"),
      dflt<&U::billable_input_tokens>("billable_input_tokens"),
      dflt<&U::billable_output_tokens>("billable_output_tokens"),
      dflt<&U::cost_usd>("cost_usd"),
  };
  static constexpr records::RecordDesc kDesc{"LLMUsage", kFields};
  return kDesc;
}

// raw_params is an ordinary entry next to the named parameters and gets no special handling in
// this table.
const records::RecordDesc& record_desc(const LLMRequestParams*) {
  using R = LLMRequestParams;
  static constexpr records::FieldDesc kFields[] = {
      dflt<&R::temperature>("temperature"),
      dflt<&R::top_p>("top_p"),
      dflt<&R::max_tokens>("max_tokens"),
      dflt<&R::stop>("stop"),
      dflt<&R::top_k>("top_k"),
      dflt<&R::presence_penalty>("presence_penalty"),
      dflt<&R::frequency_penalty>("frequency_penalty"),
      dflt<&R::repetition_penalty>("repetition_penalty"),
      dflt<&R::seed>("seed"),
      dflt<&R::n>("n"),
      dflt<&R::best_of>("best_of"),
      dflt<&R::response_format>("response_format"),
      dflt<&R::json_mode>("json_mode"),
      dflt<&R::tool_config>("tool_config"),
      dflt<&R::raw_params>("raw_params"),
  };
  static constexpr records::RecordDesc kDesc{"LLMRequestParams", kFields};
  return kDesc;
}

// delta_text and delta are distinct fields, each defaulted on its own.
const records::RecordDesc& record_desc(const LLMChunk*) {
  static constexpr records::FieldDesc kFields[] = {
      dflt<&LLMChunk::sequence_index>("sequence_index"),
      dflt<&LLMChunk::received_at>("received_at"),
      dflt<&LLMChunk::event_type>("event_type"),
      dflt<&LLMChunk::choice_index>("choice_index"),
      dflt<&LLMChunk::raw_json>("raw_json"),
      dflt<&LLMChunk::delta_text>("delta_text"),
      dflt<&LLMChunk::delta>("delta"),
      dflt<&LLMChunk::metadata>("metadata"),
  };
  static constexpr records::RecordDesc kDesc{"LLMChunk", kFields};
  return kDesc;
}

// This is the largest table, with 32 entries. Renaming a key string changes the serialized form,
// while renaming a member only requires updating its pointer here.
const records::RecordDesc& record_desc(const LLMCallRecord*) {
  using C = LLMCallRecord;
  static constexpr records::FieldDesc kFields[] = {
      dflt<&C::call_id>("call_id"),
      dflt<&C::api_type>("api_type"),
      dflt<&C::provider>("provider"),
      dflt<&C::model_name>("model_name"),
      dflt<&C::schema_version>("schema_version"),
      dflt<&C::started_at>("started_at"),
      dflt<&C::completed_at>("completed_at"),
      dflt<&C::latency_ms>("latency_ms"),
      dflt<&C::request_params>("request_params"),
      dflt<&C::input_messages>("input_messages"),
      dflt<&C::input_text>("input_text"),
      dflt<&C::tool_choice>("tool_choice"),
      dflt<&C::output_messages>("output_messages"),
      dflt<&C::outputs>("outputs"),
      dflt<&C::output_text>("output_text"),
      dflt<&C::output_tool_calls>("output_tool_calls"),
      dflt<&C::tool_results>("tool_results"),
      dflt<&C::usage>("usage"),
      dflt<&C::finish_reason>("finish_reason"),
      dflt<&C::choice_index>("choice_index"),
      dflt<&C::chunks>("chunks"),
      dflt<&C::request_raw_json>("request_raw_json"),
      dflt<&C::response_raw_json>("response_raw_json"),
      dflt<&C::metadata>("metadata"),
      dflt<&C::provider_request_id>("provider_request_id"),
      dflt<&C::request_server_timing>("request_server_timing"),
      dflt<&C::outcome>("outcome"),
      dflt<&C::error>("error"),
      dflt<&C::token_traces>("token_traces"),
      dflt<&C::safety>("safety"),
      dflt<&C::refusal>("refusal"),
      dflt<&C::redactions>("redactions"),
  };
  // kDesc refers to kFields, so both must be static; a non-static local array would dangle once
  // the function returned.
  static constexpr records::RecordDesc kDesc{"LLMCallRecord", kFields};
  return kDesc;
}

}  // namespace tracing
