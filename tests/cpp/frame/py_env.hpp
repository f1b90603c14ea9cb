// An embedded interpreter for the frame tests, with small helpers to run
// Python code and read results as text.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "frame/frame.hpp"

namespace py_env {

// Runs statements in the shared test namespace; fails the test on error.
void exec(const std::string& code);

// Evaluates `expr` in the shared namespace with `names` bound; gives the
// repr of the result, or "raised {Type}: {message}".
std::string eval(const std::string& expr, std::initializer_list<std::pair<const char*, PyObject*>> names = {});

// Binds `name` to `value` in the shared namespace.
void set(const char* name, PyObject* value);

// Removes every orvan_ai module from sys.modules and the extra path entries
// added by use_package.
void forget_kit();

// Puts `dir` first on sys.path (after forget_kit).
void use_package_dir(const std::string& dir);

// Writes a package orvan_ai.core.errors with `errors_source` into a fresh
// temporary directory and puts it first on sys.path.
void use_fake_errors(const std::string& errors_source);

// The text of the pending exception ("{Type}: {message}"), cleared.
std::string take_error();

}  // namespace py_env
