/*
 * Records one session at a time: start_session opens it, start_timestep and end_timestep bracket
 * steps, the record_ methods add events, messages and rewards, and end_session returns the
 * finished trace. Each call takes session_mutex_, and step_mutex_ too when it touches step state,
 * through hold, then changes the in-memory ActiveSession and step_. With auto_save_, each item is
 * written to storage as it arrives, and a storage failure returns before the in-memory change.
 * Otherwise end_session(true) writes the whole trace through save_session using the recorded
 * layout. Hook notices are queued as PendingHook while the locks are held and fired by fire only
 * after they are released.
 */
#include "tracing/tracer.hpp"

#include <cmath>

#include "../utils.hpp"  // the core's, not tracing/utils.hpp
#include "uuid.hpp"

namespace tracing {

namespace {

// A non-finite reward cannot be written into the trace's JSON forms (it
// would become null, which no reader accepts back), so it is refused before
// anything is recorded.
TracingResult<void> check_reward(double value, std::string_view what) {
  if (std::isfinite(value)) return {};
  return err(TracingError::invalid_input(std::string(what) + " must be a finite number"));
}

// Copies the entries into a fresh JSON object for storage.
Json map_value(const JsonMap& m) {
  Json obj = Json::object();
  auto& members = obj.get_ref<Json::object_t&>();
  for (const auto& [k, v] : m) members.emplace(k, v);
  return obj;
}

}  // namespace

void SessionTracer::add_hook(HookEvent kind, HookCallback callback) {
  // An empty callback is dropped and is not counted in hook_count_.
  if (!callback) return;
  std::lock_guard lk(hooks_mutex_);
  hooks_.add(kind, std::move(callback));
  hook_count_.fetch_add(1, std::memory_order_release);
}

boost::asio::awaitable<SessionTracer::Held> SessionTracer::hold(bool step) {
  // try_acquire avoids suspending when the mutex is free. The session mutex is always taken before
  // the step mutex, and the guards are released when Held is destroyed.
  Held held{session_mutex_.try_acquire(), {}};
  if (!held.session.owns_lock()) held.session = co_await session_mutex_.lock();
  if (step) {
    held.step = step_mutex_.try_acquire();
    if (!held.step.owns_lock()) held.step = co_await step_mutex_.lock();
  }
  co_return held;
}

template <class T>
void SessionTracer::keep(T item, std::vector<T> SessionTrace::*history, std::vector<T> SessionTimeStep::*in_step,
                         std::vector<std::optional<std::size_t>> TraceLayout::*where) {
  // Needs an active session; callers hold both mutexes.
  ActiveSession& s = *session_;
  if (step_) {
    // The open step lands at this position of the finished steps when it ends.
    (s.layout.*where).emplace_back(s.trace.session_time_steps.size());
    (s.trace.*history).push_back(item);
    (step_->step.*in_step).push_back(std::move(item));
  } else {
    (s.layout.*where).emplace_back(std::nullopt);
    (s.trace.*history).push_back(std::move(item));
  }
}

void SessionTracer::fire(std::vector<PendingHook>& pending) {
  // The callbacks are copied under hooks_mutex_ and called without it, so a callback may add a
  // hook. Because fire runs after Held is released, a callback can also call back into the tracer.
  for (auto& p : pending) {
    std::vector<HookCallback> callbacks;
    {
      std::lock_guard lk(hooks_mutex_);
      callbacks = hooks_.callbacks(p.kind);
    }
    for (const auto& cb : callbacks) (*cb)(p.context);
  }
  pending.clear();
}

Task<std::string> SessionTracer::start_session(std::optional<std::string> session_id, JsonMap metadata) {
  std::vector<PendingHook> pending;
  std::string id;
  {
    Held held = co_await hold(false);
    // A second start fails while a session is open, whatever id is asked for.
    if (session_) co_return err(TracingError::session_already_active(session_->trace.session_id));
    id = session_id ? std::move(*session_id) : uuid::v4();
    SessionTrace trace = SessionTrace::make(id);
    trace.metadata = std::move(metadata);
    // The row is written before session_ is set, so a storage failure leaves no session open.
    if (auto_save_) {
      const Json metadata_value = map_value(trace.metadata);
      auto r = co_await storage_->ensure_session(id, trace.created_at, metadata_value);
      if (!r) co_return err(std::move(r).error());
    }
    session_.emplace(ActiveSession{std::move(trace), {}});
    // Hook contexts are built only when a hook exists, which saves the copying otherwise.
    if (has_hooks()) pending.push_back({HookEvent::SessionStart, HookContext(id)});
  }
  fire(pending);
  co_return id;
}

Task<void> SessionTracer::end_step_locked(ActiveSession& session, std::vector<PendingHook>& pending) {
  // Needs both mutexes held by the caller.
  if (!step_) co_return err(TracingError::no_active_timestep());
  SessionTimeStep& step = step_->step;
  // Kept so the completion can be undone if the storage update fails.
  const std::optional<UtcTimestamp> before = step.completed_at;
  step.complete();
  if (auto_save_) {
    auto r = co_await storage_->update_timestep(session.trace.session_id, step.step_id, step.completed_at);
    if (!r) {
      // Still open: the caller may end it again.
      step.completed_at = before;
      co_return err(std::move(r).error());
    }
  }
  if (has_hooks()) pending.push_back({HookEvent::TimestepEnd, HookContext(session.trace.session_id).with_step(step.step_id)});
  // The step's position in session_time_steps now equals the index that keep recorded for its
  // events and messages.
  session.trace.session_time_steps.push_back(std::move(step));
  step_.reset();
  co_return TracingResult<void>{};
}

Task<void> SessionTracer::start_timestep(std::string step_id, std::optional<std::int32_t> turn_number,
                                         JsonMap metadata) {
  std::vector<PendingHook> pending;
  std::optional<TracingError> failure;
  {
    Held held = co_await hold(true);
    if (!session_) co_return err(TracingError::no_active_session());
    if (step_) {
      auto r = co_await end_step_locked(*session_, pending);
      if (!r) co_return err(std::move(r).error());
    }
    // Counted after an open step was ended: every step gets its own index.
    SessionTimeStep step =
        SessionTimeStep::make(std::move(step_id), static_cast<std::int32_t>(session_->trace.session_time_steps.size()));
    step.turn_number = turn_number;
    step.step_metadata = std::move(metadata);
    // Stays empty without auto_save_, so later events and messages go to storage with no step row.
    std::optional<std::int64_t> row;
    if (auto_save_) {
      auto r = co_await storage_->ensure_timestep(session_->trace.session_id, step);
      if (r) {
        row = *r;
      } else {
        // The step ended above stays ended; nothing new is open.
        failure = std::move(r).error();
      }
    }
    if (!failure) {
      if (has_hooks())
        pending.push_back({HookEvent::TimestepStart, HookContext(session_->trace.session_id).with_step(step.step_id)});
      step_.emplace(CurrentStep{std::move(step), row});
    }
  }
  // Runs even on failure, so the TimestepEnd of a step ended above is still reported.
  fire(pending);
  if (failure) co_return err(std::move(*failure));
  co_return TracingResult<void>{};
}

Task<void> SessionTracer::end_timestep() {
  std::vector<PendingHook> pending;
  {
    Held held = co_await hold(true);
    if (!session_) co_return err(TracingError::no_active_session());
    auto r = co_await end_step_locked(*session_, pending);
    if (!r) co_return err(std::move(r).error());
  }
  fire(pending);
  co_return TracingResult<void>{};
}

Task<std::optional<std::int64_t>> SessionTracer::record_event(TracingEvent event) {
  // The reward is checked before locking, so a non-finite value records nothing.
  if (const auto* env = std::get_if<EnvironmentEvent>(&event.value)) {
    if (auto ok = check_reward(env->reward, "reward"); !ok) co_return err(std::move(ok).error());
  }
  std::vector<PendingHook> pending;
  std::optional<std::int64_t> row;
  {
    Held held = co_await hold(true);
    if (!session_) co_return err(TracingError::no_active_session());
    if (auto_save_) {
      // Worked out before the co_await: g++ 12 can evaluate the wrong arm of
      // a conditional operator inside a co_await expression.
      const std::optional<std::int64_t> step_row = step_ ? step_->storage_id : std::nullopt;
      auto r = co_await storage_->insert_event(session_->trace.session_id, step_row, event);
      if (!r) co_return err(std::move(r).error());
      row = *r;
    }
    if (has_hooks()) pending.push_back({HookEvent::EventRecorded, HookContext(session_->trace.session_id).with_event(event)});
    keep(std::move(event), &SessionTrace::event_history, &SessionTimeStep::events, &TraceLayout::event_steps);
  }
  fire(pending);
  // Without auto_save_, no row is returned.
  co_return row;
}

Task<std::optional<std::int64_t>> SessionTracer::record_message(MessageContent content, std::string message_type,
                                                                JsonMap metadata) {
  std::vector<PendingHook> pending;
  std::optional<std::int64_t> row;
  {
    Held held = co_await hold(true);
    if (!session_) co_return err(TracingError::no_active_session());
    // Stamped once the lock is held.
    MarkovBlanketMessage message{std::move(content), std::move(message_type), TimeRecord::now(), std::move(metadata)};
    if (auto_save_) {
      const std::optional<std::int64_t> step_row = step_ ? step_->storage_id : std::nullopt;  // see record_event
      auto r = co_await storage_->insert_message(session_->trace.session_id, step_row, message);
      if (!r) co_return err(std::move(r).error());
      row = *r;
    }
    if (has_hooks())
      pending.push_back({HookEvent::MessageRecorded, HookContext(session_->trace.session_id).with_message(message)});
    keep(std::move(message), &SessionTrace::markov_blanket_message_history,
         &SessionTimeStep::markov_blanket_messages, &TraceLayout::message_steps);
  }
  fire(pending);
  co_return row;
}

Task<std::optional<std::int64_t>> SessionTracer::record_event_reward(std::int64_t event_id, EventReward reward,
                                                                     std::optional<std::int64_t> message_id,
                                                                     std::optional<std::int32_t> turn_number) {
  if (auto ok = check_reward(reward.reward_value, "reward_value"); !ok) co_return err(std::move(ok).error());
  Held held = co_await hold(true);
  if (!session_) co_return err(TracingError::no_active_session());
  // A missing turn number defaults to the open step's turn number.
  if (!turn_number && step_) turn_number = step_->step.turn_number;
  // Without auto_save_, the reward is neither stored nor kept in memory; the call just returns no
  // row.
  if (!auto_save_) co_return std::optional<std::int64_t>();
  auto r = co_await storage_->insert_event_reward(session_->trace.session_id, event_id, message_id, turn_number, reward);
  if (!r) co_return err(std::move(r).error());
  co_return std::optional<std::int64_t>(*r);
}

Task<std::optional<std::int64_t>> SessionTracer::record_outcome_reward(OutcomeReward reward) {
  if (auto ok = check_reward(reward.total_reward, "total_reward"); !ok) co_return err(std::move(ok).error());
  // Only the session mutex is taken, because step state is not touched.
  Held held = co_await hold(false);
  if (!session_) co_return err(TracingError::no_active_session());
  if (!auto_save_) co_return std::optional<std::int64_t>();
  auto r = co_await storage_->insert_outcome_reward(session_->trace.session_id, reward);
  if (!r) co_return err(std::move(r).error());
  co_return std::optional<std::int64_t>(*r);
}

Task<SessionTrace> SessionTracer::end_session(bool save) {
  std::vector<PendingHook> pending;
  std::optional<TracingError> failure;
  SessionTrace trace;
  {
    Held held = co_await hold(true);
    if (!session_) co_return err(TracingError::no_active_session());
    if (step_) {
      auto r = co_await end_step_locked(*session_, pending);
      if (!r) co_return err(std::move(r).error());
    }
    ActiveSession& s = *session_;
    TracingResult<void> stored;
    // With auto_save_, every row already exists, so only the counts are refreshed and save is
    // ignored. Without auto_save_ and with save false, stored stays a success and nothing is
    // written.
    if (auto_save_) {
      stored = co_await storage_->update_session_counts(s.trace.session_id);
    } else if (save) {
      stored = co_await storage_->save_session(s.trace, s.layout);
    }
    if (stored) {
      // The trace is handed to the caller and the tracer is free for a new session.
      trace = std::move(s.trace);
      session_.reset();
      if (has_hooks()) pending.push_back({HookEvent::SessionEnd, HookContext(trace.session_id)});
    } else {
      failure = std::move(stored).error();  // still active: the caller may end it again
    }
  }
  fire(pending);
  if (failure) co_return err(std::move(*failure));
  co_return trace;
}

boost::asio::awaitable<std::optional<std::string>> SessionTracer::current_session_id() {
  Held held = co_await hold(false);
  if (!session_) co_return std::nullopt;
  co_return session_->trace.session_id;
}

boost::asio::awaitable<std::optional<std::string>> SessionTracer::current_step_id() {
  // Takes only the step mutex, without the session mutex.
  async_mutex::Guard held = step_mutex_.try_acquire();
  if (!held.owns_lock()) held = co_await step_mutex_.lock();
  if (!step_) co_return std::nullopt;
  co_return step_->step.step_id;
}

Task<std::optional<SessionTrace>> SessionTracer::get_session(std::string session_id) {
  // The storage pass-throughs take no lock and work with or without an active session.
  co_return co_await storage_->get_session(session_id);
}

Task<bool> SessionTracer::delete_session(std::string session_id) {
  co_return co_await storage_->delete_session(session_id);
}

Task<std::vector<Json>> SessionTracer::query(std::string sql, QueryParams params) {
  co_return co_await storage_->query(std::move(sql), std::move(params));
}

}  // namespace tracing
