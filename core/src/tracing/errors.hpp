// TracingError: the one error type of the session tracer and the trace
// storage. Errors are values; nothing in the tracing layer throws.
#pragma once

#include <cstdint>
#include <string>

#include "result.hpp"

namespace tracing {

class TracingError {
 public:
  enum class Kind : std::uint8_t {
    Database,
    NoActiveSession,
    NoActiveTimestep,
    SessionAlreadyActive,
    InvalidState,
    Serialization,
    StorageNotInitialized,
    Internal,
    // A value refused before anything is stored (a non-finite reward, more
    // than one statement in a query).
    InvalidInput,
  };

  static TracingError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static TracingError no_active_session() { return {Kind::NoActiveSession, {}}; }
  static TracingError no_active_timestep() { return {Kind::NoActiveTimestep, {}}; }
  static TracingError session_already_active(std::string id) { return {Kind::SessionAlreadyActive, std::move(id)}; }
  static TracingError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
  static TracingError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static TracingError storage_not_initialized() { return {Kind::StorageNotInitialized, {}}; }
  static TracingError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static TracingError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }

  // "database error: {}", "no active session", ...
  std::string display() const;

  bool operator==(const TracingError&) const = default;

 private:
  TracingError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

template <class T>
using TracingResult = Result<T, TracingError>;

}  // namespace tracing
