// A value created on first use by a one-time routine, safely under
// concurrent first use. When the routine fails, the cell is poisoned: the
// routine is gone and every later use fails.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace lazy {

class Poisoned : public std::runtime_error {
 public:
  Poisoned() : std::runtime_error("Lazy instance has previously been poisoned") {}
};

template <class T>
class Cell {
 public:
  using Routine = std::function<std::unique_ptr<T>()>;

  explicit Cell(Routine routine) : routine_(std::move(routine)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // The value, created by the routine on the first call. Throws what the
  // routine threw (the cell is then poisoned), or Poisoned.
  T& get() {
    if (T* v = ready_.load(std::memory_order_acquire)) return *v;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !initializing_; });
    if (value_) return *value_;
    if (!routine_) throw Poisoned();
    Routine routine = std::exchange(routine_, nullptr);
    initializing_ = true;
    lock.unlock();
    std::unique_ptr<T> made;
    try {
      made = routine();
    } catch (...) {
      lock.lock();
      initializing_ = false;
      changed_.notify_all();
      throw;
    }
    lock.lock();
    initializing_ = false;
    if (!made) {
      changed_.notify_all();
      throw std::logic_error("lazy routine returned no value");
    }
    value_ = std::move(made);
    ready_.store(value_.get(), std::memory_order_release);
    changed_.notify_all();
    return *value_;
  }

  // The value when it exists, without creating it.
  T* peek() const noexcept { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool initializing_ = false;
  Routine routine_;
  std::unique_ptr<T> value_;
  std::atomic<T*> ready_{nullptr};
};

}  // namespace lazy
