// The Python face of task-app support: the task-app client classes, the
// URL probe, container deployment, the dataset registry and the helper
// functions of task apps (tokens, sealed secrets, URL and limit checks,
// provider rewriting, tool calls, trace and rollout helpers, context
// overrides and environment helpers).
#pragma once

#include <memory>
#include <vector>

#include "container/client.hpp"
#include "container/datasets.hpp"
#include "frame/classes.hpp"
#include "frame/frame.hpp"

namespace py_container {

// ---- Task-app clients (py_container.cpp)

struct ContainerClientPy {
  // The class name under which this wrapper is registered as a Python type; Python code and error
  // messages see this text, not the C++ struct name.
  static constexpr const char* kPythonName = "ContainerClient";

  // Pointer to const, so no call made through this wrapper can change the client. Shared ownership
  // lets EnvClientPy hold the same client, which then stays alive until the last wrapper holding
  // it is dropped.
  std::shared_ptr<const container::ContainerClient> client;

  // Builds the wrapper from the Python constructor's converted arguments; a conversion failure
  // surfaces as a Python exception, not as a half-made wrapper.
  static ContainerClientPy construct(frame::Args& a);
  static std::vector<PyMethodDef> methods();
  static std::vector<PyGetSetDef> getset();
};

// Made only by ContainerClient.env(); shares that object's client.
struct EnvClientPy {
  // Registered name on the Python side; this type has no construct(), so Python code gets it only
  // from ContainerClient.env().
  static constexpr const char* kPythonName = "EnvClient";

  // The same client pointer as the ContainerClientPy that made it, not a copy; both wrappers keep
  // that one client alive.
  std::shared_ptr<const container::ContainerClient> client;

  static std::vector<PyMethodDef> methods();
};

// Deployment and health functions take the generic frame argument list and return a new Python
// object, or throw to leave a Python exception set.
PyObject* container_health_check(frame::Args& a);
PyObject* container_deploy_from_dir(frame::Args& a);
PyObject* container_get_deployment_status(frame::Args& a);
PyObject* container_get_deployment(frame::Args& a);
PyObject* container_list_deployments(frame::Args& a);

// ---- Datasets (py_datasets.cpp)

struct TaskDatasetSpecPy {
  using Record = container::TaskDatasetSpec;
  static constexpr const char* kPythonName = "TaskDatasetSpec";
};

// Returns the registry's Python type object; noexcept, so failures are not reported as C++
// exceptions from here.
PyTypeObject* task_dataset_registry_type() noexcept;

// ---- Helper functions (py_container_helpers.cpp)

PyObject* container_is_local_http_url(frame::Args& a);
PyObject* container_is_orvantunnel_url(frame::Args& a);
PyObject* container_is_orvan_managed_ngrok_url(frame::Args& a);
// Returns an error message as a value rather than raising; see the definition for the codes it
// maps.
PyObject* container_validate_gepa_auth(frame::Args& a);
PyObject* encrypt_for_backend(frame::Args& a);
PyObject* container_verify_paseto_header(frame::Args& a);
PyObject* container_normalize_chat_completion_url(frame::Args& a);
PyObject* container_get_default_max_completion_tokens(frame::Args& a);
PyObject* container_extract_trace_correlation_id(frame::Args& a);
PyObject* container_validate_trace_correlation_id(frame::Args& a);
PyObject* container_include_trace_correlation_id_in_response(frame::Args& a);
PyObject* container_build_trace_payload(frame::Args& a);
PyObject* container_build_trajectory_trace(frame::Args& a);
PyObject* container_include_event_history_in_response(frame::Args& a);
PyObject* container_include_event_history_in_trajectories(frame::Args& a);
PyObject* container_verify_trace_correlation_id_in_response(frame::Args& a);
PyObject* container_validate_artifact_size(frame::Args& a);
PyObject* container_validate_artifacts_list(frame::Args& a);
PyObject* container_validate_context_overrides(frame::Args& a);
PyObject* container_validate_context_snapshot(frame::Args& a);
PyObject* container_extract_api_key(frame::Args& a);
PyObject* container_parse_tool_calls_from_response(frame::Args& a);
PyObject* container_check_url_for_direct_provider_call(frame::Args& a);
// This function and the next manage one process-wide Python HTTP client; reset drops it so the
// next get builds a fresh one.
PyObject* container_get_shared_http_client(frame::Args& a);
PyObject* container_reset_shared_http_client(frame::Args& a);
PyObject* container_tracing_env_enabled(frame::Args& a);
PyObject* container_resolve_tracing_db_url(frame::Args& a);
PyObject* container_resolve_sft_output_dir(frame::Args& a);
PyObject* container_unique_sft_path(frame::Args& a);
PyObject* container_get_agent_skills_path(frame::Args& a);
PyObject* container_apply_context_overrides(frame::Args& a);
PyObject* container_get_applied_env_vars(frame::Args& a);
PyObject* container_build_rollout_response(frame::Args& a);
PyObject* container_prepare_for_openai(frame::Args& a);
PyObject* container_prepare_for_groq(frame::Args& a);
PyObject* container_normalize_response_format_for_groq(frame::Args& a);
PyObject* container_inject_system_hint(frame::Args& a);
PyObject* container_extract_message_text(frame::Args& a);
PyObject* container_parse_tool_call_from_text(frame::Args& a);
PyObject* container_synthesize_tool_call_if_missing(frame::Args& a);
PyObject* container_validate_rollout_response_for_rl(frame::Args& a);
PyObject* container_normalize_inference_url(frame::Args& a);
PyObject* container_validate_url(frame::Args& a);
PyObject* container_normalize_vendor_keys(frame::Args& a);
PyObject* container_get_openai_key(frame::Args& a);
PyObject* container_get_groq_key(frame::Args& a);

}  // namespace py_container
