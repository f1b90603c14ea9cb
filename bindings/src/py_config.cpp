/*
 * Wraps the config and models layers for Python. Arguments that are JSON values go through the
 * strict from_python_direct into json_bridge::Owned holders, and results return through
 * value_to_pyobject. Failed CoreResults are raised through frame::unwrap or raise_core_err; a
 * failed records::from_json becomes ValueError. Lists are filled with PyList_SET_ITEM, which takes
 * over each new item reference. str_sequence_arg is the one helper exported from this file, used
 * here for the seed split.
 */
#include "py_config.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "frame/json_bridge.hpp"
#include "models.hpp"
#include "records.hpp"

namespace py_config {
namespace {

using Json = nlohmann::json;

// Configuration arguments take the strict conversion only: a value that
// JSON cannot hold as it stands (bytes, a date, a non-text key) is refused
// rather than silently rewritten.
json_bridge::Owned direct_arg(const frame::Args& a, std::size_t i) {
  // Owned holds the Json value; *v is what the conversion fills in.
  json_bridge::Owned v;
  // A failed conversion has already set the Python error.
  if (!json_bridge::from_python_direct(a[i], *v)) throw frame::PyErrSet{};
  return v;
}

// unwrap raises on an error; otherwise the JSON value is converted into Python objects.
PyObject* json_result(CoreResult<Json>&& r) { return json_bridge::value_to_pyobject(frame::unwrap(std::move(r))); }

// A check that only fails: None on success, the mapped error otherwise.
PyObject* none_or_raise(CoreResult<void>&& r) {
  if (!r) frame::raise_core_err(r.error());
  return frame::none();
}

PyObject* opt_text(const std::optional<std::string>& s) { return s ? frame::to_py(*s) : frame::none(); }

PyObject* text_list(const std::vector<std::string>& items) {
  // Every slot starts NULL; if a later conversion throws, the Ref frees the list, and list
  // deallocation skips the NULL slots.
  frame::Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // check throws on a failed conversion; otherwise SET_ITEM takes the new reference, so nothing
    // else is decremented.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), frame::check(frame::to_py(items[i])));
  }
  return list.release();
}

}  // namespace

std::vector<std::string> str_sequence_arg(const frame::Args& a, std::size_t i) {
  PyObject* obj = a[i];
  // A str passes PySequence_Check, so it is refused first with its own TypeError message.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str is not taken as a sequence of str");
    frame::fail_arg(a, i);
  }
  if (!PySequence_Check(obj)) frame::fail_arg_type(a, i, "Sequence");
  const Py_ssize_t n = PySequence_Size(obj);
  // A negative size means the length call failed and its error is already set.
  if (n < 0) frame::fail_arg(a, i);
  // The length is the object's own claim: it sizes no allocation beyond a
  // modest head start, and the items are counted as they come.
  constexpr Py_ssize_t kMaxReserve = 4096;
  std::vector<std::string> out;
  // For example, an object claiming n = 1000000 reserves only 4096 slots; every item it then
  // yields is still collected.
  out.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve)));
  // Ref::steal takes over the new iterator reference; a NULL result means the object could not be
  // iterated.
  frame::Ref it = frame::Ref::steal(PyObject_GetIter(obj));
  if (!it) frame::fail_arg(a, i);
  // PyIter_Next returns NULL both at the end and on an error, so the loop ends either way; the
  // check after the loop tells the two apart.
  while (frame::Ref item = frame::Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) {
      // The type's own name, as the interpreter prints it ("int", not "builtins.int").
      const char* type_name = Py_TYPE(item.get())->tp_name;
      // For example, "decimal.Decimal" is shortened to "Decimal"; a name with no dot is used as
      // is.
      if (const char* dot = std::strrchr(type_name, '.')) type_name = dot + 1;
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", type_name);
      frame::fail_arg(a, i);
    }
    Py_ssize_t len = 0;
    // Fails for a str that cannot be encoded in UTF-8, such as one with lone surrogates.
    const char* p = PyUnicode_AsUTF8AndSize(item.get(), &len);
    if (p == nullptr) frame::fail_arg(a, i);
    // The copy uses the explicit length, so embedded NUL characters are kept.
    out.emplace_back(p, static_cast<std::size_t>(len));
  }
  // An error here came from the iterator, not from reaching the end.
  if (PyErr_Occurred()) frame::fail_arg(a, i);
  return out;
}

// ------------------------------------------------------ configuration documents

PyObject* parse_toml(frame::Args& a) { return json_result(config::parse_toml(frame::str_arg(a, 0))); }

PyObject* load_toml(frame::Args& a) {
  // path_arg requires a path; there is no optional form here.
  return json_result(config::load_toml(frame::path_arg(a, 0)));
}

PyObject* deep_merge(frame::Args& a) {
  // base is merged in place in its converted copy, so the caller's Python object is never changed;
  // overrides is only read.
  json_bridge::Owned base = direct_arg(a, 0);
  const json_bridge::Owned overrides = direct_arg(a, 1);
  config::deep_merge(*base, *overrides);
  return json_bridge::value_to_pyobject(*base);
}

// All four sources are optional strs; resolve_config_value picks among them.
PyObject* resolve_config_value(frame::Args& a) {
  const auto cli = frame::opt_str_arg(a, 0);
  const auto env = frame::opt_str_arg(a, 1);
  const auto file = frame::opt_str_arg(a, 2);
  const auto fallback = frame::opt_str_arg(a, 3);
  const config::ResolvedValue r = config::resolve_config_value(cli, env, file, fallback);

  frame::Ref dict = frame::check_ref(PyDict_New());
  // Takes a new reference: check_ref throws on NULL before anything is inserted, and the Ref drops
  // its reference once the dict holds its own.
  const auto set = [&](const char* key, PyObject* value) {
    frame::Ref v = frame::check_ref(value);
    if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) throw frame::PyErrSet{};
  };
  set("value", opt_text(r.value));
  set("cli_value", opt_text(r.cli_value));
  set("config_value", opt_text(r.config_value));
  set("cli_overrides_config", frame::to_py(r.cli_overrides_config));
  // Keys are always inserted in the order value, cli_value, config_value, cli_overrides_config.
  return dict.release();
}

PyObject* validate_overrides(frame::Args& a) {
  // Both values are only read; the result is None when the overrides pass validation.
  const json_bridge::Owned base = direct_arg(a, 0);
  const json_bridge::Owned overrides = direct_arg(a, 1);
  return none_or_raise(config::validate_overrides(*base, *overrides));
}

// ------------------------------------------------------------- expansion

PyObject* resolve_seeds(frame::Args& a) { return text_list(config::resolve_seeds(*direct_arg(a, 0))); }

PyObject* split_train_validation(frame::Args& a) {
  const std::vector<std::string> seeds = str_sequence_arg(a, 0);
  const double ratio = frame::f64_arg(a, 1);
  // The ratio is passed to split_train_validation without any range check here.
  const auto [train, validation] = config::split_train_validation(seeds, ratio);
  frame::Ref first = frame::check_ref(text_list(train));
  frame::Ref second = frame::check_ref(text_list(validation));
  // PyTuple_Pack takes its own references to both lists, so first and second release theirs on
  // return.
  return frame::check(PyTuple_Pack(2, first.get(), second.get()));
}

PyObject* resolve_seed_spec(frame::Args& a) {
  // The spec is converted strictly, and a failed resolution is raised through unwrap.
  const std::vector<std::int64_t> seeds = frame::unwrap(config::resolve_seed_spec(*direct_arg(a, 0)));
  frame::Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(seeds.size())));
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Each seed becomes a Python int from its 64-bit value.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), frame::check(frame::to_py(seeds[i])));
  }
  return list.release();
}

PyObject* expand_config(frame::Args& a) {
  const json_bridge::Owned minimal = direct_arg(a, 0);
  // Default-constructed, and used as is when the second argument is None.
  config::OptimizationDefaults defaults;
  if (a[1] != Py_None) {
    // Read from the converted value only (a mapping or a sequence), never
    // from an object's attributes.
    auto read = records::from_json<config::OptimizationDefaults>(*direct_arg(a, 1));
    // The message from records::from_json becomes the ValueError text.
    if (!read) frame::raise(PyExc_ValueError, read.error().message);
    defaults = std::move(read).value();
  }
  // The expansion result, or its error, goes through json_result.
  return json_result(config::expand_config(*minimal, defaults));
}

PyObject* expand_eval_config(frame::Args& a) { return json_result(config::expand_eval_config(*direct_arg(a, 0))); }

PyObject* expand_gepa_config(frame::Args& a) { return json_result(config::expand_gepa_config(*direct_arg(a, 0))); }

// One strict JSON argument in, one JSON result out, like the two expansion functions above.
PyObject* gepa_candidate_to_initial_candidate(frame::Args& a) {
  return json_result(config::gepa_candidate_to_initial_candidate(*direct_arg(a, 0)));
}

// Returns a Python bool; the argument must still convert strictly to JSON.
PyObject* is_minimal_config(frame::Args& a) { return frame::to_py(config::is_minimal_config(*direct_arg(a, 0))); }

// ------------------------------------------------------------------ models

PyObject* normalize_model_identifier(frame::Args& a) {
  const auto model = frame::str_arg(a, 0);
  // Checked for its type only; every name is normalised the same way.
  (void)frame::bool_arg(a, 1);
  // unwrap raises the mapped error for a name that cannot be normalised.
  return frame::to_py(frame::unwrap(models::normalize_model_identifier(model)));
}

PyObject* detect_model_provider(frame::Args& a) {
  return frame::to_py(frame::unwrap(models::detect_model_provider(frame::str_arg(a, 0))));
}

// Takes no arguments; the models table is converted to Python objects at every call.
PyObject* supported_models(frame::Args&) { return json_bridge::value_to_pyobject(models::supported_models()); }

}  // namespace py_config
