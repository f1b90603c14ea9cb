"""The main job command runs one job end to end against its own stand-in."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def test_main_job_runs_a_job_to_its_end():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(REPO / "python"), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, str(REPO / "scripts" / "main_job.py")], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("orvan_ai_py: ") and lines[1].startswith("backend:")
    assert "config:    valid (strict checks)" in lines
    assert "payload:   algorithm=gepa container=http://127.0.0.1:8001" in lines
    assert any(line.startswith("submitted: job-0001") for line in lines)
    # One progress line per event of the GEPA run, each with the tracker's
    # figures after the event.
    progress = [line for line in lines if line.startswith("[")]
    assert len(progress) == 14 and "job.started" in progress[0] and "job.completed" in progress[-1]
    assert "phase=complete" in progress[-1] and "best=0.800 candidates=4 gens=2" in progress[-1]
    assert "events:    14" in lines
    assert "final:     status=succeeded" in lines
    summary = json.loads(next(line for line in lines if line.startswith("summary:   "))[11:])
    assert (summary["phase"], summary["candidates_evaluated"], summary["best_reward"]) == ("complete", 4, 0.8)
    assert summary["lift"] == pytest.approx(0.6)
    result = json.loads(next(line for line in lines if line.startswith("result:    "))[11:])
    assert result["status"] == "succeeded" and result["baseline_reward"] == 0.5
    assert "prompt:    Answer step by step, then give the final answer." in lines
    assert lines[-1] == "stand-in:  stopped"
    # The job's own stream reports on standard error.
    pl = [line for line in done.stderr.splitlines() if line.startswith("[PL] ")]
    assert pl[0] == "[PL] stream_until_complete: job=job-0001 timeout=60s"
    assert pl[-1] == "[PL] RESULT: status=Succeeded best=Some(0.8) baseline=Some(0.5) candidates=4 gens=2"
