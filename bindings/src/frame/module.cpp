// The module's one exported symbol. Import only registers the table's
// entries and a hook that marks the interpreter's shutdown: no runtime, no
// threads, no I/O.
#include <atomic>
#include <cstdint>

#include "frame.hpp"
#include "registration.hpp"

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "orvan_ai_py",
    "",       // an empty docstring, not None
    0,        // no per-module state
    nullptr,  // functions are added by the registration
    nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first initialised the module (-1 before that). The
// module's state is process-wide, so a second interpreter is refused.
std::atomic<std::int64_t> g_interpreter_id{-1};

// Kept for the life of the process: a re-import (after the module was removed
// from sys.modules) gets the same module object.
PyObject* g_module = nullptr;

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "orvan_ai_py can be imported in one interpreter per process only; it is already loaded in "
                    "another interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  if (!frame::watch_interpreter_exit()) return nullptr;
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!registration::register_all(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_INCREF(module);
  g_module = module;
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_orvan_ai_py(void) {
  return frame::guard("PyInit_orvan_ai_py", [] { return init_module(); });
}
