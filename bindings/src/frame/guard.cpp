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

PyObject* raise_internal_failure(const char* entry) noexcept {
  try {
    std::string message;
    std::string where = entry ? entry : "<unknown entry>";
    try {
      throw;
    } catch (const InternalFailure& e) {
      message = e.what();
      where += std::string(" (") + e.file() + ":" + std::to_string(e.line()) + ")";
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    const char* text = message.empty() ? kNoMessage : message.c_str();
    std::fprintf(stderr, "orvan_ai_py: internal failure in %s: %s\n", where.c_str(), text);
    std::fflush(stderr);

    // A Python error left pending by the failed body is replaced.
    PyErr_Clear();
    PyObject* type = internal_failure_type();
    if (type == nullptr) abort_process();
    PyObject* value = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
    if (value == nullptr) abort_process();
    PyErr_SetObject(type, value);
    Py_DECREF(value);
  } catch (const std::bad_alloc&) {
    // Memory ran out while the report was being made: that is what the
    // caller learns, as MemoryError.
    PyErr_NoMemory();
  } catch (...) {
    abort_process();
  }
  return nullptr;
}

}  // namespace detail
}  // namespace frame
