// The one place where C++ exceptions turn into Python exceptions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "frame.hpp"

namespace frame {
namespace {

constexpr const char* kFailureName = "orvan_ai_py.InternalFailure";
constexpr const char* kFailureDoc =
    "Raised when native code called from Python fails. It derives from BaseException so that "
    "`except Exception` does not swallow a broken invariant.";
constexpr const char* kNoMessage = "native code failed without a message";
constexpr const char* kAbortMessage = "uncaught panic at ffi boundary";

PyObject* g_failure_type = nullptr;  // created on first need, kept for the process

[[noreturn]] void abort_process() noexcept {
  std::fputs(kAbortMessage, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

PyObject* internal_failure_type() noexcept {
  if (g_failure_type == nullptr) {
    g_failure_type = PyErr_NewExceptionWithDoc(kFailureName, kFailureDoc, PyExc_BaseException, nullptr);
  }
  return g_failure_type;
}

namespace detail {

namespace {
// The text of the last failure noted on this thread, until it is raised.
thread_local std::string t_failure_text;
}  // namespace

void note_internal_failure(const char* entry) noexcept {
  std::string& text = t_failure_text;
  text.clear();
  try {
    std::string where = entry ? entry : "<unknown entry>";
    // A foreign unwind (no C++ exception object) has nothing to tell and
    // must not be caught a second time here.
    if (std::current_exception()) {
      try {
        throw;
      } catch (const InternalFailure& e) {
        text = e.what();
        where += std::string(" (") + e.file() + ":" + std::to_string(e.line()) + ")";
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
    }
    if (text.empty()) text = kNoMessage;
    std::fprintf(stderr, "orvan_ai_py: internal failure in %s: %s\n", where.c_str(), text.c_str());
  } catch (const std::bad_alloc&) {
    // The report could not be made: the caller learns that memory ran out.
    text.clear();
    std::fprintf(stderr, "orvan_ai_py: internal failure in %s: out of memory while reporting it\n",
                 entry ? entry : "<unknown entry>");
  }
  std::fflush(stderr);
}

void raise_internal_failure(bool out_of_memory) noexcept {
  // What runs here can run Python code (a finalizer of the error it
  // replaces, a collection started by an allocation): a thread that the
  // interpreter ends meanwhile parks, as in the guard.
  try {
    std::string text = std::move(t_failure_text);
    t_failure_text = std::string();
    // A Python error left pending by the failed body is replaced, unless it
    // must leave the call (Ctrl-C, sys.exit()): the report is on stderr.
    if (error_must_leave()) return;
    if (out_of_memory || text.empty()) {
      PyErr_NoMemory();
      return;
    }
    PyErr_Clear();
    PyObject* type = internal_failure_type();
    if (type == nullptr) abort_process();
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (value == nullptr) abort_process();
    PyErr_SetObject(type, value);
    Py_DECREF(value);
  } catch (...) {
    if (thread_exit_in_flight()) park_thread();
    abort_process();
  }
}

}  // namespace detail
}  // namespace frame
