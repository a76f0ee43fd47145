"""Client refresh of a 100,000-line (4 MB) /etc/hosts from a 38-line list on loopback, against
sed -i "/# tarnwick begin/Q" /etc/hosts && curl -sL URL >> /etc/hosts. Run by bench/run.sh inside
a private mount namespace whose /etc is a private copy."""

import functools
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

binary, work = sys.argv[1], sys.argv[2]
RUNS = 21

users = b"".join(b"10.%d.%d.%d h%06d.bench.internal # u\r\n" %
                 (i >> 16 & 255, i >> 8 & 255, i & 255, i) for i in range(100000))
listing = b"".join(b"140.82.%d.%d%sgithub-%02d.example.com\n" % (i // 8, i, b" " * 16, i)
                   for i in range(38))
original = users + b"# tarnwick begin\r\n" + listing.replace(b"\n", b"\r\n") + b"# tarnwick end\r\n"
size = len(original)

www = os.path.join(work, "www")
os.makedirs(www)
with open(os.path.join(www, "hosts.txt"), "wb") as f:
    f.write(listing)
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


handler = functools.partial(Quiet, directory=www)
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{httpd.server_address[1]}/hosts.txt"

# The DNS flush is part of our refresh; on this machine it is a program that does nothing.
fake = os.path.join(work, "bin")
os.makedirs(fake)
os.symlink(shutil.which("true"), os.path.join(fake, "resolvectl"))
env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], LANG="C.UTF-8")


def reset():
    with open("/etc/hosts", "wb") as f:
        f.write(original)


def ours():
    """Seconds from start to the result line, and the peak resident memory in bytes."""
    reset()
    started = time.perf_counter()
    proc = subprocess.Popen([binary, "-m", "client", "-u", url], stdout=subprocess.PIPE, env=env)
    for line in proc.stdout:
        if "✅".encode() in line or "❌".encode() in line:
            break
    took = time.perf_counter() - started
    with open(f"/proc/{proc.pid}/status") as f:
        peak = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
    proc.kill()
    proc.wait()
    if "✅".encode() not in line:
        sys.exit(f"refresh failed: {line.decode()}")
    return took, peak


def peer():
    reset()
    started = time.perf_counter()
    subprocess.run(["sh", "-c", f'sed -i "/# tarnwick begin/Q" /etc/hosts && curl -sL {url} >> /etc/hosts'],
                   check=True, env=env)
    return time.perf_counter() - started


ours(), peer()  # warm the page cache and the loader
times, peaks, peer_times = [], [], []
for _ in range(RUNS):
    t, p = ours()
    times.append(t)
    peaks.append(p)
    peer_times.append(peer())
a, b = statistics.median(times) * 1000, statistics.median(peer_times) * 1000
print(f"client refresh ({size / 1e6:.1f} MB hosts, 38-line list): tarnwick {a:.1f} ms, "
      f"sed+curl {b:.1f} ms (medians of {RUNS}), ratio {a / b:.2f}")
peak = statistics.median(peaks)
print(f"client refresh peak memory: tarnwick {peak / 1e6:.1f} MB for a {size / 1e6:.1f} MB file "
      f"(median of {RUNS}), ratio {peak / size:.2f}")
httpd.shutdown()
