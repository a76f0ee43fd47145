"""Shared timing helpers for the side-by-side benchmarks.

Every comparison runs in pairs: one measurement of ours and one of the peer, the order swapping
from one pair to the next (ours first, then the peer first, ...), so that a drift in the machine's
load hits both sides alike. Each pair gives one ratio (ours / peer); a comparison prints the
median of those ratios with their smallest and largest value, and the median of each side.
Programs are timed from their start to their exit.
"""

import os
import statistics
import time

NAME_WIDTH = 46  # the first column of every line


def spawn(argv, env=None, stdout=None):
    """Starts argv (no shell); stdout: None (inherit), a descriptor to hand over, or "devnull"."""
    actions = []
    if stdout == "devnull":
        actions.append((os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0))
    elif stdout is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdout, 1))
    return os.posix_spawnp(argv[0], argv, env if env is not None else os.environ,
                           file_actions=actions)


def reap(pid):
    """Waits for pid; returns its exit status."""
    return os.waitpid(pid, 0)[1]


def run_timed(argv, env=None):
    """Seconds from start to exit of argv, output discarded; fails on a non-zero exit."""
    started = time.perf_counter()
    status = reap(spawn(argv, env, "devnull"))
    took = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed (status {status})")
    return took


def alternate(ours, peer, pairs, runs_per_pair=1):
    """Runs `pairs` pairs of ours() and peer(), swapping the order every pair. With more than one
    run per pair, the two are interleaved within the pair too, and each side's value for the
    pair is the median of its runs. Returns two lists of per-pair values."""
    a, b = [], []
    for i in range(pairs):
        xs, ys = [], []
        for _ in range(runs_per_pair):
            if i % 2 == 0:
                xs.append(ours())
                ys.append(peer())
            else:
                ys.append(peer())
                xs.append(ours())
        a.append(statistics.median(xs))
        b.append(statistics.median(ys))
    return a, b


def spread(values, fmt="{:.2f}"):
    """"median [min..max]" of values; fmt is a format string or a function of one value."""
    show = fmt if callable(fmt) else fmt.format
    return f"{show(statistics.median(values))} [{show(min(values))}..{show(max(values))}]"


def report(name, ours, peer, goal, unit="ms", scale=1000.0, fmt="{:.1f}"):
    """One line: the per-pair ratios ours / peer, the goal, then each side's median."""
    ratios = [x / y for x, y in zip(ours, peer)]
    sides = (f"ours {fmt.format(statistics.median(ours) * scale)} {unit}, "
             f"peer {fmt.format(statistics.median(peer) * scale)} {unit}")
    print(f"{name:<{NAME_WIDTH}} ratio {spread(ratios):<20} goal {goal:<7} "
          f"{sides} ({len(ratios)} pairs)", flush=True)
