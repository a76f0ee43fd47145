#!/bin/sh
# Runs a command on the test display with a window manager (openbox), as on a user's desktop:
# started first and managing windows before the command runs, ended after it.
#   tests/desktop/session.sh COMMAND...   (inside xvfb-run and dbus-run-session)
set -u
home=$(mktemp -d)
HOME="$home" openbox --sm-disable >"$home/openbox.log" 2>&1 &
wm=$!
cleanup() {
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# The window manager names its check window on the root once it has taken over the screen.
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ] || ! kill -0 "$wm" 2>/dev/null; then
    echo "the window manager did not start:" >&2
    cat "$home/openbox.log" >&2
    exit 1
  fi
  sleep 0.05
done
"$@"
