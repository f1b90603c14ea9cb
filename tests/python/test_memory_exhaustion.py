"""Running out of memory inside a call raises MemoryError and leaves the
interpreter usable: never an abort, never the internal-failure exception.

Each case runs in a child process whose address space is capped a little
above what it uses after import, so that the conversion of a huge (lazy)
input exhausts it quickly."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest
from conftest import release_build_only

CHILD = """
import resource, sys
import orvan_ai_py as m

# The ranges below are lazy: only the native side would need the memory.
HUGE = range(10**12)

class ClaimsHugeLength:
    # A sequence whose items never end before memory does.
    def __len__(self):
        return 10**18
    def __getitem__(self, i):
        return "seed"

def used_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

# Only the soft limit: it is lifted again afterwards.
_, hard = resource.getrlimit(resource.RLIMIT_AS)
cap = used_bytes() + (256 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
try:
    {call}
except MemoryError:
    outcome = "MemoryError"
except BaseException as e:
    outcome = f"{{type(e).__module__}}.{{type(e).__name__}}: {{e}}"
else:
    outcome = "returned"
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
# The interpreter and the module still work.
assert m.dumps_http_json({{"b": [1], "a": None}}) == '{{"a":null,"b":[1]}}'
print(outcome)
"""

CALLS = [
    "m.Artifact.from_dict(HUGE)",
    "m.Artifact.from_dict({'content': HUGE})",
    "setattr(m.Artifact(content='x'), 'content', HUGE)",
    "m.dumps_http_json(HUGE)",
    "m.dumps_http_json([1, {'k': HUGE}])",
    "m.deep_merge(HUGE, {})",
    "m.deep_update({}, {'k': HUGE})",
    "m.normalize_artifact({'content': HUGE})",
    "m.split_train_validation(ClaimsHugeLength(), 0.5)",
    "m.auth_update_user_config({'k': HUGE})",
    "m.HttpClient('http://127.0.0.1:9', 'key').post_json('/x', HUGE)",
]


@release_build_only
@pytest.mark.parametrize("call", CALLS)
def test_allocation_failure_is_memory_error(call, tmp_path):
    import orvan_ai_py

    # The child imports the module under test, not one installed for the interpreter.
    module_dir = os.path.dirname(orvan_ai_py.__file__)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD.format(call=call))],
        capture_output=True,
        text=True,
        timeout=300,
        env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin", "PYTHONPATH": module_dir},
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "MemoryError"
    assert not (tmp_path / ".orvan-ai").exists()


def test_a_claimed_length_sizes_nothing():
    import orvan_ai_py as m

    class Claims:
        def __len__(self):
            return 10**18

        def __getitem__(self, i):
            if i < 3:
                return f"s{i}"
            raise IndexError(i)

    assert m.split_train_validation(Claims(), 0.5) == (["s0", "s1"], ["s2"])
