"""The main job command runs one job end to end against its own stand-in."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_main_job_runs_a_job_to_its_end():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(REPO / "python"), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, str(REPO / "scripts" / "main_job.py")], capture_output=True, text=True,
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("orvan_ai_py: ") and lines[1].startswith("backend:")
    assert any(line.startswith("submitted: job-0001") for line in lines)
    progress = [line for line in lines if line.startswith("[")]
    assert len(progress) == 10 and "job.started" in progress[0] and "job.completed" in progress[-1]
    assert "final:     status=succeeded" in lines
    assert any(line.startswith("result:    {") and '"status": "succeeded"' in line for line in lines)
    assert lines[-1] == "stand-in:  stopped"
