// One WebSocket connection to the relay (ws or wss), opened and attached.
//
// All of a connection's WebSocket work runs on the agent's strand (the
// runtime's server thread): the receive loop reads there, and one writer coroutine
// writes every outbound frame there, taking whole messages from a queue
// (those queued by the time it looks go out as one transmission).
// Senders on other threads only queue a message and wait for its outcome,
// so aborting a sender never cuts a frame in half, and messages of one
// sender reach the relay in order.
//
// For wss only the built-in public roots are trusted (a test build may add
// one CA file). Reaching the relay (TCP, TLS and the upgrade) is bounded,
// and so is closing; TCP keep-alive finds a connection whose far end has
// gone without a word. Neither the agent token nor the URL's query ever
// appears in an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tunnels/errors.hpp"
#include "tunnels/relay_protocol.hpp"
#include "tunnels/types.hpp"

namespace tunnels::relay {

inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kAttachAckLimit{10};
inline constexpr std::chrono::seconds kCloseLimit{5};

// What the relay sent, or how reading ended.
struct Incoming {
  enum class Kind : unsigned char { Text, Binary, Ping, Pong, Close, Ended, Error };
  Kind kind = Kind::Ended;
  // Text: the text; Binary, Ping, Pong: the payload; Close: the reason;
  // Error: the error's description.
  std::string data;
  // Close: the close code, 0 when the frame carried none.
  std::uint16_t close_code = 0;

  // A debug description of a frame that is not text: "Ping([1, 2])",
  // "Close(Some(CloseFrame { code: 1000, reason: \"bye\" }))".
  std::string describe() const;
};

// A sender's share in the writer's queue: its abort flag and where the
// outcomes of its messages arrive. A link belongs to one sender (one task),
// which has at most kSendWindow messages queued and unwritten at a time.
inline constexpr std::size_t kSendWindow = 8;
class SendLink;
std::shared_ptr<SendLink> make_send_link();
// After this, nothing more of the sender is queued or written (a frame
// being written is finished).
void abort_sends(SendLink& link) noexcept;

class Connection {
 public:
  virtual ~Connection() = default;

  // The next frame; on the agent's strand, by the receive loop alone.
  virtual boost::asio::awaitable<Incoming> read() = 0;

  // Queues one message, first waiting while the link has a full window of
  // unwritten ones; with `wait`, then waits until the link's messages are
  // all written. Any thread. Fails with the WebSocket error's text (of this
  // message or an earlier one of the link), "connection closed" once the
  // connection is closing, "aborted" after abort_sends.
  virtual boost::asio::awaitable<Result<void, std::string>> send(std::string text, std::shared_ptr<SendLink> link,
                                                                 bool wait) = 0;

  // Starts closing, on the agent's strand: no more messages are taken; the
  // writer writes what was queued before (but for aborted senders' frames),
  // sends a close frame and shuts the socket. After kCloseLimit the socket
  // is shut regardless, even under a frame the relay is not reading.
  virtual void close() = 0;
  // Waits, on the agent's strand, until closing has finished.
  virtual boost::asio::awaitable<void> closed() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Opens the WebSocket to config.ws_url with the header Authorization
// "Bearer {agent_token}", sends ATTACH and waits for ATTACH_ACK. Runs on
// `strand`, which the connection keeps for all of its work. Every failure
// is TunnelError::WebSocket.
boost::asio::awaitable<TunnelResult<ConnectionPtr>> connect_and_attach(const OrvanTunnelConfig& config,
                                                                        boost::asio::any_io_executor strand);

// Writes `message` as one text frame through `sink`: "serialize error: {}"
// or "ws send error: {}" (WebSocket kind). With `wait` it returns once the
// frame is written; without, once it is queued behind the link's earlier
// messages (a sender that streams need not wait for each frame to go out:
// the order is kept all the same).
boost::asio::awaitable<TunnelResult<void>> send_msg(const ConnectionPtr& sink, const AgentOutbound& message,
                                                    std::shared_ptr<SendLink> link, bool wait = true);

}  // namespace tunnels::relay
