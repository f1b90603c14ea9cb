// The process-wide asynchronous runtime: one io_context run by one worker
// thread per CPU core, plus a pool for blocking work. Everything the core
// keeps between calls (connection pools, streams, timers of long-lived
// objects) is bound to this runtime's executor, never to a caller's own
// context, so that it can be used from any thread.
//
// The runtime is created on first use and never destroyed: at exit its
// threads end with the process. A child process forked after it started
// gets a fresh runtime on first use; whatever the parent's runtime held is
// abandoned in the child, never touched (its epoll set and event fds are
// shared with the parent).
//
// Include this header only where an executor is needed: Asio is heavy to
// compile.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace async_runtime {

// An io_context run by its own threads, which have every signal blocked
// (signals belong to the interpreter's main thread) and are marked as
// runtime threads. The threads run for the life of the process.
class ThreadedContext {
 public:
  // Throws std::system_error when a thread cannot be started (the started
  // ones are stopped again).
  explicit ThreadedContext(unsigned threads);
  ThreadedContext(const ThreadedContext&) = delete;
  ThreadedContext& operator=(const ThreadedContext&) = delete;

  boost::asio::io_context& context() noexcept { return io_; }
  unsigned thread_count() const noexcept { return threads_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  unsigned threads_ = 0;
};

class Runtime {
 public:
  // Starts `workers` worker threads; throws std::system_error when one
  // cannot be started.
  explicit Runtime(unsigned workers) : workers_(workers) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() noexcept { return workers_.context().get_executor(); }
  boost::asio::io_context& context() noexcept { return workers_.context(); }

  // The pool for blocking work (file and process work), started on first
  // use. Throws std::system_error when its threads cannot be started.
  boost::asio::io_context& blocking_pool();

  // One more thread of the runtime with an event loop of its own, started
  // on first use, for servers that forward requests (the tunnel gateway,
  // the relay agent) and for server-sent event streams: a request, its
  // forwarded exchange and the answer (or a stream's socket, transfer and
  // reader) then stay on one thread. On the shared workers each of those
  // steps wakes another thread, and on loopback the wake-ups, not the work,
  // are what a forwarded request or a short stream costs.
  boost::asio::io_context& server_context();

  unsigned worker_count() const noexcept { return workers_.thread_count(); }

 private:
  ThreadedContext workers_;
  std::mutex pool_mutex_;
  std::unique_ptr<ThreadedContext> pool_;
  std::unique_ptr<ThreadedContext> server_;
};

// The process's runtime, created on the first call. Throws what creation
// threw (std::system_error) on that call and lazy::Poisoned on every later
// call in the same process.
Runtime& get();

// The runtime when it has been created in this process, else nullptr.
Runtime* peek() noexcept;

// get().executor(): where long-lived I/O objects and spawned tasks belong.
boost::asio::io_context::executor_type executor();

// True on the runtime's worker threads and in its blocking pool.
bool on_runtime_thread() noexcept;

// Counts the forks this process descends from (0 in the original process).
// State bound to an earlier generation's runtime is abandoned, not used.
std::uint64_t generation() noexcept;

// How work that waits on a blocking caller's own thread, outside any event
// loop (a lock wait inside SQLite), learns that the caller was interrupted:
// such a wait cannot be cancelled through the loop, so it asks
// caller_interrupted() between short sleeps and gives up once the answer is
// true. A blocking caller installs its check on its thread for the call's
// life (the Python blocking call looks for pending signals); without one
// the answer is always false.
class InterruptCheck {
 public:
  using Fn = bool (*)(void* arg) noexcept;
  InterruptCheck(Fn fn, void* arg) noexcept;
  ~InterruptCheck();
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;

 private:
  Fn fn_;
  void* arg_;
  const InterruptCheck* previous_;

  friend bool caller_interrupted() noexcept;
};

// The innermost check installed on the calling thread, asked now.
bool caller_interrupted() noexcept;

// Keeps `object` alive until the process ends without ever destroying it:
// what a forked child inherits from the parent's runtime cannot be torn
// down safely (its destructors would change the parent's epoll set).
template <class T>
void abandon(std::shared_ptr<T> object) noexcept {
  if (object) new std::shared_ptr<T>(std::move(object));  // deliberately never freed
}

}  // namespace async_runtime
