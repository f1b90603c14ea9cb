// The relay's wire protocol: every message is one WebSocket text frame
// holding one JSON object tagged by its "type" member. The relay sends
// `RelayInbound` messages (attach acknowledgement, the parts of a relayed
// request, cancellation); the agent answers with `AgentOutbound` messages
// (attach, the parts of the response, or an error).
//
// The reader is strict: it reports duplicate and missing fields, wrong JSON
// types and trailing text, with the position where reading stopped. The
// writer is compact, with the members in their fixed order and body bytes
// in padded standard base64.
//
// Frames come from outside: this file holds no I/O and builds without the
// runtime, so that the fuzz targets can take it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json_text.hpp"
#include "result.hpp"

namespace tunnels::relay {

// [name, value] pairs in wire order; names may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ------------------------------------------------------ relay to agent

struct AttachAck {
  std::optional<std::string> agent_id;
};

// Absent optional members are left empty here; the defaults (GET, "/", no
// query) are the receiver's business.
struct ReqHeaders {
  std::string lease_id;
  std::string rid;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::optional<HeaderList> headers;
  std::optional<std::uint64_t> deadline_ms;
  // The header list was longer than the reader's bound: `headers` is then
  // absent, its pairs were not kept.
  bool headers_too_large = false;
};

struct ReqBody {
  std::string rid;
  std::optional<std::string> chunk_b64;
};

struct ReqEnd {
  std::string rid;
};

struct Cancel {
  std::string rid;
};

using RelayInbound = std::variant<AttachAck, ReqHeaders, ReqBody, ReqEnd, Cancel>;

// Reads the text of one frame. The error's display() is
// "{message} at line {} column {}". A header list whose names and values
// (each pair counted as "name: value" and a line end) pass
// `max_header_bytes` is not kept, only marked.
Result<RelayInbound, json_text::ReadError> read_inbound(std::string_view text,
                                                        std::size_t max_header_bytes = SIZE_MAX);

// The bytes of a chunk_b64 value: padded standard base64 only (canonical
// padding bits, nothing outside the alphabet).
std::optional<std::string> decode_chunk(std::string_view b64);

// ------------------------------------------------------ agent to relay

// The largest body piece announced to the relay (and sent in one frame).
inline constexpr std::size_t kMaxBodyChunkBytes = 65536;

// The agent's one lease and its limits, as announced when attaching.
struct Attach {
  std::string agent_id;
  std::string lease_id;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t max_inflight = 0;
};

struct RespHeaders {
  std::string lease_id;
  std::string rid;
  std::uint16_t status = 0;
  HeaderList headers;
};

// `bytes` is written as chunk_b64; it must outlive the write.
struct RespBody {
  std::string lease_id;
  std::string rid;
  std::string_view bytes;
};

struct RespEnd {
  std::string lease_id;
  std::string rid;
};

struct RespError {
  std::string lease_id;
  std::string rid;
  std::string code;
  std::string message;
};

using AgentOutbound = std::variant<Attach, RespHeaders, RespBody, RespEnd, RespError>;

inline constexpr std::string_view kLocalConnectFailed = "LOCAL_CONNECT_FAILED";
inline constexpr std::string_view kLocalBadResponse = "LOCAL_BAD_RESPONSE";

// The compact JSON text of `message`: "type" first, then the members in
// their fixed order. Fails, naming the member, when a text is not valid
// UTF-8 (a text frame must be).
Result<std::string, std::string> write_outbound(const AgentOutbound& message);

}  // namespace tunnels::relay
