"""Clock and polling helpers of the scenario tests.

Times are CLOCK_MONOTONIC microseconds, the clock the simulated board stamps
its trace with, so that a publish time and a pin write compare directly.
"""

import time


def monotonic_us():
    """CLOCK_MONOTONIC in microseconds: the clock of the board trace's t_us."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def sleep_until_us(deadline_us):
    """Sleeps until CLOCK_MONOTONIC reaches deadline_us (returns at once if past)."""
    remaining = (deadline_us - monotonic_us()) / 1e6
    if remaining > 0:
        time.sleep(remaining)


def wait_for(predicate, timeout_s, what, interval_s=0.01):
    """Polls predicate until it returns something truthy and returns that;
    raises TimeoutError naming `what` when the deadline passes."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout_s:g} s waiting for {what}")
        time.sleep(interval_s)
