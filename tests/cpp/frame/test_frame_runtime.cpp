#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "frame/frame.hpp"
#include "lazy_cell.hpp"
#include "frame/runtime.hpp"
#include "py_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(FrameLazyCell, RunsTheRoutineOnceUnderConcurrentFirstUse) {
  std::atomic<int> runs{0};
  lazy::Cell<int> cell([&] {
    ++runs;
    std::this_thread::sleep_for(20ms);
    return std::make_unique<int>(7);
  });
  EXPECT_EQ(cell.peek(), nullptr);
  std::vector<std::future<int>> users;
  for (int i = 0; i < 8; ++i) users.push_back(std::async(std::launch::async, [&] { return cell.get(); }));
  for (auto& u : users) EXPECT_EQ(u.get(), 7);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(*cell.peek(), 7);
}

TEST(FrameLazyCell, AFailedRoutinePoisonsTheCell) {
  int runs = 0;
  lazy::Cell<int> cell([&]() -> std::unique_ptr<int> {
    ++runs;
    throw std::runtime_error("Resource temporarily unavailable");
  });
  EXPECT_THROW(
      {
        try {
          cell.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Resource temporarily unavailable");
          throw;
        }
      },
      std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    try {
      cell.get();
      FAIL() << "no throw";
    } catch (const lazy::Poisoned& e) {
      EXPECT_STREQ(e.what(), "Lazy instance has previously been poisoned");
    }
  }
  EXPECT_EQ(runs, 1);
}

// The runtime is process-wide, so its tests run in this one order.
TEST(FrameRuntime, IsCreatedOnFirstUseAndDrivesOperationsOnTheCaller) {
  ASSERT_EQ(runtime::peek(), nullptr) << "nothing before this test may create the runtime";
  const std::size_t before = thread_count();
  runtime::Runtime& rt = runtime::get();
  EXPECT_EQ(&rt, &runtime::get());
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(rt.worker_count(), cores);
  EXPECT_EQ(thread_count(), before + cores);

  // The operation runs on the caller's thread, also after waiting on a timer
  // that lives on the runtime; what it spawns runs on a worker.
  const auto caller = std::this_thread::get_id();
  std::promise<std::pair<std::thread::id, bool>> spawned;
  auto op = [&]() -> asio::awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    asio::steady_timer timer(rt.executor(), 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          spawned.set_value({std::this_thread::get_id(), async_runtime::on_runtime_thread()});
          co_return;
        },
        asio::detached);
    co_return 42;
  };
  EXPECT_EQ(runtime::block_on(op()), 42);
  const auto [worker, on_worker] = spawned.get_future().get();
  EXPECT_NE(worker, caller);
  EXPECT_TRUE(on_worker);
  EXPECT_FALSE(async_runtime::on_runtime_thread());

  // Later calls reuse the runtime: no new threads.
  const std::size_t after_first = thread_count();
  runtime::block_on([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(runtime::block_on([]() -> asio::awaitable<std::string> { co_return "again"; }()), "again");
  EXPECT_EQ(thread_count(), after_first);
}

TEST(FrameRuntime, RefusesNestedBlockingCallsAndCallsFromWorkers) {
  auto nested = []() -> asio::awaitable<std::string> {
    try {
      runtime::block_on([]() -> asio::awaitable<int> { co_return 1; }());
    } catch (const frame::InternalFailure& e) {
      co_return e.what();
    }
    co_return "ran";
  };
  EXPECT_EQ(runtime::block_on(nested()),
            "a blocking call cannot be made from inside another blocking call or on a runtime worker thread");
  // The outer call is unaffected, and the thread may block again afterwards.
  EXPECT_EQ(runtime::block_on([]() -> asio::awaitable<int> { co_return 2; }()), 2);

  std::promise<std::string> from_worker;
  asio::post(runtime::get().executor(), [&] {
    try {
      runtime::block_on([]() -> asio::awaitable<int> { co_return 1; }());
      from_worker.set_value("ran");
    } catch (const frame::InternalFailure& e) {
      from_worker.set_value(e.what());
    }
  });
  EXPECT_NE(from_worker.get_future().get().find("runtime worker thread"), std::string::npos);
}

TEST(FrameRuntime, RethrowsWhatTheOperationThrows) {
  auto failing = []() -> asio::awaitable<int> {
    throw std::logic_error("invariant");
    co_return 0;
  };
  EXPECT_THROW(runtime::block_on(failing()), std::logic_error);
  EXPECT_EQ(runtime::block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
}

TEST(FrameRuntime, HasAPoolForBlockingWork) {
  std::promise<bool> ran;
  asio::post(runtime::get().blocking_pool(), [&] { ran.set_value(async_runtime::on_runtime_thread()); });
  EXPECT_TRUE(ran.get_future().get());
}

}  // namespace

// Signals: a handler that raises ends a blocking call or a wait; the
// blocking call's operation is cancelled and has ended when it returns.
class FrameSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    py_env::exec(
        "import signal\n"
        "class _Stop(Exception): pass\n"
        "def _raise(signum, frame): raise _Stop(signum)\n"
        "_previous = signal.signal(signal.SIGUSR1, _raise)\n");
  }
  void TearDown() override { py_env::exec("signal.signal(signal.SIGUSR1, _previous)\n"); }

  // Sends SIGUSR1 to this (main) thread after `delay`, from another thread.
  std::thread signal_later(std::chrono::milliseconds delay) {
    const pthread_t main_thread = pthread_self();
    return std::thread([=] {
      std::this_thread::sleep_for(delay);
      pthread_kill(main_thread, SIGUSR1);
    });
  }
};

TEST_F(FrameSignals, CancelTheBlockingCallsOperation) {
  std::atomic<bool> saw_cancel{false};
  auto op = [&]() -> asio::awaitable<int> {
    asio::steady_timer timer(runtime::get().executor(), 10s);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    saw_cancel = ec == asio::error::operation_aborted;
    co_return 1;
  };
  auto sender = signal_later(150ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runtime::block_on(op()), frame::PyErrSet);
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(py_env::take_error(), "_Stop: 10");
  EXPECT_TRUE(saw_cancel.load()) << "the operation had not ended when the call returned";
  // The thread can block again at once.
  EXPECT_EQ(runtime::block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST_F(FrameSignals, EndAWaitAndLetItFinishOtherwise) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  for (bool release : {false, true}) {
    ready = false;
    auto sender = signal_later(150ms);
    std::unique_lock lock(m);
    EXPECT_THROW(runtime::wait_until(cv, lock, [&] { return ready; }, release), frame::PyErrSet);
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    sender.join();
    EXPECT_EQ(py_env::take_error(), "_Stop: 10");
  }

  // With the interpreter lock released, another thread can run Python while
  // the caller waits; it is the one that ends the wait.
  ready = false;
  std::thread other([&] {
    PyGILState_STATE g = PyGILState_Ensure();
    PyRun_SimpleString("_ran_while_waiting = True\n");
    PyGILState_Release(g);
    std::lock_guard l(m);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    runtime::wait_until(cv, lock, [&] { return ready; }, true);
  }
  other.join();
  EXPECT_EQ(py_env::eval("__import__('__main__')._ran_while_waiting"), "True");
}

namespace {

// A Python function that makes a blocking call, for signal handlers to call.
PyObject* blocking_probe(PyObject*, PyObject*) {
  return frame::guard("blocking_probe()", []() -> PyObject* {
    return PyLong_FromLong(runtime::block_on([]() -> asio::awaitable<int> { co_return 7; }()));
  });
}
PyMethodDef g_blocking_probe{"_blocking_probe", &blocking_probe, METH_NOARGS, nullptr};

}  // namespace

TEST_F(FrameSignals, AWatchLetsASynchronousCallEndOnASignalAndRaisesItAfter) {
  {
    runtime::InterruptWatch watch;
    EXPECT_FALSE(async_runtime::caller_interrupted());
    EXPECT_NO_THROW(watch.raise_pending());
  }
  // A core loop on the calling thread, outside any blocking call, that asks
  // between short sleeps (as a wait for a child process does).
  auto sender = signal_later(150ms);
  const auto start = std::chrono::steady_clock::now();
  bool stopped = false;
  {
    runtime::InterruptWatch watch;
    while (!stopped && std::chrono::steady_clock::now() - start < 5s) {
      stopped = async_runtime::caller_interrupted();
      std::this_thread::sleep_for(10ms);
    }
    // Kept aside until the call is over, and asked again the answer stays.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(async_runtime::caller_interrupted());
    EXPECT_THROW(watch.raise_pending(), frame::PyErrSet);
  }
  sender.join();
  EXPECT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(py_env::take_error(), "_Stop: 10");
  // Gone with the watch: the thread has no check left.
  EXPECT_FALSE(async_runtime::caller_interrupted());
}

TEST_F(FrameSignals, AHandlerRunByTheWaitMayBlockButNotOneRunInsideAStep) {
  PyObject* probe = PyCFunction_New(&g_blocking_probe, nullptr);
  ASSERT_NE(probe, nullptr);
  py_env::set("_blocking_probe", probe);
  Py_DECREF(probe);
  py_env::exec(
      "_seen = []\n"
      "def _probe(signum, frame):\n"
      "    try:\n"
      "        _seen.append(_blocking_probe())\n"
      "    except BaseException as e:\n"
      "        _seen.append(str(e))\n"
      "signal.signal(signal.SIGUSR1, _probe)\n");

  // The wait runs the handler between two runs of the context: the
  // handler's call completes, and the outer operation goes on to its end
  // with its own interrupt check back in place.
  auto waits = []() -> asio::awaitable<bool> {
    asio::steady_timer timer(runtime::get().executor(), 400ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return async_runtime::caller_interrupted();
  };
  auto sender = signal_later(150ms);
  EXPECT_FALSE(runtime::block_on(waits()));
  sender.join();
  EXPECT_EQ(py_env::eval("_seen"), "[7]");

  // A step that asks for the interruption itself (as SQLite's busy wait
  // does) runs the handler in the middle of the operation: a blocking call
  // there is refused, and the operation is not affected.
  py_env::exec("_seen.clear()\n");
  auto busy = []() -> asio::awaitable<bool> {
    const auto until = std::chrono::steady_clock::now() + 400ms;
    bool interrupted = false;
    while (std::chrono::steady_clock::now() < until) {
      interrupted = interrupted || async_runtime::caller_interrupted();
      std::this_thread::sleep_for(10ms);
    }
    co_return interrupted;
  };
  sender = signal_later(150ms);
  EXPECT_FALSE(runtime::block_on(busy()));
  sender.join();
  EXPECT_EQ(py_env::eval("_seen"),
            "['a blocking call cannot be made from inside another blocking call or on a runtime worker thread']");
}
