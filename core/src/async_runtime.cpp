#include "async_runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "lazy_cell.hpp"

namespace async_runtime {
namespace {

thread_local bool t_on_runtime_thread = false;
thread_local const InterruptCheck* t_interrupt_check = nullptr;

std::atomic<std::uint64_t> g_generation{0};

unsigned cpu_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Blocks every signal on the calling thread for the scope's life, so that
// threads started meanwhile inherit a full mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

using RuntimeCell = lazy::Cell<Runtime>;

struct Slot {
  RuntimeCell* cell;
  std::uint64_t generation;
};

// The cell of the current generation. A forked child finds a cell of an
// earlier generation here and replaces it (the old one, and the runtime in
// it, are abandoned). Never destroyed.
std::mutex g_slot_mutex;
Slot g_slot{nullptr, 0};

RuntimeCell* new_cell() {
  return new RuntimeCell([] { return std::make_unique<Runtime>(cpu_count()); });
}

void after_fork_in_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// The slot mutex is held only for a few instructions, but a thread holding it
// at the moment of a fork would leave it locked forever in the child.
void before_fork() noexcept { g_slot_mutex.lock(); }
void after_fork_in_parent() noexcept { g_slot_mutex.unlock(); }
void after_fork_child_unlock() noexcept {
  g_slot_mutex.unlock();
  after_fork_in_child();
}

RuntimeCell& current_cell() {
  static const bool registered = [] {
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_child_unlock);
    return true;
  }();
  (void)registered;
  const std::uint64_t gen = g_generation.load(std::memory_order_relaxed);
  std::lock_guard lock(g_slot_mutex);
  if (g_slot.cell == nullptr || g_slot.generation != gen) {
    // The previous generation's cell is left as it is: never destroyed.
    g_slot = Slot{new_cell(), gen};
  }
  return *g_slot.cell;
}

}  // namespace

// A context run by one thread is told so: handlers it posts to itself then
// go to a queue of that thread's own, without a lock.
ThreadedContext::ThreadedContext(unsigned threads)
    : io_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), work_(boost::asio::make_work_guard(io_)) {
  SignalsBlocked blocked;
  std::vector<std::thread> started;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      started.emplace_back([this] {
        t_on_runtime_thread = true;
        io_.run();
      });
    }
  } catch (...) {
    work_.reset();
    io_.stop();
    for (auto& t : started) t.join();
    throw;
  }
  for (auto& t : started) t.detach();
  threads_ = threads;
}

boost::asio::io_context& Runtime::blocking_pool() {
  std::lock_guard lock(pool_mutex_);
  if (!pool_) pool_ = std::make_unique<ThreadedContext>(std::max(4u, cpu_count()));
  return pool_->context();
}

boost::asio::io_context& Runtime::server_context() {
  std::lock_guard lock(pool_mutex_);
  if (!server_) server_ = std::make_unique<ThreadedContext>(1);
  return server_->context();
}

Runtime& get() { return current_cell().get(); }

Runtime* peek() noexcept {
  const std::uint64_t gen = g_generation.load(std::memory_order_relaxed);
  std::lock_guard lock(g_slot_mutex);
  if (g_slot.cell == nullptr || g_slot.generation != gen) return nullptr;
  return g_slot.cell->peek();
}

boost::asio::io_context::executor_type executor() { return get().executor(); }

bool on_runtime_thread() noexcept { return t_on_runtime_thread; }

std::uint64_t generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

InterruptCheck::InterruptCheck(Fn fn, void* arg) noexcept : fn_(fn), arg_(arg), previous_(t_interrupt_check) {
  t_interrupt_check = this;
}

InterruptCheck::~InterruptCheck() { t_interrupt_check = previous_; }

bool caller_interrupted() noexcept {
  const InterruptCheck* check = t_interrupt_check;
  return check != nullptr && check->fn_(check->arg_);
}

}  // namespace async_runtime
