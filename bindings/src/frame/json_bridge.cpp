#include "json_bridge.hpp"

#include <datetime.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "json_text.hpp"
#include "stack_room.hpp"

namespace json_bridge {
namespace {

// ---------------------------------------------------------------------------
// Small C-API helpers

using frame::Ref;

PyObject* new_ref(PyObject* p) noexcept {
  Py_INCREF(p);
  return p;
}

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

PyObject* ascii_text(std::string_view s) {
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (r != nullptr) std::copy(s.begin(), s.end(), static_cast<char*>(PyUnicode_DATA(r)));
  return r;
}

PyObject* utf8_text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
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
// loaded, so the check never imports it.
bool datetime_loaded(const Names& n) {
  if (PyDateTimeAPI != nullptr) return true;
  Ref mod = Ref::steal(PyImport_GetModule(n.datetime_module));
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// numpy's "ndarray" and "generic", once numpy has been imported by someone.
// Importing numpy ourselves would cost a large import for objects that
// cannot be numpy values anyway.
struct NumpyTypes {
  PyObject* ndarray = nullptr;
  PyObject* generic = nullptr;
  bool loaded = false;
};

const NumpyTypes* numpy_types(const Names& n) {
  static NumpyTypes types;
  if (types.loaded) return &types;
  Ref mod = Ref::steal(PyImport_GetModule(n.numpy_module));
  if (!mod) {
    PyErr_Clear();
    return nullptr;
  }
  types.ndarray = PyObject_GetAttrString(mod.get(), "ndarray");
  if (types.ndarray == nullptr) PyErr_Clear();
  types.generic = PyObject_GetAttrString(mod.get(), "generic");
  if (types.generic == nullptr) PyErr_Clear();
  types.loaded = true;
  return &types;
}

// What dataclasses.is_dataclass answers: whether the object's class (or the
// object itself when it is a class) carries the dataclass field table.
// -1 with the error set when the lookup fails.
int is_dataclass(const Names& n, PyObject* obj) {
  PyObject* cls = PyType_Check(obj) ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref fields;
  return lookup_attr(cls, n.dataclass_fields, fields);
}

// ---------------------------------------------------------------------------
// Text

bool has_surrogates(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) < 0) return false;
#endif
  const int kind = PyUnicode_KIND(s);
  if (kind == PyUnicode_1BYTE_KIND) return false;
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return true;
  }
  return false;
}

// A plain str with the text of `s` (a str or a subclass), lone surrogates
// replaced by U+FFFD: results of str() and repr() are taken leniently.
PyObject* lenient_copy(PyObject* s) {
  if (!has_surrogates(s)) {
    if (PyUnicode_CheckExact(s)) return new_ref(s);
    return PyUnicode_Substring(s, 0, PyUnicode_GET_LENGTH(s));
  }
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
  std::vector<Py_UCS4> chars(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    chars[static_cast<std::size_t>(i)] = (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
  }
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), len);
}

// The UTF-8 bytes of a str or subclass; ASCII text is read in place. Fails
// (UnicodeEncodeError set) on lone surrogates.
bool utf8_view(PyObject* s, std::string_view& out) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) < 0) return false;
#endif
  if (PyUnicode_IS_ASCII(s)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &size);
  if (p == nullptr) return false;
  out = std::string_view(p, static_cast<std::size_t>(size));
  return true;
}

// The lenient UTF-8 text of an object that should be a str (non-str objects
// are passed through str() first).
bool lenient_utf8(PyObject* obj, std::string& out) {
  Ref s = Ref::borrow(obj);
  if (!PyUnicode_Check(obj)) {
    s = Ref::steal(PyObject_Str(obj));
    if (!s) return false;
  }
  Ref clean = Ref::steal(lenient_copy(s.get()));
  if (!clean) return false;
  std::string_view view;
  if (!utf8_view(clean.get(), view)) return false;
  out.assign(view);
  return true;
}

// The str() of the pending exception, which is cleared; empty (with the
// str() failure set) when that cannot be made.
Ref take_error_text() {
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Ref owned_type = Ref::steal(type);
  Ref owned_exc = Ref::steal(exc);
  Ref owned_tb = Ref::steal(tb);
  return Ref::steal(owned_exc ? PyObject_Str(owned_exc.get()) : nullptr);
}

// The type's `__name__` (markers of to_jsonable_inner); failures are raised.
bool type_name(const Names& n, PyObject* obj, std::string& out) {
  Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n.name));
  if (!name) return false;
  return lenient_utf8(name.get(), out);
}

// The type's `__qualname__` for conversion messages, "unknown" when it
// cannot be read.
std::string type_qualname(PyObject* obj) {
  const Names* n = names();
  std::string out;
  if (n != nullptr) {
    Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), n->qualname));
    if (name && PyUnicode_Check(name.get()) && lenient_utf8(name.get(), out)) return out;
  }
  PyErr_Clear();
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

// Bounds the recursion of the conversions without a depth limit of their
// own (self-containing or extremely deep structures): RecursionError.
// The interpreter's limit alone is not enough: a program may raise it far
// beyond what the C stack holds (some libraries set 100000 on import), and a
// thread may have a small stack, so the native depth has a cap of its own
// and the stack that is left is checked as well.
constexpr const char* kToJson = " while converting a Python object to JSON";
constexpr const char* kFromJson = " while converting JSON to Python objects";

class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = kToJson) noexcept {
    if (depth_ >= kMaxNativeDepth || !stack_room::enough()) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      ok_ = false;
      return;
    }
    ok_ = Py_EnterRecursiveCall(where) == 0;
    if (ok_) ++depth_;
  }
  ~RecursionGuard() {
    if (ok_) {
      --depth_;
      Py_LeaveRecursiveCall();
    }
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  static constexpr int kMaxNativeDepth = 3000;
  static inline thread_local int depth_ = 0;
  bool ok_;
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
      std::string_view s;
      if (!utf8_view(o, s)) return unencodable();
      out = std::string(s);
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
    std::string_view k;
    if (!utf8_view(key, k)) return unencodable();
    Json& slot = map[std::string(k)];
    return convert(value, slot);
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

// Runs a direct conversion and raises its message as ValueError.
bool direct_or_raise(PyObject* obj, Json& out) {
  ReleaseUnlessKept partial(out);
  Direct d;
  if (d.convert(obj, out)) return partial.keep();
  if (!d.message.empty()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, d.message.c_str());
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reverse conversion: JSON value to Python objects.

PyObject* to_python(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return new_ref(Py_None);
    case Json::value_t::boolean:
      return PyBool_FromLong(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string:
      return utf8_text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Values the core builds (a dotted key of deep_update makes one level
      // per dot) may nest deeper than the C stack allows.
      RecursionGuard guard(kFromJson);
      if (!guard.ok()) return nullptr;
      const auto& arr = v.get_ref<const Json::array_t&>();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(arr.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const Json& item : arr) {
        PyObject* p = to_python(item);
        if (p == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, p);
      }
      return list.release();
    }
    case Json::value_t::object: {
      RecursionGuard guard(kFromJson);
      if (!guard.ok()) return nullptr;
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : v.get_ref<const JsonMap&>()) {
        Ref k = Ref::steal(utf8_text(key));
        if (!k) return nullptr;
        Ref val = Ref::steal(to_python(item));
        if (!val) return nullptr;
        if (PyDict_SetItem(dict.get(), k.get(), val.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    default:
      PyErr_SetString(PyExc_ValueError, "unsupported JSON value kind");
      return nullptr;
  }
}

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

    if (datetime_loaded(n_) && PyDate_Check(o)) {
      PyObject* iso = PyObject_CallMethodObjArgs(o, n_.isoformat, nullptr);
      if (iso != nullptr) return iso;
      PyErr_Clear();
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
      Py_ssize_t len = PyObject_Size(o);
      if (len < 0) {
        PyErr_Clear();
        len = 0;
      }
      return ascii_text("<bytes len=" + decimal_text(static_cast<std::size_t>(len)) + ">");
    }
    if (seen_.count(o) != 0) return marker("<circular type=", o);

    if (const NumpyTypes* np = numpy_types(n_)) {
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
          PyErr_Clear();
        }
      }
    }

    if (PyObject* enum_type = g_enum_type.get()) {
      const int r = PyObject_IsInstance(o, enum_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref value = Ref::steal(PyObject_GetAttr(o, n_.value));
        if (value) return run(value.get(), depth + 1);
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }

    const int dc = is_dataclass(n_, o);
    if (dc < 0) {
      PyErr_Clear();
    } else if (dc) {
      if (PyObject* asdict = g_asdict.get()) {
        Ref d = Ref::steal(PyObject_CallOneArg(asdict, o));
        if (d) return run(d.get(), depth + 1);
      }
      PyErr_Clear();
    }

    for (PyObject* name : {n_.model_dump, n_.dict, n_.to_dict, n_.to_json}) {
      Ref method;
      const int found = lookup_attr(o, name, method);
      if (found < 0) return nullptr;
      if (found == 0 || !PyCallable_Check(method.get())) continue;
      Ref result = Ref::steal(call_no_args(method.get()));
      if (!result) {
        PyErr_Clear();
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!no_args) return nullptr;
        result = Ref::steal(PyObject_Call(method.get(), no_args.get(), n_.exclude_none_kwargs));
        if (!result) {
          PyErr_Clear();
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
      PyErr_Clear();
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

  // repr() of an attribute for the ndarray text; a missing attribute reads
  // as None, a failing repr as the given fallback.
  std::string attr_repr(PyObject* o, PyObject* name, const char* fallback) {
    Ref value = Ref::steal(PyObject_GetAttr(o, name));
    if (!value) {
      PyErr_Clear();
      value = Ref::borrow(Py_None);
    }
    Ref repr = Ref::steal(PyObject_Repr(value.get()));
    std::string out;
    if (repr && lenient_utf8(repr.get(), out)) return out;
    PyErr_Clear();
    return fallback;
  }

  PyObject* ndarray_text(PyObject* o) {
    std::string text = "<ndarray shape=" + attr_repr(o, n_.shape, "<shape>") +
                       " dtype=" + attr_repr(o, n_.dtype, "<dtype>") + ">";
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
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (len - i == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (len - i == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return ascii_text(out);
}

class Normalizer {
 public:
  explicit Normalizer(const Names& n) : n_(n) {}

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

    Ref to_dict;
    const int found = lookup_attr(o, n_.to_dict, to_dict);
    if (found < 0) return nullptr;
    if (found) {
      Ref result = Ref::steal(call_no_args(to_dict.get()));
      if (result) return run(result.get());
      PyErr_Clear();
    }

    if (!PyType_Check(o)) {
      const int dc = is_dataclass(n_, o);
      if (dc < 0) {
        PyErr_Clear();
      } else if (dc) {
        if (PyObject* asdict = g_asdict.get()) {
          Ref d = Ref::steal(PyObject_CallOneArg(asdict, o));
          if (d) return run(d.get());
        }
        PyErr_Clear();
      }
    }

    if (PyDict_Check(o)) return convert_dict(o);
    if (PyList_Check(o)) return convert_list(o);
    if (PyTuple_Check(o)) return convert_tuple(o);
    if (PySet_Check(o)) return convert_set(o);

    if (datetime_loaded(n_) && PyDate_Check(o)) {
      PyObject* iso = PyObject_CallMethodObjArgs(o, n_.isoformat, nullptr);
      if (iso != nullptr) return iso;
      PyErr_Clear();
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
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }

    if (PyObject* decimal_type = g_decimal_type.get()) {
      const int r = PyObject_IsInstance(o, decimal_type);
      if (r < 0) return nullptr;
      if (r) {
        Ref f = Ref::steal(PyNumber_Float(o));
        if (f && PyFloat_Check(f.get()) && std::isfinite(PyFloat_AS_DOUBLE(f.get()))) return f.release();
        PyErr_Clear();
        return PyObject_Str(o);
      }
    } else {
      PyErr_Clear();
    }

    if (const NumpyTypes* np = numpy_types(n_)) {
      if (np->generic != nullptr) {
        const int r = PyObject_IsInstance(o, np->generic);
        if (r < 0) return nullptr;
        if (r) {
          Ref item = Ref::steal(PyObject_CallMethodObjArgs(o, n_.item, nullptr));
          if (item) return run(item.get());
          PyErr_Clear();
        }
      }
      if (np->ndarray != nullptr) {
        const int r = PyObject_IsInstance(o, np->ndarray);
        if (r < 0) return nullptr;
        if (r) {
          Ref list = Ref::steal(PyObject_CallMethodObjArgs(o, n_.tolist, nullptr));
          if (list) return run(list.get());
          PyErr_Clear();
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
};

// ---------------------------------------------------------------------------
// Compact text written straight from Python objects.
//
// Used where the result is certain to equal writing the converted JSON
// value: only built-in values whose conversion runs no Python code. On
// anything else it gives up (returns false, no exception left set) and the
// caller takes the general road. `exact_only` admits only the built-in types
// themselves, as needed before normalisation (a subclass might carry a
// "to_dict"); after normalisation str and int subclasses are plain values.

class StraightWriter {
 public:
  StraightWriter(std::string& out, bool exact_only) : out_(out), exact_only_(exact_only) {}

  bool write(PyObject* o, int depth) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return write_str(o);
    if (t == &PyLong_Type) return write_int(o);
    if (t == &PyFloat_Type) {
      json_text::append_float(out_, PyFloat_AS_DOUBLE(o));
      return true;
    }
    if (t == &PyDict_Type) return write_dict(o, depth);
    if (t == &PyList_Type) return write_items(reinterpret_cast<PyListObject*>(o)->ob_item, PyList_GET_SIZE(o), depth);
    if (o == Py_None) {
      out_ += "null";
      return true;
    }
    if (o == Py_True) {
      out_ += "true";
      return true;
    }
    if (o == Py_False) {
      out_ += "false";
      return true;
    }
    if (t == &PyTuple_Type) {
      return write_items(reinterpret_cast<PyTupleObject*>(o)->ob_item, PyTuple_GET_SIZE(o), depth);
    }
    if (!exact_only_) {
      if (PyUnicode_Check(o)) return write_str(o);
      if (PyLong_Check(o)) return write_int(o);
    }
    return false;
  }

  bool ascii() const noexcept { return ascii_; }

 private:
  // Deeper input goes the general road, which raises RecursionError at the
  // interpreter's limit.
  static constexpr int kMaxDepth = 256;

  struct Entry {
    std::string_view key;
    PyObject* value;
  };

  bool write_str(PyObject* s) {
    std::string_view v;
    if (!utf8_view(s, v)) {
      PyErr_Clear();
      return false;
    }
    if (!PyUnicode_IS_ASCII(s)) ascii_ = false;
    json_text::append_quoted(out_, v);
    return true;
  }

  bool write_int(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    char buf[24];
    if (overflow == 0) {
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, r.ptr);
      return true;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
    return true;
  }

  bool write_items(PyObject* const* items, Py_ssize_t n, int depth) {
    if (depth >= kMaxDepth) return false;
    out_ += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i != 0) out_ += ',';
      if (!write(items[i], depth + 1)) return false;
    }
    out_ += ']';
    return true;
  }

  bool write_dict(PyObject* o, int depth) {
    if (depth >= kMaxDepth) return false;
    const std::size_t base = entries_.size();
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (exact_only_ ? !PyUnicode_CheckExact(k) : !PyUnicode_Check(k)) return false;
      std::string_view key;
      if (!utf8_view(k, key)) {
        PyErr_Clear();
        return false;
      }
      if (!PyUnicode_IS_ASCII(k)) ascii_ = false;
      entries_.push_back({key, v});
    }
    const std::size_t end = entries_.size();
    std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(base), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    out_ += '{';
    // Indexes, not iterators: nested dictionaries grow the vector.
    for (std::size_t i = base; i < end; ++i) {
      if (i != base) out_ += ',';
      json_text::append_quoted(out_, entries_[i].key);
      out_ += ':';
      if (!write(entries_[i].value, depth + 1)) return false;
    }
    out_ += '}';
    entries_.resize(base);
    return true;
  }

  std::string& out_;
  bool exact_only_;
  bool ascii_ = true;
  std::vector<Entry> entries_;
};

bool dumps_text(PyObject* obj, std::string& out, bool& ascii) {
  {
    StraightWriter w(out, /*exact_only=*/true);
    if (w.write(obj, 0)) {
      ascii = w.ascii();
      return true;
    }
  }
  out.clear();
  const Names* n = names();
  if (n == nullptr) return false;
  Ref normalized = Ref::steal(Normalizer(*n).run(obj));
  if (!normalized) return false;
  {
    StraightWriter w(out, /*exact_only=*/false);
    if (w.write(normalized.get(), 0)) {
      ascii = w.ascii();
      return true;
    }
  }
  out.clear();
  Owned value;
  if (!direct_or_raise(normalized.get(), *value)) return false;
  json_text::append_compact(out, *value);
  ascii = false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations. Memory exhaustion inside C++ containers is raised as
// MemoryError like any allocation failure of the interpreter.

PyObject* value_to_pyobject(const Json& value) {
  try {
    PyObject* r = to_python(value);
    PyObject* failure = r == nullptr ? PyErr_Occurred() : nullptr;
    if (failure != nullptr && failure != PyExc_ValueError && failure != PyExc_MemoryError) {
      // A text that is not UTF-8 and the like: the converter's ValueError.
      Ref text = take_error_text();
      if (text) {
        PyErr_SetObject(PyExc_ValueError, text.get());
      } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ValueError, "JSON value cannot be converted to Python");
      }
    }
    return r;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

bool from_python_direct(PyObject* obj, Json& out) {
  try {
    return direct_or_raise(obj, out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

bool value_from_pyobject(PyObject* obj, Json& out) {
  try {
    {
      ReleaseUnlessKept partial(out);
      Direct d;
      if (d.convert(obj, out)) return partial.keep();
    }
    PyErr_Clear();
    out = nullptr;
    const Names* n = names();
    if (n == nullptr) return false;
    Ref normalized = Ref::steal(Normalizer(*n).run(obj));
    if (!normalized) return false;
    return direct_or_raise(normalized.get(), out);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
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
  try {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    return Jsonable(*n, seen).run(obj, depth);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* to_jsonable(PyObject* obj) {
  SeenSet seen;
  return to_jsonable_inner(obj, seen, 0);
}

PyObject* normalize_python_json(PyObject* obj) {
  try {
    const Names* n = names();
    if (n == nullptr) return nullptr;
    return Normalizer(*n).run(obj);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

bool dumps_http_json(PyObject* obj, std::string& out) {
  try {
    out.clear();
    bool ascii = false;
    return dumps_text(obj, out, ascii);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

PyObject* dumps_http_json(PyObject* obj) {
  // The text is built in a buffer kept between calls, so that large bodies
  // do not grow (copy and fault in) a fresh buffer every time; a buffer
  // beyond kKeptScratch is given back. Re-entrant calls (from dump methods
  // run while normalising) are safe: the buffer holds text only while no
  // Python code runs.
  static std::string scratch;
  constexpr std::size_t kKeptScratch = std::size_t{16} << 20;
  struct Release {
    std::string& s;
    ~Release() {
      if (s.capacity() > kKeptScratch) {
        std::string().swap(s);
      } else {
        s.clear();
      }
    }
  } release{scratch};
  try {
    scratch.clear();
    bool ascii = false;
    if (!dumps_text(obj, scratch, ascii)) return nullptr;
    return ascii ? ascii_text(scratch) : utf8_text(scratch);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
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
  try {
    if (!PyDict_Check(obj)) {
      PyObject* map_abc = g_mapping_abc.get();
      if (map_abc == nullptr) return false;
      const int r = PyObject_IsInstance(obj, map_abc);
      if (r < 0) return false;
      if (r == 0) {
        PyErr_SetString(PyExc_ValueError, cannot_convert(obj, "Mapping").c_str());
        return false;
      }
    }
    Owned value;
    if (!direct_or_raise(obj, *value)) return false;
    for (auto& [key, item] : value->get_ref<JsonMap&>()) out.emplace(key, std::move(item));
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

}  // namespace json_bridge
