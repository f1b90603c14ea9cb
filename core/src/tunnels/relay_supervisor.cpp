#include "tunnels/relay_supervisor.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils.hpp"
#include "tunnels/gateway.hpp"
#include "tunnels/relay_forward.hpp"
#include "tunnels/relay_protocol.hpp"

namespace tunnels::relay {

namespace asio = boost::asio;

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) noexcept {
  return current >= kMaxBackoff / 2 ? kMaxBackoff : current * 2;
}

void diagnostic(std::string_view line) {
  std::string text = "[OrvanTunnel] ";
  text += line;
  text += '\n';
  (void)utils::write_all(STDERR_FILENO, text);
}

asio::awaitable<bool> wait_or_cancel(std::chrono::milliseconds d, CancellationToken token) {
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  // The wake-up is posted to this coroutine's strand, so it cannot run
  // before the wait below has started.
  auto registration = token.on_cancel([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return token.cancelled();
}

namespace {

struct ForwardTask {
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<SendLink> link;

  // On the agent's strand, where the task runs.
  void abort() const {
    abort_sends(*link);
    signal->emit(asio::cancellation_type::all);
  }
};

// The tables of one connection, touched on the agent's strand only.
struct ConnectionState {
  std::map<std::string, RequestContext, std::less<>> contexts;
  std::map<std::string, ForwardTask, std::less<>> tasks;

  void abort_all() {
    for (auto& [rid, task] : tasks) task.abort();
    tasks.clear();
  }
};

std::optional<http_engine::Client> local_client(const asio::any_io_executor& strand) {
  http_engine::ClientConfig cfg;
  // The pool runs on the agent's own strand: a frame, its forwarded
  // request and the answer's frames never wait for another thread.
  cfg.executor = strand;
  // No time limits: the local app answers when it answers. No redirects
  // followed and no proxy: the answer goes back as the app gave it.
  cfg.max_redirects = 0;
  cfg.proxy_from_environment = false;
  auto made = http_engine::Client::create(std::move(cfg));
  if (!made) return std::nullopt;
  return std::move(*made);
}

std::size_t max_assembling(std::uint64_t max_inflight) {
  if (max_inflight == 0) return kMaxAssemblingWithoutLimit;
  const std::uint64_t most = std::numeric_limits<std::size_t>::max() / kAssemblingPerInflight;
  return static_cast<std::size_t>(std::min(max_inflight, most)) * kAssemblingPerInflight;
}

RequestContext new_context(ReqHeaders& h) {
  RequestContext ctx;
  ctx.lease_id = std::move(h.lease_id);
  ctx.rid = std::move(h.rid);
  if (h.method) ctx.method = std::move(*h.method);
  if (h.path) ctx.path = std::move(*h.path);
  if (h.query) ctx.query = std::move(*h.query);
  if (h.headers) {
    for (auto& [name, value] : *h.headers) ctx.headers.insert_or_assign(std::move(name), std::move(value));
  }
  return ctx;
}

void append_chunk(RequestContext& ctx, const std::string& chunk_b64) {
  if (ctx.refusal) return;
  auto bytes = decode_chunk(chunk_b64);
  if (!bytes) return;  // an undecodable chunk is dropped; the request goes on
  const std::size_t limit = max_request_body();
  if (ctx.body.size() > limit || bytes->size() > limit - ctx.body.size()) {
    ctx.refusal = "request body exceeds " + std::to_string(limit) + " bytes";
    std::string().swap(ctx.body);
    return;
  }
  ctx.body += *bytes;
}

// Dispatches frames of one connection to its tables and tasks.
class Dispatcher {
 public:
  Dispatcher(const OrvanTunnelConfig& config, ConnectionPtr conn, asio::any_io_executor strand,
             std::shared_ptr<ConnectionState> state)
      : config_(config),
        conn_(std::move(conn)),
        strand_(std::move(strand)),
        state_(std::move(state)),
        client_(local_client(strand_)),
        limit_(make_inflight_limit(config.max_inflight)),
        max_assembling_(max_assembling(config.max_inflight)) {}

  void operator()(AttachAck&) {}

  void operator()(ReqHeaders& h) {
    // A request id used again while its earlier request is still being
    // answered: the earlier task stops, so that two never answer under
    // one id. Letting it run on to its end would interleave two answers'
    // RESP_* messages under one id, and the relay keys everything it
    // assembles by the id alone.
    if (auto it = state_->tasks.find(h.rid); it != state_->tasks.end()) {
      it->second.abort();
      state_->tasks.erase(it);
    }
    std::string rid = h.rid;
    // Refused requests are answered at once, with the code of a request
    // that never reached the app (the only other one says the app's answer
    // broke off), and hold nothing: their later frames find no context and
    // are ignored. A second announcement of an id still assembling
    // replaces that request and so takes no further room.
    std::optional<std::string> refusal;
    if (h.headers_too_large) {
      refusal = "request headers exceed " + std::to_string(gateway::kMaxHeaderBytes) + " bytes";
    } else if (state_->contexts.size() >= max_assembling_ && !state_->contexts.contains(rid)) {
      refusal = "more than " + std::to_string(max_assembling_) + " requests being assembled at once";
    }
    if (refusal) {
      state_->contexts.erase(rid);
      h.headers.reset();
      RequestContext ctx = new_context(h);
      ctx.refusal = std::move(refusal);
      state_->tasks.insert_or_assign(std::move(rid), start(std::move(ctx)));
      return;
    }
    state_->contexts.insert_or_assign(std::move(rid), new_context(h));
  }

  void operator()(ReqBody& b) {
    if (!b.chunk_b64) return;
    auto it = state_->contexts.find(b.rid);
    if (it != state_->contexts.end()) append_chunk(it->second, *b.chunk_b64);
  }

  void operator()(ReqEnd& e) {
    auto node = state_->contexts.extract(e.rid);
    if (node.empty()) return;
    ForwardTask task = start(std::move(node.mapped()));
    state_->tasks.insert_or_assign(e.rid, std::move(task));
  }

  void operator()(Cancel& c) {
    state_->contexts.erase(c.rid);
    if (auto it = state_->tasks.find(c.rid); it != state_->tasks.end()) {
      it->second.abort();
      state_->tasks.erase(it);
    }
  }

 private:
  // Takes a finished task's entry out of the table (unless the id has
  // another task by now), so that a long-lived connection does not collect
  // them.
  struct Forget {
    std::weak_ptr<ConnectionState> state;
    asio::any_io_executor strand;
    std::string rid;
    std::shared_ptr<SendLink> link;

    Forget(std::weak_ptr<ConnectionState> s, asio::any_io_executor ex, std::string r, std::shared_ptr<SendLink> l)
        : state(std::move(s)), strand(std::move(ex)), rid(std::move(r)), link(std::move(l)) {}
    Forget(const Forget&) = delete;
    Forget& operator=(const Forget&) = delete;
    ~Forget() {
      asio::post(strand, [state = std::move(state), rid = std::move(rid), link = std::move(link)] {
        auto s = state.lock();
        if (!s) return;
        auto it = s->tasks.find(rid);
        if (it != s->tasks.end() && it->second.link == link) s->tasks.erase(it);
      });
    }
  };

  ForwardTask start(RequestContext ctx) {
    auto link = make_send_link();
    ForwardJob job{std::move(ctx), config_.local_host, config_.local_port, conn_, client_, link, limit_};
    auto forget = std::make_shared<Forget>(state_, strand_, job.ctx.rid, link);
    auto run = [job = std::move(job), forget = std::move(forget)]() mutable -> asio::awaitable<void> {
      co_await forward_request(std::move(job));
    };
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand_, std::move(run), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    return ForwardTask{std::move(signal), std::move(link)};
  }

  const OrvanTunnelConfig& config_;
  ConnectionPtr conn_;
  asio::any_io_executor strand_;
  std::shared_ptr<ConnectionState> state_;
  std::optional<http_engine::Client> client_;
  std::shared_ptr<InflightLimit> limit_;
  std::size_t max_assembling_;
};

}  // namespace

asio::awaitable<void> agent_loop_connection(OrvanTunnelConfig config, ConnectionPtr conn, CancellationToken token) {
  const auto strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<ConnectionState>();
  Dispatcher dispatch(config, conn, strand, state);
  // On cancellation the tasks are aborted first, then the close frame goes
  // out; the relay's answer to it ends the read below.
  auto registration = token.on_cancel([strand, state, conn] {
    asio::post(strand, [state, conn] {
      state->abort_all();
      conn->close();
    });
  });
  for (bool open = true; open;) {
    Incoming in = co_await conn->read();
    switch (in.kind) {
      case Incoming::Kind::Text: {
        auto message = read_inbound(in.data, gateway::kMaxHeaderBytes);
        if (!message) {
          diagnostic("bad frame: " + message.error().display());
          break;
        }
        std::visit(dispatch, *message);
        break;
      }
      case Incoming::Kind::Error:
        if (!token.cancelled()) diagnostic("ws error: " + in.data);
        open = false;
        break;
      case Incoming::Kind::Close:
      case Incoming::Kind::Ended:
        open = false;
        break;
      default:  // binary frames, pongs: nothing to do (pings are answered by the client)
        break;
    }
  }
  state->abort_all();
  conn->close();
  co_await conn->closed();
}

asio::awaitable<void> agent_supervisor_loop(OrvanTunnelConfig config, ConnectionPtr initial, CancellationToken token) {
  const auto strand = co_await asio::this_coro::executor;
  auto backoff = kInitialBackoff;
  for (;;) {
    if (token.cancelled()) {
      // Stopped before the first connection was served: it still gets its
      // close frame.
      if (initial) {
        initial->close();
        co_await initial->closed();
      }
      co_return;
    }
    ConnectionPtr conn = std::move(initial);
    initial.reset();
    if (!conn) {
      // An attach under way runs to its end even when the token is
      // cancelled meanwhile.
      auto attached = co_await connect_and_attach(config, strand);
      if (!attached) {
        diagnostic("ws reconnect failed: " + attached.error().display());
        const bool stopped = co_await wait_or_cancel(backoff, token);
        if (stopped) co_return;
        backoff = next_backoff(backoff);
        continue;
      }
      conn = std::move(*attached);
    }
    backoff = kInitialBackoff;
    co_await agent_loop_connection(config, std::move(conn), token);
    if (token.cancelled()) co_return;
    diagnostic("ws disconnected; reconnecting");
    const bool stopped = co_await wait_or_cancel(backoff, token);
    if (stopped) co_return;
  }
}

}  // namespace tunnels::relay
