#!/usr/bin/env bash
# Reading a large log for the page (`load_logs`: the file read whole and turned into the JSON text
# of its lines) against `wc -l` on the same file, both from the page cache.
#   bench/load_logs.sh [build folder] [size in MB] [runs]
# Builds the small bench program into the build folder (CMake option TWK_BENCH), writes a client
# log of typical rows into a temporary home folder, prints both medians and, last, the ratio
# ours / wc -l. Not a test: it never fails on a ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
mb="${2:-256}"
runs="${3:-5}"
cmake -S . -B "$build" -G Ninja -DTWK_BENCH=ON >/dev/null
ninja -C "$build" load_logs_bench >/dev/null

home=$(mktemp -d /tmp/twk-bench-logs-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.tarnwick/logs"
log="$home/.tarnwick/logs/client.log"
python3 - "$log" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
rows = [
    '{"time":"2024-05-01 08:00:%02d","message":"获取hosts成功","level":"success"}',
    '{"time":"2024-05-01 08:00:%02d","message":"Failed to write hosts (elevated): \\"denied\\"","level":"error"}',
    '{"time":"2024-05-01 08:00:%02d","message":"已停止","level":"info"}',
]
block = "".join(rows[i % 3] % (i % 60) + "\n" for i in range(3000)).encode()
with open(path, "wb") as f:
    for _ in range(mb * 1000000 // len(block) + 1):
        f.write(block)
PY
cat "$log" >/dev/null  # into the page cache

wc_ms=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  wc -l "$log" >/dev/null
  wc_ms+=($(( ($(date +%s%N) - start) / 1000000 )))
done
wc_median=$(printf '%s\n' "${wc_ms[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
ours=$(HOME="$home" "$build/load_logs_bench" "$runs")
ours_ms=$(sed -E 's/.*: ([0-9.]+) ms.*/\1/' <<<"$ours")
size=$(stat -c %s "$log")
python3 - "$size" "$ours_ms" "$wc_median" "$ours" <<'PY'
import sys
size, ours, wc, line = int(sys.argv[1]), float(sys.argv[2]), max(float(sys.argv[3]), 1.0), sys.argv[4]
print(f"load_logs: {line}; wc -l {wc:.0f} ms, {size / 1e6 / (wc / 1e3):.0f} MB/s; ratio {ours / wc:.2f}")
PY
