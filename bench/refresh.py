"""Client refresh of a 100,000-line (4 MB) /etc/hosts from a 38-line list on loopback, in the two
ways the file can be written, each against the shell one-liner that does the same:
  renamable /etc/hosts (a plain file in a writable folder):
    sed -i "/# tarnwick begin/Q" /etc/hosts && curl -sL URL >> /etc/hosts
  bind-mounted /etc/hosts (a file mounted over it, as in containers; it can only be rewritten):
    sed "/# tarnwick begin/Q" /etc/hosts > TEMP && curl -sL URL >> TEMP && cat TEMP > /etc/hosts
The file's old managed block holds the list's names at other addresses, so every run of either
side starts from the same file and has a changed block to write. Both sides are timed from start
to exit. The client role keeps running after its refresh, so it is stopped (SIGTERM) as soon as it
prints its result line, and timed to its exit. Each run's result is checked. Then the peak
resident memory of the refresh against the file's size, at 4 MB and at 1 MB. Last, the first
refresh of the same 4 MB file with LF line ends, bind-mounted (every line is rewritten, with CR LF)
against the same peer, and its peak memory.
Run by bench/run.sh inside a private mount namespace whose /etc is a private copy.
Usage: refresh.py path/to/tarnwick work-folder"""

import functools
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pairs  # noqa: E402

binary, work = sys.argv[1], sys.argv[2]
PAIRS = int(os.environ.get("TWK_BENCH_PAIRS", "15"))
MEMORY_RUNS = 7
OK, FAIL = "✅".encode(), "❌".encode()

def entries(net):
    return b"".join(b"%s.%d.%d%sgithub-%02d.example.com\n" % (net, i // 8, i, b" " * 16, i)
                    for i in range(38))


# The list on the server, and the block an earlier refresh left in the file: the same names at
# other addresses, so every refresh (ours and the peer's) has a changed block to write.
listing = entries(b"140.82")
stale = entries(b"140.28")
lines_wanted = listing.splitlines()


def hosts_text(lines, eol=b"\r\n"):
    """The user's own lines (CRLF, as some editors leave them, or LF), then an old managed block
    whose addresses the list has changed.
    Gives the user's lines as a refresh leaves them (CRLF) and the whole text."""
    users = b"".join(b"10.%d.%d.%d h%06d.bench.internal # u\r\n" %
                     (i >> 16 & 255, i >> 8 & 255, i & 255, i) for i in range(lines))
    text = users + b"# tarnwick begin\r\n" + stale.replace(b"\n", b"\r\n") + b"# tarnwick end\r\n"
    return users, text.replace(b"\r\n", eol)


# The list, served from loopback by a thread of this process (idle while a side runs).
www = os.path.join(work, "www")
os.makedirs(www)
with open(os.path.join(www, "hosts.txt"), "wb") as f:
    f.write(listing)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=www))
threading.Thread(target=httpd.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{httpd.server_address[1]}/hosts.txt"

# The DNS flush is part of our refresh; here it is a program that does nothing.
fake = os.path.join(work, "bin")
os.makedirs(fake)
os.symlink(shutil.which("true"), os.path.join(fake, "resolvectl"))
home = os.path.join(work, "home")
os.makedirs(home)
env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], LANG="C.UTF-8", HOME=home)
temp = os.path.join(work, "hosts.new")

PEERS = {
    "renamable": f'sed -i "/# tarnwick begin/Q" /etc/hosts && curl -sL {url} >> /etc/hosts',
    "bind-mounted": (f'sed "/# tarnwick begin/Q" /etc/hosts > {temp} && curl -sL {url} >> {temp}'
                     f' && cat {temp} > /etc/hosts'),
}


def reset(text):
    with open("/etc/hosts", "wb") as f:  # in place: on a bind mount the mounted file itself
        f.write(text)


def check(users, who):
    with open("/etc/hosts", "rb") as f:
        data = f.read()
    tail = data[len(users):]
    if (not data.startswith(users) or not all(line in tail for line in lines_wanted)
            or b"140.28." in tail):
        sys.exit(f"bench/refresh.py: {who} left a wrong /etc/hosts ({len(data)} bytes)")


def ours_once():
    """(seconds from start to exit, peak resident bytes) of one refresh."""
    r, w = os.pipe()
    started = time.perf_counter()
    pid = pairs.spawn([binary, "-m", "client", "-u", url], env, stdout=w)
    os.close(w)
    out = b""
    while True:
        chunk = os.read(r, 65536)
        out += chunk
        if not chunk or any(m in line for line in out.splitlines(True)
                            if line.endswith(b"\n") for m in (OK, FAIL)):
            break
    if OK not in out:
        os.kill(pid, signal.SIGKILL)
        pairs.reap(pid)
        sys.exit(f"bench/refresh.py: the refresh failed:\n{out.decode(errors='replace')}")
    with open(f"/proc/{pid}/status") as f:  # the refresh is done: its peak is final
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    os.kill(pid, signal.SIGTERM)
    pairs.reap(pid)
    took = time.perf_counter() - started
    os.close(r)
    return took, peak


def compare(mode, lines, eol=b"\r\n"):
    users, original = hosts_text(lines, eol)
    peaks = []

    def ours():
        reset(original)
        took, peak = ours_once()
        check(users, "tarnwick")
        peaks.append(peak)
        return took

    def peer():
        reset(original)
        took = pairs.run_timed(["sh", "-c", PEERS[mode]], env)
        check(users.replace(b"\r\n", eol), "the peer")  # sed keeps the line ends
        return took

    ours(), peer()  # warm the page cache and the loader
    peaks.clear()
    a, b = pairs.alternate(ours, peer, PAIRS)
    lf = ", LF" if eol == b"\n" else ""
    pairs.report(f"refresh, {mode} /etc/hosts ({len(original) / 1e6:.1f} MB{lf})", a, b, "<= 0.5")
    return len(original), peaks


def memory_only(lines):
    users, original = hosts_text(lines)
    peaks = []
    for _ in range(MEMORY_RUNS):
        reset(original)
        peaks.append(ours_once()[1])
        check(users, "tarnwick")
    return len(original), peaks


memory = {}
for mode in ("renamable", "bind-mounted"):
    if mode == "bind-mounted":
        bound = os.path.join(work, "hosts.bound")
        shutil.copyfile("/etc/hosts", bound)
        subprocess.run(["mount", "--bind", bound, "/etc/hosts"], check=True)
    big = compare(mode, 100000)
    small = memory_only(25000)
    memory[mode] = (big, small)
    if mode == "bind-mounted":
        # The first refresh of a file with LF line ends rewrites every line.
        memory["bind-mounted, LF"] = (compare(mode, 100000, b"\n"),)
        subprocess.run(["umount", "/etc/hosts"], check=True)

for mode, runs in memory.items():
    parts = []
    for size, peaks in runs:
        parts.append(f"{pairs.spread([p / size for p in peaks])} at {size / 1e6:.1f} MB "
                     f"({statistics.median(peaks) / 1e6:.1f} MB)")
    print(f"{'peak memory / file size, ' + mode:<{pairs.NAME_WIDTH}} {', '.join(parts)}"
          "   goal <= 3 at 4 MB",
          flush=True)
httpd.shutdown()
