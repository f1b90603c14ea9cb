/*
 * Defines the orvan_ai_py extension module, with no functions, created at import.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef orvan_module = {PyModuleDef_HEAD_INIT, "orvan_ai_py", "", -1, nullptr};

PyMODINIT_FUNC PyInit_orvan_ai_py(void) { return PyModule_Create(&orvan_module); }
