"""Start-up of the executable: `tarnwick -V` against /bin/true, each from start to exit.
A run lasts about a millisecond, so each pair interleaves 20 runs of each side and takes each
side's median; the pairs alternate which side starts.
Usage: startup.py path/to/tarnwick
Environment: TWK_BENCH_STARTUP_PAIRS (25)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairs  # noqa: E402

binary = sys.argv[1]
PAIRS = int(os.environ.get("TWK_BENCH_STARTUP_PAIRS", "25"))
RUNS_PER_PAIR = 20
ours, peer = [binary, "-V"], ["/bin/true"]

for _ in range(20):  # warm the page cache and the loader
    pairs.run_timed(ours), pairs.run_timed(peer)
a, b = pairs.alternate(lambda: pairs.run_timed(ours), lambda: pairs.run_timed(peer), PAIRS,
                       RUNS_PER_PAIR)
pairs.report("start-up, tarnwick -V vs /bin/true", a, b, "<= 2", fmt="{:.2f}")
