// Python functions over configuration documents (TOML, merging, override
// checks, setting resolution), the supported-models table, and the
// expansion of minimal configurations with their seed helpers.
#pragma once

#include <string>
#include <vector>

#include "frame/frame.hpp"

namespace py_config {

// A sequence of str, taken in order. A str is itself a sequence of str,
// which is never what the caller means, so it is refused.
std::vector<std::string> str_sequence_arg(const frame::Args& a, std::size_t i);

PyObject* parse_toml(frame::Args& a);
PyObject* load_toml(frame::Args& a);
PyObject* deep_merge(frame::Args& a);
PyObject* resolve_config_value(frame::Args& a);
PyObject* validate_overrides(frame::Args& a);

PyObject* resolve_seeds(frame::Args& a);
PyObject* split_train_validation(frame::Args& a);
PyObject* resolve_seed_spec(frame::Args& a);
PyObject* expand_config(frame::Args& a);
PyObject* expand_eval_config(frame::Args& a);
PyObject* expand_gepa_config(frame::Args& a);
PyObject* gepa_candidate_to_initial_candidate(frame::Args& a);
PyObject* is_minimal_config(frame::Args& a);

PyObject* normalize_model_identifier(frame::Args& a);
PyObject* detect_model_provider(frame::Args& a);
PyObject* supported_models(frame::Args& a);

}  // namespace py_config
