#!/usr/bin/env bash
# Manual check of the tray on a real panel (not part of ctest: the panel takes a while to start
# without a window manager). Runs a tint2 panel with only a system tray under Xvfb and a private
# D-Bus session, starts the program, and writes into OUT_DIR:
#   tray.png       the panel with the icon
#   menu.png       the menu opened by a left click on the icon
#   program.log    the program's output
# after a middle click on the icon (which chooses the menu's first item); then prints what the
# program reported.
#
#   tests/desktop/tray_screenshot.sh [OUT_DIR] [-- COMMAND...]
# COMMAND defaults to build/tests/tray_preview (the tray alone, English texts); pass the real
# application to look at it instead, for example -- build/tarnwick. LANGUAGE etc. pass through.
# Needs xvfb-run, dbus-run-session, tint2, xdotool, xwininfo and ImageMagick's import.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/tray-screenshot}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || set -- "$root/build/tests/tray_preview"
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ -z "${TWK_TRAY_INNER:-}" ]; then
  export TWK_TRAY_INNER=1
  exec xvfb-run -a -s "-screen 0 ${TWK_TRAY_SCREEN:-1280x800}x24" dbus-run-session -- "$0" "$out" -- "$@"
fi

home=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

HOME="$home" tint2 -c "$here/tint2rc" >"$out/tint2.log" 2>&1 &
pids+=($!)
# Without a window manager tint2 first waits for one to name the desktops.
for _ in $(seq 120); do
  xwininfo -root -tree | grep -q '"tint2"' && break
  sleep 0.5
done
xwininfo -root -tree | grep -q '"tint2"' || { echo "the panel did not start" >&2; exit 1; }

HOME="${TWK_TRAY_HOME:-$home}" "$@" >"$out/program.log" 2>&1 &
pids+=($!)
# The icon: the first square window of more than one pixel inside the panel's window. Lines of
# xwininfo's tree end in "WxH+X+Y  +ABSX+ABSY".
find_icon() {
  xwininfo -root -tree | awk '
    /"tint2"/ { indent = match($0, /[^ ]/); in_panel = 1; next }
    in_panel {
      if (match($0, /[^ ]/) <= indent) exit
      if (match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+$/)) {
        split(substr($0, RSTART), f, /[x+ ]+/)
        if (f[1] > 1 && f[1] == f[2]) { print f[1], f[2], f[5], f[6]; exit }
      }
    }'
}
geometry=""
for _ in $(seq 40); do
  sleep 0.5
  geometry=$(find_icon)
  [ -n "$geometry" ] && break
done
[ -n "$geometry" ] || { echo "no icon appeared in the tray" >&2; exit 1; }
read -r w h x y <<<"$geometry"
cx=$((x + w / 2)); cy=$((y + h / 2))
sleep 1
import -window root "$out/tray.png"
xdotool mousemove "$cx" "$cy" click 2
sleep 1
xdotool mousemove "$cx" "$cy" click 1
sleep 1.5
import -window root "$out/menu.png"
xdotool key Escape
sleep 0.5
echo "icon at ${cx},${cy}; program output:"
cat "$out/program.log"
