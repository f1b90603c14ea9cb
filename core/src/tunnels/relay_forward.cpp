#include "tunnels/relay_forward.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_runtime.hpp"
#include "text.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/test_hooks.hpp"

namespace tunnels::relay {

namespace asio = boost::asio;
using boost::system::error_code;

// ------------------------------------------------------------ the request

std::size_t max_request_body() { return test_hooks::relay_max_request_body().value_or(kMaxRequestBody); }

namespace {

// The path must keep the request on the configured host: it starts the
// URL's path, and nothing in it or in the query may end the URL early or
// split the request line.
std::optional<std::string> target_problem(std::string_view path, std::string_view query) {
  if (path.empty() || path.front() != '/') return "request path must start with \"/\"";
  for (std::string_view part : {path, query}) {
    for (char ch : part) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7F || c == '#') return "request path or query holds a forbidden character";
    }
  }
  return std::nullopt;
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace

Result<http_engine::Request, std::string> build_local_request(const RequestContext& ctx, std::string_view local_host,
                                                              std::uint16_t local_port) {
  if (auto problem = target_problem(ctx.path, ctx.query)) return err(std::move(*problem));
  http_engine::Request req;
  req.url = "http://";
  req.url += local_host;
  req.url += ':';
  req.url += std::to_string(local_port);
  req.url += ctx.path;
  if (!ctx.query.empty()) {
    req.url += '?';
    req.url += ctx.query;
  }
  // Methods are case-sensitive tokens: "get" goes out as an extension method.
  req.method = http_engine::is_valid_header_name(ctx.method) ? ctx.method : "GET";

  bool framed = false;  // the relay's request announced a body
  // What belongs to the relay's own connection goes no further, as at the
  // gateway: the hop-by-hop names and those the Connection fields list.
  gateway::HopByHop hop;
  hop.add_connection_fields(ctx.headers);
  for (const auto& [name, value] : ctx.headers) {
    if (http_engine::header_name_equals(name, "content-length") ||
        http_engine::header_name_equals(name, "transfer-encoding")) {
      framed = true;
      // The length is that of the body actually assembled, not the one the
      // relay's client announced: chunks that did not decode were dropped,
      // and a length that disagrees with the body would desynchronise the
      // app's connection.
      continue;
    }
    if (hop.drops(name)) continue;
    if (!http_engine::is_valid_header_name(name) || !http_engine::is_valid_header_value(value)) continue;
    req.headers.set(text::to_lower(name), value);
  }
  const std::pair<const char*, std::string_view> added[] = {
      {"x-orvantunnel-lease-id", ctx.lease_id}, {"x-orvantunnel-request-id", ctx.rid}, {"x-forwarded-proto", "https"}};
  for (const auto& [name, value] : added) {
    if (!req.headers.contains(name) && http_engine::is_valid_header_value(value)) {
      req.headers.set(name, std::string(value));
    }
  }
  if (framed || !ctx.body.empty()) req.body = ctx.body;
  return req;
}

HeaderList relayed_headers(const http_engine::HeaderMap& headers) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [name, value] : headers) {
    // The app's headers go back unfiltered, hop-by-hop ones too, but a
    // message to the relay must be UTF-8 text, and a pair is of no use
    // without a name the relay can read as one. So a name that is no HTTP
    // token (raw bytes from 0x80 up, separators) drops its pair, as such a
    // name does on the way to the app, while a value is only emptied.
    if (!http_engine::is_valid_header_name(name)) continue;
    std::string lower = text::to_lower(name);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == lower; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::move(lower), {}});
    it->second.push_back(visible_ascii(value) ? value : std::string());
  }
  HeaderList out;
  out.reserve(headers.size());
  for (auto& [name, values] : groups) {
    for (auto& v : values) out.emplace_back(name, std::move(v));
  }
  return out;
}

AnswerHead answer_head(const RequestContext& ctx, std::uint16_t status, HeaderList headers) {
  AnswerHead out;
  auto head = write_outbound(RespHeaders{ctx.lease_id, ctx.rid, status, std::move(headers)});
  if (head) {
    out.text = std::move(*head);
    return out;
  }
  // A head that cannot be written is not passed over like a failed send
  // (whose connection is the receive loop's business): going on would hand
  // the relay a body and an end with no status, which it cannot turn into
  // an answer. One RESP_ERROR in place of the whole answer is the shape it
  // knows. The app did answer, so the code is the bad-response one.
  out.final = true;
  auto error = write_outbound(RespError{ctx.lease_id, ctx.rid, std::string(kLocalBadResponse),
                                        "serialize error: " + head.error()});
  if (error) out.text = std::move(*error);
  return out;
}

// ------------------------------------------------------------- the limit

class InflightLimit {
 public:
  explicit InflightLimit(std::size_t n) : slots_(async_runtime::executor(), n) {}

  // Held while alive.
  class Permit {
   public:
    explicit Permit(InflightLimit* limit = nullptr) noexcept : limit_(limit) {}
    Permit(Permit&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (limit_ != nullptr) limit_->slots_.try_receive([](error_code) {});
    }

   private:
    InflightLimit* limit_;
  };

  // Waits for a slot; throws when the wait is cancelled.
  asio::awaitable<Permit> acquire() {
    // A free slot is taken at once: the wait below, even when it need not
    // wait, hands the task back to the event loop before it goes on.
    if (!slots_.try_send(error_code{})) co_await slots_.async_send(error_code{}, asio::use_awaitable);
    co_return Permit(this);
  }

 private:
  // A slot is taken by putting a token into the channel's buffer.
  asio::experimental::concurrent_channel<void(error_code)> slots_;
};

std::shared_ptr<InflightLimit> make_inflight_limit(std::uint64_t max_inflight) {
  if (max_inflight == 0) return nullptr;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max_inflight, std::numeric_limits<std::size_t>::max()));
  return std::make_shared<InflightLimit>(n);
}

// ------------------------------------------------------------ forwarding

// Messages are built into named values before they are awaited on: g++ 12
// can destroy a temporary of a co_await expression twice.
namespace {

// Failures are not the task's concern: a connection that is gone is the
// receive loop's, which aborts the task.
asio::awaitable<void> reply(const ForwardJob& job, AgentOutbound message) {
  (void)co_await send_msg(job.sink, message, job.link, false);
}

asio::awaitable<void> reply_error(const ForwardJob& job, std::string_view code, std::string message) {
  AgentOutbound e = RespError{job.ctx.lease_id, job.ctx.rid, std::string(code), text::utf8_lossy(message)};
  co_await reply(job, std::move(e));
}

}  // namespace

asio::awaitable<void> forward_request(ForwardJob job) {
  const RequestContext& ctx = job.ctx;
  std::string failure;
  if (ctx.refusal) {
    co_await reply_error(job, kLocalConnectFailed, *ctx.refusal);
    co_return;
  }
  auto request = build_local_request(ctx, job.local_host, job.local_port);
  if (!request) {
    failure = std::move(request).error();
    co_await reply_error(job, kLocalConnectFailed, std::move(failure));
    co_return;
  }
  if (!job.client) {
    failure = "no HTTP client for the local app";
    co_await reply_error(job, kLocalConnectFailed, std::move(failure));
    co_return;
  }
  std::optional<InflightLimit::Permit> permit;
  if (job.limit) permit.emplace(co_await job.limit->acquire());

  http_engine::Request local = std::move(*request);
  auto opened = co_await job.client->open(std::move(local));
  if (!opened) {
    failure = opened.error().text;
    co_await reply_error(job, kLocalConnectFailed, std::move(failure));
    co_return;
  }
  http_engine::BodyStream& body = *opened;
  AnswerHead head = answer_head(ctx, body.status(), relayed_headers(body.headers()));
  if (head.text) (void)co_await job.sink->send(std::move(*head.text), job.link, false);
  if (head.final) co_return;
  for (;;) {
    auto piece = co_await body.next_chunk();
    if (!piece) {
      failure = piece.error().text;
      co_await reply_error(job, kLocalBadResponse, std::move(failure));
      co_return;
    }
    if (!*piece) break;
    // Pieces keep their order; one larger than the chunk size announced to
    // the relay goes out in several frames. Relaying each piece exactly as
    // the app's connection delivered it (pieces here reach 256 KiB) would
    // break the figure we give the relay as our largest chunk when we
    // attach; we keep to that figure, since a relay may size its buffers
    // or frame limit by it. The bytes and their order are the same either
    // way, only the frame boundaries differ.
    std::string_view rest = **piece;
    while (!rest.empty()) {
      AgentOutbound part = RespBody{ctx.lease_id, ctx.rid, rest.substr(0, kMaxBodyChunkBytes)};
      rest.remove_prefix(std::min(rest.size(), kMaxBodyChunkBytes));
      co_await reply(job, std::move(part));
    }
  }
  AgentOutbound end = RespEnd{ctx.lease_id, ctx.rid};
  co_await reply(job, std::move(end));
}

}  // namespace tunnels::relay
