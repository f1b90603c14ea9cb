/*
 * Builds the extension module from one constant table of rows, each a function (name, text
 * signature, body) or a class (name, constructor signature, type getter). register_all walks the
 * table in order and, for each row with a body or getter, sets the object on the module and
 * appends its name to __all__; a row without one is left out of both. Function rows get their
 * parsed signature, doc string and PyMethodDef built once, in arrays indexed like kRows, and
 * Python reaches each through a per-row template entry that binds arguments against that signature
 * and calls the body. The static_asserts pin the row counts, so adding or dropping a row does not
 * compile until they are updated.
 */
#include "registration.hpp"

#include <array>
#include <string>
#include <utility>

#include "py_auth.hpp"
#include "py_config.hpp"
#include "py_container.hpp"
#include "py_data_records.hpp"
#include "py_events.hpp"
#include "py_files.hpp"
#include "py_http.hpp"
#include "py_jobs.hpp"
#include "py_json.hpp"
#include "py_orchestration.hpp"
#include "py_orchestration_records.hpp"
#include "py_prompt_learning.hpp"
#include "py_relay.hpp"
#include "py_routes.hpp"
#include "py_sse.hpp"
#include "py_streaming.hpp"
#include "py_trace_records.hpp"
#include "py_trace_upload.hpp"
#include "py_tracing.hpp"
#include "py_tunnels.hpp"
#include "py_urls.hpp"

namespace registration {
namespace {

// Rows in registration order. To implement an entry, give its row a body
// (functions) or a type getter (classes); never move a row.
constexpr Row kRows[] = {
    // 1. URL and route functions (positions 1-26)
    fn("normalize_backend_base", "(url)", &py_urls::normalize_backend_base),
    fn("normalize_inference_base", "(url)", &py_urls::normalize_inference_base),
    fn("make_container_url", "(host, port)", &py_urls::make_container_url),
    fn("validate_container_url", "(url)", &py_urls::validate_container_url),
    fn("backend_url_base", "()", &py_urls::backend_url_base),
    fn("backend_url_api", "()", &py_urls::backend_url_api),
    fn("backend_url_orvan_research_base", "()", &py_urls::backend_url_orvan_research_base),
    fn("backend_url_orvan_research_openai", "()", &py_urls::backend_url_orvan_research_openai),
    fn("backend_url_orvan_research_anthropic", "()", &py_urls::backend_url_orvan_research_anthropic),
    fn("frontend_url_base", "()", &py_urls::frontend_url_base),
    fn("join_url", "(base, path)", &py_urls::join_url),
    fn("local_backend_url", "(host=\"localhost\", port=8000)", &py_urls::local_backend_url),
    fn("backend_health_url", "(base_url)", &py_urls::backend_health_url),
    fn("backend_me_url", "(base_url)", &py_urls::backend_me_url),
    fn("backend_demo_keys_url", "(base_url)", &py_urls::backend_demo_keys_url),
    fn("optimization_route_offline_jobs_base", "(api_version)", &py_routes::offline_jobs_base),
    fn("optimization_route_offline_job_path", "(job_id, api_version)", &py_routes::offline_job_path),
    fn("optimization_route_offline_job_subpath", "(job_id, suffix, api_version)", &py_routes::offline_job_subpath),
    fn("optimization_route_online_sessions_base", "(api_version)", &py_routes::online_sessions_base),
    fn("optimization_route_online_session_path", "(session_id, api_version)", &py_routes::online_session_path),
    fn("optimization_route_online_session_subpath", "(session_id, suffix, api_version)", &py_routes::online_session_subpath),
    fn("optimization_route_policy_systems_base", "(api_version)", &py_routes::policy_systems_base),
    fn("optimization_route_policy_system_path", "(system_id, api_version)", &py_routes::policy_system_path),
    fn("optimization_route_gepa_api_version", "()", &py_routes::v2_api_version),
    fn("optimization_route_mipro_api_version", "()", &py_routes::mipro_api_version),
    fn("optimization_route_eval_api_version", "()", &py_routes::v2_api_version),
    // 2. Container URL checks (positions 27-30)
    fn("container_is_local_http_url", "(url)", &py_container::container_is_local_http_url),
    fn("container_is_orvantunnel_url", "(url)", &py_container::container_is_orvantunnel_url),
    fn("container_is_orvan_managed_ngrok_url", "(url)", &py_container::container_is_orvan_managed_ngrok_url),
    fn("container_validate_gepa_auth", "(url, has_signing_key)", &py_container::container_validate_gepa_auth),
    // 3. File, JSON and path utilities (positions 31-51)
    fn("strip_json_comments", "(raw)", &py_files::strip_json_comments),
    fn("create_and_write_json", "(path, content)", &py_files::create_and_write_json),
    fn("load_json_to_dict", "(path)", &py_files::load_json_to_dict),
    fn("deep_update", "(base, overrides)", &py_files::deep_update),
    fn("repo_root", "()", &py_files::repo_root),
    fn("orvan_home_dir", "()", &py_files::orvan_home_dir),
    fn("orvan_user_config_path", "()", &py_files::orvan_user_config_path),
    fn("orvan_container_config_path", "()", &py_files::orvan_container_config_path),
    fn("orvan_bin_dir", "()", &py_files::orvan_bin_dir),
    fn("is_file_type", "(path, ext)", &py_files::is_file_type),
    fn("validate_file_type", "(path, ext)", &py_files::validate_file_type),
    fn("is_hidden_path", "(path, root)", &py_files::is_hidden_path),
    fn("get_bin_path", "(name)", &py_files::get_bin_path),
    fn("get_home_config_file_paths", "(dir_name, file_extension=\"json\")", &py_files::get_home_config_file_paths),
    fn("find_config_path", "(bin, home_subdir, filename)", &py_files::find_config_path),
    fn("compute_import_paths", "(app, repo_root=None)", &py_files::compute_import_paths),
    fn("cleanup_paths", "(file, dir)", &py_files::cleanup_paths),
    fn("ensure_private_dir", "(path)", &py_files::ensure_private_dir),
    fn("write_private_text", "(path, content, mode=None)", &py_files::write_private_text),
    fn("write_private_json", "(path, data)", &py_files::write_private_json),
    fn("should_filter_log_line", "(line)", &py_files::should_filter_log_line),
    // 4. Event polling and streaming (positions 52-55)
    fn("poll_events", "(kind, job_id, backend_base_url=None, api_key=None, since_seq=None, limit=None, timeout_ms=None)", &py_events::poll_events),
    cls("HttpClient", "(base_url, api_key, timeout_secs=30)", &frame::class_type<py_http::HttpClientPy>),
    cls("SseEventIterator", kNoConstructor, &frame::class_type<py_sse::SseEventIteratorPy>),
    fn("stream_sse_events", "(url, headers=None, method=\"GET\", json_payload=None, timeout=None)", &py_sse::stream_sse_events),
    // 5. Tunnels, ports and the tunnel client (positions 56-76)
    cls("ProcessHandle", kNoConstructor, &frame::class_type<py_tunnels::ProcessHandle>),
    cls("TunnelHandlePy", kNoConstructor, &frame::class_type<py_tunnels::TunnelHandlePy>),
    fn("open_quick_tunnel", "(port, wait_s=None)", &py_tunnels::open_quick_tunnel),
    fn("open_quick_tunnel_with_dns_verification", "(port, wait_s=None, verify_dns=True, api_key=None)", &py_tunnels::open_quick_tunnel_with_dns_verification),
    fn("open_managed_tunnel", "(token)", &py_tunnels::open_managed_tunnel),
    fn("open_managed_tunnel_with_connection_wait", "(token, timeout_s=None)", &py_tunnels::open_managed_tunnel_with_connection_wait),
    fn("stop_tunnel", "(handle)", &py_tunnels::stop_tunnel),
    fn("rotate_tunnel", "(api_key, port, backend_url=None)", &py_tunnels::rotate_tunnel),
    fn("create_tunnel", "(api_key, port, subdomain=None)", &py_tunnels::create_tunnel),
    fn("verify_tunnel_dns_resolution", "(url, timeout_s=None, api_key=None)", &py_tunnels::verify_tunnel_dns_resolution),
    fn("wait_for_health_check", "(host, port, api_key=None, timeout_s=None)", &py_tunnels::wait_for_health_check),
    fn("tunnel_open", "(backend, local_port, api_key=None, backend_url=None, verify_local=None, verify_dns=True, progress=False)", &py_tunnels::tunnel_open),
    cls("OrvanTunnelAgent", kNoConstructor, &frame::class_type<py_relay::OrvanTunnelAgentPy>),
    fn("orvan_tunnel_start", "(ws_url, agent_token, lease_id, local_host, local_port, public_url, worker_token, container_keys, max_inflight=16)", &py_relay::orvan_tunnel_start),
    fn("get_cloudflared_path", "(prefer_system=None)", &py_tunnels::get_cloudflared_path),
    fn("ensure_cloudflared_installed", "(force=None)", &py_tunnels::ensure_cloudflared_installed),
    fn("require_cloudflared", "()", &py_tunnels::require_cloudflared),
    fn("is_port_available", "(port, host=None)", &py_tunnels::is_port_available),
    fn("find_available_port", "(start_port, host=None, max_attempts=None)", &py_tunnels::find_available_port),
    fn("kill_port", "(port)", &py_tunnels::kill_port),
    fn("acquire_port", "(port, behavior, host=None, max_search=None)", &py_tunnels::acquire_port),
    // 6. Job lifecycle (positions 77-79)
    cls("JobLifecycle", "(job_id)", &frame::class_type<py_jobs::JobLifecyclePy>),
    fn("job_status_is_terminal", "(status)", &py_jobs::job_status_is_terminal),
    fn("job_status_from_str", "(status)", &py_jobs::job_status_from_str),
    // 7. Credentials and device authorization (positions 80-95)
    fn("get_api_key", "(env_key=None)", &py_auth::get_api_key),
    fn("get_api_key_from_env", "(env_key=None)", &py_auth::get_api_key_from_env),
    fn("get_or_mint_api_key", "(backend_url=None, allow_mint=True)", &py_auth::get_or_mint_api_key),
    fn("init_device_auth", "(frontend_url=None)", &py_auth::init_device_auth),
    fn("poll_device_token", "(frontend_url=None, device_code=\"\", poll_interval_secs=None, timeout_secs=None)", &py_auth::poll_device_token),
    fn("mint_demo_key", "(backend_url=None, ttl_hours=None)", &py_auth::mint_demo_key),
    fn("mask_str", "(s)", &py_auth::mask_str),
    fn("auth_config_dir", "()", &py_auth::auth_config_dir),
    fn("auth_config_path", "()", &py_auth::auth_config_path),
    fn("auth_load_credentials", "(config_path=None)", &py_auth::auth_load_credentials),
    fn("auth_store_credentials", "(credentials, config_path=None)", &py_auth::auth_store_credentials),
    fn("auth_store_credentials_atomic", "(credentials, config_path=None)", &py_auth::auth_store_credentials_atomic),
    fn("auth_load_user_env", "(override_env=True)", &py_auth::auth_load_user_env),
    fn("auth_load_user_config", "()", &py_auth::auth_load_user_config),
    fn("auth_save_user_config", "(config)", &py_auth::auth_save_user_config),
    fn("auth_update_user_config", "(updates)", &py_auth::auth_update_user_config),
    // 8. Task apps and container deployment (positions 96-143)
    fn("encrypt_for_backend", "(pubkey_b64, secret)", &py_container::encrypt_for_backend),
    fn("container_verify_paseto_header", "(header_value, required_scope=None)", &py_container::container_verify_paseto_header),
    fn("container_normalize_chat_completion_url", "(url)", &py_container::container_normalize_chat_completion_url),
    fn("container_get_default_max_completion_tokens", "(model_name)", &py_container::container_get_default_max_completion_tokens),
    fn("container_extract_trace_correlation_id", "(inference_url=None)", &py_container::container_extract_trace_correlation_id),
    fn("container_validate_trace_correlation_id", "(trace_correlation_id=None, inference_url=None, fatal=False)", &py_container::container_validate_trace_correlation_id),
    fn("container_include_trace_correlation_id_in_response", "(response_data, trace_correlation_id=None)", &py_container::container_include_trace_correlation_id_in_response),
    fn("container_build_trace_payload", "(messages, response=None, *, correlation_id=None, session_id=None, metadata=None)", &py_container::container_build_trace_payload),
    fn("container_build_trajectory_trace", "(messages, response=None, *, correlation_id=None, session_id=None, metadata=None)", &py_container::container_build_trajectory_trace),
    fn("container_include_event_history_in_response", "(response_data, messages=None, response=None, *, run_id, correlation_id=None)", &py_container::container_include_event_history_in_response),
    fn("container_include_event_history_in_trajectories", "(response_data, messages_by_trajectory=None, responses_by_trajectory=None, *, run_id, correlation_id=None)", &py_container::container_include_event_history_in_trajectories),
    fn("container_verify_trace_correlation_id_in_response", "(response_data, expected_correlation_id=None)", &py_container::container_verify_trace_correlation_id_in_response),
    fn("container_validate_artifact_size", "(artifact, max_bytes=None)", &py_container::container_validate_artifact_size),
    fn("container_validate_artifacts_list", "(artifacts)", &py_container::container_validate_artifacts_list),
    fn("container_validate_context_overrides", "(overrides)", &py_container::container_validate_context_overrides),
    fn("container_validate_context_snapshot", "(snapshot)", &py_container::container_validate_context_snapshot),
    fn("container_to_jsonable", "(value)", &py_json::container_to_jsonable),
    fn("container_extract_api_key", "(headers, policy_config, default_env_keys=None)", &py_container::container_extract_api_key),
    fn("container_parse_tool_calls_from_response", "(response_json, expected_tool_name=None)", &py_container::container_parse_tool_calls_from_response),
    fn("container_health_check", "(container_url)", &py_container::container_health_check),
    fn("container_check_url_for_direct_provider_call", "(url)", &py_container::container_check_url_for_direct_provider_call),
    fn("container_get_shared_http_client", "()", &py_container::container_get_shared_http_client),
    fn("container_reset_shared_http_client", "()", &py_container::container_reset_shared_http_client),
    fn("container_tracing_env_enabled", "(default=False)", &py_container::container_tracing_env_enabled),
    fn("container_resolve_tracing_db_url", "()", &py_container::container_resolve_tracing_db_url),
    fn("container_resolve_sft_output_dir", "()", &py_container::container_resolve_sft_output_dir),
    fn("container_unique_sft_path", "(base_dir, run_id)", &py_container::container_unique_sft_path),
    fn("container_get_agent_skills_path", "(agent, global=False)", &py_container::container_get_agent_skills_path),
    fn("container_apply_context_overrides", "(overrides, workspace_dir, allow_global=False, override_bundle_id=None)", &py_container::container_apply_context_overrides),
    fn("container_get_applied_env_vars", "(overrides)", &py_container::container_get_applied_env_vars),
    fn("container_build_rollout_response", "(request, outcome_reward, inference_url=None, trace=None, policy_config=None, artifact=None, success_status=None, status_detail=None, reward_info=None)", &py_container::container_build_rollout_response),
    fn("container_prepare_for_openai", "(payload, model=None)", &py_container::container_prepare_for_openai),
    fn("container_prepare_for_groq", "(payload, model=None)", &py_container::container_prepare_for_groq),
    fn("container_normalize_response_format_for_groq", "(payload, model=None)", &py_container::container_normalize_response_format_for_groq),
    fn("container_inject_system_hint", "(payload, hint)", &py_container::container_inject_system_hint),
    fn("container_extract_message_text", "(message)", &py_container::container_extract_message_text),
    fn("container_parse_tool_call_from_text", "(text)", &py_container::container_parse_tool_call_from_text),
    fn("container_synthesize_tool_call_if_missing", "(payload, strict_tool_name=None)", &py_container::container_synthesize_tool_call_if_missing),
    fn("container_validate_rollout_response_for_rl", "(payload)", &py_container::container_validate_rollout_response_for_rl),
    fn("container_normalize_inference_url", "(url=None, default=None)", &py_container::container_normalize_inference_url),
    fn("container_validate_url", "(url)", &py_container::container_validate_url),
    fn("container_normalize_vendor_keys", "()", &py_container::container_normalize_vendor_keys),
    fn("container_get_openai_key", "()", &py_container::container_get_openai_key),
    fn("container_get_groq_key", "()", &py_container::container_get_groq_key),
    fn("container_deploy_from_dir", "(name, dockerfile_path, context_dir, entrypoint, entrypoint_mode=None, description=None, env_vars=None, limits=None, backend_url=None, api_key=None, wait_for_ready=False, build_timeout_s=600.0, port=8000, metadata=None)", &py_container::container_deploy_from_dir),
    fn("container_get_deployment_status", "(deployment_id, backend_url=None, api_key=None)", &py_container::container_get_deployment_status),
    fn("container_get_deployment", "(deployment_id, backend_url=None, api_key=None)", &py_container::container_get_deployment),
    fn("container_list_deployments", "(backend_url=None, api_key=None)", &py_container::container_list_deployments),
    // 9. Backoff, configuration documents, seeds, prompt-learning configuration and models (positions 144-163)
    fn("calculate_backoff", "(base_ms, max_ms, consecutive)", &py_routes::calculate_backoff),
    fn("parse_toml", "(content)", &py_config::parse_toml),
    fn("load_toml", "(path)", &py_config::load_toml),
    fn("deep_merge", "(base, overrides)", &py_config::deep_merge),
    fn("resolve_config_value", "(cli_value=None, env_value=None, config_value=None, default_value=None)", &py_config::resolve_config_value),
    fn("validate_overrides", "(base, overrides)", &py_config::validate_overrides),
    fn("resolve_seeds", "(seeds)", &py_config::resolve_seeds),
    fn("split_train_validation", "(seeds, train_ratio)", &py_config::split_train_validation),
    fn("resolve_seed_spec", "(seeds)", &py_config::resolve_seed_spec),
    fn("expand_config", "(minimal, defaults=None)", &py_config::expand_config),
    fn("expand_eval_config", "(minimal)", &py_config::expand_eval_config),
    fn("expand_gepa_config", "(minimal)", &py_config::expand_gepa_config),
    fn("gepa_candidate_to_initial_candidate", "(seed_candidate)", &py_config::gepa_candidate_to_initial_candidate),
    fn("is_minimal_config", "(config_value)", &py_config::is_minimal_config),
    fn("build_prompt_learning_payload", "(config, task_url=None, overrides=None)", &py_orchestration::build_prompt_learning_payload),
    fn("validate_prompt_learning_config", "(config, config_path=None)", &py_orchestration::validate_prompt_learning_config),
    fn("validate_prompt_learning_config_strict", "(config)", &py_orchestration::validate_prompt_learning_config_strict),
    fn("normalize_model_identifier", "(model, allow_finetuned_prefixes=False)", &py_config::normalize_model_identifier),
    fn("detect_model_provider", "(model)", &py_config::detect_model_provider),
    fn("supported_models", "()", &py_config::supported_models),
    // 10. Trace upload (positions 164-164)
    cls("TraceUploadClient", "(base_url, api_key, timeout_secs=120)", &frame::class_type<py_trace_upload::TraceUploadClientPy>),
    // 11. Record normalisers and JSON helpers (positions 165-178)
    fn("normalize_rubric", "(payload)", &py_data_records::normalize_rubric),
    fn("normalize_judgement", "(payload)", &py_data_records::normalize_judgement),
    fn("normalize_objective_spec", "(payload)", &py_data_records::normalize_objective_spec),
    fn("normalize_reward_observation", "(payload)", &py_data_records::normalize_reward_observation),
    fn("normalize_outcome_reward_record", "(payload)", &py_data_records::normalize_outcome_reward_record),
    fn("normalize_event_reward_record", "(payload)", &py_data_records::normalize_event_reward_record),
    fn("normalize_context_override", "(payload)", &py_data_records::normalize_context_override),
    fn("normalize_artifact", "(payload)", &py_data_records::normalize_artifact),
    fn("normalize_trace", "(payload)", &py_tracing::normalize_trace),
    fn("normalize_llm_call_record", "(payload)", &py_tracing::normalize_llm_call_record),
    fn("data_enum_values", "()", &py_data_records::data_enum_values),
    fn("normalize_for_json", "(payload)", &py_json::normalize_for_json),
    fn("dumps_http_json", "(payload)", &py_json::dumps_http_json),
    fn("serialize_trace_for_http", "(trace)", &py_tracing::serialize_trace_for_http),
    // 12. Record classes (positions 179-234)
    cls("CriterionExample", kRecordConstructor, &record_class::type<py_data_records::CriterionExamplePy>),
    cls("Criterion", kRecordConstructor, &record_class::type<py_data_records::CriterionPy>),
    cls("Rubric", kRecordConstructor, &record_class::type<py_data_records::RubricPy>),
    cls("CriterionScoreData", kRecordConstructor, &record_class::type<py_data_records::CriterionScoreDataPy>),
    cls("RubricAssignment", kRecordConstructor, &record_class::type<py_data_records::RubricAssignmentPy>),
    cls("Judgement", kRecordConstructor, &record_class::type<py_data_records::JudgementPy>),
    cls("ObjectiveSpec", kRecordConstructor, &record_class::type<py_data_records::ObjectiveSpecPy>),
    cls("RewardObservation", kRecordConstructor, &record_class::type<py_data_records::RewardObservationPy>),
    cls("OutcomeObjectiveAssignment", kRecordConstructor, &record_class::type<py_data_records::OutcomeObjectiveAssignmentPy>),
    cls("EventObjectiveAssignment", kRecordConstructor, &record_class::type<py_data_records::EventObjectiveAssignmentPy>),
    cls("InstanceObjectiveAssignment", kRecordConstructor, &record_class::type<py_data_records::InstanceObjectiveAssignmentPy>),
    cls("OutcomeRewardRecord", kRecordConstructor, &record_class::type<py_data_records::OutcomeRewardRecordPy>),
    cls("EventRewardRecord", kRecordConstructor, &record_class::type<py_data_records::EventRewardRecordPy>),
    cls("RewardAggregates", kRecordConstructor, &record_class::type<py_data_records::RewardAggregatesPy>),
    cls("CalibrationExample", kRecordConstructor, &record_class::type<py_data_records::CalibrationExamplePy>),
    cls("GoldExample", kRecordConstructor, &record_class::type<py_data_records::GoldExamplePy>),
    cls("ContextOverride", kRecordConstructor, &record_class::type<py_data_records::ContextOverridePy>),
    cls("ContextOverrideStatus", kRecordConstructor, &record_class::type<py_data_records::ContextOverrideStatusPy>),
    cls("TaskDatasetSpec", kRecordConstructor, &record_class::type<py_container::TaskDatasetSpecPy>),
    cls("MutationTypeStats", kRecordConstructor, &record_class::type<py_orchestration_records::MutationTypeStatsPy>),
    cls("MutationSummary", kRecordConstructor, &record_class::type<py_orchestration_records::MutationSummaryPy>),
    cls("SeedAnalysis", kRecordConstructor, &record_class::type<py_orchestration_records::SeedAnalysisPy>),
    cls("PhaseSummary", kRecordConstructor, &record_class::type<py_orchestration_records::PhaseSummaryPy>),
    cls("StageInfo", kRecordConstructor, &record_class::type<py_orchestration_records::StageInfoPy>),
    cls("SeedInfo", kRecordConstructor, &record_class::type<py_orchestration_records::SeedInfoPy>),
    cls("TokenUsage", kRecordConstructor, &record_class::type<py_orchestration_records::TokenUsagePy>),
    cls("ProgramCandidate", kRecordConstructor, &record_class::type<py_orchestration_records::ProgramCandidatePy>),
    cls("BaseJobEvent", kRecordConstructor, &record_class::type<py_orchestration_records::BaseJobEventPy>),
    cls("JobEvent", kRecordConstructor, &record_class::type<py_orchestration_records::JobEventPy>),
    cls("CandidateEvent", kRecordConstructor, &record_class::type<py_orchestration_records::CandidateEventPy>),
    cls("Artifact", kRecordConstructor, &record_class::type<py_data_records::ArtifactPy>),
    cls("ArtifactBundle", kRecordConstructor, &record_class::type<py_data_records::ArtifactBundlePy>),
    cls("TimeRecord", kRecordConstructor, &record_class::type<py_trace_records::TimeRecordPy>),
    cls("SessionMessageContent", kRecordConstructor, &record_class::type<py_trace_records::MessageContentPy>),
    cls("BaseEventFields", kRecordConstructor, &record_class::type<py_trace_records::BaseEventFieldsPy>),
    cls("LMCAISEvent", kRecordConstructor, &record_class::type<py_trace_records::LMCAISEventPy>),
    cls("EnvironmentEvent", kRecordConstructor, &record_class::type<py_trace_records::EnvironmentEventPy>),
    cls("RuntimeEvent", kRecordConstructor, &record_class::type<py_trace_records::RuntimeEventPy>),
    cls("TracingEvent", kRecordConstructor, &record_class::type<py_trace_records::TracingEventPy>),
    cls("SessionEventMarkovBlanketMessage", kRecordConstructor, &record_class::type<py_trace_records::MarkovBlanketMessagePy>),
    cls("SessionTimeStep", kRecordConstructor, &record_class::type<py_trace_records::SessionTimeStepPy>),
    cls("SessionTrace", kRecordConstructor, &record_class::type<py_trace_records::SessionTracePy>),
    cls("LLMUsage", kRecordConstructor, &record_class::type<py_trace_records::LLMUsagePy>),
    cls("LLMRequestParams", kRecordConstructor, &record_class::type<py_trace_records::LLMRequestParamsPy>),
    cls("LLMContentPart", kRecordConstructor, &record_class::type<py_trace_records::LLMContentPartPy>),
    cls("LLMMessage", kRecordConstructor, &record_class::type<py_trace_records::LLMMessagePy>),
    cls("ToolCallSpec", kRecordConstructor, &record_class::type<py_trace_records::ToolCallSpecPy>),
    cls("ToolCallResult", kRecordConstructor, &record_class::type<py_trace_records::ToolCallResultPy>),
    cls("LLMChunk", kRecordConstructor, &record_class::type<py_trace_records::LLMChunkPy>),
    cls("LLMCallRecord", kRecordConstructor, &record_class::type<py_trace_records::LLMCallRecordPy>),
    cls("LeaseInfo", kRecordConstructor, &py_tunnels::lease_info_type),
    cls("LeaseClient", "(api_key, backend_url=None, timeout_s=None)", &frame::class_type<py_tunnels::LeaseClientPy>),
    cls("ConnectorStatus", kRecordConstructor, &record_class::type<py_tunnels::ConnectorStatusPy>),
    cls("GatewayStatus", kRecordConstructor, &record_class::type<py_tunnels::GatewayStatusPy>),
    cls("Diagnostics", kRecordConstructor, &record_class::type<py_tunnels::DiagnosticsPy>),
    cls("TunnelHandle", kRecordConstructor, &py_tunnels::tunnel_handle_model_type),
    // 13. Orchestration functions (positions 235-253)
    fn("parse_orchestration_event", "(payload)", &py_orchestration::parse_orchestration_event),
    fn("parse_optimization_event", "(payload)", &py_orchestration::parse_optimization_event),
    fn("parse_job_event", "(payload, job_id=None)", &py_orchestration::parse_job_event),
    fn("validate_base_event", "(payload)", &py_orchestration::validate_base_event),
    fn("orchestration_seed_reward_entry", "(seed, score=None)", &py_orchestration::seed_reward_entry),
    fn("orchestration_extract_stages_from_candidate", "(candidate, require_stages=False, candidate_id=None)", &py_orchestration::extract_stages_from_candidate),
    fn("orchestration_extract_program_candidate_content", "(candidate)", &py_orchestration::extract_program_candidate_content),
    fn("orchestration_normalize_transformation", "(transformation)", &py_orchestration::normalize_transformation),
    fn("orchestration_build_program_candidate", "(candidate, candidate_id=None, seed_info=None, token_usage=None, cost_usd=None, timestamp_ms=None)", &py_orchestration::build_program_candidate),
    fn("orchestration_max_instruction_length", "()", &py_orchestration::max_instruction_length),
    fn("orchestration_max_rollout_samples", "()", &py_orchestration::max_rollout_samples),
    fn("orchestration_max_seed_info_count", "()", &py_orchestration::max_seed_info_count),
    fn("orchestration_event_enum_values", "()", &py_orchestration::event_enum_values),
    fn("orchestration_is_valid_event_type", "(event_type)", &py_orchestration::is_valid_event_type),
    fn("orchestration_validate_event_type", "(event_type)", &py_orchestration::validate_event_type),
    fn("orchestration_base_event_schemas", "()", &py_orchestration::base_event_schemas),
    fn("orchestration_base_job_event_schema", "()", &py_orchestration::base_job_event_schema),
    fn("orchestration_get_base_schema", "(name)", &py_orchestration::get_base_schema),
    fn("orchestration_merge_event_schema", "(base, extension, algorithm, event_type)", &py_orchestration::merge_event_schema),
    // 14. Progress, job API client and prompt-learning job (positions 254-256)
    cls("ProgressTracker", "()", &frame::class_type<py_prompt_learning::ProgressTrackerPy>),
    cls("OrvanClient", "(api_key=None, base_url=None, timeout_secs=None)", &frame::class_type<py_jobs::OrvanClientPy>),
    cls("PromptLearningJob", kNoConstructor, &frame::class_type<py_prompt_learning::PromptLearningJobPy>),
    // 15. Tracing (positions 257-260)
    fn("tracing_detect_provider", "(model_name=None)", &py_tracing::tracing_detect_provider),
    fn("tracing_calculate_cost", "(model_name, input_tokens, output_tokens)", &py_tracing::tracing_calculate_cost),
    cls("LibsqlTraceStorage", kNoConstructor, &frame::class_type<py_tracing::LibsqlTraceStoragePy>),
    cls("SessionTracer", "(storage=None, auto_save=None)", &frame::class_type<py_tracing::SessionTracerPy>),
    // 16. Job streaming (positions 261-263)
    cls("StreamConfig", "()", &frame::class_type<py_streaming::StreamConfigPy>),
    cls("StreamEndpoints", "()", &frame::class_type<py_streaming::StreamEndpointsPy>),
    cls("JobStreamer", "(base_url, api_key, job_id, endpoints=None, config=None)", &frame::class_type<py_streaming::JobStreamerPy>),
    // 17. Task-app clients (positions 264-266)
    cls("ContainerClient", "(base_url, api_key=None, timeout_secs=None)", &frame::class_type<py_container::ContainerClientPy>),
    cls("EnvClient", kNoConstructor, &frame::class_type<py_container::EnvClientPy>),
    cls("TaskDatasetRegistry", "()", &py_container::task_dataset_registry_type),
};

// Sizes every per-row array below (g_signatures, g_defs, g_docs, kEntryPoints), so index i means
// the same row in all of them.
constexpr std::size_t kRowCount = std::size(kRows);

// Counts rows of one kind by a constexpr walk of the table, so it can be checked in the
// static_asserts below at compile time.
constexpr std::size_t count(Kind kind) {
  std::size_t n = 0;
  // Adds 1 for a matching row and 0 otherwise; rows with a null body or getter still count, since
  // they keep their position.
  for (const Row& r : kRows) n += r.kind == kind ? 1 : 0;
  return n;
}
// Pins the table to 266 rows, the last position named in the section comments; inserting or
// removing a row stops the build until this number and the section ranges agree again.
static_assert(kRowCount == 266);
// Function rows alone; with the class count below they must sum to the total, so a row whose kind
// changed is caught too.
static_assert(count(Kind::Function) == 192);
// Class rows, record classes included; 192 + 74 = 266.
static_assert(count(Kind::Class) == 74);

// Chooses the calling convention of a function row: only a Function row whose signature is exactly
// "()" qualifies. The class row "ProgressTracker" with "()" is excluded by the kind test, and
// "(default=False)" does not match, so it takes the keyword convention.
constexpr bool takes_no_arguments(const Row& r) {
  // An exact string comparison, so "( )" or a signature with only defaulted parameters still goes
  // through METH_FASTCALL | METH_KEYWORDS.
  return r.kind == Kind::Function && std::string_view(r.signature) == "()";
}

// Parsed once, at registration, for the rows with a body.
frame::Signature* g_signatures[kRowCount] = {};

// One entry per row, so that the body is called directly: the call costs
// little more than the binding itself.
template <std::size_t I>
PyObject* call_function(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  const frame::Signature& sig = *g_signatures[I];
  // The label handed to frame::guard is the display text parsed with the signature, so a failure
  // raised inside the body is reported under the function's name.
  return frame::guard(sig.display.c_str(), [&]() -> PyObject* {
    // A fresh Args per call; it holds the bound values only for the duration of this body call.
    frame::Args a;
    // bind matches positional and keyword arguments against the parsed signature; when it returns
    // false, nullptr goes back to Python with the binding error as the failure.
    if (!a.bind(sig, args, nargs, kwnames)) return nullptr;
    // Calls the row's body directly through the constexpr table, with no lookup by name; rows
    // whose function is null are never registered, so this is not reached for them.
    return kRows[I].function(a);
  });
}

// The METH_FASTCALL | METH_KEYWORDS entry of row I: Python passes the module as the first
// argument, which no body uses, and the rest go straight to call_function.
template <std::size_t I>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // args, nargs and kwnames come in CPython's vectorcall layout: nargs positionals in args, then
  // one value per name in the kwnames tuple, which is null when there are no keywords.
  return call_function<I>(args, nargs, kwnames);
}

// The METH_NOARGS entry: CPython checks that no argument was passed before calling, so the second
// parameter is always null here.
template <std::size_t I>
PyObject* noargs_entry(PyObject*, PyObject*) noexcept {
  // Binds an empty argument list against "()", so the body receives an empty Args just as through
  // the keyword entry.
  return call_function<I>(nullptr, 0, nullptr);
}

// Instantiates one entry for every row index, class rows included; the class rows' entries are
// never installed because only function rows reach prepare_function.
template <std::size_t... I>
std::array<PyCFunction, kRowCount> entry_points(std::index_sequence<I...>) {
  // Picks per row, by the same predicate that sets ml_flags, so the function pointer and the flags
  // always agree; a mismatch would make CPython call the entry with the wrong parameter list. The
  // fastcall entry has a different signature from PyCFunction and is cast through void(*)(), the
  // usual way to store it in ml_meth.
  return {(takes_no_arguments(kRows[I]) ? reinterpret_cast<PyCFunction>(&noargs_entry<I>)
                                        : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                              &fastcall_entry<I>)))...};
}

// Built once when this translation unit is initialised, since reinterpret_cast keeps it out of
// constant evaluation; prepare_function only reads it.
const std::array<PyCFunction, kRowCount> kEntryPoints = entry_points(std::make_index_sequence<kRowCount>{});

// Method definitions must outlive the function objects: one per row, built
// on the first registration and reused by later ones.
PyMethodDef g_defs[kRowCount] = {};
// Holds the doc strings whose c_str() pointers go into g_defs[i].ml_doc; each string is written
// once in prepare_function and not changed afterwards, so the pointer stays valid while the
// function objects live.
std::string g_docs[kRowCount];

// Fills the signature, doc and method definition of function row i on first use and reuses them on
// any later registration, for example when the module is initialised again; it always returns
// true, and a parse failure leaves through an exception instead.
bool prepare_function(std::size_t i) {
  // A non-null signature marks the row as already prepared, so g_defs[i] and g_docs[i] are not
  // rebuilt while function objects from an earlier registration still point at them.
  if (g_signatures[i] != nullptr) return true;
  const Row& r = kRows[i];
  // Parsed once and kept for the process; the display text is the row's name plus "()", e.g.
  // "join_url()" for the row with signature "(base, path)".
  g_signatures[i] = new frame::Signature(frame::Signature::parse(r.signature, std::string(r.name) + "()"));
  // CPython reads a text signature from a doc string of the form "name(params)\n--\n\n"; e.g.
  // "join_url(base, path)\n--\n\n" gives inspect.signature the parameters base and path.
  g_docs[i] = std::string(r.name) + r.signature + "\n--\n\n";
  // ml_name points at the row's string literal, which lives for the process like the table.
  g_defs[i].ml_name = r.name;
  // Takes the pointer chosen by entry_points for this same row, so it carries the matching
  // convention.
  g_defs[i].ml_meth = kEntryPoints[i];
  // For "backend_url_base" with "()" this is METH_NOARGS; for "join_url" with "(base, path)" it is
  // METH_FASTCALL | METH_KEYWORDS.
  g_defs[i].ml_flags = takes_no_arguments(r) ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS;
  // Set after g_docs[i] is assigned, so it points at the final string.
  g_defs[i].ml_doc = g_docs[i].c_str();
  return true;
}

// Appends `name` to `__all__` (creating the list when missing) and sets the
// attribute.
bool add_name(PyObject* module, PyObject* name, PyObject* object) {
  // A missing __all__ shows up as a null result with an exception set, which the branch below
  // tells apart from other failures.
  frame::Ref all = frame::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Only AttributeError means "not there yet"; any other error, e.g. one raised by a module
  // __getattr__, is left set and reported as failure.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    // The AttributeError is cleared before creating the list, so registration does not return
    // success with an exception still pending.
    PyErr_Clear();
    // The new list is set on the module at once, so later names in this registration find it and
    // append to the same object.
    all = frame::Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  // There is no duplicate check: a name added twice appears twice in __all__, and the second
  // object replaces the first as the attribute.
  if (PyList_Append(all.get(), name) < 0) return false;
  // PyObject_SetAttr returns 0 on success and -1 with an exception set, so the comparison turns it
  // into the bool this helper reports.
  return PyObject_SetAttr(module, name, object) == 0;
}

}  // namespace

// Looks up a row by its Python name with a linear scan of all 266 rows, including rows with no
// body or getter; the pointer returned is into the static table and stays valid for the process.
const Row* find(std::string_view name) noexcept {
  for (const Row& r : kRows) {
    // The first row with that name wins; nullptr means no row has it.
    if (name == r.name) return &r;
  }
  return nullptr;
}

// Adds every implemented row to `module` in table order, so __all__ lists names in that order with
// unimplemented rows absent. Stops at the first failure and returns false with the Python
// exception set; rows added before the failure stay on the module.
bool register_all(PyObject* module) noexcept {
  // The lambda returns an int so that frame::guard can report both an explicit -1 and a caught
  // failure; comparing the result with 0 gives the bool.
  return frame::guard("PyInit_orvan_ai_py", [&]() -> int {
           // The module's name object becomes the third argument of PyCFunction_NewEx, which
           // CPython uses as the functions' __module__.
           frame::Ref module_name = frame::check_ref(PyModule_GetNameObject(module));
           // The index i is needed, not only the row, because the per-row arrays are indexed in
           // step with kRows.
           for (std::size_t i = 0; i < kRowCount; ++i) {
             const Row& r = kRows[i];
             if (r.kind == Kind::Function) {
               // A function row without a body is skipped, so its name appears neither on the
               // module nor in __all__; filling in its body is enough to register it in the same
               // position.
               if (r.function == nullptr) continue;
               // Must run before PyCFunction_NewEx, which keeps a pointer to g_defs[i] for the
               // life of the function object.
               prepare_function(i);
               // The function object is bound to the module, which is the first argument every
               // entry point receives and ignores.
               frame::Ref f = frame::check_ref(PyCFunction_NewEx(&g_defs[i], module, module_name.get()));
               // The name is read back from the new function object, whose __name__ comes from
               // ml_name, i.e. the row's name.
               frame::Ref name = frame::check_ref(PyObject_GetAttrString(f.get(), "__name__"));
               // -1 leaves the exception set by add_name in place for the caller of register_all.
               if (!add_name(module, name.get(), f.get())) return -1;
             } else {
               // A class row without a type getter is skipped the same way as a function row
               // without a body.
               if (r.type == nullptr) continue;
               // The getter returns a borrowed type kept for the process, e.g.
               // record_class::type<P> creates it on the first request and returns nullptr with an
               // exception set on failure, which frame::check turns into a failed registration. No
               // Ref is taken, since PyObject_SetAttr adds its own reference.
               PyObject* type = frame::check(reinterpret_cast<PyObject*>(r.type()));
               // The module attribute is the row's name, not the type's own name: the row
               // "SessionMessageContent" exports py_trace_records::MessageContentPy under that row
               // name.
               frame::Ref name = frame::check_ref(PyUnicode_FromString(r.name));
               if (!add_name(module, name.get(), type)) return -1;
             }
           }
           // Reached only when every row was either skipped or added.
           return 0;
         }) == 0;
}

}  // namespace registration
