#!/usr/bin/env bash
# Side-by-side speed of the server role's HTTP service against nginx, one connection at a time
# without keep-alive: /hosts.txt and the landing page (nginx serves a saved copy of the page as a
# static file; tarnwick builds it afresh for every request). Prints one line per comparison:
#   name  ours=<req/s>  peer=<req/s>  ratio=<ours/peer>
# Usage: bench/http.sh path/to/tarnwick   (root: runs tarnwick in a private mount namespace)
# Environment: TWK_BENCH_ROUNDS (default 7), TWK_BENCH_REQUESTS (default 2000).
set -euo pipefail
binary=$(realpath "${1:?usage: bench/http.sh path/to/tarnwick}")
here=$(cd "$(dirname "$0")" && pwd)
rounds=${TWK_BENCH_ROUNDS:-7}
requests=${TWK_BENCH_REQUESTS:-2000}
for tool in nginx ab unshare python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench/http.sh: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/twk-bench-http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/hosts.txt" && return 0
    sleep 0.05
  done
  echo "bench/http.sh: nothing answers on port $1" >&2
  exit 1
}

# tarnwick in its own folder with its own HOME, in a private mount namespace whose /etc/hosts
# maps every name of the built-in list to a documentation address (so hosts.txt has its usual
# size) and whose resolver is 127.0.0.1, where nothing answers: no lookup leaves the machine.
mkdir -p "$work/app" "$work/home"
chmod 755 "$work"   # nginx's workers run unprivileged
cp "$binary" "$work/app/tarnwick"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$work/resolv.conf"
{
  echo "127.0.0.1 localhost"
  grep -o '^    "  \\"[a-z0-9.-]*\\"' "$here/../src/services/server_refresh.cpp" | tr -d '" \\' |
    awk '{printf "198.51.100.%d %s\n", NR, $1}'
} > "$work/hosts"
ours=$(free_port)
HOME="$work/home" unshare -m --propagation private sh -c \
  'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && cd "$3" &&
   exec ./tarnwick -m server -p "$4"' \
  sh "$work/resolv.conf" "$work/hosts" "$work/app" "$ours" >"$work/tarnwick.log" 2>&1 &
pids+=($!)
wait_port "$ours"
for _ in $(seq 200); do [ -s "$work/app/hosts.txt" ] && break; sleep 0.05; done

# nginx from the example block, serving the same folder and a saved copy of the page.
curl -s "http://127.0.0.1:$ours/" > "$work/app/index.html"
peer=$(free_port)
mkdir -p "$work/nginx"
sed -e "s|^\(\s*listen\) 8080;|\1 127.0.0.1:$peer;|" -e "s|^\(\s*root\) /opt/tarnwick;|\1 $work/app;|" \
  "$here/nginx-example.conf" > "$work/nginx/site.conf"
grep -q "127.0.0.1:$peer" "$work/nginx/site.conf" && grep -q "root $work/app;" "$work/nginx/site.conf" ||
  { echo "bench/http.sh: nginx-example.conf no longer has its listen/root lines" >&2; exit 1; }
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    keepalive_timeout 0;
    access_log off;
    client_body_temp_path $work/nginx;
    proxy_temp_path $work/nginx;
    fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx;
    scgi_temp_path $work/nginx;
    include $work/nginx/site.conf;
}
CONF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
wait_port "$peer"

# Both must give the same bytes for the files and the same page apart from its time stamp.
cmp -s <(curl -s "http://127.0.0.1:$ours/hosts.txt") <(curl -s "http://127.0.0.1:$peer/hosts.txt") ||
  { echo "bench/http.sh: the two servers disagree on /hosts.txt" >&2; exit 1; }
[ "$(curl -s "http://127.0.0.1:$ours/" | wc -c)" = "$(curl -s "http://127.0.0.1:$peer/" | wc -c)" ] ||
  { echo "bench/http.sh: the two pages differ in length" >&2; exit 1; }

rate() {  # requests per second of one ab run; fails on any failed request
  local out
  out=$(ab -q -n "$requests" -c 1 "$1" 2>&1) || { echo "$out" >&2; return 1; }
  if ! grep -q '^Failed requests: *0$' <<<"$out"; then echo "$out" >&2; return 1; fi
  awk '/^Requests per second:/ {print $4}' <<<"$out"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

compare() {  # name path
  local a=() b=()
  ab -q -n 200 -c 1 "http://127.0.0.1:$ours$2" >/dev/null 2>&1 || true   # warm-up
  ab -q -n 200 -c 1 "http://127.0.0.1:$peer$2" >/dev/null 2>&1 || true
  for i in $(seq "$rounds"); do  # alternating which goes first, so drift hits both alike
    if [ $((i % 2)) = 1 ]; then
      a+=("$(rate "http://127.0.0.1:$ours$2")")
      b+=("$(rate "http://127.0.0.1:$peer$2")")
    else
      b+=("$(rate "http://127.0.0.1:$peer$2")")
      a+=("$(rate "http://127.0.0.1:$ours$2")")
    fi
  done
  local mo mp
  mo=$(printf '%s\n' "${a[@]}" | median)
  mp=$(printf '%s\n' "${b[@]}" | median)
  awk -v n="$1" -v o="$mo" -v p="$mp" 'BEGIN {printf "%-20s ours=%.0f  peer=%.0f  ratio=%.2f\n", n, o, p, o / p}'
}

compare "http-hosts.txt-c1" /hosts.txt
compare "http-page-c1" /
