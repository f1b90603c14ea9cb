// RUNTIME: the process-wide asynchronous runtime (an io_context run by one
// worker thread per CPU core, plus a pool for blocking work), and the
// blocking call that drives one operation to completion on the caller's
// thread while it keeps the interpreter lock.
//
// Include this header only where a blocking call is made: Asio is heavy to
// compile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace runtime {

class Runtime {
 public:
  // Starts `workers` threads; throws std::system_error when one cannot be
  // started (the started ones are stopped again).
  explicit Runtime(unsigned workers);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where tasks that outlive a blocking call, and I/O objects that are kept
  // between calls, belong: their handlers run on the worker threads.
  boost::asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  boost::asio::io_context& context() noexcept { return io_; }

  // The pool for blocking work (file and process work), started on first use.
  boost::asio::thread_pool& blocking_pool();

  unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }

  // True on the runtime's worker threads.
  static bool on_worker_thread() noexcept;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::once_flag pool_once_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// The process's runtime, created on the first call (never at import). Throws
// frame::InternalFailure when creation fails ("{label}: {os error}"), and on
// every later call ("Lazy instance has previously been poisoned").
Runtime& get();

// The runtime when it has been created, else nullptr.
Runtime* peek() noexcept;

namespace detail {

// Marks the calling thread as inside a blocking call for its lifetime and
// lends it the thread's own io_context, on which the operation's
// continuations run. Throws frame::InternalFailure when the thread is
// already inside a blocking call or is a runtime worker.
class CallerScope {
 public:
  CallerScope();
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

  boost::asio::io_context& context() noexcept { return *context_; }
  // Runs the context until the operation has completed.
  void run();

 private:
  boost::asio::io_context* context_;
};

}  // namespace detail

// Runs `op` to completion on the calling thread and returns its result. The
// caller keeps the interpreter lock throughout: no other Python thread runs
// meanwhile. An exception thrown by the operation is rethrown here (the
// entry guard reports it as an internal failure).
template <class T>
T block_on(boost::asio::awaitable<T> op) {
  get();
  detail::CallerScope scope;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(scope.context(), std::move(op), [&](std::exception_ptr e) { error = e; });
    scope.run();
    if (error) std::rethrow_exception(error);
  } else {
    // co_spawn hands a value-returning operation's completion a
    // default-constructed T when it fails, and the core's Result types have
    // no default: store the value from inside a void operation instead.
    std::optional<T> out;
    auto store = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
      slot.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(scope.context(), store(std::move(op), out), [&](std::exception_ptr e) { error = e; });
    scope.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace runtime
