// Forwarding one relayed request to the local app and streaming the answer
// back: RESP_HEADERS, one RESP_BODY per body piece, then RESP_END; or a
// lone RESP_ERROR when the app cannot be reached, or RESP_ERROR after part
// of the body when the answer breaks off.
//
// The request goes to http://{local_host}:{local_port} and nowhere else:
// the relay supplies only the path (which must start with "/") and the
// query, neither holding "#", white space or control bytes. It goes through
// the project's one HTTP engine, which follows no redirects and decodes no
// content encodings, so the app's answer is relayed as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_engine.hpp"
#include "tunnels/relay_connection.hpp"
#include "tunnels/relay_protocol.hpp"

namespace tunnels::relay {

// A relayed request whose body is larger than this is answered with
// RESP_ERROR instead of being buffered further: the body is held whole
// until REQ_END, and without a bound whoever speaks through the relay
// could grow the agent's memory without end.
inline constexpr std::size_t kMaxRequestBody = std::size_t{256} << 20;
// kMaxRequestBody, or a test build's replacement.
std::size_t max_request_body();

// One relayed request being assembled.
struct RequestContext {
  std::string lease_id;
  std::string rid;
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  std::string body;
  // Exact-case names; of repeated names the last value.
  std::map<std::string, std::string> headers;
  // Why the request is answered with RESP_ERROR without going to the app:
  // refused when announced, or once its body would pass max_request_body()
  // (the body is then dropped).
  std::optional<std::string> refusal;
};

// The local request for `ctx`, or why it cannot be made (an unusable path
// or query).
Result<http_engine::Request, std::string> build_local_request(const RequestContext& ctx, std::string_view local_host,
                                                              std::uint16_t local_port);

// The answer's headers as relayed: lower-case names, grouped by name in
// the order the names first occur, one pair per value; a value holding
// anything but visible ASCII and tab is sent empty, and a pair whose name
// is not an HTTP token is left out.
HeaderList relayed_headers(const http_engine::HeaderMap& headers);

// The frame that opens the answer to `ctx`: RESP_HEADERS, or, when that
// cannot be written, the one RESP_ERROR that then answers the request in
// its place (`final`: nothing of the answer may follow). No text when not
// even that can be written.
struct AnswerHead {
  std::optional<std::string> text;
  bool final = false;
};
AnswerHead answer_head(const RequestContext& ctx, std::uint16_t status, HeaderList headers);

// Lets at most N forwarding tasks of a connection talk to the local app at
// once; the others wait for a slot (N = 0: no limit). The figure announced
// to the relay as our maximum in flight is kept here too rather than left
// to the relay alone: a relay that sends more than it was told would
// otherwise open that many connections to the local app at once.
class InflightLimit;
std::shared_ptr<InflightLimit> make_inflight_limit(std::uint64_t max_inflight);

// What one forwarding task works with.
struct ForwardJob {
  RequestContext ctx;
  std::string local_host;
  std::uint16_t local_port = 0;
  ConnectionPtr sink;
  std::optional<http_engine::Client> client;
  std::shared_ptr<SendLink> link;
  std::shared_ptr<InflightLimit> limit;
};

// The body of a forwarding task. Every outcome reaches the relay as
// messages; failed sends are ignored.
boost::asio::awaitable<void> forward_request(ForwardJob job);

}  // namespace tunnels::relay
