// A mutex for coroutines: a waiter suspends instead of blocking its thread,
// and owners may hold it across co_await. Waiters are granted the lock in
// the order they asked for it. A waiter whose operation is cancelled (its
// cancellation slot emits) leaves the queue and completes with
// operation_aborted.
//
// The cancellation of a waiter must be emitted from the thread that runs
// the waiter's executor (as the blocking call does); grants from other
// threads are posted to that executor.
//
// Fork: a child process inherits the mutex as the fork left it, possibly
// held by a thread that does not exist there. The first use in a new fork
// generation resets it to unlocked; waiters of the parent are abandoned.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace async_mutex {

class AsyncMutex;

// Holds the lock for its lifetime (move-only).
class Guard {
 public:
  Guard() noexcept = default;
  explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
  Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Guard& operator=(Guard&& o) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  bool owns_lock() const noexcept { return m_ != nullptr; }
  void unlock() noexcept;

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock at once when it is free.
  bool try_lock() noexcept;
  // The lock as a guard when it is free at once, else an empty guard: the
  // caller then awaits lock(). Saves a coroutine frame when uncontended.
  Guard try_acquire() noexcept { return try_lock() ? Guard(this) : Guard(); }
  // Releases the lock, or hands it to the first waiter.
  void unlock() noexcept;

  // Waits for the lock; throws boost::system::system_error
  // (operation_aborted) when the waiting operation is cancelled.
  boost::asio::awaitable<Guard> lock();

  // The waiting step: completes with success once the caller owns the lock.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

 private:
  // The waiting operation's completion, type-erased (move-only).
  struct Completion {
    virtual ~Completion() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct CompletionOf final : Completion {
    explicit CompletionOf(H&& h) : handler(std::move(h)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  using Handler = std::unique_ptr<Completion>;
  struct Waiter {
    std::uint64_t id = 0;
    Handler handler;
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_slot slot;
    bool granted = false;
  };

  template <class H>
  void initiate(H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    std::unique_lock lk(state_mutex());
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      complete(std::make_unique<CompletionOf<H>>(std::move(handler)), ex, {}, {});
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->id = ++next_id_;
    w->slot = slot;
    w->executor = ex;
    w->handler = std::make_unique<CompletionOf<H>>(std::move(handler));
    waiters_.push_back(w);
    lk.unlock();
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = w;
      slot.assign([this, weak](boost::asio::cancellation_type) { cancel(weak); });
    }
  }

  // Posts the handler's completion to its own executor; the slot, when
  // connected, is cleared there first (never from inside its own handler).
  static void complete(Handler h, const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                       boost::system::error_code ec);
  void cancel(const std::weak_ptr<Waiter>& weak);
  std::mutex& state_mutex() noexcept;

  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{0};
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace async_mutex
