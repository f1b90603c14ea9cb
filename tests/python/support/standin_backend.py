"""A stand-in for the backend's optimization-job API, run as its own process.

It is the scripted backend of ``scripted_backend.py`` (same control port,
same scripts, same request log) with a job simulator behind it: whatever a
test does not script is answered as the backend would answer it for jobs
that run on their own clock.

Simulated routes (under ``/api/v1/offline/jobs``):

- ``POST``: creates a job from any JSON body and answers
  ``{"job_id": ..., "status": "queued"}``.
- ``GET /{id}``: the job's status answer (``status``, ``best_reward``,
  ``generations_completed``, ``candidates_evaluated``, and at the end
  ``best_candidate`` or ``error``).
- ``PATCH /{id}`` with ``{"status": "paused" | "running" | "cancelled"}``:
  pauses (the job's clock stops), resumes or cancels it.
- ``GET /{id}/events?since_seq=&limit=``: the events published so far with
  ``seq`` greater than ``since_seq``, at most ``limit`` of them, and
  ``has_more``.
- ``GET /{id}/events/stream``: the same events as server-sent events, each
  sent when it is published, then ``[DONE]`` once the job has ended.
- ``GET /{id}/metrics``: ``{"points": [...]}``, one best-reward point per
  finished generation.
- Unknown jobs answer 404 ``{"detail": "job not found"}``, and every other
  unscripted route 404 ``{"detail": "Not Found"}``.

A job publishes one event every ``step_secs`` of its running time: a start
event, then per generation two candidate evaluations, a progress event and a
generation summary, and finally a completion (or, with ``final_status``
"failed", a failure). With ``plan`` "gepa" the events are those of a GEPA
prompt-learning run instead: a baseline, candidates whose details sit in a
nested ``program_candidate``, frontier updates, rollout progress, generation
summaries, a validation and the terminal job event, all typed
"learning.policy.gepa.*". ``POST /jobs/settings`` on the control port
changes ``step_secs``, ``generations``, ``final_status`` and ``plan`` for
jobs created later; ``GET /jobs`` lists the jobs with their bodies.

    backend = StandinBackend.start()
    backend.job_settings(step_secs=0.02, generations=2)
    ...
    backend.stop()
"""

from __future__ import annotations

import json
import sys
import threading
import time
from pathlib import Path
from typing import Any, Iterator, Optional
from urllib.parse import parse_qs

sys.path.insert(0, str(Path(__file__).resolve().parent))
from scripted_backend import ScriptedBackend, serve  # noqa: E402

JOBS_PATH = "/api/v1/offline/jobs"
DEFAULT_SETTINGS = {"step_secs": 0.05, "generations": 3, "final_status": "succeeded", "plan": "simple"}
GEPA = "learning.policy.gepa."


def _plan(job_id: str, generations: int, final_status: str) -> list[dict]:
    """The events a job publishes, in order (without seq and time)."""
    events = [{"type": "job.started", "level": "info", "message": "Job started", "data": {"job_id": job_id}}]
    best = 0.0
    candidates = 0
    for gen in range(1, generations + 1):
        for k in range(2):
            candidates += 1
            reward = round(0.5 + 0.1 * gen + 0.03 * k, 4)
            best = max(best, reward)
            events.append({
                "type": "gepa.candidate.evaluated", "level": "info",
                "message": f"candidate c{candidates} scored {reward}",
                "data": {"candidate_id": f"c{candidates}", "reward": reward, "generation": gen},
            })
        events.append({
            "type": "gepa.progress", "level": "info", "message": f"generation {gen} of {generations}",
            "data": {"rollouts_completed": gen * 10, "rollouts_total": generations * 10},
        })
        events.append({
            "type": "gepa.generation.complete", "level": "info", "message": f"generation {gen} done",
            "data": {"generation": gen, "best_reward": best, "candidates_evaluated": candidates},
        })
    if final_status == "failed":
        events.append({"type": "job.failed", "level": "error", "message": "rollouts failed",
                       "data": {"error": "rollouts failed"}})
    else:
        events.append({"type": "job.completed", "level": "info", "message": "Job completed",
                       "data": {"best_reward": best}})
    return events


def _gepa_plan(job_id: str, generations: int, final_status: str) -> list[dict]:
    """The events of a GEPA prompt-learning run (without seq and time)."""
    def event(kind: str, message: str, data: dict, level: str = "info") -> dict:
        return {"type": GEPA + kind, "level": level, "message": message, "data": data}

    baseline = 0.5
    events = [event("job.started", "Job started", {"algorithm": "gepa", "job_id": job_id}),
              event("baseline", "baseline evaluated", {"accuracy": baseline, "seeds_evaluated": [0, 1, 2, 3],
                                                       "prompt": {"system": "Answer the question."}})]
    best, best_id, frontier, parent = baseline, None, [], None
    for gen in range(1, generations + 1):
        ids = []
        for k in range(2):
            cid = f"g{gen}c{k + 1}"
            reward = round(0.55 + 0.1 * gen + 0.05 * k, 4)
            ids.append(cid)
            if reward > best:
                best, best_id = reward, cid
            events.append(event("candidate.evaluated", f"candidate {cid} scored {reward}", {
                "candidate_id": cid, "parent_id": parent or "baseline", "generation": gen,
                "mutation_type": "llm_guided", "accepted": True,
                "program_candidate": {"accuracy": reward, "stages": {"main": {"instruction": f"Plan {cid}, then answer."}},
                                      "token_usage": {"prompt_tokens": 120, "completion_tokens": 30,
                                                      "total_tokens": 150}}}))
        parent = ids[-1]
        frontier = [best_id]
        events.append(event("frontier.updated", f"frontier after generation {gen}", {
            "frontier": frontier, "added": [best_id], "removed": [], "best_reward": best,
            "frontier_rewards": {best_id: best}, "generation": gen}))
        events.append(event("rollouts.progress", f"generation {gen} of {generations}", {
            "rollouts_completed": gen * 20, "rollouts_total": generations * 20}))
        events.append(event("generation.completed", f"generation {gen} done", {
            "generation": gen, "best_accuracy": best, "candidates_proposed": 2, "candidates_accepted": 2}))
    events.append(event("validation.completed", "validation done", {"candidate_id": best_id, "val_accuracy": best}))
    if final_status == "failed":
        events.append(event("job.failed", "rollouts failed", {"error": "rollouts failed"}, "error"))
    else:
        events.append(event("job.completed", "Job completed", {"best_reward": best, "baseline_reward": baseline,
                                                               "finish_reason": "max_generations_reached"}))
    return events


def _reward_of(event: dict) -> Optional[float]:
    """A candidate event's reward, in either plan."""
    if not event["type"].endswith("candidate.evaluated"):
        return None
    data = event["data"]
    return data["program_candidate"]["accuracy"] if "program_candidate" in data else data["reward"]


class _Job:
    def __init__(self, job_id: str, body: Any, settings: dict, now: float) -> None:
        self.id = job_id
        self.body = body
        self.step = float(settings["step_secs"])
        self.final_status = settings["final_status"]
        make_plan = _gepa_plan if settings.get("plan") == "gepa" else _plan
        self.plan = make_plan(job_id, int(settings["generations"]), self.final_status)
        self.started = now
        self.paused_at: Optional[float] = None
        self.paused_total = 0.0
        self.cancelled_after: Optional[int] = None  # events published before the cancel
        self.published: list[dict] = []

    def _running_time(self, now: float) -> float:
        stop = self.paused_at if self.paused_at is not None else now
        return max(0.0, stop - self.started - self.paused_total)

    def update(self, now: float) -> None:
        """Publishes what the job's clock has reached."""
        if self.cancelled_after is not None:
            return
        due = min(len(self.plan), int(self._running_time(now) / self.step))
        while len(self.published) < due:
            seq = len(self.published) + 1
            event = dict(self.plan[seq - 1], seq=seq, job_id=self.id,
                         ts=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            self.published.append(event)

    def status(self) -> str:
        if self.cancelled_after is not None:
            return "cancelled"
        if len(self.published) == len(self.plan):
            return self.final_status
        if self.paused_at is not None:
            return "paused"
        return "running" if self.published else "queued"

    def ended(self) -> bool:
        return self.status() in ("succeeded", "failed", "cancelled")

    def status_answer(self) -> dict:
        rewards = [r for r in map(_reward_of, self.published) if r is not None]
        gens = sum(1 for e in self.published if ".generation.complete" in e["type"])
        out: dict[str, Any] = {"job_id": self.id, "status": self.status(), "generations_completed": gens,
                               "candidates_evaluated": len(rewards)}
        if rewards:
            out["best_reward"] = max(rewards)
        if self.status() == "succeeded":
            out["best_candidate"] = {"system_prompt": "Answer step by step, then give the final answer."}
        if self.status() == "failed":
            out["error"] = "rollouts failed"
        return out


class JobSimulator:
    """The app behind the scripted backend: jobs on their own clock."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        with getattr(self, "lock", threading.Lock()):
            self.jobs: dict[str, _Job] = {}
            self.settings = dict(DEFAULT_SETTINGS)
            self.created = 0

    # -- control port

    def control(self, method: str, path: str, value: Any) -> Any:
        with self.lock:
            if method == "POST" and path == "/jobs/settings":
                self.settings.update(value or {})
                return dict(self.settings)
            if method == "GET" and path == "/jobs":
                return {j.id: {"body": j.body, "status": j.status()} for j in self.jobs.values()}
        return None

    # -- served port

    def handle(self, record: dict, body: bytes) -> Optional[dict]:
        path, method = record["path"], record["method"]
        if not path.startswith(JOBS_PATH):
            return {"status": 404, "json": {"detail": "Not Found"}}
        rest = path[len(JOBS_PATH):].strip("/")
        query = parse_qs(record["query"])
        now = time.monotonic()
        with self.lock:
            if rest == "" and method == "POST":
                return self._create(body, now)
            parts = rest.split("/")
            job = self.jobs.get(parts[0])
            if job is None:
                return {"status": 404, "json": {"detail": "job not found"}}
            job.update(now)
            tail = "/".join(parts[1:])
            if tail == "" and method == "GET":
                return {"json": job.status_answer()}
            if tail == "" and method == "PATCH":
                return self._change(job, body, now)
            if tail == "events" and method == "GET":
                return {"json": self._events_page(job, query)}
            if tail == "events/stream" and method == "GET":
                return {"headers": [["Content-Type", "text/event-stream"]], "chunks": self._stream(job)}
            if tail == "metrics" and method == "GET":
                return {"json": {"points": [
                    {"name": "best_reward", "step": e["data"]["generation"],
                     "value": e["data"].get("best_reward", e["data"].get("best_accuracy"))}
                    for e in job.published if ".generation.complete" in e["type"]]}}
        return {"status": 404, "json": {"detail": "not found"}}

    def _create(self, body: bytes, now: float) -> dict:
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            return {"status": 400, "json": {"detail": "body is not JSON"}}
        self.created += 1
        job_id = f"job-{self.created:04d}"
        self.jobs[job_id] = _Job(job_id, parsed, self.settings, now)
        return {"json": {"job_id": job_id, "status": "queued"}}

    def _change(self, job: _Job, body: bytes, now: float) -> dict:
        try:
            wanted = json.loads(body).get("status")
        except (ValueError, AttributeError):
            return {"status": 400, "json": {"detail": "body is not a JSON object"}}
        if job.ended():
            return {"status": 409, "json": {"detail": f"job is {job.status()}"}}
        if wanted == "paused" and job.paused_at is None:
            job.paused_at = now
        elif wanted == "running" and job.paused_at is not None:
            job.paused_total += now - job.paused_at
            job.paused_at = None
        elif wanted == "cancelled":
            job.cancelled_after = len(job.published)
            job.published.append({"seq": len(job.published) + 1, "type": "job.cancelled", "level": "warning",
                                  "message": "Job cancelled", "data": {}, "job_id": job.id})
        return {"json": {"job_id": job.id, "status": job.status()}}

    @staticmethod
    def _events_page(job: _Job, query: dict) -> dict:
        since = int(query["since_seq"][0]) if "since_seq" in query else None
        events = [e for e in job.published if since is None or e["seq"] > since]
        limit = int(query["limit"][0]) if "limit" in query else None
        page = events if limit is None else events[:limit]
        return {"events": page, "has_more": len(page) < len(events)}

    def _stream(self, job: _Job) -> Iterator[dict]:
        """Pieces of the event stream, produced as the job publishes (runs in
        the handler thread, outside the lock)."""
        sent = 0
        while True:
            with self.lock:
                job.update(time.monotonic())
                fresh = job.published[sent:]
                ended = job.ended()
            for e in fresh:
                sent += 1
                yield {"text": f"id: {e['seq']}\nevent: {e['type']}\ndata: {json.dumps(e)}\n\n"}
            if ended:
                yield {"text": "data: [DONE]\n\n"}
                return
            time.sleep(job.step / 2)


class StandinBackend(ScriptedBackend):
    """Handle of a running stand-in backend process."""

    SERVER_SCRIPT = Path(__file__).resolve()

    def job_settings(self, **settings: Any) -> dict:
        return self.control("/jobs/settings", settings)

    def jobs(self) -> dict:
        return self.control("/jobs")


if __name__ == "__main__":
    serve(app=JobSimulator())
