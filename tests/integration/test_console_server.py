import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import BINARY, Sandbox, TimestampedLines, free_port, strip_time

MAPPED_HOSTS = (
    b"127.0.0.1 localhost\n"
    b"140.82.112.3 github.com\n"
    b"2001:db8::6 api.github.com\n"
    b"140.82.112.6 api.github.com\n"
    b"2001:db8::99 github.io\n"
)

ENTRY_LINE = re.compile(r"^(\S+) +(\S+)$")


def http_get(port, request=b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


def wait_for_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"nothing listens on {port}")


class ConsoleServer(TimestampedLines):
    def start(self, hosts=MAPPED_HOSTS, port=None, args=(), prepare=None):
        box = Sandbox(hosts=hosts, copy_binary=True)
        self.addCleanup(box.close)
        if prepare:
            prepare(box)
        port = free_port() if port is None else port
        proc = box.start("-m", "server", "-p", str(port), *args)
        self.addCleanup(proc.kill)
        return box, proc, port

    def stop(self, proc):
        """Interrupts the server and gives the seconds from the signal to the process's end."""
        proc.wait_until_catches(signal.SIGINT, signal.SIGTERM)
        started = time.monotonic()
        proc.interrupt()
        self.assertEqual(strip_time(proc.wait_for("收到停止信号")), "🛑 收到停止信号，正在退出...")
        self.assertEqual(proc.finish(timeout=15), 0)
        return time.monotonic() - started

    def read(self, box, name):
        with open(os.path.join(box.app_dir, name), "rb") as f:
            return f.read()

    def test_refresh_writes_both_files_and_serves_them(self):
        box, proc, port = self.start()
        line = proc.wait_for(lambda l: "解析 Github DNS" in l)
        self.assertEqual(strip_time(line), "✅ 解析 Github DNS 成功！")
        self.assertStamped(line)

        entries = json.loads(self.read(box, "hosts.json"))
        self.assertEqual(sorted(map(tuple, entries)),
                         [("140.82.112.3", "github.com"), ("140.82.112.6", "api.github.com")])
        raw_json = self.read(box, "hosts.json")
        self.assertNotIn(b" ", raw_json)
        self.assertNotIn(b"\n", raw_json)

        text = self.read(box, "hosts.txt").decode()
        self.assertNotIn("\r", text)
        lines = text.split("\n")
        self.assertEqual(lines[0], "# tarnwick begin")
        self.assertEqual([ENTRY_LINE.match(l).groups() for l in lines[1:3]],
                         [tuple(e) for e in entries])
        for l in lines[1:3]:
            self.assertEqual(l.index(l.split()[1]), 28, "the name starts at column 29")
        self.assertRegex(lines[3], r"^# last fetch time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")
        self.assertTrue(lines[4].startswith("# update url: https://"))
        self.assertTrue(text.endswith("# tarnwick end\n\n"))
        self.assertEqual(lines[5:], ["# tarnwick end", "", ""])

        proc.wait_for("hosts.json →")
        started = [strip_time(l) for l in proc.lines if "127.0.0.1" in l]
        self.assertEqual(started, [
            f"✅ HTTP 服务已启动: http://127.0.0.1:{port}",
            f"   hosts.txt → http://127.0.0.1:{port}/hosts.txt",
            f"   hosts.json → http://127.0.0.1:{port}/hosts.json",
        ])
        self.assertEqual(proc.lines[4:8], ["🌐 服务端模式启动", f"   监听端口: {port}",
                                           "   更新间隔: 60 分钟", ""])

        wait_for_port(port)
        head, body = http_get(port, b"GET /hosts.txt HTTP/1.1\r\n\r\n")
        self.assertEqual(head, ["HTTP/1.1 200 OK", "Content-Type: text/plain",
                                f"Content-Length: {len(text.encode())}",
                                "Access-Control-Allow-Origin: *"])
        self.assertEqual(body, text.encode())
        head, body = http_get(port, b"POST /hosts.json HTTP/1.1\r\n\r\n")
        self.assertEqual(head[1], "Content-Type: application/json")
        self.assertEqual(body, raw_json)

        head, page = http_get(port)
        self.assertEqual(head[1], "Content-Type: text/html; charset=utf-8")
        self.assertEqual(head[2], f"Content-Length: {len(page)}")
        page = page.decode()
        self.assertIn("V4.1.0", page)
        self.assertNotIn("{{", page)
        # The page request loaded the configuration, which a fresh home gets with its defaults.
        with open(os.path.join(box.home, ".tarnwick", "config.yml"), "rb") as f:
            self.assertEqual(f.read().count(b"\n"), 12)
        self.stop(proc)

    def test_no_address_found_still_writes_the_empty_forms(self):
        box, proc, port = self.start(hosts=b"127.0.0.1 localhost\n")
        self.assertEqual(strip_time(proc.wait_for("解析 Github DNS")), "✅ 解析 Github DNS 成功！")
        self.assertEqual(self.read(box, "hosts.json"), b"[]")
        lines = self.read(box, "hosts.txt").decode().split("\n")
        self.assertEqual(lines[0], "# tarnwick begin")
        self.assertTrue(lines[1].startswith("# last fetch time: "))
        self.assertEqual(lines[3:], ["# tarnwick end", "", ""])
        self.stop(proc)

    def test_unwritable_hosts_json_is_reported_and_the_service_still_starts(self):
        def prepare(box):
            os.makedirs(os.path.join(box.app_dir, "hosts.json"))

        box, proc, port = self.start(prepare=prepare)
        line = strip_time(proc.wait_for("解析 Github DNS"))
        self.assertEqual(line, "❌ 解析 Github DNS 失败: 写入hosts.json失败: Is a directory (os error 21)")
        self.assertFalse(os.path.exists(os.path.join(box.app_dir, "hosts.txt")))
        wait_for_port(port)
        head, body = http_get(port, b"GET /hosts.txt HTTP/1.1\r\n\r\n")
        self.assertEqual((head[2], body), ("Content-Length: 14", b"# no hosts yet"))
        self.stop(proc)

    def test_port_in_use_reports_the_bind_failure_and_keeps_running(self):
        holder = socket.socket()
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        box, proc, _ = self.start(port=port)
        line = proc.wait_for("HTTP 服务启动失败")
        self.assertEqual(strip_time(line),
                         "❌ HTTP 服务启动失败: Address already in use (os error 98)")
        proc.wait_for("hosts.json →")
        time.sleep(0.5)
        self.assertIsNone(proc.proc.poll())
        # An HTTP task that never ran is not waited for (the wait would take 3 seconds).
        self.assertLess(self.stop(proc), 2.5)

    def test_stop_with_a_silent_client_connected(self):
        box, proc, port = self.start()
        proc.wait_for("hosts.json →")
        wait_for_port(port)
        silent = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(silent.close)
        time.sleep(0.3)
        # The HTTP task is busy with the silent client: the stop waits at most 3 seconds for it.
        self.assertLess(self.stop(proc), 8)

    def test_installed_executable_writes_into_the_application_folder(self):
        # An executable in some prefix's bin folder, or in a folder it cannot write, keeps its
        # files in ~/.tarnwick/server; the service serves them from there.
        def in_prefix_bin(box):
            prefix_bin = os.path.join(box.dir, "prefix", "bin")
            os.makedirs(prefix_bin)
            box.binary = shutil.move(box.binary, prefix_bin)

        def in_read_only_folder(box):
            box.extra_setup = f' && mount --bind "{box.app_dir}" "{box.app_dir}"' \
                              f' && mount -o remount,bind,ro "{box.app_dir}"'

        for name, prepare in (("prefix bin", in_prefix_bin), ("read-only", in_read_only_folder)):
            with self.subTest(name):
                box, proc, port = self.start(prepare=prepare)
                self.assertEqual(strip_time(proc.wait_for("解析 Github DNS")),
                                 "✅ 解析 Github DNS 成功！")
                out = os.path.join(box.home, ".tarnwick", "server")
                self.assertEqual(sorted(os.listdir(out)), ["hosts.json", "hosts.txt"])
                beside = os.listdir(os.path.dirname(box.binary))
                self.assertEqual(beside, ["tarnwick"])
                with open(os.path.join(out, "hosts.json"), "rb") as f:
                    written = f.read()
                self.assertIn(b'["140.82.112.3","github.com"]', written)
                wait_for_port(port)
                self.assertEqual(http_get(port, b"GET /hosts.json HTTP/1.1\r\n\r\n")[1], written)
                self.stop(proc)

    def test_silent_peers_hold_off_no_request(self):
        # Speculative connections of browsers send nothing and are dropped only after their
        # time-out (4 s). A request that comes after a few of them, or after far more than a small
        # fixed bound would hold, all kept open, is answered before any of them times out.
        for count, timeout in ((20, 4), (200, 3)):
            with self.subTest(silent_peers=count):
                box, proc, port = self.start()
                proc.wait_for("hosts.json →")
                wait_for_port(port)
                silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
                try:
                    head, body = http_get(port, b"GET /hosts.txt HTTP/1.1\r\n\r\n", timeout=timeout)
                    self.assertEqual(head[0], "HTTP/1.1 200 OK")
                    self.assertEqual(body, self.read(box, "hosts.txt"))
                finally:
                    for s in silent:
                        s.close()
                self.stop(proc)

    def test_a_descriptor_shortage_only_pauses_the_service(self):
        # The sanitizers' runtime needs descriptors of its own and ends a process that has none.
        linked = subprocess.run(["ldd", BINARY], capture_output=True, text=True).stdout
        if "libasan" in linked:
            self.skipTest("needs free file descriptors under the sanitizers")
        box, proc, port = self.start()
        proc.wait_for("hosts.json →")
        wait_for_port(port)
        time.sleep(0.3)
        # Leave the running server two descriptors to spare, then connect more silent peers than
        # that: accepting runs out of descriptors.
        pid = proc.proc.pid
        spare = len(os.listdir(f"/proc/{pid}/fd")) + 2
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={spare}:{spare}"], check=True)
        silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(80)]
        for s in silent:
            self.addCleanup(s.close)
        # Silent peers give their descriptors back to newer ones, each taken as soon as one is
        # free: the request queued behind them all is heard before any silent peer's time is up
        # (with no descriptor left to open the file with, it may get the fallback text).
        head, _ = http_get(port, b"GET /hosts.txt HTTP/1.1\r\n\r\n", timeout=3)
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        for s in silent:
            s.close()
        # Once they are gone the service is as before.
        deadline = time.monotonic() + 20
        while True:
            head, body = http_get(port, b"GET /hosts.txt HTTP/1.1\r\n\r\n", timeout=20)
            if body == self.read(box, "hosts.txt") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        self.assertEqual(body, self.read(box, "hosts.txt"))
        self.assertIsNone(proc.proc.poll())
        self.stop(proc)

    def test_template_option_is_stored_and_used(self):
        def prepare(box):
            with open(os.path.join(box.dir, "page.html"), "w") as f:
                f.write("<p>{{TWK_VERSION}} {{TWK_VERSION}} at {{TWK_UPDATE_TIME}}</p>")

        box, proc, port = self.start(args=("-t", "page.html"), prepare=prepare)
        proc.wait_for("hosts.json →")
        self.assertIn("   HTML模板: page.html", proc.lines)
        with open(os.path.join(box.home, ".tarnwick", "config.yml")) as f:
            self.assertIn("  template_path: page.html\n", f.read())
        wait_for_port(port)
        _, body = http_get(port, b"GET /anything?x=1 HTTP/1.0\r\n\r\n")
        self.assertRegex(body.decode(),
                         r"^<p>4\.1\.0 4\.1\.0 at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}</p>$")
        self.stop(proc)


if __name__ == "__main__":
    unittest.main()
