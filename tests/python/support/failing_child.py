"""One failing call of the module in a child process, with the growth of the
child's peak memory while it ran: for answers too large to be held, whose
cost must show in a process of its own.

The child runs the call twice, the first time against a small answer (so
that the runtime and the client are warm), and measures only the second.
Without the kit's package its failures are ValueError with the display text.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

CHILD = """
import json, resource, sys
sys.modules["orvan_ai"] = None  # failures as ValueError with the display text
import orvan_ai_py as m
base, which = sys.argv[1], sys.argv[2]
calls = {calls}
def fail():
    try:
        calls[which]()
    except Exception as e:
        return str(e)
    return None
fail()  # the first answer is small: the runtime and the client are warm
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
message = fail()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({{"message": message, "growth_kib": after - before}}))
"""


def fail_in_child(calls: str, base: str, which: str, **env: str) -> dict:
    """Runs `calls[which]` (`calls`: the text of a dict of callables over `m`,
    the module, and `base`, the given URL) in a child process with `env` added
    to this one's environment; gives its error text ("message", None when it
    did not fail) and the growth of its peak memory in KiB ("growth_kib")."""
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    r = subprocess.run([sys.executable, "-c", CHILD.format(calls=calls), base, which], env=child_env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    return json.loads(r.stdout)
