#include "async_mutex.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <new>
#include <thread>

#include "async_runtime.hpp"

namespace async_mutex {

namespace {
constexpr std::uint64_t kResetting = ~std::uint64_t{0};
}

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

Guard::~Guard() { unlock(); }

void Guard::unlock() noexcept {
  if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
}

std::mutex& AsyncMutex::state_mutex() noexcept {
  const std::uint64_t now = async_runtime::generation();
  std::uint64_t seen = generation_.load(std::memory_order_acquire);
  while (seen != now) {
    if (seen != kResetting && generation_.compare_exchange_weak(seen, kResetting, std::memory_order_acq_rel)) {
      // A fork left this state as another thread had it: that thread does
      // not exist here. Its waiters are parked for good, never run or freed.
      new (&mutex_) std::mutex();
      locked_ = false;
      if (!waiters_.empty()) new std::list<std::shared_ptr<Waiter>>(std::move(waiters_));
      waiters_.clear();
      generation_.store(now, std::memory_order_release);
      break;
    }
    std::this_thread::yield();
    seen = generation_.load(std::memory_order_acquire);
  }
  return mutex_;
}

bool AsyncMutex::try_lock() noexcept {
  std::lock_guard lk(state_mutex());
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(state_mutex());
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter: the lock stays taken.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  complete(std::move(next->handler), next->executor, next->slot, {});
}

void AsyncMutex::cancel(const std::weak_ptr<Waiter>& weak) {
  std::shared_ptr<Waiter> w = weak.lock();
  if (!w) return;
  {
    std::lock_guard lk(state_mutex());
    if (w->granted) return;  // already the owner: the grant is on its way
    waiters_.remove(w);
    w->granted = true;  // completed below, once
  }
  complete(std::move(w->handler), w->executor, w->slot, boost::asio::error::operation_aborted);
}

void AsyncMutex::complete(Handler h, const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                          boost::system::error_code ec) {
  boost::asio::post(ex, [h = std::move(h), slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    h->invoke(ec);
  });
}

boost::asio::awaitable<Guard> AsyncMutex::lock() {
  if (try_lock()) co_return Guard(this);
  co_await async_lock(boost::asio::use_awaitable);
  co_return Guard(this);
}

}  // namespace async_mutex
