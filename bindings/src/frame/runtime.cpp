#include "runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <system_error>

#include "frame.hpp"
#include "lazy_cell.hpp"

namespace runtime {
namespace {

constexpr const char* kCreationLabel = "failed to start the async runtime";

// The innermost blocking call running on this thread.
thread_local detail::CallerScope* t_current_call = nullptr;

// The contexts threads lend to their blocking calls. A context is never
// destroyed: a runtime thread that posts an operation's completion to it
// may still be inside that post (waking the waiter) when the call it
// served has already returned. When a thread ends, its context goes back
// to a free list for the next thread, so there are never more of them than
// threads that made blocking calls at the same time. A forked child never
// reuses a context of its parent: its reactor shares an epoll set with the
// parent's copy.
struct FreeContexts {
  std::mutex mutex;
  std::vector<boost::asio::io_context*> items;
  std::uint64_t generation = 0;
};

FreeContexts& free_contexts() {
  static auto* free = [] {
    auto* f = new FreeContexts;
    pthread_atfork([] { free_contexts().mutex.lock(); }, [] { free_contexts().mutex.unlock(); },
                   [] { free_contexts().mutex.unlock(); });
    return f;
  }();
  return *free;
}

struct CallerContext {
  boost::asio::io_context* context = nullptr;
  std::uint64_t generation = 0;

  ~CallerContext() {
    if (context == nullptr || generation != async_runtime::generation()) return;
    FreeContexts& free = free_contexts();
    std::lock_guard lock(free.mutex);
    if (free.generation != generation) {
      free.items.clear();  // the parent's: abandoned
      free.generation = generation;
    }
    free.items.push_back(context);
  }
};
thread_local CallerContext t_caller;

boost::asio::io_context& caller_context() {
  const std::uint64_t gen = async_runtime::generation();
  if (t_caller.context != nullptr && t_caller.generation == gen) return *t_caller.context;
  t_caller.context = nullptr;  // inherited from the parent: abandoned
  {
    FreeContexts& free = free_contexts();
    std::lock_guard lock(free.mutex);
    if (free.generation != gen) {
      free.items.clear();
      free.generation = gen;
    }
    if (!free.items.empty()) {
      t_caller.context = free.items.back();
      free.items.pop_back();
    }
  }
  if (t_caller.context == nullptr) t_caller.context = new boost::asio::io_context(1);
  t_caller.generation = gen;
  return *t_caller.context;
}

}  // namespace

Runtime& get() {
  try {
    return async_runtime::get();
  } catch (const lazy::Poisoned&) {
    throw frame::InternalFailure("Lazy instance has previously been poisoned");
  } catch (const std::system_error& e) {
    throw frame::InternalFailure(std::string(kCreationLabel) + ": " + e.code().message());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw frame::InternalFailure(std::string(kCreationLabel) + ": " + e.what());
  }
}

Runtime* peek() noexcept { return async_runtime::peek(); }

namespace detail {

void check_signals() {
  if (PyErr_CheckSignals() < 0) throw frame::PyErrSet{};
}

LockReleased::LockReleased() noexcept : state_(PyEval_SaveThread()) {}

// Once the interpreter is shutting down, only the thread that shuts it down
// may run Python again. That thread can be waiting here too: a generator
// whose `finally:` or an object's `__del__` that reads a stream runs during
// the shutdown, and it needs the lock back to finish it. Any other thread
// that asks for the lock (a daemon thread still waiting for an event) is
// ended by the interpreter (see frame.hpp). Which thread is which only the
// interpreter knows, so the retake itself is left to decide. This
// destructor is noexcept, so the thread's end is caught here and the thread
// parks inside the handler, holding no native lock (the callers drop theirs
// first); the process's exit ends it. The handler is never left: ending a
// forced unwind's handler without rethrowing aborts. Nothing else can be
// thrown by the C call inside.
LockReleased::~LockReleased() noexcept {
  try {
    PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
  } catch (...) {
    frame::park_thread();
  }
}

}  // namespace detail

InterruptWatch::~InterruptWatch() {
  for (void* p : pending_) {
    if (p != nullptr) frame::release(static_cast<PyObject*>(p));
  }
}

// Signal handlers, and from 3.12 on the collector's finalizers, run Python
// code here, which can end the thread at exit; the core that asks cannot
// let that unwind through, so the thread would park here, keeping whatever
// native lock the core holds while it asks (a tracer's session lock, an
// open SQLite write). Only the main thread checks: signal handlers run on
// it alone, and it is the thread that shuts the interpreter down, which is
// never ended. Elsewhere the check could only run the collector, which the
// thread runs anyway once back in Python code; and a thread already inside
// it when shutdown begins could still be ended there.
bool InterruptWatch::interrupted() noexcept {
  if (interrupted_) return true;
  if (!frame::on_main_thread()) return false;
  int checked = 0;
  try {
    checked = PyErr_CheckSignals();
  } catch (...) {
    frame::park_thread();
  }
  if (checked < 0) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    pending_[0] = type;
    pending_[1] = value;
    pending_[2] = traceback;
    interrupted_ = true;
  }
  return interrupted_;
}

void InterruptWatch::raise_pending() {
  if (!interrupted_) return;
  PyErr_Restore(static_cast<PyObject*>(pending_[0]), static_cast<PyObject*>(pending_[1]),
                static_cast<PyObject*>(pending_[2]));
  pending_[0] = pending_[1] = pending_[2] = nullptr;
  throw frame::PyErrSet{};
}

namespace detail {

CallerScope::CallerScope() : outer_(t_current_call) {
  // A signal handler run by an outer call's signal check may itself make a
  // blocking call (a SIGTERM handler that cancels a job): the outer wait is
  // paused there, between two runs of the context, with no step of its
  // operation on the stack, so the nested call can drive the same context
  // (the thread's), and the outer operation goes on meanwhile. Anywhere else (a step of the
  // operation, a check made from inside one such as SQLite's busy wait) the
  // outer operation is half-way through a step, perhaps holding the locks
  // the nested one would wait for: that stays refused.
  if (async_runtime::on_runtime_thread() || (outer_ != nullptr && !outer_->paused_)) {
    throw frame::InternalFailure(
        "a blocking call cannot be made from inside another blocking call or on a runtime worker thread");
  }
  context_ = &caller_context();
  t_current_call = this;
}

CallerScope::~CallerScope() { t_current_call = outer_; }

void CallerScope::finish() noexcept {
  done_ = true;
  context_->stop();
}

void CallerScope::wait() {
  boost::asio::io_context& ctx = *context_;
  ctx.restart();
  // The operation's completions arrive from runtime threads: without this
  // guard the context would find no work of its own and return at once.
  auto work = boost::asio::make_work_guard(ctx);
  bool cancelled = false;
  while (!done_) {
    // A nested call (see the constructor) runs this context too: an outer
    // operation that ended there stopped it.
    if (ctx.stopped()) ctx.restart();
    ctx.run_for(kSignalCheckInterval);
    if (done_) break;
    // The operation may have found the interruption itself while it waited
    // on this thread (see async_runtime::caller_interrupted).
    paused_ = true;
    const bool hit = watch_.interrupted();
    paused_ = false;
    if (hit && !cancelled) {
      cancelled = true;
      cancel_.emit(boost::asio::cancellation_type::terminal);
    }
  }
  work.reset();
  // Let whatever the operation left queued (cleanups of its timers and
  // sockets) run now, so that nothing of it waits for the next call.
  ctx.restart();
  ctx.poll();
  ctx.restart();
  watch_.raise_pending();
}

}  // namespace detail
}  // namespace runtime
