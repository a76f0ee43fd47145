#!/usr/bin/env bash
# Start-up of the desktop face, from process start to the first frame of the page, against the
# floor: a minimal GTK 3 + WebKitGTK program (bench/min_webview.c) that shows the same web build
# from the same kind of scheme. Both report the first frame drawn after the document was parsed
# (two animation frames after DOMContentLoaded) and exit. Runs under its own Xvfb and session bus.
#   bench/desktop_startup.sh [build folder] [runs]
# Prints both medians and, last, the per-pair ratios tarnwick / floor as median [min..max]
# (goal: at most 1.2).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${2:-9}"
binary="$build/tarnwick"
dist="$build/web-dist"
[ -x "$binary" ] && [ -f "$build/libtarnwick-desktop.so" ] || { echo "build the desktop face first" >&2; exit 1; }
[ -f "$dist/index.html" ] || { echo "no web build in $dist" >&2; exit 1; }

floor="$build/bench/min_webview"
mkdir -p "$build/bench"
if [ ! -x "$floor" ] || [ bench/min_webview.c -nt "$floor" ]; then
  # shellcheck disable=SC2046
  cc -O2 -o "$floor" bench/min_webview.c $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi

if [ -z "${TWK_BENCH_INNER:-}" ]; then
  exec env TWK_BENCH_INNER=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
    dbus-run-session -- "$0" "$build" "$runs"
fi

export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:-$( [ "$(id -u)" = 0 ] && echo 1 || echo 0)}"
[ "$WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS" = 1 ] || unset WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS

# One start: milliseconds from the spawn to the reported first frame, in a fresh HOME.
one() {
  local home start line
  home=$(mktemp -d)
  start=$(date +%s%N)
  line=$(HOME="$home" TARNWICK_STARTUP_PROBE=1 timeout 60 "$@" 2>/dev/null | grep -m1 '^first-paint ' || true)
  rm -rf "$home"
  [ -n "$line" ] || { echo "no first frame from $*" >&2; exit 1; }
  echo $(( (${line#first-paint } - start) / 1000000 ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One warm-up each (page cache, fontconfig), then pairs whose order alternates, so that a drift
# in the load hits both alike; each pair gives one ratio.
one "$binary" >/dev/null
one "$floor" "$dist" >/dev/null
app_times=() floor_times=() ratios=()
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then
    a=$(one "$binary"); b=$(one "$floor" "$dist")
  else
    b=$(one "$floor" "$dist"); a=$(one "$binary")
  fi
  app_times+=("$a") floor_times+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
done
app=$(printf '%s\n' "${app_times[@]}" | median)
base=$(printf '%s\n' "${floor_times[@]}" | median)
echo "tarnwick    median ${app} ms  (${app_times[*]})"
echo "min_webview median ${base} ms  (${floor_times[*]})"
printf '%s\n' "${ratios[@]}" | sort -g | awk -v n="$runs" '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "ratio %.2f [%.2f..%.2f] (median [min..max] of %d pairs; goal <= 1.20)\n", m, v[1], v[NR], n }'
