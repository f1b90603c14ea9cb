// A background task on the runtime that can be aborted from any thread
// (heartbeats, idle timers). Dropping the handle leaves the task running.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "async_runtime.hpp"

namespace tunnels {

class TaskHandle {
 public:
  struct State {
    explicit State(boost::asio::io_context::executor_type ex) : strand(boost::asio::make_strand(ex)) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::cancellation_signal signal;
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Cancels the task at its current wait; it ends there.
  void abort() const {
    if (!s_) return;
    auto s = s_;
    boost::asio::post(s->strand, [s] { s->signal.emit(boost::asio::cancellation_type::all); });
  }
  bool same(const TaskHandle& o) const noexcept { return s_ == o.s_; }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

// Runs `make()`'s coroutine on a strand of the runtime. `make` is kept alive
// by the task, so a coroutine lambda may use its captures.
template <class Make>
TaskHandle spawn_task(Make make) {
  auto s = std::make_shared<TaskHandle::State>(async_runtime::executor());
  boost::asio::co_spawn(s->strand, std::move(make),
                        boost::asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) {}));
  return TaskHandle(s);
}

}  // namespace tunnels
