"""Running test bodies on several Python threads at once."""

from __future__ import annotations

import threading
import time


def run_in_threads(bodies, timeout=20):
    """Runs each callable in its own thread; returns their results or raises
    the first error. A call that never returns fails the test instead of
    hanging it."""
    results = [None] * len(bodies)
    errors = []

    def run(i, body):
        try:
            results[i] = body()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, b), daemon=True) for i, b in enumerate(bodies)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
        assert not t.is_alive(), "a blocking call from a thread never returned"
    if errors:
        raise errors[0]
    return results


def run_in_fork(target, args=(), timeout=20):
    """Runs target(*args, queue) in a child forked with multiprocessing and
    returns what it puts on the queue; a child that hangs is killed."""
    import multiprocessing

    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=target, args=(*args, queue))
    child.start()
    try:
        return queue.get(timeout=timeout)
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()
