// The relay agent's supervisor: while the agent's token is not cancelled it
// keeps one attached connection, reconnecting with a backoff that doubles
// from 250 ms to 5 s after failed attaches (and waits 250 ms after a lost
// connection). Per connection, the receive loop assembles the relayed
// requests from their frames, starts one forwarding task per complete
// request and aborts tasks on CANCEL; when the connection ends, every task
// of it is aborted and the connection closed.
//
// Everything here runs on the agent's strand (the runtime's server thread),
// the forwarding tasks and the local client's pool too: a relayed request
// then costs no hand-over between threads, and a task is aborted where it
// runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tunnels/cancellation.hpp"
#include "tunnels/relay_connection.hpp"
#include "tunnels/types.hpp"

namespace tunnels::relay {

// Requests announced but not yet ended that one connection holds at once:
// this many per request allowed in flight, or the second figure when no
// in-flight limit is set. Each holds its headers and its body until its
// REQ_END; a relay that announces requests and never ends them would
// otherwise grow the agent's memory without end. One past the bound is
// refused at once with RESP_ERROR.
inline constexpr std::size_t kAssemblingPerInflight = 4;
inline constexpr std::size_t kMaxAssemblingWithoutLimit = 1024;

inline constexpr std::chrono::milliseconds kInitialBackoff{250};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};

// The wait after another failed attach: twice the last one, at most 5 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) noexcept;

// Waits `d` or until `token` is cancelled; true when it was cancelled.
boost::asio::awaitable<bool> wait_or_cancel(std::chrono::milliseconds d, CancellationToken token);

// The receive loop of one attached connection; returns when the connection
// has ended (and been closed) or the token was cancelled.
boost::asio::awaitable<void> agent_loop_connection(OrvanTunnelConfig config, ConnectionPtr conn,
                                                   CancellationToken token);

// Serves `initial` first (when given), then reconnects until the token is
// cancelled. Runs on the agent's strand.
boost::asio::awaitable<void> agent_supervisor_loop(OrvanTunnelConfig config, ConnectionPtr initial,
                                                   CancellationToken token);

// Writes "[OrvanTunnel] " + `line` and a line feed to standard error in one
// write.
void diagnostic(std::string_view line);

}  // namespace tunnels::relay
