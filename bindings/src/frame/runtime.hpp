// The blocking call: how a Python entry point waits for one asynchronous
// core operation. The operation's own steps run on the calling thread, on a
// context the thread keeps for its blocking calls; everything the operation
// shares with later calls (connection pools, streams) lives on the
// process-wide runtime (async_runtime.hpp), so an object can be used from
// any Python thread, one call at a time.
//
// The caller keeps the interpreter lock while it waits, and checks for
// pending signals about every 100 ms: when a signal handler raises (Ctrl-C
// raises KeyboardInterrupt), the operation is cancelled, its cancellation
// is awaited (connections it had open are closed, nothing is left
// half-written), and the handler's exception is raised from the call. A
// handler may itself make a blocking call; the outer call goes on once the
// handler has returned.
//
// Include this header only where a blocking call is made: Asio is heavy to
// compile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async_runtime.hpp"

namespace runtime {

using async_runtime::Runtime;

// The process's runtime, created on the first call (never at import).
// Throws frame::InternalFailure when creation fails ("{label}: {os error}"),
// and on every later call ("Lazy instance has previously been poisoned").
Runtime& get();

// The runtime when it has been created in this process, else nullptr.
Runtime* peek() noexcept;

// How often a waiting caller looks for pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Makes the calling thread's pending signals visible to the core for its
// lifetime, through async_runtime::caller_interrupted(): asked, it runs the
// pending signal handlers, and the exception of the first one that raised
// is kept aside (nothing in between sees it pending) until raise_pending().
// A blocking call keeps one for its wait; a call that runs a core operation
// synchronously on the calling thread, with the interpreter lock held (no
// block_on), keeps one around the operation so that the operation's own
// waits can give up on Ctrl-C, and calls raise_pending() once it returned.
class InterruptWatch {
 public:
  InterruptWatch() noexcept = default;
  ~InterruptWatch();  // drops an exception never raised
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Runs the pending signal handlers, unless one already raised; true from
  // the first one that raised on. Only the main thread runs them (there
  // are none to run elsewhere): on any other thread, false.
  bool interrupted() noexcept;

  // When a handler raised: sets its exception again and throws
  // frame::PyErrSet.
  void raise_pending();

 private:
  static bool check(void* self) noexcept { return static_cast<InterruptWatch*>(self)->interrupted(); }

  bool interrupted_ = false;
  void* pending_[3] = {nullptr, nullptr, nullptr};  // the handler's exception: type, value, traceback
  async_runtime::InterruptCheck check_{&InterruptWatch::check, this};
};

namespace detail {

// Marks the calling thread as inside a blocking call for its lifetime and
// lends it the thread's own context. Throws frame::InternalFailure when the
// thread is a runtime thread, or is already inside a blocking call other
// than from a signal handler run by that call's wait (the nested call then
// shares the outer one's context).
class CallerScope {
 public:
  CallerScope();
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

  boost::asio::io_context& context() noexcept { return *context_; }
  boost::asio::cancellation_slot cancellation_slot() noexcept { return cancel_.slot(); }

  // For the operation's completion handler: the operation has ended.
  void finish() noexcept;

  // Runs the context until finish() is called. On a signal whose handler
  // raised: cancels the operation, runs the context until it has ended,
  // then throws frame::PyErrSet with the handler's exception set.
  void wait();

 private:
  CallerScope* outer_;  // the call this one is nested in, else nullptr
  boost::asio::io_context* context_;
  boost::asio::cancellation_signal cancel_;
  bool paused_ = false;  // wait() is running the signal handlers
  bool done_ = false;
  // Also asked by work that waits on this thread outside the context; a
  // raised handler's exception is kept aside until the operation has ended.
  InterruptWatch watch_;
};

}  // namespace detail

// Runs `op` to completion and returns its result, as described above. An
// exception thrown by the operation is rethrown here (the entry guard
// reports it as an internal failure).
template <class T>
T block_on(boost::asio::awaitable<T> op) {
  get();
  detail::CallerScope scope;
  std::exception_ptr error;
  auto done = boost::asio::bind_cancellation_slot(scope.cancellation_slot(), [&](std::exception_ptr e) {
    error = e;
    scope.finish();
  });
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(scope.context(), std::move(op), std::move(done));
    scope.wait();
    if (error) std::rethrow_exception(error);
  } else {
    // co_spawn hands a value-returning operation's completion a
    // default-constructed T when it fails, and the core's Result types have
    // no default: store the value from inside a void operation instead.
    std::optional<T> out;
    auto store = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
      slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(scope.context(), store(std::move(op), out), std::move(done));
    scope.wait();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// Waits on `cv` (with `lock` held on entry and on return) until `ready()`
// is true, in slices of kSignalCheckInterval; between slices pending
// signals are checked, and a raising handler ends the wait with
// frame::PyErrSet. With `release_lock` the interpreter lock is released
// while waiting and taken back before signals are checked or the wait
// returns. `ready` runs under `lock` and must not touch Python objects.
template <class Ready>
void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready, bool release_lock);

namespace detail {
// Runs the pending signal handlers; throws frame::PyErrSet when one raised.
void check_signals();
// Releases the interpreter lock for its lifetime. Once the interpreter is
// shutting down, only the thread that shuts it down gets it back; any other
// sleeps in the destructor until the process ends.
class LockReleased {
 public:
  LockReleased() noexcept;
  ~LockReleased() noexcept;
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  void* state_;
};
}  // namespace detail

template <class Ready>
void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready, bool release_lock) {
  while (!ready()) {
    bool now_ready;
    if (release_lock) {
      // The native lock is dropped before the interpreter lock is taken
      // back, so no thread can hold one while waiting for the other.
      lock.unlock();
      {
        detail::LockReleased released;
        std::unique_lock relock(*lock.mutex());
        now_ready = cv.wait_for(relock, kSignalCheckInterval, ready);
      }
      lock.lock();
      now_ready = ready();
    } else {
      now_ready = cv.wait_for(lock, kSignalCheckInterval, ready);
    }
    if (now_ready) return;
    lock.unlock();
    try {
      detail::check_signals();
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
  }
}

}  // namespace runtime
