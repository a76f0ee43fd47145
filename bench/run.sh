#!/usr/bin/env bash
# Side-by-side comparisons of the console roles with peers, inside a private mount namespace.
# Usage: bench/run.sh [path/to/tarnwick [part...]]   (default: build/tarnwick; nothing is built
# here). Parts: refresh, startup, serve; all of them by default.
# Every comparison runs in alternating pairs (ours then the peer, the peer then ours, ...), times
# both sides to their exit, and prints the median [min..max] of the per-pair ratios ours / peer,
# the goal, and each side's median. Not a test: it never fails on a ratio. Takes a few minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$(realpath "${1:-$root/build/tarnwick}")
shift || true
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(refresh startup serve)
for part in "${parts[@]}"; do
  case $part in refresh | startup | serve) ;; *) echo "no such part: $part" >&2; exit 2 ;; esac
done
[ -x "$bin" ] || { echo "no executable at $bin (build it first: ./scripts/build.sh build)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench/run.sh needs root (mount namespaces, bind mounts)" >&2; exit 1; }
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
[ -x "$python" ] || python=python3

if [ -z "${TWK_BENCH_INNER:-}" ]; then
  # The peers, from Debian, where missing.
  need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v ab >/dev/null || need+=(apache2-utils)
  command -v curl >/dev/null || need+=(curl)
  command -v sed >/dev/null || need+=(sed)
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
  exec unshare -m --propagation private env TWK_BENCH_INNER=1 "$0" "$bin" "${parts[@]}"
fi

# Inside the namespace: a private copy of /etc, so /etc/hosts is ours to rewrite, by both sides.
work=$(mktemp -d /tmp/twk-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a /etc "$work/etc" 2>/dev/null || true
mount --bind "$work/etc" /etc

echo "$(date -u '+%F %H:%M UTC'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for part in "${parts[@]}"; do
  case $part in
    refresh) "$python" "$here/refresh.py" "$bin" "$work" ;;
    startup) "$python" "$here/startup.py" "$bin" ;;
    serve) "$python" "$here/serve.py" "$bin" ;;
  esac
done
