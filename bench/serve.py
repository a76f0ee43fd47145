"""The server role's HTTP service side by side with nginx (one worker, serving the same folder
through bench/nginx-example.conf and a saved copy of the landing page as a static file):
  - /hosts.txt and the landing page, one connection at a time without keep-alive (ab), in
    alternating pairs of ab runs; the ratio is ours / nginx in requests per second;
  - a good GET /hosts.txt behind 64, 256 and 1,000 silent connections (connected, sending
    nothing), timed from its connect to the end of the reply, on each server in turn.
Both servers start with the usual soft descriptor limit of a login session (1024); this process
raises its own to open the silent connections. Loopback only.
Usage: serve.py path/to/tarnwick   (root: tarnwick runs in a private mount namespace)
Environment: TWK_BENCH_HTTP_PAIRS (7), TWK_BENCH_REQUESTS (2000), TWK_BENCH_SILENT_PAIRS (3)."""

import os
import re
import resource
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairs  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HTTP_PAIRS = int(os.environ.get("TWK_BENCH_HTTP_PAIRS", "7"))
REQUESTS = int(os.environ.get("TWK_BENCH_REQUESTS", "2000"))
SILENT_PAIRS = int(os.environ.get("TWK_BENCH_SILENT_PAIRS", "3"))
CROWDS = (64, 256, 1000)
BOUND = 10.0  # seconds a good request may take behind a crowd before it counts as unanswered
SERVER_SOFT_LIMIT = 1024


def fail(message):
    sys.exit(f"bench/serve.py: {message}")


def shown_ms(seconds):
    """Milliseconds; a request left unanswered shows as the bound it reached."""
    return f">{BOUND * 1000:.0f}" if seconds >= BOUND else f"{seconds * 1000:.1f}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path="/hosts.txt", timeout=BOUND):
    """(seconds from connect to the end of the reply, status line, body); None on a timeout."""
    deadline = time.perf_counter() + timeout
    started = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Connection: close\r\n\r\n")
            data = b""
            while True:
                s.settimeout(max(deadline - time.perf_counter(), 0.001))
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except (socket.timeout, ConnectionError):
        return None
    took = time.perf_counter() - started
    head, _, body = data.partition(b"\r\n\r\n")
    return took, head.split(b"\r\n")[0], body


def wait_ready(port, what):
    for _ in range(400):
        r = get(port, timeout=1)
        if r and r[1].startswith(b"HTTP/1.1 200"):
            return
        time.sleep(0.05)
    fail(f"{what} does not answer on port {port}")


def ab_rate(url):
    out = subprocess.run(["ab", "-q", "-n", str(REQUESTS), "-c", "1", url],
                         capture_output=True, text=True)
    failed = re.search(r"^Failed requests:\s*(\d+)", out.stdout, re.M)
    rate = re.search(r"^Requests per second:\s*([\d.]+)", out.stdout, re.M)
    if out.returncode != 0 or not failed or failed.group(1) != "0" or not rate or \
            "Non-2xx" in out.stdout:
        fail(f"ab {url} failed:\n{out.stdout}{out.stderr}")
    return float(rate.group(1))


def silent_crowd(port, n):
    """n connected sockets that never send; closed with a reset, leaving no TIME_WAIT behind."""
    crowd = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        crowd.append(s)
    deadline = time.perf_counter() + 10
    for s in crowd:  # wait for every handshake
        select.select([], [s], [], max(deadline - time.perf_counter(), 0))
    # The good request comes once the server has taken the crowd in, or has had a second to.
    taken_by = time.perf_counter() + 1
    while accept_queue(port) > 0 and time.perf_counter() < taken_by:
        time.sleep(0.01)
    time.sleep(0.05)
    return crowd


def accept_queue(port):
    """Connections waiting in the accept queue of the listener on port."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[1].endswith(f":{port:04X}"):
                return int(fields[4].split(":")[1], 16)
    return 0


def behind_crowd(port, n, expected):
    crowd = silent_crowd(port, n)
    try:
        r = get(port)
    finally:
        for s in crowd:
            s.close()
    if r is not None and (not r[1].startswith(b"HTTP/1.1 200") or r[2] != expected):
        fail(f"a wrong reply behind {n} silent connections: {r[1]!r}")
    # Let the server drop the crowd before the next measurement (not timed).
    for _ in range(120):
        settled = get(port, timeout=1)
        if settled and settled[0] < 0.5:
            break
    return BOUND if r is None else r[0]


def main():
    binary = os.path.realpath(sys.argv[1])
    for tool in ("nginx", "ab", "unshare"):
        if not shutil.which(tool):
            fail(f"{tool} is missing (bench/run.sh installs it)")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        hard = 4096  # root may raise it
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(SERVER_SOFT_LIMIT, hard), hard))

    work = tempfile.mkdtemp(prefix="twk-bench-http.")
    os.chmod(work, 0o755)  # nginx's worker runs unprivileged
    procs = []
    try:
        # tarnwick in its own folder and HOME, in a private mount namespace whose /etc/hosts
        # maps every name of the built-in list to a documentation address (so hosts.txt has its
        # usual size) and whose resolver is 127.0.0.1, where nothing answers: no lookup leaves
        # the machine.
        app, home = os.path.join(work, "app"), os.path.join(work, "home")
        os.makedirs(app)
        os.makedirs(home)
        shutil.copy2(binary, os.path.join(app, "tarnwick"))
        with open(os.path.join(work, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        with open(os.path.join(HERE, "..", "src", "services", "server_refresh.cpp")) as f:
            names = re.findall(r'^    "  \\"([a-z0-9.-]+)\\"', f.read(), re.M)
        with open(os.path.join(work, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            f.writelines(f"198.51.100.{i + 1} {n}\n" for i, n in enumerate(names))
        ours = free_port()
        log = open(os.path.join(work, "tarnwick.log"), "wb")
        procs.append(subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && cd "$3" &&'
             ' exec ./tarnwick -m server -p "$4"',
             "sh", os.path.join(work, "resolv.conf"), os.path.join(work, "hosts"), app,
             str(ours)],
            env=dict(os.environ, HOME=home), stdout=log, stderr=log))
        wait_ready(ours, "tarnwick")

        # nginx from the example block, serving the same folder and a saved copy of the page.
        with open(os.path.join(app, "index.html"), "wb") as f:
            f.write(get(ours, "/")[2])
        peer = free_port()
        ngx = os.path.join(work, "nginx")
        os.makedirs(ngx)
        with open(os.path.join(HERE, "nginx-example.conf")) as f:
            site = f.read()
        site, n1 = re.subn(r"^(\s*listen) 8080;", rf"\1 127.0.0.1:{peer};", site, flags=re.M)
        site, n2 = re.subn(r"^(\s*root) /opt/tarnwick;", rf"\1 {app};", site, flags=re.M)
        if n1 != 1 or n2 != 1:
            fail("nginx-example.conf no longer has its listen/root lines")
        with open(os.path.join(ngx, "site.conf"), "w") as f:
            f.write(site)
        temps = "".join(f"    {k}_temp_path {ngx};\n"
                        for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(ngx, "nginx.conf"), "w") as f:
            f.write(f"worker_processes 1;\nworker_rlimit_nofile 8192;\ndaemon off;\n"
                    f"pid {ngx}/nginx.pid;\nerror_log {ngx}/error.log;\n"
                    f"events {{ worker_connections 4096; }}\n"
                    f"http {{\n    keepalive_timeout 0;\n    access_log off;\n{temps}"
                    f"    include {ngx}/site.conf;\n}}\n")
        procs.append(subprocess.Popen(["nginx", "-c", f"{ngx}/nginx.conf", "-e",
                                       f"{ngx}/error.log"], stdout=log, stderr=log))
        wait_ready(peer, "nginx")

        # From here on this process opens the crowds: its own limit goes up.
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

        # Both must give the same bytes for the file and the same page apart from its time stamp.
        hosts_txt = get(ours)[2]
        if hosts_txt != get(peer)[2]:
            fail("the two servers disagree on /hosts.txt")
        if len(get(ours, "/")[2]) != len(get(peer, "/")[2]):
            fail("the two pages differ in length")

        for name, path, goal in (("/hosts.txt", "/hosts.txt", ">= 1.2"),
                                 ("landing page", "/", ">= 0.5")):
            a_url, b_url = f"http://127.0.0.1:{ours}{path}", f"http://127.0.0.1:{peer}{path}"
            ab_rate(a_url), ab_rate(b_url)  # warm-up
            a, b = pairs.alternate(lambda: ab_rate(a_url), lambda: ab_rate(b_url), HTTP_PAIRS)
            pairs.report(f"{name} vs nginx, 1 conn., no keep-alive", a, b, goal,
                         unit="req/s", scale=1, fmt="{:.0f}")

        for n in CROWDS:
            a, b = pairs.alternate(lambda: behind_crowd(ours, n, hosts_txt),
                                   lambda: behind_crowd(peer, n, hosts_txt), SILENT_PAIRS)
            late = [sum(x >= BOUND for x in side) for side in (a, b)]
            note = (f", unanswered within {BOUND:.0f} s: ours {late[0]}, nginx {late[1]}"
                    if any(late) else "")
            print(f"{f'/hosts.txt behind {n} silent connections':<{pairs.NAME_WIDTH}} "
                  f"ours {pairs.spread(a, shown_ms)} ms, nginx {pairs.spread(b, shown_ms)} ms   "
                  f"goal <= 50 ms at 1,000 ({len(a)} pairs{note})", flush=True)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
