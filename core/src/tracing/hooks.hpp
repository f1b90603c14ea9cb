// Hooks: callbacks that observe a session tracer's life cycle, keyed by the
// kind of moment. A tracer fires them with no lock of its own held, so a
// callback may call back into the tracer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracing/events.hpp"
#include "tracing/messages.hpp"

namespace tracing {

enum class HookEvent : std::uint8_t {
  SessionStart = 0,
  SessionEnd = 1,
  TimestepStart = 2,
  TimestepEnd = 3,
  EventRecorded = 4,
  MessageRecorded = 5,
};

inline constexpr std::size_t kHookEventCount = 6;

struct HookContext {
  std::string session_id;
  std::optional<std::string> step_id;
  std::optional<TracingEvent> event;
  std::optional<MarkovBlanketMessage> message;

  explicit HookContext(std::string session) : session_id(std::move(session)) {}
  HookContext with_step(std::string id) && {
    step_id = std::move(id);
    return std::move(*this);
  }
  HookContext with_event(TracingEvent e) && {
    event = std::move(e);
    return std::move(*this);
  }
  HookContext with_message(MarkovBlanketMessage m) && {
    message = std::move(m);
    return std::move(*this);
  }
};

using HookCallback = std::shared_ptr<const std::function<void(const HookContext&)>>;

class HookManager {
 public:
  void add(HookEvent kind, HookCallback callback);
  bool empty() const noexcept { return count_ == 0; }
  // The callbacks of one kind, in registration order (a copy, so they can be
  // called after the manager's lock is released).
  std::vector<HookCallback> callbacks(HookEvent kind) const;
  // Calls the kind's callbacks in registration order.
  void trigger(HookEvent kind, const HookContext& context) const;

 private:
  std::array<std::vector<HookCallback>, kHookEventCount> lists_;
  std::size_t count_ = 0;
};

}  // namespace tracing
