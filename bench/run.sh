#!/usr/bin/env bash
# Side-by-side comparisons of the console roles with peers, inside a private mount namespace.
# Usage: bench/run.sh [path/to/tarnwick]   (default: build/tarnwick; nothing is built here)
# Prints one line per comparison: medians first, the ratio (ours / peer) last. Not a test: it
# never fails on a ratio.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=$(realpath "${1:-$root/build/tarnwick}")
[ -x "$bin" ] || { echo "no executable at $bin (build it first: ./scripts/build.sh build)" >&2; exit 1; }

if [ -z "${TWK_BENCH_INNER:-}" ]; then
  # The peers, from Debian, where missing.
  need=()
  command -v hyperfine >/dev/null || need+=(hyperfine)
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v ab >/dev/null || need+=(apache2-utils)
  command -v curl >/dev/null || need+=(curl)
  command -v /usr/bin/time >/dev/null || need+=(time)
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
  exec unshare -m --propagation private env TWK_BENCH_INNER=1 "$0" "$bin"
fi

# Inside the namespace: a private copy of /etc, so /etc/hosts is ours to rewrite, by both sides.
work=$(mktemp -d /tmp/twk-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a /etc "$work/etc" 2>/dev/null || true
mount --bind "$work/etc" /etc

python3 "$here/refresh.py" "$bin" "$work"

hyperfine -N --warmup 50 --runs 1000 --export-json "$work/startup.json" "$bin -V" /bin/true \
  >/dev/null 2>&1
python3 - "$work/startup.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
ours = next(v for k, v in r.items() if k.endswith(" -V"))
print(f"startup: tarnwick -V {ours:.2f} ms, /bin/true {r['/bin/true']:.2f} ms (medians of 1000), "
      f"ratio {ours / r['/bin/true']:.2f}")
PY

if [ -x "$here/http.sh" ]; then
  "$here/http.sh" "$bin"
fi
