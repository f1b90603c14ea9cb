// Record classes: final Python classes that each own one core record and
// convert it to and from Python through the record's JSON form. One class
// builder serves every record; a class is a small tag type naming its
// record and its Python name:
//
//   struct ObjectiveSpecPy {
//     using Record = data::ObjectiveSpec;
//     static constexpr const char* kPythonName = "ObjectiveSpec";
//   };
//
// and its registration row is `cls("ObjectiveSpec", kRecordConstructor,
// &record_class::type<ObjectiveSpecPy>)`.
//
// Members: the keyword-only constructor, static `from_dict(payload)`,
// `to_dict`/`model_dump`/`dict` (one function: the record's JSON value as a
// dict, keys sorted), `__repr__` ("Name(" compact JSON in declaration order
// ")"), and attribute read/write through the record's JSON form.
//
// Two optional members of the tag type change that: `static Json
// dict_value(const Record&)` gives the dict of the three dict methods when
// it is not the record's JSON value, and `static std::vector<PyMethodDef>
// methods()` (of record_method<>()) adds methods after the frame's own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "frame.hpp"
#include "json_bridge.hpp"
#include "py_dict_sink.hpp"
#include "records.hpp"

namespace record_class {

using Json = nlohmann::json;

// What the builder needs of one record type, type-erased.
struct RecordOps {
  const char* python_name;
  std::size_t size;
  // The field table, for reading one attribute without writing the whole
  // record; nullptr when the JSON form is not known field by field.
  const records::RecordDesc* desc;
  // Constructs a record in `storage` read from `v`; on failure nothing is
  // constructed and `error` holds the reader's text.
  bool (*read_into)(const Json& v, void* storage, std::string& error);
  // Reads `v` and, only when that succeeds, replaces *record with it.
  bool (*replace)(const Json& v, void* record, std::string& error);
  void (*destroy)(void* record) noexcept;
  void (*write)(records::Sink& s, const void* record);
  // The dict form when it is not the JSON value; nullptr otherwise.
  Json (*dict_value)(const void* record);
  // Further methods of the class; nullptr when it has none.
  std::vector<PyMethodDef> (*extra_methods)();
  // The field names as interned strs, in table order, made on the first
  // attribute access (record_class.cpp); kept for the process.
  mutable PyObject** field_names = nullptr;
};

// The Python object of every record class: the record is held in place,
// followed (for records read field by field) by one slot per field holding
// the Python value of the field as last read: an immutable value (str, int,
// float, bool, None) is handed out again, a small container is copied for
// each read, so that reading a field again costs no conversion. An
// assignment to the field empties its slot.
struct Object {
  PyObject_HEAD
  frame::BorrowFlag flag;
  const RecordOps* ops;  // null until the record is constructed
  alignas(std::max_align_t) unsigned char storage[sizeof(std::max_align_t)];

  void* record() noexcept { return storage; }
};

namespace detail {

template <class R>
bool read_into(const Json& v, void* storage, std::string& error) {
  R* r = new (storage) R{};
  if (records::Codec<R>::read(v, *r, error)) return true;
  r->~R();
  return false;
}

template <class R>
bool replace(const Json& v, void* record, std::string& error) {
  R fresh{};
  if (!records::Codec<R>::read(v, fresh, error)) return false;
  *static_cast<R*>(record) = std::move(fresh);
  return true;
}

template <class R>
void destroy(void* record) noexcept {
  static_cast<R*>(record)->~R();
}

template <class R>
void write(records::Sink& s, const void* record) {
  records::Codec<R>::write(s, *static_cast<const R*>(record));
}

template <class R>
const records::RecordDesc* desc_of() {
  if constexpr (records::detail::is_record<R>::value) {
    return &records::Codec<R>::desc();
  } else {
    return nullptr;
  }
}

template <class P>
Json dict_value(const void* record) {
  return P::dict_value(*static_cast<const typename P::Record*>(record));
}

template <class P>
constexpr Json (*dict_value_of())(const void*) {
  if constexpr (requires(const typename P::Record& r) { P::dict_value(r); }) {
    return &dict_value<P>;
  } else {
    return nullptr;
  }
}

template <class P>
constexpr std::vector<PyMethodDef> (*methods_of())() {
  if constexpr (requires { P::methods(); }) {
    return &P::methods;
  } else {
    return nullptr;
  }
}

// Holds a shared borrow of an object's record for its lifetime; refuses an
// object that holds no record.
class SharedRecord {
 public:
  explicit SharedRecord(PyObject* self);
  const void* get() const noexcept { return record_; }

 private:
  Object& object_;
  frame::Borrow borrow_;
  const void* record_;
};

// Type-erased workers (record_class.cpp).
PyObject* construct(const RecordOps& ops, PyTypeObject* type, PyObject* args, PyObject* kwargs,
                    const frame::Signature& sig);
PyObject* from_dict(const RecordOps& ops, PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, const frame::Signature& sig);
PyTypeObject* create(const RecordOps& ops, newfunc new_entry, PyCFunction from_dict_entry);

}  // namespace detail

template <class P>
const RecordOps& ops() {
  using R = typename P::Record;
  static_assert(alignof(R) <= alignof(std::max_align_t));
  static const RecordOps kOps{P::kPythonName,    sizeof(R),        detail::desc_of<R>(),
                              &detail::read_into<R>, &detail::replace<R>, &detail::destroy<R>,
                              &detail::write<R>,     detail::dict_value_of<P>(), detail::methods_of<P>()};
  return kOps;
}

// The class's type object, created on the first request and kept for the
// process (borrowed); nullptr with an exception set on failure.
template <class P>
PyTypeObject* type() noexcept;

namespace detail {
// Returns nullptr, the failure of a normaliser's conversion left set; a
// RecursionError (a payload that contains itself or is nested too deep) is
// raised again as ValueError with the same text. Not noexcept: the text of
// a RecursionError subclass is its own __str__, Python code that may end
// the thread at exit, whose unwind must pass.
PyObject* normalize_failed();
}  // namespace detail

// A record normaliser: the payload read as R by the direct conversion (no
// normalising retry) and written back as a dict in declaration order;
// nullptr with the exception set on failure. Every refusal of the payload is
// a ValueError, a too deep one included, although the bridge's conversions
// raise RecursionError for it elsewhere (record classes, JSON utilities):
// callers of a normaliser check data and catch one exception class. The
// direct conversion is the same for all normalisers, the trace ones
// included: a set or another sequence is read as an array, not refused.
template <class R>
PyObject* normalize(PyObject* payload) {
  json_bridge::Owned v;
  if (!json_bridge::from_python_direct(payload, *v)) return detail::normalize_failed();
  R record{};
  std::string error;
  if (!records::Codec<R>::read(*v, record, error)) frame::raise(PyExc_ValueError, error);
  PyObject* out = py_dict_sink::to_python(record, py_dict_sink::KeyOrder::Declaration);
  return out != nullptr ? out : detail::normalize_failed();
}

namespace detail {

template <class P>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return frame::guard(P::kPythonName, [&]() -> PyObject* {
    static const frame::Signature sig =
        frame::Signature::parse("(**kwargs)", fmt::format("{}.__new__()", P::kPythonName));
    return construct(ops<P>(), type, args, kwargs, sig);
  });
}

template <class P>
PyObject* from_dict_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return frame::guard("from_dict", [&]() -> PyObject* {
    static const frame::Signature sig =
        frame::Signature::parse("(payload)", fmt::format("{}.from_dict()", P::kPythonName));
    PyTypeObject* t = type<P>();
    if (t == nullptr) return nullptr;
    return from_dict(ops<P>(), t, args, nargs, kwnames, sig);
  });
}

}  // namespace detail

template <class P>
PyTypeObject* type() noexcept {
  static PyTypeObject* made = nullptr;
  if (made == nullptr) {
    PyObject* t = frame::guard(P::kPythonName, [&]() -> PyObject* {
      return reinterpret_cast<PyObject*>(detail::create(
          ops<P>(), &detail::new_entry<P>,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::from_dict_entry<P>))));
    });
    made = reinterpret_cast<PyTypeObject*>(t);
  }
  return made;
}

// A method of record class P that reads the record: its text signature
// starts with "$self", and the body runs with a shared borrow of the record.
template <class P>
struct RecordMethod {
  using Owner = P;
  const char* name;
  const char* signature;
  PyObject* (*body)(const typename P::Record& record, frame::Args& args);
};

namespace detail {

template <const auto& M>
PyObject* record_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  using P = typename std::remove_cvref_t<decltype(M)>::Owner;
  return frame::guard(M.name, [&]() -> PyObject* {
    static const frame::Signature sig =
        frame::Signature::parse(M.signature, fmt::format("{}.{}()", P::kPythonName, M.name));
    frame::Args a;
    if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
    SharedRecord record(self);
    return M.body(*static_cast<const typename P::Record*>(record.get()), a);
  });
}

}  // namespace detail

// The PyMethodDef of record method M (a static constexpr RecordMethod<P>).
template <const auto& M>
PyMethodDef record_method() {
  static const std::string doc = std::string(M.name) + M.signature + "\n--\n\n";
  PyMethodDef def{};
  def.ml_name = M.name;
  def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::record_method_entry<M>));
  def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  def.ml_doc = doc.c_str();
  return def;
}

// A new object of class P holding `record` as it is, without going through
// its JSON form.
template <class P>
PyObject* wrap(typename P::Record record) {
  PyTypeObject* t = type<P>();
  if (t == nullptr) throw frame::PyErrSet{};
  frame::Ref obj = frame::check_ref(t->tp_alloc(t, 0));  // zero-filled: no record yet
  auto* o = reinterpret_cast<Object*>(obj.get());
  new (o->record()) typename P::Record(std::move(record));
  o->ops = &ops<P>();
  return obj.release();
}

}  // namespace record_class
