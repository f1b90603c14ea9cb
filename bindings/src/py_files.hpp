// Python functions over the file and path utilities: the per-user
// directory, private and plain JSON writes, tolerant JSON reading, lookups,
// path tests, cleanup and the log-line filter.
#pragma once

#include "frame/frame.hpp"

namespace py_files {

PyObject* strip_json_comments(frame::Args& a);
PyObject* create_and_write_json(frame::Args& a);
PyObject* load_json_to_dict(frame::Args& a);
PyObject* deep_update(frame::Args& a);
PyObject* repo_root(frame::Args& a);
PyObject* orvan_home_dir(frame::Args& a);
PyObject* orvan_user_config_path(frame::Args& a);
PyObject* orvan_container_config_path(frame::Args& a);
PyObject* orvan_bin_dir(frame::Args& a);
PyObject* is_file_type(frame::Args& a);
PyObject* validate_file_type(frame::Args& a);
PyObject* is_hidden_path(frame::Args& a);
PyObject* get_bin_path(frame::Args& a);
PyObject* get_home_config_file_paths(frame::Args& a);
PyObject* find_config_path(frame::Args& a);
PyObject* compute_import_paths(frame::Args& a);
PyObject* cleanup_paths(frame::Args& a);
PyObject* ensure_private_dir(frame::Args& a);
PyObject* write_private_text(frame::Args& a);
PyObject* write_private_json(frame::Args& a);
PyObject* should_filter_log_line(frame::Args& a);

}  // namespace py_files
