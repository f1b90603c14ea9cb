// The orchestration functions: event parsing and checks, the event tables
// and schemas, the prompt-learning payload builder and configuration
// validators, and the program-candidate helpers. None keeps state or
// touches the network.
#pragma once

#include "frame/frame.hpp"

namespace py_orchestration {

PyObject* parse_orchestration_event(frame::Args& a);
PyObject* parse_optimization_event(frame::Args& a);
PyObject* parse_job_event(frame::Args& a);
PyObject* validate_base_event(frame::Args& a);
PyObject* seed_reward_entry(frame::Args& a);
PyObject* extract_stages_from_candidate(frame::Args& a);
PyObject* extract_program_candidate_content(frame::Args& a);
PyObject* normalize_transformation(frame::Args& a);
PyObject* build_program_candidate(frame::Args& a);
PyObject* max_instruction_length(frame::Args& a);
PyObject* max_rollout_samples(frame::Args& a);
PyObject* max_seed_info_count(frame::Args& a);
PyObject* event_enum_values(frame::Args& a);
PyObject* is_valid_event_type(frame::Args& a);
PyObject* validate_event_type(frame::Args& a);
PyObject* base_event_schemas(frame::Args& a);
PyObject* base_job_event_schema(frame::Args& a);
PyObject* get_base_schema(frame::Args& a);
PyObject* merge_event_schema(frame::Args& a);

PyObject* build_prompt_learning_payload(frame::Args& a);
PyObject* validate_prompt_learning_config(frame::Args& a);
PyObject* validate_prompt_learning_config_strict(frame::Args& a);

}  // namespace py_orchestration
