"""Whether the module under test has the test-build hooks.

A build configured with ORVAN_BUILD_TESTS=ON reads replacements for the
tunnels' outside addresses, fixed ports, long timers and limits from
``ORVAN_TEST_*`` environment variables (core/src/tunnels/test_hooks.cpp);
any other build, ``pip install .`` among them, compiles every hook to "not
set". A test that needs a hook is marked ``@needs_test_hooks`` and skips on
such a build instead of failing.

Only a build with the hooks holds the variables' names, so looking for them
in the module's file tells the two apart without starting anything.
"""

from __future__ import annotations

import functools
import mmap

import pytest


@functools.lru_cache(maxsize=None)
def has_test_hooks() -> bool:
    import orvan_ai_py

    with open(orvan_ai_py.__file__, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return data.find(b"ORVAN_TEST_") >= 0


needs_test_hooks = pytest.mark.skipif(not has_test_hooks(),
                                      reason="needs a build with the test hooks (ORVAN_BUILD_TESTS=ON)")
