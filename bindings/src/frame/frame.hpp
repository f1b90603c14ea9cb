// The calling convention shared by every Python entry point of the module:
// owned references, argument binding against the text signature, argument
// conversion, the entry-point guard and the raising of core errors.
//
// An entry body is a plain C++ function `PyObject* body(frame::Args&)`. It
// returns a new reference, or signals a Python exception either by returning
// nullptr with the exception set or by throwing `frame::PyErrSet`. Any other
// C++ exception that escapes is a broken invariant: the guard reports it on
// stderr and raises the internal-failure exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace frame {

// ---------------------------------------------------------------------------
// Threads that the interpreter ends at exit (thread_exit.cpp)
//
// Once the interpreter is shutting down, any thread but the one that shuts
// it down is ended when it asks for the interpreter lock back: up to 3.13
// the interpreter calls pthread_exit there, which unwinds the thread's stack
// as a forced unwind that carries no C++ exception. Every call that runs
// Python code can meet it, since the interpreter may hand the lock to
// another thread in the middle of that code (a kit exception class, a
// to_dict, a finalizer the collector runs inside an allocation). The module
// lets such an unwind pass through its frames like an exception, so that
// every scope cleans up and releases its native locks, and stops it at the
// entry guard, where it would leave the module: the thread parks there for
// good, as the interpreter itself leaves such a thread asleep from 3.14 on
// and as the module's own wait does. A catch-all on the way lets it pass
// (`thread_exit_in_flight`); one that cannot (a noexcept hook the
// interpreter calls) parks the thread itself. Ending the catch of a forced
// unwind without rethrowing it would abort the process.
//
// On the way the thread no longer holds the interpreter lock, so cleanups
// release Python objects with `release` and touch interpreter state only
// when `may_touch_python()`: otherwise the objects are left as they are (the
// process is ending). Threads can be ended only once shutdown has begun,
// which an atexit hook marks, so the check of the lock is made only then.

namespace detail {
// Set once the interpreter has begun to shut down (its atexit hooks run).
inline std::atomic<bool> g_exit_started{false};
// `release` after shutdown began, or of a last reference.
void release_slow(PyObject* p) noexcept;
}  // namespace detail

// Whether this thread may touch Python objects: always until shutdown
// begins, then only while it holds the interpreter lock.
bool holds_interpreter_lock() noexcept;
inline bool may_touch_python() noexcept {
  return !detail::g_exit_started.load(std::memory_order_relaxed) || holds_interpreter_lock();
}

// Whether this is the interpreter's main thread: the one that runs signal
// handlers, and the one that shuts the interpreter down, which it never
// ends. Asked with the interpreter lock held.
bool on_main_thread() noexcept;

// Py_DECREF for cleanups, which may run during such an unwind. A last
// reference is released out of line: the object's finalizer may run Python
// code, and so end the thread inside this noexcept function.
inline void release(PyObject* p) noexcept {
  if (detail::g_exit_started.load(std::memory_order_relaxed) || Py_REFCNT(p) == 1) {
    detail::release_slow(p);
  } else {
    Py_DECREF(p);
  }
}

// In a catch-all handler: whether what it caught is the interpreter ending
// this thread (a forced unwind, which carries no C++ exception, on a thread
// without the lock), to be rethrown.
bool thread_exit_in_flight() noexcept;

// Keeps the calling thread asleep until the process ends, touching nothing.
[[noreturn]] void park_thread() noexcept;

// Marks the start of shutdown from an atexit hook; called once at import.
// False with an exception set when the hook cannot be registered.
bool watch_interpreter_exit() noexcept;

// ---------------------------------------------------------------------------
// References

// An owned (strong) reference.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) frame::release(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Thrown when a Python exception is already set; the guard turns it into a
// plain error return.
struct PyErrSet {};

// Returns `p`, or throws PyErrSet when a C-API call returned null.
inline PyObject* check(PyObject* p) {
  if (p == nullptr) throw PyErrSet{};
  return p;
}
inline Ref check_ref(PyObject* p) { return Ref::steal(check(p)); }

// Sets `type` with `message` and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// TypeError "{class_name} object is not initialized" for an object that its
// class's constructor never filled, thrown as PyErrSet.
[[noreturn]] void raise_not_initialized(std::string_view class_name);

// ---------------------------------------------------------------------------
// Signatures and binding

struct Param {
  PyObject* name = nullptr;           // interned for the life of the process
  PyObject* default_value = nullptr;  // strong; nullptr when required
  bool keyword_only = false;
};

// A text signature such as "(a, b=1, *, c, d=None, **kwargs)" or
// "($self, path)", parsed once.
struct Signature {
  std::string display;  // "join_url()" or "HttpClient.get_json()"
  std::vector<Param> params;
  std::uint16_t n_positional = 0;           // params that may be given by position
  std::uint16_t n_required_positional = 0;  // the leading ones without default
  bool has_required_keyword = false;
  bool var_keyword = false;

  // Throws std::invalid_argument for text outside the supported grammar (a
  // programming error in a table row), a PyErrSet when a Python object
  // cannot be made.
  static Signature parse(std::string_view text, std::string display);
};

inline constexpr std::size_t kMaxParams = 16;

// The arguments of one call, bound to the signature's parameters. Every
// parameter slot is filled: a given value or the default (None for "=None").
// The references are borrowed from the call for its duration.
class Args {
 public:
  Args() noexcept = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  PyObject* operator[](std::size_t i) const noexcept { return slots_[i]; }
  std::size_t size() const noexcept { return sig_ ? sig_->params.size() : 0; }
  // The "**kwargs" dict, or nullptr when no extra keyword was given.
  PyObject* kwargs() const noexcept { return kwargs_.get(); }
  const Signature* signature() const noexcept { return sig_; }
  // The parameter's name as UTF-8.
  std::string_view name(std::size_t i) const noexcept;

  // Binds a fast call. Returns false with TypeError set on a binding failure.
  // Building an error text may throw std::bad_alloc: bind only inside the
  // guard.
  // The common call (positional arguments only, within the signature's
  // range) is bound here; keywords and every error go the general way.
  bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t n = static_cast<std::size_t>(nargs);
    if (kwnames != nullptr || n < sig.n_required_positional || n > sig.n_positional || sig.has_required_keyword) {
      return bind_general(sig, args, nargs, kwnames);
    }
    sig_ = &sig;
    const std::size_t total = sig.params.size();
    for (std::size_t i = 0; i < n; ++i) slots_[i] = args[i];
    for (std::size_t i = n; i < total; ++i) slots_[i] = sig.params[i].default_value;
    return true;
  }
  // Binds a classic (tuple, dict) call, as tp_new receives it.
  bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);

 private:
  bool bind_general(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  const Signature* sig_ = nullptr;
  PyObject* slots_[kMaxParams];  // filled by bind up to the signature's size
  Ref kwargs_;
  Ref keep_;  // holds what bind_tuple builds for the call
};

// ---------------------------------------------------------------------------
// Argument conversion. Each converts parameter `i`; a failure sets the
// exception and throws PyErrSet. An exact TypeError becomes
// TypeError("argument '{name}': {message}"), keeping its cause; any other
// error (OverflowError, UnicodeEncodeError, ...) passes unchanged.

// str and its subclasses. The view lives as long as the argument.
std::string_view str_arg_general(const Args& a, std::size_t i);
inline std::string_view str_arg(const Args& a, std::size_t i) {
  PyObject* o = a[i];
  // Compact ASCII text is its own UTF-8.
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
    return {reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(o) + 1),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
  }
  return str_arg_general(a, i);
}
std::optional<std::string_view> opt_str_arg(const Args& a, std::size_t i);
// Exactly bool.
bool bool_arg(const Args& a, std::size_t i);
std::optional<bool> opt_bool_arg(const Args& a, std::size_t i);
// Anything with __index__, in the range of the target type.
std::int64_t i64_arg(const Args& a, std::size_t i);
std::uint64_t u64_arg(const Args& a, std::size_t i);
// Anything the float protocol accepts.
double f64_arg(const Args& a, std::size_t i);

template <class Int>
Int int_arg(const Args& a, std::size_t i);
template <class Int>
std::optional<Int> opt_int_arg(const Args& a, std::size_t i) {
  if (a[i] == Py_None) return std::nullopt;
  return int_arg<Int>(a, i);
}
std::optional<double> opt_f64_arg(const Args& a, std::size_t i);

// A str that the system reads as a C string (a path, a host name). A NUL
// would end it early at the system call, so that the call would act on
// another file or host: it is refused with ValueError "embedded null byte",
// as the interpreter's os functions do.
std::string_view c_str_arg(const Args& a, std::size_t i);
std::optional<std::string_view> opt_c_str_arg(const Args& a, std::size_t i);

// A file-system path given as str, refused as c_str_arg refuses.
std::filesystem::path path_arg(const Args& a, std::size_t i);
std::optional<std::filesystem::path> opt_path_arg(const Args& a, std::size_t i);

// Re-raises the pending conversion error of parameter `i` under the rule
// above and throws PyErrSet. For custom conversions.
[[noreturn]] void fail_arg(const Args& a, std::size_t i);

// "'{type}' object cannot be converted to '{target}'" as the conversion
// error of parameter `i` (then wrapped by fail_arg).
[[noreturn]] void fail_arg_type(const Args& a, std::size_t i, const char* target);

// ---------------------------------------------------------------------------
// Results

inline PyObject* to_py(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* to_py(bool b) { return PyBool_FromLong(b ? 1 : 0); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

// A str made on first use and kept for the process in `slot`, for results
// that never change: a new reference.
inline PyObject* kept_str(PyObject*& slot, std::string_view text) {
  if (slot == nullptr) {
    PyObject* s = check(to_py(text));
    PyUnicode_InternInPlace(&s);
    slot = s;
  }
  Py_INCREF(slot);
  return slot;
}

// ---------------------------------------------------------------------------
// Errors dropped on purpose
//
// Where a failure of Python code the module calls is not the caller's
// concern (a probed to_dict that raises, a kit class that cannot be made, a
// best-effort close), only an Exception is dropped, as hasattr() and the
// json module drop only those. Anything else (KeyboardInterrupt from Ctrl-C,
// SystemExit from sys.exit(), GeneratorExit, a class that derives from
// BaseException alone) leaves the call unchanged.

// Whether the pending error must leave the call where an error would
// otherwise be dropped.
inline bool error_must_leave() noexcept {
  PyObject* raised = PyErr_Occurred();
  return raised != nullptr && !PyErr_GivenExceptionMatches(raised, PyExc_Exception);
}

// Drops the pending error, if any, unless it must leave the call: then it
// stays set and the answer is false. (Dropping releases the exception, whose
// finalizer may run Python code: not noexcept.)
inline bool discard_error() {
  if (error_must_leave()) return false;
  PyErr_Clear();
  return true;
}

// discard_error(), or throws PyErrSet with what must leave the call.
inline void discard_error_or_throw() {
  if (!discard_error()) throw PyErrSet{};
}

// ---------------------------------------------------------------------------
// Core errors

// The exception for `error`, an instance of a class of orvan_ai.core.errors
// or the ValueError fallback. Returns nullptr, with that exception set, only
// when making it raised something that is no Exception (KeyboardInterrupt,
// SystemExit) or when not even the ValueError can be made. Throws only the
// thread's end at exit.
PyObject* map_core_err(const CoreError& error);

// Sets the exception of map_core_err and throws PyErrSet.
[[noreturn]] void raise_core_err(const CoreError& error);

// Sets ValueError with the error's full display text and throws PyErrSet
// (the error style of most class methods).
[[noreturn]] void raise_value_error(const CoreError& error);

// The value of `r`, or raises its error through map_core_err.
template <class T>
T unwrap(CoreResult<T>&& r) {
  if (!r) raise_core_err(r.error());
  return std::move(r).value();
}

// ---------------------------------------------------------------------------
// The guard

// A broken invariant with its place in the source. Any std::exception does;
// this one also tells where it happened.
class InternalFailure : public std::exception {
 public:
  InternalFailure(std::string message, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : message_(std::move(message)), file_(file), line_(line) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string message_;
  const char* file_;
  int line_;
};

namespace detail {
// Inside a handler: writes the report of the exception in flight (message
// and location) to stderr and keeps its text for raise_internal_failure.
// Runs no Python code.
void note_internal_failure(const char* entry) noexcept;
// Out of the handler: sets the internal-failure exception with the kept
// text, or MemoryError for `out_of_memory`. A pending error that must leave
// the call (see discard_error) is kept instead of either. Aborts the process, with
// "uncaught panic at ffi boundary", only when not even that can be made.
void raise_internal_failure(bool out_of_memory) noexcept;
}  // namespace detail

// Runs `body` (returning PyObject* or int) so that nothing escapes into the
// interpreter. `entry` names the entry point in the report. Running out of
// memory (or asking a container for more than it can hold) is MemoryError,
// as it is for the interpreter's own objects; anything else is a broken
// invariant. A thread that the interpreter ends at exit parks here (see
// above). The handlers only note what they caught: the exception is made
// once they are left, since a forced unwind met inside a handler (Python
// code that runs there can end the thread) aborts the process.
template <class F>
auto guard(const char* entry, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  static_assert(std::is_same_v<R, PyObject*> || std::is_same_v<R, int>);
  bool failed = false;
  bool out_of_memory = false;
  try {
    return body();
  } catch (const PyErrSet&) {
  } catch (const std::bad_alloc&) {
    failed = out_of_memory = true;
  } catch (const std::length_error&) {
    failed = out_of_memory = true;
  } catch (...) {
    if (thread_exit_in_flight()) park_thread();
    detail::note_internal_failure(entry);
    failed = true;
  }
  if (failed) detail::raise_internal_failure(out_of_memory);
  if constexpr (std::is_same_v<R, int>) {
    return -1;
  } else {
    return nullptr;
  }
}

// Runs `body`, which returns a pointer or a bool; running out of memory
// inside it is MemoryError with the failure value (nullptr, false), unless
// an error that must leave the call is pending. The exception is set once
// the handler is left, as the guard does.
template <class F>
auto or_memory_error(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  }
  if (!error_must_leave()) PyErr_NoMemory();
  return {};
}

// The internal-failure exception class (created on first use; borrowed).
// nullptr with an exception set when it cannot be made.
PyObject* internal_failure_type() noexcept;

}  // namespace frame
