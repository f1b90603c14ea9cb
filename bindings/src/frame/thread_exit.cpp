// Threads that the interpreter ends at exit: when shutdown begins, whether
// this thread still holds the interpreter lock, releasing objects on the
// way out, and parking the thread where its unwind would leave the module.
#include <unistd.h>

#include <exception>

#include "frame.hpp"

#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyOS_IsMainThread(void);
#endif

namespace frame {
namespace {

PyObject* mark_exit_started(PyObject*, PyObject*) {
  detail::g_exit_started.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_orvan_ai_py_exit_started", mark_exit_started, METH_NOARGS, nullptr};

}  // namespace

// The thread's state is current only while it holds the lock. Up to 3.11
// "current" is one value for the whole process (the holder's), so it is
// compared with this thread's own state; from 3.12 on it is per thread and
// empty while the thread waits for the lock. Either way, a thread ended
// inside the retake does not hold it.
bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

// The interpreter's own answer (the main thread of the main interpreter,
// which a forked child moves to the thread that forked): from 3.13 on
// declared only in its internal headers, and still exported.
bool on_main_thread() noexcept { return _PyOS_IsMainThread() != 0; }

namespace detail {

void release_slow(PyObject* p) noexcept {
  if (!may_touch_python()) return;
  // Only the finalizer of a last reference runs Python code, and only such
  // code can end the thread here.
  try {
    Py_DECREF(p);
  } catch (...) {
    park_thread();
  }
}

}  // namespace detail

// A forced unwind is a foreign exception: the C++ runtime keeps no
// exception object for it. (Binding `abi::__forced_unwind&` instead would
// bind a reference to nothing.) The interpreter ends only threads that wait
// for its lock: a thread that holds it was ended by something else (its own
// pthread_exit), and parking it would stop every other thread too.
bool thread_exit_in_flight() noexcept { return !std::current_exception() && !holds_interpreter_lock(); }

[[noreturn]] void park_thread() noexcept {
  for (;;) ::pause();
}

// atexit's hooks run before the interpreter starts ending other threads.
bool watch_interpreter_exit() noexcept {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&g_exit_hook_def, nullptr);
  PyObject* done = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (done == nullptr) return false;
  Py_DECREF(done);
  return true;
}

}  // namespace frame
