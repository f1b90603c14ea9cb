"""The package's main job on local defaults.

Shows where this environment points the SDK (backend, frontend, job routes)
and, given a TOML or JSON optimization configuration, loads and expands it
the way a job submission would, printing the result as JSON.

Then it runs one GEPA prompt-learning job end to end against a stand-in
backend that it starts on 127.0.0.1 (tests/python/support/standin_backend.py)
and stops again: the job's configuration is checked and turned into its
creation payload, the job is submitted as a PromptLearningJob, followed
through JobStreamer with every event folded into a ProgressTracker (one
progress line per event as the events arrive), then streamed to its end by
the job itself (whose "[PL]" lines go to standard error), and its final
status, the tracker's summary and the best prompt are printed. Nothing
leaves this machine.

    python3 scripts/main_job.py [config.toml]
"""
import json
import sys
import time
from pathlib import Path

import orvan_ai_py as core

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
from standin_backend import StandinBackend  # noqa: E402

API_KEY = "sk-local-standin"
CONFIG = {
    "prompt_learning": {
        "algorithm": "gepa",
        "container_url": "http://127.0.0.1:8001",
        "env_name": "banking77",
        "gepa": {
            "initial_candidate": {"stages": [{"instruction": "Classify the banking question."}]},
            "evaluation": {"seeds": list(range(16)), "validation_seeds": [100, 101, 102]},
            "archive": {"pareto_set_size": 12},
            "population": {"num_generations": 2, "children_per_generation": 2},
        },
    }
}


def progress_line(event, state):
    p = state["progress"]
    return (f"#{event.get('seq', 0):<3} {event.get('type', '?'):<44} phase={p['phase']:<12} "
            f"best={p['best_reward']:.3f} candidates={p['candidates_evaluated']} gens={p['generations_completed']}")


def run_job():
    problems = core.validate_prompt_learning_config_strict(CONFIG)
    print(f"config:    {'valid' if not problems else problems} (strict checks)")
    payload, container = core.build_prompt_learning_payload(CONFIG)
    print(f"payload:   algorithm={payload['algorithm']} container={container}")

    backend = StandinBackend.start()
    print(f"stand-in:  {backend.base_url} (started)")
    try:
        backend.job_settings(step_secs=0.05, generations=2, plan="gepa")
        job = core.PromptLearningJob.from_dict(CONFIG, api_key=API_KEY, base_url=backend.base_url)
        job_id = job.submit()
        print(f"submitted: {job_id} (gepa, env {CONFIG['prompt_learning']['env_name']})")

        config = core.StreamConfig()
        config.with_interval(0.05)
        streamer = core.JobStreamer(backend.base_url, API_KEY, job_id,
                                    endpoints=core.StreamEndpoints.prompt_learning(job_id), config=config)
        tracker = core.ProgressTracker()
        started = time.monotonic()
        seen = 0
        # Status, then the new events, until the job ends; each event as it
        # arrives, folded into the tracker.
        while True:
            status = streamer.poll_status()
            for message in streamer.poll_events():
                seen += 1
                state = tracker.update(message["data"])
                print(f"[{time.monotonic() - started:6.2f}s] {progress_line(message['data'], state)}")
            if status is not None and status.get("status") in ("succeeded", "failed", "cancelled"):
                break
            time.sleep(0.05)
        print(f"events:    {seen}")
        # The job follows its own event stream to the terminal event and
        # reads its final status ("[PL]" lines on standard error).
        result = job.stream_until_complete(timeout_secs=60)
        print(f"final:     status={result['status']}")
        print(f"summary:   {json.dumps(job.tracker_summary(), sort_keys=True)}")
        print(f"result:    {json.dumps(result, sort_keys=True)}")
        print(f"prompt:    {job.get_results()['best_candidate']}")
        return 0 if result["status"] == "succeeded" else 1
    finally:
        backend.stop()
        print("stand-in:  stopped")


def main(argv):
    print(f"orvan_ai_py: {len(core.__all__)} entries registered")
    print(f"backend:   {core.backend_url_base()}")
    print(f"frontend:  {core.frontend_url_base()}")
    version = core.optimization_route_gepa_api_version()
    print(f"jobs:      {core.join_url(core.backend_url_api(), core.optimization_route_offline_jobs_base(version))}")
    if len(argv) > 1 and hasattr(core, "load_toml"):
        path = argv[1]
        config = core.load_toml(path) if path.endswith(".toml") else core.load_json_to_dict(path)
        if hasattr(core, "expand_config"):
            config = core.expand_config(config)
        print(json.dumps(config, indent=2, sort_keys=True))
    return run_job()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
