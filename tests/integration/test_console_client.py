import os
import signal
import unittest

from harness import ListServer, Sandbox, TimestampedLines, strip_time

OLD_HOSTS = (
    b"127.0.0.1 localhost\n"
    b"# tarnwick begin\n"
    b"1.1.1.1 stale.example\n"
    b"# tarnwick end\n"
    b"10.0.0.5 keep.example  # mine\n"
    b"  # tarnwick begin  \n"
    b"2.2.2.2 stale2.example\n"
    b"# tarnwick end of block\n"
    b"# tarnwick end\n"
    b"last.line.without.newline 3.3.3.3"
)

LIST = (
    b"# a list as the server writes it\r\n"
    b"# tarnwick begin\r\n"
    b"140.82.112.3                github.com\r\n"
    b"\r\n"
    b"   \t \r\n"
    b"  185.199.108.133 raw.githubusercontent.com # cdn\n"
    b"   # indented comment\n"
    b"# tarnwick end\n"
)

EXPECTED_HOSTS = (
    b"127.0.0.1 localhost\r\n"
    b"10.0.0.5 keep.example  # mine\r\n"
    b"# tarnwick end\r\n"
    b"last.line.without.newline 3.3.3.3\r\n"
    b"# tarnwick begin\r\n"
    b"140.82.112.3                github.com\r\n"
    b"  185.199.108.133 raw.githubusercontent.com # cdn\r\n"
    b"# tarnwick end\r\n"
)

BANNER = [
    "╔" + "═" * 48 + "╗",
    "║        Tarnwick  V4.1.0               ║",
    "╚" + "═" * 48 + "╝",
    "",
]


class ConsoleClient(TimestampedLines):
    def setUp(self):
        self.server = ListServer()
        self.server.routes["/hosts.txt"] = (200, LIST)

    def tearDown(self):
        self.server.close()

    def sandbox(self, **kw):
        box = Sandbox(**kw)
        self.addCleanup(box.close)
        return box

    def run_until_first_result(self, box, *args):
        proc = box.start("-m", "client", "-u", self.server.url("/hosts.txt"), "-i", "5", *args)
        self.addCleanup(proc.kill)
        line = proc.wait_for(lambda l: "✅" in l or "❌" in l)
        return proc, line

    def stop(self, proc):
        # The stop watcher registers after the first refresh.
        proc.wait_until_catches(signal.SIGINT, signal.SIGTERM)
        proc.interrupt()
        stop = proc.wait_for("收到停止信号")
        self.assertEqual(strip_time(stop), "🛑 收到停止信号，正在退出...")
        self.assertEqual(proc.finish(), 0)

    def test_refresh_rewrites_the_block_then_stops_on_sigint(self):
        box = self.sandbox(hosts=OLD_HOSTS)
        proc, line = self.run_until_first_result(box)
        self.assertEqual(strip_time(line), "✅ 更新 Tarnwick 成功！")
        self.assertStamped(line)
        self.assertEqual(box.hosts(), EXPECTED_HOSTS)
        self.assertEqual(box.fake_file("resolvectl.calls"), b"flush-caches\n")
        self.assertIsNone(box.fake_file("pkexec.args"))

        url = self.server.url("/hosts.txt")
        self.assertEqual(proc.lines[:10], BANNER + [
            "🔄 客户端模式启动",
            f"   远程地址: {url}",
            "   更新间隔: 5 分钟",
            "   请不要关闭此窗口以保持运行",
            "",
            proc.lines[9],
        ])
        self.assertEqual(strip_time(proc.lines[9]), "开始获取 Tarnwick...")
        self.stop(proc)

    def test_sigterm_stops_like_sigint(self):
        box = self.sandbox(hosts=b"")
        proc, _ = self.run_until_first_result(box)
        proc.wait_until_catches(signal.SIGINT, signal.SIGTERM)
        proc.interrupt(signal.SIGTERM)
        proc.wait_for("收到停止信号")
        self.assertEqual(proc.finish(), 0)

    def test_http_error_leaves_hosts_untouched(self):
        box = self.sandbox(hosts=OLD_HOSTS)
        self.server.routes["/hosts.txt"] = (404, b"gone")
        proc, line = self.run_until_first_result(box)
        self.assertEqual(strip_time(line),
                         "❌ 更新 Tarnwick 失败: 获取最新的hosts失败: HTTP 404 Not Found")
        self.assertEqual(box.hosts(), OLD_HOSTS)
        self.stop(proc)

    def test_unreadable_hosts_file_fails_before_any_request(self):
        box = self.sandbox(hosts_missing=True)
        proc, line = self.run_until_first_result(box)
        self.assertEqual(
            strip_time(line),
            "❌ 更新 Tarnwick 失败: 读取hosts文件失败: No such file or directory (os error 2)")
        self.assertEqual(self.server.requests, [])
        self.stop(proc)

    def test_read_only_hosts_falls_back_to_the_elevated_copy(self):
        box = self.sandbox(hosts=OLD_HOSTS, readonly_hosts=True)
        proc, line = self.run_until_first_result(box)
        self.assertEqual(strip_time(line), "✅ 更新 Tarnwick 成功！")
        temp = os.path.join(box.tmp, "twk_hosts_temp.txt")
        self.assertEqual(box.fake_file("pkexec.args").decode().splitlines(),
                         ["cp", "--", temp, "/etc/hosts"])
        self.assertEqual(box.fake_file("pkexec.copied"), EXPECTED_HOSTS)
        self.assertFalse(os.path.exists(temp), "the temporary file is removed after the copy")
        self.assertEqual(box.hosts(), OLD_HOSTS)  # the fake copies nothing for real
        self.stop(proc)

    def test_refused_elevation_reports_the_error_output(self):
        box = self.sandbox(hosts=OLD_HOSTS, readonly_hosts=True)
        with open(os.path.join(box.fake, "pkexec.fail"), "w") as f:
            f.write("Error executing command as another user: Request dismissed\n")
        proc, line = self.run_until_first_result(box)
        self.assertEqual(
            strip_time(line),
            "❌ 更新 Tarnwick 失败: Failed to write hosts (elevated): "
            "Error executing command as another user: Request dismissed")
        self.stop(proc)

    def test_failed_dns_flush_still_counts_as_success(self):
        box = self.sandbox(hosts=b"")
        open(os.path.join(box.fake, "resolvectl.fail"), "w").close()
        proc, line = self.run_until_first_result(box)
        self.assertEqual(strip_time(line), "✅ 更新 Tarnwick 成功！")
        self.stop(proc)

    def test_unusable_mode_and_interval_are_corrected_with_warnings(self):
        box = self.sandbox(hosts=b"")
        proc = box.start("-m", "Client", "-i", "0", "-u", self.server.url("/hosts.txt"),
                         "--lang", "ja-JP")
        self.addCleanup(proc.kill)
        proc.wait_for("✅")
        self.assertEqual(proc.lines[:5], [
            "⚠️  无效的启动模式: Client，已自动设置为 client",
            "⚠️  获取间隔不可小于 1 分钟，已自动设置为 60 分钟",
        ] + BANNER[:3])
        self.assertIn("   更新间隔: 60 分钟", proc.lines)
        self.stop(proc)


class CommandLine(unittest.TestCase):
    def sandbox(self):
        box = Sandbox()
        self.addCleanup(box.close)
        return box

    def test_version_and_help(self):
        box = self.sandbox()
        for args in (["-V"], ["--version"], ["-m", "server", "-V"], ["-Vmserver"]):
            r = box.run(*args)
            self.assertEqual((r.returncode, r.stdout), (0, b"tarnwick 4.1.0\n"), args)
        short = box.run("-h")
        self.assertEqual(short.returncode, 0)
        text = short.stdout.decode()
        self.assertTrue(text.startswith("Tarnwick synchronization tool / Tarnwick 同步工具\n"))
        self.assertIn("Usage: tarnwick [OPTIONS]", text)
        self.assertIn("[default: 60]", text)
        self.assertIn("[default: 9898]", text)
        self.assertIn("Print help (see more with '--help')", text)
        long = box.run("--help").stdout.decode()
        self.assertTrue(long.startswith(
            "A tool to help researchers and learners access Github faster by syncing DNS hosts.\n"
            "为解决研究及学习人员访问 Github 过慢或其他问题而提供的 Tarnwick 同步工具\n"))
        self.assertIn("Print help (see a summary with '-h')", long)

    def test_bad_command_lines_exit_with_2(self):
        box = self.sandbox()
        for args in (["--port", "70000"], ["-i", "-1"], ["-i", "abc"], ["--bogus"],
                     ["-m", "client", "extra"], ["-m"]):
            r = box.run(*args)
            err = r.stderr.decode()
            self.assertEqual(r.returncode, 2, (args, err))
            self.assertTrue(err.startswith("error:"), (args, err))
            self.assertIn("--help", err.strip().splitlines()[-1], args)
            self.assertEqual(r.stdout, b"", args)


if __name__ == "__main__":
    unittest.main()
