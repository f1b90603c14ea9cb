// Python objects made JSON-able: the direct conversion into a JSON value
// (request bodies, record classes' from_dict, configuration functions), the
// lenient rewrite to_jsonable_inner (record constructors' keyword
// arguments), the normaliser normalize_python_json and the retry through it
// in value_from_pyobject; with the freeing and merging of JSON values.
#include "json_bridge_internal.hpp"

#include <datetime.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base64.hpp"

namespace json_bridge {

using namespace detail;

namespace {

// 1: found (in `out`), 0: missing (an AttributeError is swallowed), -1: any
// other failure, left set.
int lookup_attr(PyObject* obj, PyObject* name, Ref& out) {
  PyObject* r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int rc = PyObject_GetOptionalAttr(obj, name, &r);
#else
  const int rc = _PyObject_LookupAttr(obj, name, &r);
#endif
  out = Ref::steal(r);
  return rc;
}

PyObject* call_no_args(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallNoArgs(callable);
#else
  return PyObject_CallObject(callable, nullptr);
#endif
}

// ---------------------------------------------------------------------------
// Names and lazily imported types. Everything here is created under the
// interpreter lock on first need and kept for the life of the process (the
// module lives in one interpreter only).

struct Names {
  PyObject* to_dict;
  PyObject* isoformat;
  PyObject* item;
  PyObject* value;
  PyObject* dataclass_fields;
  PyObject* model_dump;
  PyObject* dict;
  PyObject* to_json;
  PyObject* items;
  PyObject* dunder_dict;
  PyObject* shape;
  PyObject* dtype;
  PyObject* tolist;
  PyObject* exclude_none;
  PyObject* name;
  PyObject* qualname;
  PyObject* datetime_module;
  PyObject* numpy_module;
  PyObject* exclude_none_kwargs;  // {"exclude_none": False}
};

const Names* names() {
  static Names* cached = nullptr;
  if (cached != nullptr) return cached;
  static const char* const texts[] = {
      "to_dict", "isoformat", "item",  "value", "__dataclass_fields__", "model_dump", "dict",     "to_json",
      "items",   "__dict__",  "shape", "dtype", "tolist",               "exclude_none", "__name__", "__qualname__",
      "datetime", "numpy"};
  constexpr std::size_t kCount = sizeof texts / sizeof texts[0];
  PyObject* made[kCount] = {};
  for (std::size_t i = 0; i < kCount; ++i) {
    made[i] = PyUnicode_InternFromString(texts[i]);
    if (made[i] == nullptr) {
      for (std::size_t j = 0; j < i; ++j) Py_DECREF(made[j]);
      return nullptr;
    }
  }
  PyObject* kwargs = PyDict_New();
  if (kwargs == nullptr || PyDict_SetItem(kwargs, made[13], Py_False) < 0) {
    Py_XDECREF(kwargs);
    for (PyObject* p : made) Py_DECREF(p);
    return nullptr;
  }
  auto* n = new Names{made[0],  made[1],  made[2],  made[3],  made[4],  made[5],  made[6],
                      made[7],  made[8],  made[9],  made[10], made[11], made[12], made[13],
                      made[14], made[15], made[16], made[17], kwargs};
  cached = n;
  return cached;
}

// An attribute of a module imported by name; nullptr with the error set.
PyObject* import_attr(const char* module, const char* attr) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod.get(), attr);
}

// A type or function imported once; nullptr (error set) while the import
// fails, so a later call tries again.
class LazyImport {
 public:
  constexpr LazyImport(const char* module, const char* attr) : module_(module), attr_(attr) {}
  PyObject* get() {
    if (value_ != nullptr) return value_;
    // The import runs Python code, so another thread may have filled the
    // slot meanwhile; keep the first value.
    PyObject* v = import_attr(module_, attr_);
    if (v == nullptr) return nullptr;
    if (value_ == nullptr) {
      value_ = v;
    } else {
      Py_DECREF(v);
    }
    return value_;
  }

 private:
  const char* module_;
  const char* attr_;
  PyObject* value_ = nullptr;
};

LazyImport g_enum_type("enum", "Enum");
LazyImport g_asdict("dataclasses", "asdict");
LazyImport g_decimal_type("decimal", "Decimal");
LazyImport g_sequence_abc("collections.abc", "Sequence");
LazyImport g_mapping_abc("collections.abc", "Mapping");

// Date and datetime instances can only exist once the datetime module is
// loaded, so the check never imports it. 1: loaded, 0: not (or its C API
// cannot be had), -1: an error that must leave the call (discard_error).
int datetime_loaded(const Names& n) {
  if (PyDateTimeAPI != nullptr) return 1;
  Ref mod = Ref::steal(PyImport_GetModule(n.datetime_module));
  if (!mod) return frame::discard_error() ? 0 : -1;
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) return frame::discard_error() ? 0 : -1;
  return 1;
}

// numpy's "ndarray" and "generic", once numpy has been imported by someone.
// Importing numpy ourselves would cost a large import for objects that
// cannot be numpy values anyway.
struct NumpyTypes {
  PyObject* ndarray = nullptr;
  PyObject* generic = nullptr;
  bool loaded = false;
};

// False with the error set when one that must leave the call was raised
// (discard_error); else `out` is the types, or nullptr without numpy.
bool numpy_types(const Names& n, const NumpyTypes*& out) {
  static NumpyTypes types;
  out = nullptr;
  if (types.loaded) {
    out = &types;
    return true;
  }
  Ref mod = Ref::steal(PyImport_GetModule(n.numpy_module));
  if (!mod) return frame::discard_error();
  // Either lookup may run the module's own __getattr__.
  Ref ndarray = Ref::steal(PyObject_GetAttrString(mod.get(), "ndarray"));
  if (!ndarray && !frame::discard_error()) return false;
  Ref generic = Ref::steal(PyObject_GetAttrString(mod.get(), "generic"));
  if (!generic && !frame::discard_error()) return false;
  // That code may have let another thread fill the slot meanwhile.
  if (!types.loaded) {
    types.ndarray = ndarray.release();
    types.generic = generic.release();
    types.loaded = true;
  }
  out = &types;
  return true;
}

// What dataclasses.is_dataclass answers: whether the object's class (or the
// object itself when it is a class) carries the dataclass field table.
// -1 with the error set when the lookup fails.
int is_dataclass(const Names& n, PyObject* obj) {
  PyObject* cls = PyType_Check(obj) ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref fields;
  return lookup_attr(cls, n.dataclass_fields, fields);
}

// The type's `__name__` (markers of to_jsonable_inner); failures are raised.
bool type_name(const Names& n, PyObject* obj, std::string& out) {
  Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n.name));
  if (!name) return false;
  return lenient_utf8(name.get(), out);
}

// The type's `__qualname__` for conversion messages, "unknown" when it
// cannot be read. An error that must leave the call (discard_error) stays
// set: a caller that sets an error of its own checks for it first.
std::string type_qualname(PyObject* obj) {
  const Names* n = names();
  std::string out;
  if (n != nullptr) {
    Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n->qualname));
    if (name && PyUnicode_Check(name.get()) && lenient_utf8(name.get(), out)) return out;
  }
  frame::discard_error();
  return "unknown";
}

std::string cannot_convert(PyObject* obj, const char* target) {
  return "unexpected type: '" + type_qualname(obj) + "' object cannot be converted to '" + target + "'";
}

// ---------------------------------------------------------------------------
// Dictionary iteration that notices changes made by the code it calls back.

class DictIter {
 public:
  explicit DictIter(PyObject* dict) noexcept
      : dict_(dict), size_(PyDict_GET_SIZE(dict)), left_(size_) {}

  // 1: an entry (strong references), 0: the end, -1: RuntimeError set.
  int next(Ref& key, Ref& value) {
    if (PyDict_GET_SIZE(dict_) != size_) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return -1;
    }
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict_, &pos_, &k, &v)) return 0;
    if (left_ == 0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return -1;
    }
    --left_;
    key = Ref::borrow(k);
    value = Ref::borrow(v);
    return 1;
  }

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t left_;
  Py_ssize_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Direct conversion: Python object to JSON value.
//
// A failure either carries a converter message (`message` set, no Python
// exception) or is a Python exception that passes through.

class Direct {
 public:
  std::string message;

  // A failed UTF-8 extraction. A str that UTF-8 cannot hold (a lone
  // surrogate) is a value JSON cannot take: the encoder's text becomes the
  // conversion's message. Any other failure passes through.
  bool unencodable() {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    Ref text = take_error_text();
    std::string out;
    if (!text || !lenient_utf8(text.get(), out)) return false;
    return fail(std::move(out));
  }

  bool convert(PyObject* o, Json& out) {
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    if (PyBool_Check(o)) {
      out = (o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) return convert_int(o, out);
    if (PyList_Check(o)) return convert_list(o, out);
    if (PyTuple_Check(o)) return convert_tuple(o, out);
    if (PyDict_Check(o)) return convert_dict(o, out);
    if (PyUnicode_Check(o)) {
      std::string s;
      if (!append_utf8(o, s)) return unencodable();
      out = std::move(s);
      return true;
    }
    if (PyBytes_Check(o)) return fail("invalid type: byte array, expected any valid JSON value");
    if (PyByteArray_Check(o)) return fail(cannot_convert(o, "PyBytes"));
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      if (std::isfinite(d)) {
        out = d;
      } else {
        out = nullptr;
      }
      return true;
    }
    if (PyAnySet_Check(o)) return convert_iterable(o, out);
    PyObject* seq_abc = g_sequence_abc.get();
    if (seq_abc == nullptr) return false;
    int r = PyObject_IsInstance(o, seq_abc);
    if (r < 0) return false;
    if (r) return convert_sequence(o, out);
    PyObject* map_abc = g_mapping_abc.get();
    if (map_abc == nullptr) return false;
    r = PyObject_IsInstance(o, map_abc);
    if (r < 0) return false;
    if (r) return convert_mapping(o, out);
    return fail("unsupported type " + type_qualname(o));
  }

 private:
  std::string key_;  // the text of the key being stored

  bool fail(std::string m) {
    message = std::move(m);
    return false;
  }

  bool convert_int(PyObject* o, Json& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) return false;
      if (v >= 0) {
        out = static_cast<std::uint64_t>(v);
      } else {
        out = static_cast<std::int64_t>(v);
      }
      return true;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(u);
        return true;
      }
      PyErr_Clear();
    }
    // Beyond 64 bits. Within 128 bits the value is simply out of the JSON
    // number range; beyond that the interpreter's own overflow error (from
    // reading the upper half) passes through.
    Ref shift = Ref::steal(PyLong_FromLong(64));
    if (!shift) return false;
    Ref high = Ref::steal(PyNumber_Rshift(o, shift.get()));
    if (!high) return false;
    if (overflow > 0) {
      PyLong_AsUnsignedLongLong(high.get());
    } else {
      PyLong_AsLongLong(high.get());
    }
    if (PyErr_Occurred()) return false;
    return fail("JSON number out of range");
  }

  bool convert_list(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
    // Re-read the size: code called back for an element may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      arr.emplace_back();
      if (!convert(item.get(), arr.back())) return false;
    }
    return true;
  }

  bool convert_tuple(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    arr.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      arr.emplace_back();
      if (!convert(PyTuple_GET_ITEM(o, i), arr.back())) return false;
    }
    return true;
  }

  bool put_entry(JsonMap& map, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) return fail(cannot_convert(key, "PyString"));
    key_.clear();
    if (!append_utf8(key, key_)) return unencodable();
    return convert(value, map[key_]);
  }

  bool convert_dict(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    out = Json::object();
    auto& map = out.get_ref<JsonMap&>();
    DictIter it(o);
    Ref k;
    Ref v;
    for (;;) {
      const int r = it.next(k, v);
      if (r < 0) return false;
      if (r == 0) return true;
      if (!put_entry(map, k.get(), v.get())) return false;
    }
  }

  bool convert_iterable(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      arr.emplace_back();
      if (!convert(item.get(), arr.back())) return false;
    }
    return !PyErr_Occurred();
  }

  bool convert_sequence(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(o, i));
      if (!item) return false;
      arr.emplace_back();
      if (!convert(item.get(), arr.back())) return false;
    }
    return true;
  }

  bool convert_mapping(PyObject* o, Json& out) {
    RecursionGuard guard;
    if (!guard.ok()) return false;
    Ref keys = Ref::steal(PyMapping_Keys(o));
    if (!keys) return false;
    Ref values = Ref::steal(PyMapping_Values(o));
    if (!values) return false;
    out = Json::object();
    auto& map = out.get_ref<JsonMap&>();
    const Py_ssize_t n = std::min(PyList_GET_SIZE(keys.get()), PyList_GET_SIZE(values.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref k = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
      Ref v = Ref::borrow(PyList_GET_ITEM(values.get(), i));
      if (!put_entry(map, k.get(), v.get())) return false;
    }
    return true;
  }
};

// Releases `v` when the scope ends without success(): the partial result of
// a failed conversion, which may be what exhausted memory.
class ReleaseUnlessKept {
 public:
  explicit ReleaseUnlessKept(Json& v) noexcept : v_(v) {}
  ~ReleaseUnlessKept() {
    if (!kept_) release(v_);
  }
  ReleaseUnlessKept(const ReleaseUnlessKept&) = delete;
  ReleaseUnlessKept& operator=(const ReleaseUnlessKept&) = delete;
  bool keep() noexcept { return kept_ = true; }

 private:
  Json& v_;
  bool kept_ = false;
};

// ---------------------------------------------------------------------------
// to_jsonable_inner

std::string decimal_text(std::size_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

class Jsonable {
 public:
  Jsonable(const Names& n, SeenSet& seen) : n_(n), seen_(seen) {}

  PyObject* run(PyObject* o, std::size_t depth) {
    if (depth > kMaxJsonableDepth) return marker("<max_depth type=", o);
    if (o == Py_None) return new_ref(o);
    if (PyFloat_Check(o) || PyBool_Check(o) || PyUnicode_Check(o) || PyLong_Check(o)) return new_ref(o);

    // Built-in containers carry none of the probed attributes and are no
    // numpy, enum or dataclass values: straight to their own step.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyDict_Type) {
      if (seen_.count(o) != 0) return marker("<circular type=", o);
      return convert_dict(o, depth);
    }
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PySet_Type) {
      if (seen_.count(o) != 0) return marker("<circular type=", o);
      return convert_sequence(o, depth);
    }

    // Each probe below calls the object's own code; what it raises is
    // dropped for the next probe, unless it must leave the call.
    const int dt = datetime_loaded(n_);
    if (dt < 0) return nullptr;
    if (dt && PyDate_Check(o)) {
      PyObject* iso = PyObject_CallMethodObjArgs(o, n_.isoformat, nullptr);
      if (iso != nullptr) return iso;
      if (!frame::discard_error()) return nullptr;
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
      Py_ssize_t len = PyObject_Size(o);
      if (len < 0) {
        if (!frame::discard_error()) return nullptr;
        len = 0;
      }
      return ascii_text("<bytes len=" + decimal_text(static_cast<std::size_t>(len)) + ">");
    }
    if (seen_.count(o) != 0) return marker("<circular type=", o);

    const NumpyTypes* np = nullptr;
    if (!numpy_types(n_, np)) return nullptr;
    if (np != nullptr) {
      if (np->ndarray != nullptr) {
        const int r = PyObject_IsInstance(o, np->ndarray);
        if (r < 0) return nullptr;
        if (r) return ndarray_text(o);
      }
      if (np->generic != nullptr) {
        const int r = PyObject_IsInstance(o, np->generic);
        if (r < 0) return nullptr;
        if (r) {
          Ref item = Ref::steal(PyObject_CallMethodObjArgs(o, n_.item, nullptr));
          if (item) return run(item.get(), depth + 1);
          if (!frame::discard_error()) return nullptr;
        }
      }
    }

    if (PyObject* enum_type = g_enum_type.get()) {
      const int r = PyObject_IsInstance(o, enum_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref value = Ref::steal(PyObject_GetAttr(o, n_.value));
        if (value) return run(value.get(), depth + 1);
        if (!frame::discard_error()) return nullptr;
      }
    } else if (!frame::discard_error()) {
      return nullptr;
    }

    const int dc = is_dataclass(n_, o);
    if (dc < 0) {
      if (!frame::discard_error()) return nullptr;
    } else if (dc) {
      if (PyObject* asdict = g_asdict.get()) {
        Ref d = Ref::steal(PyObject_CallOneArg(asdict, o));
        if (d) return run(d.get(), depth + 1);
      }
      if (!frame::discard_error()) return nullptr;
    }

    for (PyObject* name : {n_.model_dump, n_.dict, n_.to_dict, n_.to_json}) {
      Ref method;
      const int found = lookup_attr(o, name, method);
      if (found < 0) return nullptr;
      if (found == 0 || !PyCallable_Check(method.get())) continue;
      Ref result = Ref::steal(call_no_args(method.get()));
      if (!result) {
        if (!frame::discard_error()) return nullptr;
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!no_args) return nullptr;
        result = Ref::steal(PyObject_Call(method.get(), no_args.get(), n_.exclude_none_kwargs));
        if (!result) {
          if (!frame::discard_error()) return nullptr;
          continue;
        }
      }
      return run(result.get(), depth + 1);
    }

    if (PyDict_Check(o)) return convert_dict(o, depth);

    Ref items;
    const int has_items = lookup_attr(o, n_.items, items);
    if (has_items < 0) return nullptr;
    if (has_items) {
      Ref result = Ref::steal(call_no_args(items.get()));
      if (result) return convert_items(o, result.get(), depth);
      if (!frame::discard_error()) return nullptr;
    }

    if (PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o)) return convert_sequence(o, depth);

    Ref attrs;
    const int has_attrs = lookup_attr(o, n_.dunder_dict, attrs);
    if (has_attrs < 0) return nullptr;
    if (has_attrs && PyDict_Check(attrs.get())) return run(attrs.get(), depth + 1);

    Ref repr = Ref::steal(PyObject_Repr(o));
    if (!repr) return nullptr;
    return lenient_copy(repr.get());
  }

 private:
  PyObject* marker(const char* prefix, PyObject* o) {
    std::string name;
    if (!type_name(n_, o, name)) return nullptr;
    return utf8_text(prefix + name + ">");
  }

  // repr() of an attribute for the ndarray text, appended to `out`; a
  // missing attribute reads as None, a failing repr as the given fallback.
  // False when what was raised must leave the call.
  bool attr_repr(PyObject* o, PyObject* name, const char* fallback, std::string& out) {
    Ref value = Ref::steal(PyObject_GetAttr(o, name));
    if (!value) {
      if (!frame::discard_error()) return false;
      value = Ref::borrow(Py_None);
    }
    Ref repr = Ref::steal(PyObject_Repr(value.get()));
    std::string text;
    if (repr && lenient_utf8(repr.get(), text)) {
      out += text;
      return true;
    }
    if (!frame::discard_error()) return false;
    out += fallback;
    return true;
  }

  PyObject* ndarray_text(PyObject* o) {
    std::string text = "<ndarray shape=";
    if (!attr_repr(o, n_.shape, "<shape>", text)) return nullptr;
    text += " dtype=";
    if (!attr_repr(o, n_.dtype, "<dtype>", text)) return nullptr;
    text += '>';
    return utf8_text(text);
  }

  PyObject* key_text(PyObject* key) {
    Ref s = Ref::steal(PyObject_Str(key));
    if (!s) return nullptr;
    return lenient_copy(s.get());
  }

  PyObject* convert_dict(PyObject* o, std::size_t depth) {
    seen_.insert(o);
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    DictIter it(o);
    Ref k;
    Ref v;
    for (;;) {
      const int r = it.next(k, v);
      if (r < 0) return nullptr;
      if (r == 0) break;
      Ref key = Ref::steal(key_text(k.get()));
      if (!key) return nullptr;
      Ref value = Ref::steal(run(v.get(), depth + 1));
      if (!value) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    seen_.erase(o);
    return out.release();
  }

  PyObject* convert_items(PyObject* o, PyObject* items, std::size_t depth) {
    seen_.insert(o);
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) return nullptr;
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
      if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) continue;
      Ref key = Ref::steal(key_text(PyTuple_GET_ITEM(pair.get(), 0)));
      if (!key) return nullptr;
      Ref value = Ref::steal(run(PyTuple_GET_ITEM(pair.get(), 1), depth + 1));
      if (!value) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    seen_.erase(o);
    return out.release();
  }

  bool append(PyObject* list, PyObject* item, std::size_t depth) {
    Ref value = Ref::steal(run(item, depth + 1));
    return value && PyList_Append(list, value.get()) == 0;
  }

  PyObject* convert_sequence(PyObject* o, std::size_t depth) {
    seen_.insert(o);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    if (PyList_Check(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
        if (!append(out.get(), item.get(), depth)) return nullptr;
      }
    } else if (PyTuple_Check(o)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
        if (!append(out.get(), PyTuple_GET_ITEM(o, i), depth)) return nullptr;
      }
    } else {
      Ref it = Ref::steal(PyObject_GetIter(o));
      if (!it) return nullptr;
      while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!append(out.get(), item.get(), depth)) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    seen_.erase(o);
    return out.release();
  }

  const Names& n_;
  SeenSet& seen_;
};

// ---------------------------------------------------------------------------
// normalize_python_json

PyObject* base64_text(const char* data, std::size_t len) {
  return ascii_text(base64::encode(std::string_view(data, len), sodium_base64_VARIANT_ORIGINAL));
}

// The collector is paused while the normaliser rebuilds built-in values
// (dicts of str keys, lists, tuples, sets, scalars), which runs no Python
// code: its many new containers would otherwise start collection after
// collection. The pause ends for good before the first Python code runs (a
// lookup or call on another object, str() of another key), so that code,
// and any finalizer it lets run, sees the collector as the caller left it;
// until then the input is held unchanged by the caller, so nothing of it
// can be freed.
class Normalizer {
 public:
  explicit Normalizer(const Names& n) : n_(n) {}
  Normalizer(const Normalizer&) = delete;
  Normalizer& operator=(const Normalizer&) = delete;

  PyObject* run(PyObject* o) {
    RecursionGuard guard;
    if (!guard.ok()) return nullptr;
    return step(o);
  }

 private:
  PyObject* step(PyObject* o) {
    if (o == Py_None) return new_ref(o);
    // Built-in types have no "to_dict" and are no dataclasses: straight to
    // their own step.
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type) return new_ref(o);
    if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o)) ? new_ref(o) : new_ref(Py_None);
    if (t == &PyDict_Type) return convert_dict(o);
    if (t == &PyList_Type) return convert_list(o);
    if (t == &PyTuple_Type) return convert_tuple(o);
    if (t == &PySet_Type) return convert_set(o);
    if (t == &PyBytes_Type) return base64_text(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));

    gc_pause_.end();
    Ref to_dict;
    const int found = lookup_attr(o, n_.to_dict, to_dict);
    if (found < 0) return nullptr;
    // Each probe below calls the object's own code; what it raises is
    // dropped for the next probe, unless it must leave the call.
    if (found) {
      Ref result = Ref::steal(call_no_args(to_dict.get()));
      if (result) return run(result.get());
      if (!frame::discard_error()) return nullptr;
    }

    if (!PyType_Check(o)) {
      const int dc = is_dataclass(n_, o);
      if (dc < 0) {
        if (!frame::discard_error()) return nullptr;
      } else if (dc) {
        if (PyObject* asdict = g_asdict.get()) {
          Ref d = Ref::steal(PyObject_CallOneArg(asdict, o));
          if (d) return run(d.get());
        }
        if (!frame::discard_error()) return nullptr;
      }
    }

    if (PyDict_Check(o)) return convert_dict(o);
    if (PyList_Check(o)) return convert_list(o);
    if (PyTuple_Check(o)) return convert_tuple(o);
    if (PySet_Check(o)) return convert_set(o);

    const int dt = datetime_loaded(n_);
    if (dt < 0) return nullptr;
    if (dt && PyDate_Check(o)) {
      PyObject* iso = PyObject_CallMethodObjArgs(o, n_.isoformat, nullptr);
      if (iso != nullptr) return iso;
      if (!frame::discard_error()) return nullptr;
    }
    if (PyBytes_Check(o)) return base64_text(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    if (PyByteArray_Check(o)) {
      return base64_text(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    }

    if (PyObject* enum_type = g_enum_type.get()) {
      const int r = PyObject_IsInstance(o, enum_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref value = Ref::steal(PyObject_GetAttr(o, n_.value));
        if (value) return run(value.get());
        if (!frame::discard_error()) return nullptr;
      }
    } else if (!frame::discard_error()) {
      return nullptr;
    }

    if (PyObject* decimal_type = g_decimal_type.get()) {
      const int r = PyObject_IsInstance(o, decimal_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref f = Ref::steal(PyNumber_Float(o));
        if (f && PyFloat_Check(f.get()) && std::isfinite(PyFloat_AS_DOUBLE(f.get()))) return f.release();
        if (!frame::discard_error()) return nullptr;
        return PyObject_Str(o);
      }
    } else if (!frame::discard_error()) {
      return nullptr;
    }

    const NumpyTypes* np = nullptr;
    if (!numpy_types(n_, np)) return nullptr;
    if (np != nullptr) {
      if (np->generic != nullptr) {
        const int r = PyObject_IsInstance(o, np->generic);
        if (r < 0) return nullptr;
        if (r) {
          Ref item = Ref::steal(PyObject_CallMethodObjArgs(o, n_.item, nullptr));
          if (item) return run(item.get());
          if (!frame::discard_error()) return nullptr;
        }
      }
      if (np->ndarray != nullptr) {
        const int r = PyObject_IsInstance(o, np->ndarray);
        if (r < 0) return nullptr;
        if (r) {
          Ref list = Ref::steal(PyObject_CallMethodObjArgs(o, n_.tolist, nullptr));
          if (list) return run(list.get());
          if (!frame::discard_error()) return nullptr;
        }
      }
    }

    if (PyFloat_Check(o)) {
      const double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return nullptr;
      return std::isfinite(d) ? PyFloat_FromDouble(d) : new_ref(Py_None);
    }
    return new_ref(o);
  }

  PyObject* convert_dict(PyObject* o) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    DictIter it(o);
    Ref k;
    Ref v;
    for (;;) {
      const int r = it.next(k, v);
      if (r < 0) return nullptr;
      if (r == 0) break;
      if (!PyUnicode_CheckExact(k.get())) gc_pause_.end();
      Ref s = Ref::steal(PyObject_Str(k.get()));
      if (!s) return nullptr;
      Ref key = Ref::steal(lenient_copy(s.get()));
      if (!key) return nullptr;
      Ref value = Ref::steal(run(v.get()));
      if (!value) return nullptr;
      if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* convert_list(PyObject* o) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(o, i));
      Ref value = Ref::steal(run(item.get()));
      if (!value || PyList_Append(out.get(), value.get()) < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* convert_tuple(PyObject* o) {
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    Ref out = Ref::steal(PyTuple_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* value = run(PyTuple_GET_ITEM(o, i));
      if (value == nullptr) return nullptr;
      PyTuple_SET_ITEM(out.get(), i, value);
    }
    return out.release();
  }

  PyObject* convert_set(PyObject* o) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref value = Ref::steal(run(item.get()));
      if (!value || PyList_Append(out.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
  }

  const Names& n_;
  GcPause gc_pause_;
};

}  // namespace

namespace detail {

// Runs a direct conversion and raises its message as ValueError.
bool direct_or_raise(PyObject* obj, Json& out) {
  ReleaseUnlessKept partial(out);
  Direct d;
  if (d.convert(obj, out)) return partial.keep();
  if (!d.message.empty() && frame::discard_error()) PyErr_SetString(PyExc_ValueError, d.message.c_str());
  return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public operations (json_bridge.hpp).

bool from_python_direct(PyObject* obj, Json& out) {
  return frame::or_memory_error([&] { return direct_or_raise(obj, out); });
}

bool value_from_pyobject(PyObject* obj, Json& out) {
  return frame::or_memory_error([&] {
    {
      ReleaseUnlessKept partial(out);
      Direct d;
      if (d.convert(obj, out)) return partial.keep();
    }
    // Why the direct reading failed is dropped for the normalising retry,
    // unless it must leave the call.
    if (!frame::discard_error()) return false;
    out = nullptr;
    const Names* n = names();
    if (n == nullptr) return false;
    Ref normalized = Ref::steal(Normalizer(*n).run(obj));
    if (!normalized) return false;
    return direct_or_raise(normalized.get(), out);
  });
}

bool kwargs_to_value(PyObject* kwargs, Json& out) {
  if (kwargs == nullptr || (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0)) {
    out = Json::object();
    return true;
  }
  Ref jsonable = Ref::steal(to_jsonable(kwargs));
  if (!jsonable) return false;
  return from_python_direct(jsonable.get(), out);
}

PyObject* to_jsonable_inner(PyObject* obj, SeenSet& seen, std::size_t depth) {
  return frame::or_memory_error([&]() -> PyObject* {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    return Jsonable(*n, seen).run(obj, depth);
  });
}

PyObject* to_jsonable(PyObject* obj) {
  SeenSet seen;
  return to_jsonable_inner(obj, seen, 0);
}

PyObject* normalize_python_json(PyObject* obj) {
  return frame::or_memory_error([&]() -> PyObject* {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    return Normalizer(*n).run(obj);
  });
}

namespace {

// Deeper than this, release() leaves the rest to the ordinary destructor,
// so that its own recursion stays small.
constexpr int kMaxReleaseDepth = 512;

void release_at(Json& v, int depth) noexcept {
  if (depth >= kMaxReleaseDepth) return;
  // Destroying a scalar or an empty container allocates nothing.
  if (auto* arr = v.get_ptr<Json::array_t*>()) {
    while (!arr->empty()) {
      release_at(arr->back(), depth + 1);
      arr->pop_back();
    }
  } else if (auto* obj = v.get_ptr<JsonMap*>()) {
    while (!obj->empty()) {
      const auto last = std::prev(obj->end());
      release_at(last->second, depth + 1);
      obj->erase(last);
    }
  }
}

}  // namespace

void release(Json& v) noexcept { release_at(v, 0); }

void merge_json_map(JsonMap& target, Json value) {
  if (!value.is_object()) return;
  for (auto& [key, item] : value.get_ref<JsonMap&>()) target.insert_or_assign(key, std::move(item));
}

bool py_to_map(PyObject* obj, UnorderedJsonMap& out) {
  out.clear();
  if (obj == nullptr || obj == Py_None) return true;
  return frame::or_memory_error([&] {
    if (!PyDict_Check(obj)) {
      PyObject* map_abc = g_mapping_abc.get();
      if (map_abc == nullptr) return false;
      const int r = PyObject_IsInstance(obj, map_abc);
      if (r < 0) return false;
      if (r == 0) {
        const std::string message = cannot_convert(obj, "Mapping");
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, message.c_str());
        return false;
      }
    }
    Owned value;
    if (!direct_or_raise(obj, *value)) return false;
    for (auto& [key, item] : value->get_ref<JsonMap&>()) out.emplace(key, std::move(item));
    return true;
  });
}

}  // namespace json_bridge
