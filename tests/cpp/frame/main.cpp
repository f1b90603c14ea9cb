/*
 * Embeds a Python interpreter for the gtest frame tests and gives them one shared globals
 * dictionary to run code in. The Environment's SetUp must run before any helper, because every
 * helper works through g_globals; it also saves sys.path as _orig_path, which forget_kit restores.
 * use_package_dir and use_fake_errors change which orvan_ai package an import finds. Each fake
 * package lives in its own temporary directory, and TearDown removes those directories but leaves
 * the interpreter running.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <unistd.h>

#include "py_env.hpp"

// Declared here so that SetUp can register it as a built-in module.
extern "C" PyObject* PyInit_orvan_ai_py(void);

namespace py_env {
namespace {

PyObject* g_globals = nullptr;
// Keeps fake-package directories apart within one process, while the pid keeps separate runs
// apart: with pid 4242, the third call makes orvan_ft_tests_4242_3.
int g_counter = 0;
std::vector<std::filesystem::path> g_temp_dirs;

std::string text_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  if (s == nullptr) {
    PyErr_Clear();
    return "<str failed>";
  }
  std::string out = PyUnicode_AsUTF8(s);
  Py_DECREF(s);
  return out;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Must come before Py_InitializeEx, because the inittab is only read when the interpreter
    // starts.
    PyImport_AppendInittab("orvan_ai_py", &PyInit_orvan_ai_py);
    Py_InitializeEx(0);
    g_globals = PyDict_New();
    PyDict_SetItemString(g_globals, "__builtins__", PyEval_GetBuiltins());
    // forget_kit resets sys.path to this snapshot, which drops every directory that
    // use_package_dir inserted.
    exec("import sys, os\n_orig_path = list(sys.path)\n");
  }
  // The interpreter is left running: the frame keeps process-wide state.
  void TearDown() override {
    std::error_code ignored;
    for (const auto& dir : g_temp_dirs) std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

std::string take_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "<no error>";
  // Normalizing turns a raw value into an exception instance, so str() gives its message.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + text_of(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

void exec(const std::string& code) {
  PyObject* r = PyRun_String(code.c_str(), Py_file_input, g_globals, g_globals);
  if (r == nullptr) {
    ADD_FAILURE() << "python failed: " << take_error() << "\n" << code;
    return;
  }
  Py_DECREF(r);
}

std::string eval(const std::string& expr, std::initializer_list<std::pair<const char*, PyObject*>> names) {
  // The names are bound only for this evaluation and deleted afterwards, so they do not leak into
  // later calls.
  for (auto& [k, v] : names) PyDict_SetItemString(g_globals, k, v);
  PyObject* r = PyRun_String(expr.c_str(), Py_eval_input, g_globals, g_globals);
  for (auto& [k, v] : names) {
    (void)v;
    PyDict_DelItemString(g_globals, k);
  }
  // Unlike exec, an exception here does not fail the test; it becomes text such as "raised
  // MemoryError: " so tests can compare it.
  if (r == nullptr) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string out = "raised " + std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + text_of(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return out;
  }
  PyObject* s = PyObject_Repr(r);
  Py_DECREF(r);
  std::string out = s ? PyUnicode_AsUTF8(s) : "<repr failed>";
  Py_XDECREF(s);
  return out;
}

void set(const char* name, PyObject* value) { PyDict_SetItemString(g_globals, name, value); }

void forget_kit() {
  // Deleting the cached modules and invalidating the import caches makes the next import search
  // sys.path again.
  exec(
      "for _n in list(sys.modules):\n"
      "    if _n == 'orvan_ai' or _n.startswith('orvan_ai.'):\n"
      "        del sys.modules[_n]\n"
      "sys.path[:] = _orig_path\n"
      "import importlib; importlib.invalidate_caches()\n");
}

void use_package_dir(const std::string& dir) {
  forget_kit();
  PyObject* d = PyUnicode_FromString(dir.c_str());
  // The path is passed through a variable rather than pasted into the code, so quotes or
  // backslashes in it cannot break the statement.
  PyDict_SetItemString(g_globals, "_dir", d);
  Py_DECREF(d);
  exec("sys.path.insert(0, _dir)\n");
}

void use_fake_errors(const std::string& errors_source) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        ("orvan_frame_tests_" + std::to_string(::getpid()) + "_" + std::to_string(++g_counter));
  fs::create_directories(root / "orvan_ai" / "core");
  g_temp_dirs.push_back(root);
  // The empty __init__.py files make errors.py importable as orvan_ai.core.errors.
  std::ofstream(root / "orvan_ai" / "__init__.py") << "";
  std::ofstream(root / "orvan_ai" / "core" / "__init__.py") << "";
  std::ofstream(root / "orvan_ai" / "core" / "errors.py") << errors_source;
  use_package_dir(root.string());
}

}  // namespace py_env

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new py_env::Environment);
  return RUN_ALL_TESTS();
}
