// The trace record classes: one record class per trace record, over the
// same record-class frame as the data records.
#pragma once

#include "frame/record_class.hpp"
#include "tracing/events.hpp"
#include "tracing/llm.hpp"
#include "tracing/messages.hpp"
#include "tracing/session.hpp"
#include "tracing/time_record.hpp"

namespace py_trace_records {

// Each expansion declares a struct with no data members, holding only a Record alias for the
// tracing type and the Python class name. Those two names are all the record-class frame gets, so
// adding a record class takes one line below.
#define ORVAN_TRACE_RECORD_CLASS(Class, Name, RecordType) \
  struct Class {                                          \
    using Record = tracing::RecordType;                   \
    static constexpr const char* kPythonName = Name;      \
  };

// Most classes keep the record type's own name in Python. The exceptions are MessageContent,
// exposed as SessionMessageContent, and MarkovBlanketMessage, exposed as
// SessionEventMarkovBlanketMessage.
ORVAN_TRACE_RECORD_CLASS(TimeRecordPy, "TimeRecord", TimeRecord)
ORVAN_TRACE_RECORD_CLASS(MessageContentPy, "SessionMessageContent", MessageContent)
ORVAN_TRACE_RECORD_CLASS(BaseEventFieldsPy, "BaseEventFields", BaseEventFields)
ORVAN_TRACE_RECORD_CLASS(LMCAISEventPy, "LMCAISEvent", LMCAISEvent)
ORVAN_TRACE_RECORD_CLASS(EnvironmentEventPy, "EnvironmentEvent", EnvironmentEvent)
ORVAN_TRACE_RECORD_CLASS(RuntimeEventPy, "RuntimeEvent", RuntimeEvent)
ORVAN_TRACE_RECORD_CLASS(TracingEventPy, "TracingEvent", TracingEvent)
ORVAN_TRACE_RECORD_CLASS(MarkovBlanketMessagePy, "SessionEventMarkovBlanketMessage", MarkovBlanketMessage)
ORVAN_TRACE_RECORD_CLASS(SessionTimeStepPy, "SessionTimeStep", SessionTimeStep)
ORVAN_TRACE_RECORD_CLASS(SessionTracePy, "SessionTrace", SessionTrace)
ORVAN_TRACE_RECORD_CLASS(LLMUsagePy, "LLMUsage", LLMUsage)
ORVAN_TRACE_RECORD_CLASS(LLMRequestParamsPy, "LLMRequestParams", LLMRequestParams)
ORVAN_TRACE_RECORD_CLASS(LLMContentPartPy, "LLMContentPart", LLMContentPart)
ORVAN_TRACE_RECORD_CLASS(LLMMessagePy, "LLMMessage", LLMMessage)
ORVAN_TRACE_RECORD_CLASS(ToolCallSpecPy, "ToolCallSpec", ToolCallSpec)
ORVAN_TRACE_RECORD_CLASS(ToolCallResultPy, "ToolCallResult", ToolCallResult)
ORVAN_TRACE_RECORD_CLASS(LLMChunkPy, "LLMChunk", LLMChunk)
ORVAN_TRACE_RECORD_CLASS(LLMCallRecordPy, "LLMCallRecord", LLMCallRecord)

#undef ORVAN_TRACE_RECORD_CLASS

}  // namespace py_trace_records
