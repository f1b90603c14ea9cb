// The JSON bridge: every conversion between Python objects and the core's
// JSON value happens here.
//
// All functions run on the calling thread with the interpreter lock held and
// may call back into Python (dump methods, isoformat, repr, abstract
// containers). They follow the C-API convention: a null PyObject* or a false
// bool means a Python exception is set. Conversion failures that carry a
// converter message are raised as ValueError with exactly that message;
// exceptions raised by the interpreter or by the objects' own code (for
// example OverflowError beyond 128 bits, RecursionError, RuntimeError for a
// dictionary changed during conversion) pass through unchanged. Memory
// exhaustion inside C++ containers is raised as MemoryError like any
// allocation failure of the interpreter.
//
// The bridge's code, one file per seam: py_text.cpp (str <-> UTF-8),
// json_to_py.cpp (JSON text and values to Python objects), py_normalize.cpp
// (the direct conversion, to_jsonable_inner, normalize_python_json),
// py_json_writer.cpp (dumps_http_json); json_bridge_internal.hpp holds what
// they share.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "frame.hpp"
#include "json_text.hpp"

namespace json_bridge {

using Json = nlohmann::json;
// The object form of a JSON value: keys in byte order.
using JsonMap = Json::object_t;
// Text-keyed map without order (session and step metadata).
using UnorderedJsonMap = std::unordered_map<std::string, Json>;
// Identities of the containers being converted on the current path of one
// to_jsonable_inner call.
using SeenSet = std::unordered_set<const PyObject*>;

// Deepest level to_jsonable_inner converts; below it every value becomes
// "<max_depth type=...>".
inline constexpr std::size_t kMaxJsonableDepth = 32;

// Pauses the cyclic garbage collector while a large value is built. Nothing
// of it can be garbage before it is handed out, yet its many new containers
// would start collection after collection, each walking the young objects;
// the builders run no Python code, so no one can see the pause.
class GcPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() { end(); }
  // Ends the pause early, before Python code runs that might look at the
  // collector or leave garbage for it.
  void end() noexcept {
    if (was_enabled_ && frame::may_touch_python()) PyGC_Enable();
    was_enabled_ = false;
  }

 private:
  bool was_enabled_;
#else
  void end() noexcept {}
#endif
};

// JSON value to a new Python object: null None, booleans bool, integers int,
// floats float, strings str, arrays list, objects dict (keys in byte order).
PyObject* value_to_pyobject(const Json& value);

// JSON text straight to new Python objects, equal to value_to_pyobject of
// the text's JSON value (keys in byte order, a repeated key keeps its last
// value; the same syntax, depth bound and error texts as json_text::parse)
// without building that value. A reader failure returns nullptr with `error`
// filled and no Python exception; any other failure returns nullptr with the
// exception set and `error` untouched.
PyObject* text_to_pyobject(std::string_view text, json_text::ReadError& error);

// A str of the UTF-8 text `utf8`, which must be valid. Short ASCII texts
// (member names, record field names) are shared from a process-wide cache.
PyObject* key_text(std::string_view utf8);

// A str of the UTF-8 text `utf8` (values, not keys: nothing is cached);
// text that is not well-formed UTF-8 fails with the interpreter's
// UnicodeDecodeError.
PyObject* utf8_str(std::string_view utf8);

// The strict direct conversion, no normalising retry (request bodies, record
// normalisers, configuration functions).
bool from_python_direct(PyObject* obj, Json& out);

// Direct conversion; when it fails, the object is normalised with
// normalize_python_json and converted once more.
bool value_from_pyobject(PyObject* obj, Json& out);

// Keyword arguments of a record constructor (nullptr when none were given)
// made JSON-able by to_jsonable_inner, then converted directly. No keywords
// give an empty object.
bool kwargs_to_value(PyObject* kwargs, Json& out);

// Lenient rewrite into JSON-able Python objects: what cannot be represented
// becomes a descriptive text, cycles become "<circular type=...>".
PyObject* to_jsonable_inner(PyObject* obj, SeenSet& seen, std::size_t depth);
// to_jsonable_inner with a fresh seen set at depth 0.
PyObject* to_jsonable(PyObject* obj);

// Rewrite of common Python types (dates, bytes, decimals, enums, dataclasses,
// numpy values) into JSON-able Python objects; unknown objects stay as they
// are.
PyObject* normalize_python_json(PyObject* obj);

// Compact JSON text (object keys in byte order, no whitespace) of the
// normalised object, as a new str.
PyObject* dumps_http_json(PyObject* obj);
// The same text as UTF-8.
bool dumps_http_json(PyObject* obj, std::string& out);

// Inserts each entry of `value`, when it is an object, into `target`,
// replacing existing keys; any other value is dropped.
void merge_json_map(JsonMap& target, Json value);

// A dict or another mapping (None or nullptr: empty) to an unordered map, the
// values by the direct conversion.
bool py_to_map(PyObject* obj, UnorderedJsonMap& out);

// Empties `v`, freeing its containers leaf first, without allocating.
// nlohmann's destructor first moves a container's children onto a heap
// stack, so freeing a large value needs memory of its own, and a failure
// there (in a noexcept destructor) ends the process: exactly what happens
// when a conversion has just run out of memory. Values nested deeper than
// a few hundred levels are left to the ordinary destructor below that depth.
void release(Json& v) noexcept;

// A JSON value made from Python input (whose size the caller chose), freed
// with release().
class Owned {
 public:
  Owned() = default;
  explicit Owned(Json v) noexcept : v_(std::move(v)) {}
  Owned(Owned&& o) noexcept : v_(std::move(o.v_)) {}
  Owned& operator=(Owned&& o) noexcept {
    release(v_);
    v_ = std::move(o.v_);
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { release(v_); }

  Json& operator*() noexcept { return v_; }
  const Json& operator*() const noexcept { return v_; }
  Json* operator->() noexcept { return &v_; }
  const Json* operator->() const noexcept { return &v_; }

 private:
  Json v_;
};

}  // namespace json_bridge
