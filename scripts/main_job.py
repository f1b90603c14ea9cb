"""The package's main job on local defaults.

Shows where this environment points the SDK (backend, frontend, job routes)
and, given a TOML or JSON optimization configuration, loads and expands it
the way a job submission would, printing the result as JSON.

Then it runs one optimization job end to end against a stand-in backend
that it starts on 127.0.0.1 (tests/python/support/standin_backend.py) and
stops again: the job is submitted through OrvanClient, followed through
JobStreamer (one progress line per event as the events arrive), and its
final status and result are printed. Nothing leaves this machine.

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
GEPA_REQUEST = {
    "container_url": "http://127.0.0.1:8001",
    "env_name": "banking77",
    "policy": {"model": "gpt-4o-mini", "provider": "openai", "temperature": 0.0},
    "gepa": {"generations": 2, "population_size": 4, "train_seeds": [0, 1, 2, 3], "validation_seeds": [4, 5]},
}


def describe(event):
    data = event["data"]
    text = f"{event['event_type']}: {data.get('message', '')}"
    payload = data.get("data") or {}
    if "reward" in payload:
        text += f" (reward {payload['reward']:.3f})"
    elif "best_reward" in payload:
        text += f" (best {payload['best_reward']:.3f})"
    return text


def run_job():
    backend = StandinBackend.start()
    print(f"stand-in:  {backend.base_url} (started)")
    try:
        backend.job_settings(step_secs=0.05, generations=2)
        client = core.OrvanClient(API_KEY, backend.base_url)
        job_id = client.submit_gepa(GEPA_REQUEST)
        print(f"submitted: {job_id} (gepa, env {GEPA_REQUEST['env_name']})")

        config = core.StreamConfig()
        config.with_interval(0.05)
        streamer = core.JobStreamer(backend.base_url, API_KEY, job_id,
                                    endpoints=core.StreamEndpoints.prompt_learning(job_id), config=config)
        started = time.monotonic()
        seen = 0
        status = None
        # Status, then the new events, until the job ends; each event as it arrives.
        while True:
            status = streamer.poll_status()
            for event in streamer.poll_events():
                seen += 1
                print(f"[{time.monotonic() - started:6.2f}s] #{event['seq']:<3} {describe(event)}")
            if status is not None and status.get("status") in ("succeeded", "failed", "cancelled"):
                break
            time.sleep(0.05)
        final = streamer.stream_until_terminal()  # returns at once: the job has ended
        print(f"events:    {seen}")
        print(f"final:     status={final['status']}")
        result = client.get_job_status(job_id)
        print(f"result:    {json.dumps(result, sort_keys=True)}")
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
