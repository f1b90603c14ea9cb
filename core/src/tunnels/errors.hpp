// The error of every tunnel operation: one of nine kinds, each carrying one
// message. The kinds are numbered: the Python bindings choose the exception
// class by kind, so their order never changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"

namespace tunnels {

class TunnelError {
 public:
  enum class Kind : std::uint8_t { Config, Api, Lease, Connector, Gateway, LocalApp, Dns, Process, WebSocket };

  TunnelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static TunnelError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static TunnelError api(std::string m) { return {Kind::Api, std::move(m)}; }
  static TunnelError lease(std::string m) { return {Kind::Lease, std::move(m)}; }
  static TunnelError connector(std::string_view m) { return {Kind::Connector, std::string(m)}; }
  static TunnelError gateway(std::string m) { return {Kind::Gateway, std::move(m)}; }
  static TunnelError local_app(std::string m) { return {Kind::LocalApp, std::move(m)}; }
  static TunnelError dns(std::string m) { return {Kind::Dns, std::move(m)}; }
  static TunnelError process(std::string m) { return {Kind::Process, std::move(m)}; }
  static TunnelError websocket(std::string m) { return {Kind::WebSocket, std::move(m)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The kind's prefix followed by the message, e.g. "dns error: no ip resolved".
  std::string display() const;

 private:
  Kind kind_;
  std::string message_;
};

// "tunnel config error: ", "tunnel API error: ", ...
std::string_view display_prefix(TunnelError::Kind kind) noexcept;

template <class T>
using TunnelResult = Result<T, TunnelError>;

}  // namespace tunnels
