#include "py_files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "frame/json_bridge.hpp"
#include "text.hpp"
#include "utils.hpp"

namespace py_files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using frame::path_arg;

// Path bytes that are not UTF-8 must not make the call fail: they are
// shown with U+FFFD instead.
PyObject* path_to_py(const fs::path& p) { return frame::to_py(text::utf8_lossy(p.native())); }

PyObject* opt_path_to_py(const std::optional<fs::path>& p) { return p ? path_to_py(*p) : frame::none(); }

PyObject* path_list_to_py(const std::vector<fs::path>& paths) {
  frame::Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(paths.size())));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), frame::check(path_to_py(paths[i])));
  }
  return list.release();
}

PyObject* text_list_to_py(const std::vector<std::string>& items) {
  frame::Ref list = frame::check_ref(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), frame::check(frame::to_py(items[i])));
  }
  return list.release();
}

// JSON arguments that may hold dates, bytes, non-text keys and the like:
// the bridge normalises them when the strict conversion refuses.
json_bridge::Owned bridge_arg(const frame::Args& a, std::size_t i) {
  json_bridge::Owned v;
  if (!json_bridge::value_from_pyobject(a[i], *v)) throw frame::PyErrSet{};
  return v;
}

// Operating-system failures reach Python as ValueError with the system's
// text (and the temporary path where the write adds it).
// A check that only fails: None on success, the mapped error otherwise.
PyObject* none_or_raise(CoreResult<void>&& r) {
  if (!r) frame::raise_core_err(r.error());
  return frame::none();
}

PyObject* os_result(utils::OsResult&& r) {
  if (!r) frame::raise(PyExc_ValueError, r.error().message);
  return frame::none();
}

}  // namespace

PyObject* strip_json_comments(frame::Args& a) {
  return frame::to_py(utils::strip_json_comments(frame::str_arg(a, 0)));
}

PyObject* create_and_write_json(frame::Args& a) {
  const fs::path path = path_arg(a, 0);
  const json_bridge::Owned content = bridge_arg(a, 1);
  return os_result(utils::create_and_write_json(path, *content));
}

PyObject* load_json_to_dict(frame::Args& a) {
  // The text is read straight into Python objects, as load_json_to_value
  // reads it: as it is, then without comments; what it would give an empty
  // object for gives an empty dict.
  const auto text = utils::read_regular_file(path_arg(a, 0));
  if (!text) return PyDict_New();
  json_text::ReadError error;
  PyObject* r = json_bridge::text_to_pyobject(*text, error);
  if (r != nullptr || error.message.empty()) return r;  // a value, or a Python exception
  const auto stripped = utils::json_without_comments(*text);
  if (!stripped) return PyDict_New();
  error = {};
  r = json_bridge::text_to_pyobject(*stripped, error);
  if (r == nullptr && !error.message.empty()) return PyDict_New();
  return r;
}

PyObject* deep_update(frame::Args& a) {
  // Both arguments are converted into fresh values, so the caller's objects
  // stay as they were; the result is a new object.
  json_bridge::Owned base = bridge_arg(a, 0);
  const json_bridge::Owned overrides = bridge_arg(a, 1);
  if (auto r = config::deep_update(*base, *overrides); !r) frame::raise_core_err(r.error());
  return json_bridge::value_to_pyobject(*base);
}

PyObject* repo_root(frame::Args&) { return opt_path_to_py(utils::repo_root()); }
PyObject* orvan_home_dir(frame::Args&) { return path_to_py(utils::orvan_home_dir()); }
PyObject* orvan_user_config_path(frame::Args&) { return path_to_py(utils::orvan_user_config_path()); }
PyObject* orvan_container_config_path(frame::Args&) { return path_to_py(utils::orvan_container_config_path()); }
PyObject* orvan_bin_dir(frame::Args&) { return path_to_py(utils::orvan_bin_dir()); }

PyObject* is_file_type(frame::Args& a) {
  const fs::path path = path_arg(a, 0);
  const auto ext = frame::str_arg(a, 1);
  return frame::to_py(utils::is_file_type(path, ext));
}

PyObject* validate_file_type(frame::Args& a) {
  const fs::path path = path_arg(a, 0);
  const auto ext = frame::str_arg(a, 1);
  return none_or_raise(utils::validate_file_type(path, ext));
}

PyObject* is_hidden_path(frame::Args& a) {
  const fs::path path = path_arg(a, 0);
  const fs::path root = path_arg(a, 1);
  return frame::to_py(utils::is_hidden_path(path, root));
}

// The name and the directory names below are joined into paths.
PyObject* get_bin_path(frame::Args& a) { return opt_path_to_py(utils::get_bin_path(path_arg(a, 0).native())); }

PyObject* get_home_config_file_paths(frame::Args& a) {
  const fs::path dir_name = path_arg(a, 0);
  const auto ext = frame::str_arg(a, 1);
  return path_list_to_py(utils::get_home_config_file_paths(dir_name.native(), ext));
}

PyObject* find_config_path(frame::Args& a) {
  const fs::path bin = path_arg(a, 0);
  const fs::path subdir = path_arg(a, 1);
  const fs::path file = path_arg(a, 2);
  return opt_path_to_py(utils::find_config_path(bin, subdir.native(), file.native()));
}

PyObject* compute_import_paths(frame::Args& a) {
  const fs::path app = path_arg(a, 0);
  const std::optional<fs::path> root = frame::opt_path_arg(a, 1);
  return text_list_to_py(utils::compute_import_paths(app, root));
}

PyObject* cleanup_paths(frame::Args& a) {
  const fs::path file = path_arg(a, 0);
  const fs::path dir = path_arg(a, 1);
  return none_or_raise(utils::cleanup_paths(file, dir));
}

PyObject* ensure_private_dir(frame::Args& a) { return os_result(utils::ensure_private_dir(path_arg(a, 0))); }

PyObject* write_private_text(frame::Args& a) {
  const fs::path path = path_arg(a, 0);
  const auto content = frame::str_arg(a, 1);
  const std::uint32_t mode = frame::opt_int_arg<std::uint32_t>(a, 2).value_or(utils::kPrivateFileMode);
  return os_result(utils::write_private_text(path, content, mode));
}

PyObject* write_private_json(frame::Args& a) {
  const fs::path path = path_arg(a, 0);
  const json_bridge::Owned data = bridge_arg(a, 1);
  return os_result(utils::write_private_json(path, *data));
}

PyObject* should_filter_log_line(frame::Args& a) {
  return frame::to_py(utils::should_filter_log_line(frame::str_arg(a, 0)));
}

}  // namespace py_files
