// A mutual-exclusion lock for coroutines that may hold it across waits (the
// tunnel manager, gateway and connector locks are held over network waits of
// up to a minute). Waiting for it suspends the coroutine instead of blocking
// a thread, so a holder's own timers and I/O always find a free worker, and
// it honours cancellation. It never poisons.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async_runtime.hpp"

namespace tunnels {

class AsyncMutex {
 public:
  // Held while alive; movable, releases once.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() noexcept {
      if (m_ != nullptr) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() : slot_(async_runtime::executor(), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (the one slot of the channel).
  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // The lock when it is free now, without waiting.
  bool try_lock() { return slot_.try_send(boost::system::error_code{}); }
  Guard adopt() noexcept { return Guard(this); }

 private:
  void release() noexcept {
    slot_.try_receive([](boost::system::error_code) {});
  }
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace tunnels
