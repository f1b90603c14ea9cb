// TaskDatasetRegistry: dataset descriptors with their Python loaders, and the
// loaded datasets cached per (id, version, default split).
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "frame/json_bridge.hpp"
#include "frame/record_class.hpp"
#include "py_container.hpp"

namespace py_container {
namespace {

using container::TaskDatasetSpec;
using frame::PyErrSet;
using frame::Ref;

// A descriptor argument: anything the bridge turns into a TaskDatasetSpec.
TaskDatasetSpec spec_arg(const frame::Args& a, std::size_t i) {
  // Conversion has two steps: the bridge turns the Python object into JSON and propagates any
  // Python error it set, then from_json reads the record. A record that does not fit raises
  // ValueError with the reader's message.
  json_bridge::Owned v;
  if (!json_bridge::value_from_pyobject(a[i], *v)) throw PyErrSet{};
  auto r = records::from_json<TaskDatasetSpec>(*v);
  if (!r) frame::raise(PyExc_ValueError, r.error().message);
  return std::move(r).value();
}

// Each call builds a new Python TaskDatasetSpec instance from the spec it takes by value, so list
// and describe pass a copy and the registered entry stays intact.
PyObject* spec_object(TaskDatasetSpec spec) { return record_class::wrap<TaskDatasetSpecPy>(std::move(spec)); }

struct TaskDatasetRegistryPy {
  static constexpr const char* kPythonName = "TaskDatasetRegistry";

  // One registration holds the validated descriptor, a strong reference to the loader callable,
  // and whether that loader's results are cached.
  struct Registered {
    TaskDatasetSpec spec;
    Ref loader;
    bool cache = true;
  };
  using CacheKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

  // Keyed by descriptor id, so registering an id again replaces the earlier descriptor and loader;
  // cache entries already stored under that id are left in place.
  std::map<std::string, Registered> datasets;
  // Loader results are keyed by the resolved id, version and default split, so two get calls that
  // resolve to the same triple share one object even when other descriptor fields differ.
  std::map<CacheKey, Ref> cache;

  static TaskDatasetRegistryPy construct(frame::Args&) { return {}; }
  static std::vector<PyMethodDef> methods();
};

[[noreturn]] void not_registered(std::string_view id) {
  frame::raise(PyExc_ValueError, fmt::format("Dataset not registered: {}", id));
}

PyObject* register_(TaskDatasetRegistryPy& self, frame::Args& a) {
  const bool cache = frame::bool_arg(a, 2);
  TaskDatasetSpec spec = spec_arg(a, 0);
  // Validation runs before anything is stored, so a rejected descriptor leaves any existing entry
  // for that id untouched.
  if (auto valid = spec.validate(); !valid) frame::raise_core_err(valid.error());
  // The id is copied out first because spec is moved into the entry in the same call, and argument
  // evaluation order could otherwise let the move happen before spec.id is read.
  std::string id = spec.id;
  self.datasets.insert_or_assign(std::move(id),
                                 TaskDatasetRegistryPy::Registered{std::move(spec), Ref::borrow(a[1]), cache});
  return frame::none();
}

PyObject* get(TaskDatasetRegistryPy& self, frame::Args& a) {
  TaskDatasetSpec resolved;
  const TaskDatasetRegistryPy::Registered* entry = nullptr;
  // A plain id string takes the registered descriptor as it is. Any other argument is read as a
  // descriptor whose id selects the entry and whose fields are merged with the registered ones.
  if (PyUnicode_Check(a[0])) {
    const std::string id(frame::str_arg(a, 0));
    auto it = self.datasets.find(id);
    if (it == self.datasets.end()) not_registered(id);
    entry = &it->second;
    resolved = entry->spec;
  } else {
    const TaskDatasetSpec given = spec_arg(a, 0);
    auto it = self.datasets.find(given.id);
    if (it == self.datasets.end()) not_registered(given.id);
    entry = &it->second;
    resolved = entry->spec.merge_with(given);
  }
  // The key comes from the resolved descriptor, so a merged descriptor that changes the version or
  // default split gets its own cache slot.
  TaskDatasetRegistryPy::CacheKey key{resolved.id, resolved.version, resolved.default_split};
  if (entry->cache) {
    // On a hit, a new reference to the cached object is returned and the loader is not called.
    if (auto hit = self.cache.find(key); hit != self.cache.end()) return Ref(hit->second).release();
  }
  // The registry stays held exclusively through the loader: a loader that
  // comes back into it is refused rather than seeing it half changed.
  Ref loader = entry->loader;
  // The loader reference and cache flag are copied out, so nothing after the loader call reads
  // through the entry pointer.
  const bool cache = entry->cache;
  Ref spec = frame::check_ref(spec_object(std::move(resolved)));
  // The loader is called with the one TaskDatasetSpec instance; if it raises, the exception
  // propagates and nothing is cached.
  Ref result = frame::check_ref(PyObject_CallFunctionObjArgs(loader.get(), spec.get(), nullptr));
  // Only successful results are stored, replacing any object already under the same key.
  if (cache) self.cache.insert_or_assign(std::move(key), result);
  return result.release();
}

PyObject* list(TaskDatasetRegistryPy& self, frame::Args&) {
  // The list holds one TaskDatasetSpec instance per registered id, in the map's sorted id order.
  Ref out = frame::check_ref(PyList_New(0));
  for (const auto& [id, entry] : self.datasets) {
    Ref item = frame::check_ref(spec_object(entry.spec));
    if (PyList_Append(out.get(), item.get()) < 0) throw PyErrSet{};
  }
  return out.release();
}

// Returns the registered descriptor without any merging; an unknown id raises the same ValueError
// as get.
PyObject* describe(TaskDatasetRegistryPy& self, frame::Args& a) {
  const std::string id(frame::str_arg(a, 0));
  auto it = self.datasets.find(id);
  if (it == self.datasets.end()) not_registered(id);
  return spec_object(it->second.spec);
}

// Stateless helper: it reads a descriptor and an optional split name and returns the core's
// ensure_split result converted to Python, raising the mapped core error on failure.
PyObject* ensure_split(frame::Args& a) {
  const TaskDatasetSpec spec = spec_arg(a, 0);
  const auto split = frame::opt_str_arg(a, 1);
  return frame::check(frame::to_py(frame::unwrap(container::datasets::ensure_split(spec, split))));
}

// Passes the seed and the optional cardinality straight to the core's normalise_seed and returns
// its value.
PyObject* normalise_seed(frame::Args& a) {
  const auto seed = frame::i64_arg(a, 0);
  const auto cardinality = frame::opt_int_arg<std::int64_t>(a, 1);
  return frame::to_py(container::datasets::normalise_seed(seed, cardinality));
}

// register and get change the registry and so take exclusive access; list and describe only read
// and take shared access.
constexpr frame::Method<TaskDatasetRegistryPy> kRegister{"register", "($self, spec, loader, cache=True)",
                                                         frame::Access::Exclusive, &register_};
constexpr frame::Method<TaskDatasetRegistryPy> kGet{"get", "($self, spec)", frame::Access::Exclusive, &get};
constexpr frame::Method<TaskDatasetRegistryPy> kList{"list", "($self)", frame::Access::Shared, &list};
constexpr frame::Method<TaskDatasetRegistryPy> kDescribe{"describe", "($self, dataset_id)", frame::Access::Shared,
                                                         &describe};

constexpr frame::StaticMethod<TaskDatasetRegistryPy> kEnsureSplit{"ensure_split", "(spec, split=None)",
                                                                  &ensure_split};
constexpr frame::StaticMethod<TaskDatasetRegistryPy> kNormaliseSeed{"normalise_seed", "(seed, cardinality=None)",
                                                                    &normalise_seed};

std::vector<PyMethodDef> TaskDatasetRegistryPy::methods() {
  return {frame::method<kRegister>(),           frame::method<kGet>(),
          frame::method<kList>(),               frame::method<kDescribe>(),
          frame::static_method<kEnsureSplit>(), frame::static_method<kNormaliseSeed>()};
}

}  // namespace

// The framework builds this Python type object from TaskDatasetRegistryPy.
PyTypeObject* task_dataset_registry_type() noexcept { return frame::class_type<TaskDatasetRegistryPy>(); }

}  // namespace py_container
