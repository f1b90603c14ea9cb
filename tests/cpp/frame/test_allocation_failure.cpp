// Allocation failure inside entry points: this test program replaces the
// global operator new, so that C++ allocations on the test's thread can be
// made to fail. The interpreter's own allocations are not affected: what the
// calls must turn into MemoryError is exactly the failure of the native side.
//
// Two ways of failing: every allocation after a count (memory gone for
// good), and every allocation above a size (as under an address-space
// limit, where the large request fails and small ones still succeed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/frame.hpp"
#include "frame/json_bridge.hpp"
#include "py_env.hpp"

namespace {

// Only the test's thread is limited, never the runtime's workers.
// The number of allocations still allowed (-1: any number).
thread_local long t_budget = -1;
// The largest allocation allowed.
thread_local std::size_t t_max_size = std::numeric_limits<std::size_t>::max();

class Limit {
 public:
  Limit(long budget, std::size_t max_size) noexcept {
    t_budget = budget;
    t_max_size = max_size;
  }
  ~Limit() {
    t_budget = -1;
    t_max_size = std::numeric_limits<std::size_t>::max();
  }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
};

}  // namespace

// The replaced operators pair malloc with free; the compiler, which sees
// both inlined into the containers' code, would take them for the
// built-in new and a mismatched free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (t_budget == 0 || size > t_max_size) throw std::bad_alloc();
  if (t_budget > 0) --t_budget;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using frame::Ref;
using json_bridge::Json;

TEST(AllocationFailure, ReleaseFreesAValueWithoutAllocating) {
  Json v = Json::array();
  for (int i = 0; i < 2000; ++i) {
    Json inner = Json::object();
    inner["list"] = Json::array({i, "text long enough to live on the heap", Json::array({1, 2, 3})});
    inner["n"] = i;
    v.push_back(std::move(inner));
  }
  Json* deepest = &v.back();
  for (int i = 0; i < 200; ++i) deepest = &((*deepest)["next"] = Json::array({Json::object()}))[0];
  {
    Limit none(0, 0);
    json_bridge::release(v);
  }
  EXPECT_TRUE(v.is_array() && v.empty());

  // Deeper than release() walks itself: the rest is left to the ordinary
  // destructor, and the stack stays small.
  Json chain = Json::array();
  Json* end = &chain;
  for (int i = 0; i < 200000; ++i) end = &(end->emplace_back(Json::array()));
  json_bridge::release(chain);
  EXPECT_TRUE(chain.empty());
}

PyObject* namespace_() {
  static PyObject* ns = [] {
    PyObject* d = PyDict_New();
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(
        "import orvan_ai_py as m\n"
        "class Claims:\n"
        "    def __len__(self): return 10**18\n"
        "    def __getitem__(self, i):\n"
        "        if i < 3000: return 's'\n"
        "        raise IndexError(i)\n"
        "artifact = m.Artifact(content={'a': [1, 2]}, metadata={'k': 'v'})\n",
        Py_file_input, d, d);
    EXPECT_NE(r, nullptr) << py_env::take_error();
    Py_XDECREF(r);
    return d;
  }();
  return ns;
}

// Evaluates `expr` under `limit` (only the evaluation is limited); gives the
// result's repr or "raised {Type}: {message}".
std::string run_limited(const char* expr, long budget, std::size_t max_size) {
  Ref code = Ref::steal(Py_CompileString(expr, "<test>", Py_eval_input));
  if (!code) return "compile: " + py_env::take_error();
  Ref result;
  {
    Limit limit(budget, max_size);
    result = Ref::steal(PyEval_EvalCode(code.get(), namespace_(), namespace_()));
  }
  if (!result) return "raised " + py_env::take_error();
  Ref repr = Ref::steal(PyObject_Repr(result.get()));
  return repr ? PyUnicode_AsUTF8(repr.get()) : "raised " + py_env::take_error();
}

constexpr std::size_t kAnySize = std::numeric_limits<std::size_t>::max();

struct Bounds {
  long budget;
  std::size_t max_size;
};

// Under each of `limits`, `call` either completes as it does without a
// limit or raises MemoryError; either way the interpreter goes on.
void expect_result_or_memory_error(const char* call, const std::vector<Bounds>& limits) {
  const std::string unlimited = run_limited(call, -1, kAnySize);
  for (const Bounds& b : limits) {
    const std::string outcome = run_limited(call, b.budget, b.max_size);
    if (outcome != unlimited) {
      EXPECT_EQ(outcome, "raised MemoryError: ") << call << " with budget " << b.budget << ", size " << b.max_size;
    }
    ASSERT_FALSE(PyErr_Occurred()) << call;
  }
  EXPECT_EQ(run_limited(call, -1, kAnySize), unlimited) << call;
}

// Calls whose failure paths hold no large value: every allocation after the
// first n fails, for each n up to more than the call makes.
TEST(AllocationFailure, MemoryGoneForGoodEndsInMemoryError) {
  const char* calls[] = {
      "m.join_url(1, 2, 3, 4)",
      "m.join_url(base=1)",
      "m.validate_file_type('/nonexistent/x.txt', 'json')",
      "m.is_minimal_config(b'bytes')",
      "m.split_train_validation(Claims(), 0.5)",
      "m.dumps_http_json({'k': [1.5, None, 'x' * 100]})",
      "artifact.to_dict()",
      "repr(artifact)",
      "artifact.metadata, artifact.no_such_field",
      "m.HttpClient.__new__(m.HttpClient)",
  };
  std::vector<Bounds> limits;
  for (long budget = 0; budget < 300; ++budget) limits.push_back({budget, kAnySize});
  for (const char* call : calls) expect_result_or_memory_error(call, limits);
}

// Calls that build large values from their input: every allocation above a
// size fails. Whatever was built before the failure is freed without the
// large allocation that ordinary freeing would make.
TEST(AllocationFailure, LargeRequestsFailingEndInMemoryError) {
  const char* calls[] = {
      "m.Artifact.from_dict(range(3000))",
      "m.Artifact.from_dict({'content': range(3000)})",
      "m.Artifact(content=list(range(3000)))",
      "m.Artifact(content={str(i): i for i in range(3000)})",
      "setattr(m.Artifact(content='x'), 'content', range(3000))",
      "m.dumps_http_json(range(3000))",
      "m.dumps_http_json([1, {'k': range(3000)}])",
      "m.dumps_http_json([1, {'k': [{}] * 3000}])",
      "m.deep_merge(range(3000), {})",
      "m.deep_update({}, {'k': range(3000)})",
      "m.normalize_artifact({'content': range(3000)})",
      "m.split_train_validation(Claims(), 0.5)",
  };
  const std::vector<Bounds> limits = {{-1, 1 << 10}, {-1, 1 << 12}, {-1, 1 << 14}};
  for (const char* call : calls) expect_result_or_memory_error(call, limits);
}

// Failures in the guard itself: a broken invariant reported while memory is
// short becomes MemoryError rather than ending the process, and so does a
// length beyond what a container can hold.
PyObject* throw_logic(PyObject*, PyObject*) {
  return frame::guard("probe_logic()", []() -> PyObject* { throw std::logic_error("broken invariant"); });
}
PyObject* throw_length(PyObject*, PyObject*) {
  return frame::guard("probe_length()", []() -> PyObject* {
    std::string s;
    s.reserve(s.max_size() + 1);
    return nullptr;
  });
}
PyMethodDef g_probes[] = {
    {"probe_logic", &throw_logic, METH_NOARGS, nullptr},
    {"probe_length", &throw_length, METH_NOARGS, nullptr},
};

TEST(AllocationFailure, TheGuardRaisesMemoryError) {
  for (PyMethodDef& def : g_probes) {
    Ref f = Ref::steal(PyCFunction_New(&def, nullptr));
    py_env::set(def.ml_name, f.get());
  }
  EXPECT_EQ(py_env::eval("probe_length()"), "raised MemoryError: ");
  Ref logic = Ref::steal(PyCFunction_New(&g_probes[0], nullptr));
  testing::internal::CaptureStderr();
  Ref result;
  {
    Limit none(0, 0);
    result = Ref::steal(PyObject_CallNoArgs(logic.get()));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result);
  EXPECT_EQ(py_env::take_error(), "MemoryError: ");
  testing::internal::CaptureStderr();
  EXPECT_EQ(py_env::eval("probe_logic()"), "raised InternalFailure: broken invariant");
  testing::internal::GetCapturedStderr();
}

}  // namespace
