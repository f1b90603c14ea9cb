#include "runtime.hpp"

#include <algorithm>
#include <system_error>

#include "frame.hpp"
#include "lazy_cell.hpp"

namespace runtime {
namespace {

constexpr const char* kCreationLabel = "failed to start the async runtime";

thread_local bool t_is_worker = false;
thread_local bool t_in_blocking_call = false;
thread_local std::unique_ptr<boost::asio::io_context> t_caller_context;

unsigned cpu_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Never destroyed: at exit the workers end with the process, and tasks still
// running are abandoned rather than awaited.
frame::LazyCell<Runtime>& cell() {
  static auto* c = new frame::LazyCell<Runtime>([] { return std::make_unique<Runtime>(cpu_count()); });
  return *c;
}

}  // namespace

Runtime::Runtime(unsigned workers) : work_(boost::asio::make_work_guard(io_)) {
  try {
    for (unsigned i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        t_is_worker = true;
        io_.run();
      });
    }
  } catch (...) {
    work_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    throw;
  }
  // The threads run for the life of the process.
  for (auto& t : workers_) t.detach();
}

boost::asio::thread_pool& Runtime::blocking_pool() {
  std::call_once(pool_once_, [this] { pool_ = std::make_unique<boost::asio::thread_pool>(std::max(4u, cpu_count())); });
  return *pool_;
}

bool Runtime::on_worker_thread() noexcept { return t_is_worker; }

Runtime& get() {
  try {
    return cell().get();
  } catch (const frame::LazyPoisoned&) {
    throw frame::InternalFailure("Lazy instance has previously been poisoned");
  } catch (const std::system_error& e) {
    throw frame::InternalFailure(std::string(kCreationLabel) + ": " + e.code().message());
  } catch (const std::exception& e) {
    throw frame::InternalFailure(std::string(kCreationLabel) + ": " + e.what());
  }
}

Runtime* peek() noexcept { return cell().peek(); }

namespace detail {

CallerScope::CallerScope() {
  if (t_is_worker || t_in_blocking_call) {
    throw frame::InternalFailure(
        "a blocking call cannot be made from inside another blocking call or on a runtime worker thread");
  }
  if (!t_caller_context) t_caller_context = std::make_unique<boost::asio::io_context>(1);
  context_ = t_caller_context.get();
  t_in_blocking_call = true;
}

CallerScope::~CallerScope() { t_in_blocking_call = false; }

void CallerScope::run() {
  context_->restart();
  context_->run();
}

}  // namespace detail
}  // namespace runtime
