#!/usr/bin/env bash
# Opening a very large client log in the real desktop window: the time from the page being ready
# to the newest row shown and to the last row in, the longest gap between two frames meanwhile,
# and the peak memory of the window's web process against the log's size (bench/desktop_logs.py).
# Runs under its own Xvfb, session bus and window manager (openbox).
#   bench/desktop_logs.sh [build folder] [size in MiB]
# Not a test: it never fails on a figure.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
mb="${2:-300}"
[ -x "$build/tarnwick" ] && [ -f "$build/libtarnwick-desktop.so" ] || { echo "build the desktop face first" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  tests/desktop/session.sh python3 bench/desktop_logs.py "$build" "$mb"
