// SessionTracer: records the run of an LLM-driven program as one session at
// a time, made of time steps, with events, boundary messages and rewards.
// It keeps the session in memory, writes the matching rows to its storage
// as it goes (auto_save) or in one transaction when the session ends, and
// fires hooks.
//
// A failed storage write changes nothing in memory: a step or session that
// could not be ended stays open, so the call can be repeated. Hooks run
// after the tracer has released its own locks, so a hook may call back into
// the tracer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async_mutex.hpp"
#include "tracing/hooks.hpp"
#include "tracing/storage.hpp"

namespace tracing {

class SessionTracer {
 public:
  explicit SessionTracer(std::shared_ptr<TraceStorage> storage) : storage_(std::move(storage)) {}

  const std::shared_ptr<TraceStorage>& storage() const noexcept { return storage_; }
  bool auto_save() const noexcept { return auto_save_; }
  // Only before the tracer is shared.
  void set_auto_save(bool on) noexcept { auto_save_ = on; }

  void add_hook(HookEvent kind, HookCallback callback);

  Task<std::string> start_session(std::optional<std::string> session_id, JsonMap metadata);
  Task<void> start_timestep(std::string step_id, std::optional<std::int32_t> turn_number, JsonMap metadata);
  Task<void> end_timestep();
  Task<std::optional<std::int64_t>> record_event(TracingEvent event);
  Task<std::optional<std::int64_t>> record_message(MessageContent content, std::string message_type,
                                                   JsonMap metadata);
  // `turn_number`, when given, replaces the open step's turn number.
  Task<std::optional<std::int64_t>> record_event_reward(std::int64_t event_id, EventReward reward,
                                                        std::optional<std::int64_t> message_id = std::nullopt,
                                                        std::optional<std::int32_t> turn_number = std::nullopt);
  Task<std::optional<std::int64_t>> record_outcome_reward(OutcomeReward reward);
  // The finished trace. With auto_save off and `save` set, the whole trace
  // is written in one transaction first.
  Task<SessionTrace> end_session(bool save);

  boost::asio::awaitable<std::optional<std::string>> current_session_id();
  boost::asio::awaitable<std::optional<std::string>> current_step_id();

  Task<std::optional<SessionTrace>> get_session(std::string session_id);
  Task<bool> delete_session(std::string session_id);
  Task<std::vector<Json>> query(std::string sql, QueryParams params);

 private:
  struct ActiveSession {
    SessionTrace trace;
    TraceLayout layout;
  };
  struct CurrentStep {
    SessionTimeStep step;
    std::optional<std::int64_t> storage_id;
  };
  struct PendingHook {
    HookEvent kind;
    HookContext context;
  };

  struct Held {
    async_mutex::Guard session;
    async_mutex::Guard step;
  };
  // The session lock and then, with `step`, the step lock: always in this
  // order, waiting only when one is taken.
  boost::asio::awaitable<Held> hold(bool step);

  // Ends the open step of `session` (both locks held by the caller).
  Task<void> end_step_locked(ActiveSession& session, std::vector<PendingHook>& hooks);
  // Appends a recorded event or message to the session's history and, while
  // a step is open, to that step, noting where it was recorded.
  template <class T>
  void keep(T item, std::vector<T> SessionTrace::*history, std::vector<T> SessionTimeStep::*in_step,
            std::vector<std::optional<std::size_t>> TraceLayout::*where);
  bool has_hooks() const noexcept { return hook_count_.load(std::memory_order_acquire) != 0; }
  void fire(std::vector<PendingHook>& hooks);

  std::shared_ptr<TraceStorage> storage_;
  bool auto_save_ = true;

  // Taken in this order when both are needed.
  async_mutex::AsyncMutex session_mutex_;
  async_mutex::AsyncMutex step_mutex_;
  std::optional<ActiveSession> session_;
  std::optional<CurrentStep> step_;

  // Held only to copy the callbacks out, never while one runs.
  std::mutex hooks_mutex_;
  HookManager hooks_;
  std::atomic<std::size_t> hook_count_{0};
};

}  // namespace tracing
