/*
 * Tests hosts-file handling. strip_managed_block drops the "# tarnwick begin"/"# tarnwick end"
 * blocks and ends every kept line with CRLF. decode_hosts_bytes turns raw bytes into UTF-8. The
 * HostsFiles fixture gives each test a fresh temporary folder whose bin and tmp folders lead PATH
 * and TMPDIR, so pkexec and resolvectl resolve to scripts written there. The writer first tries a
 * direct write, then copies a temporary file over the target with pkexec. HostsUpdate::begin holds
 * a turn that other writers wait for until the update is destroyed.
 */
#include "services/hosts_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "services/text.hpp"
#include "test_support.hpp"

using namespace twk;
namespace fs = std::filesystem;

namespace {

// One table row. name labels a failed expectation, and input and expected are raw byte strings.
struct BlockCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The rows fix these rules. A marker line is matched after trimming blanks, tabs and Unicode
// spaces. Begin must match exactly and in lower case, while an end line only has to start with its
// marker. Each block goes with its markers, and a begin with no end drops the rest of the text. A
// lone CR inside a line stays.
TEST(StripManagedBlock, Table) {
  const BlockCase cases[] = {
      {"empty text", "", ""},
      {"no markers, last line unterminated", "127.0.0.1 a\nb\r\nc", "127.0.0.1 a\r\nb\r\nc\r\n"},
      {"blank lines and stray CR stay", "\n\r\nx\ry\n", "\r\n\r\nx\ry\r\n"},
      {"two blocks both go",
       "a\n# tarnwick begin\n1.1.1.1 x\n# tarnwick end\nb\n# tarnwick begin\n2\n# tarnwick "
       "end\nc\n",
       "a\r\nb\r\nc\r\n"},
      {"begin without end drops the rest", "a\n# tarnwick begin\nb\nc", "a\r\n"},
      {"end outside a block stays", "# tarnwick end\na\n", "# tarnwick end\r\na\r\n"},
      {"begin with blanks and tabs around", " \t# tarnwick begin \t\nx\n# tarnwick end\ny",
       "y\r\n"},
      {"Unicode white space around begin", "\u3000# tarnwick begin\u00A0\nx\n# tarnwick end\n", ""},
      {"begin followed by more text is a plain line", "# tarnwick begin now\nx\n",
       "# tarnwick begin now\r\nx\r\n"},
      {"begin marker in other case is a plain line", "# Tarnwick begin\nx\n",
       "# Tarnwick begin\r\nx\r\n"},
      {"end followed by more text ends the block", "# tarnwick begin\nx\n  # tarnwick end here\ny",
       "y\r\n"},
      {"second begin inside a block", "# tarnwick begin\na\n# tarnwick begin\nb\n# tarnwick end\nc",
       "c\r\n"},
      {"CR LF markers", "a\r\n# tarnwick begin\r\nb\r\n# tarnwick end\r\nc\r\n", "a\r\nc\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_managed_block(c.input), c.expected) << c.name;
}

// A mark selects the encoding and is dropped. Text that fails its decoding is read byte by byte,
// each bad byte becoming U+FFFD. With "\xFF\xFE" "A", the odd length rules out UTF-16, so FF and
// FE each become U+FFFD and "A" stays. Only one leading UTF-8 mark is dropped, and a second one
// stays as U+FEFF.
TEST(DecodeHostsBytes, Table) {
  const BlockCase cases[] = {
      {"empty", "", ""},
      {"UTF-8 mark only", "\xEF\xBB\xBF", ""},
      {"UTF-8 mark dropped",
       "\xEF\xBB\xBF"
       "127.0.0.1 a\n",
       "127.0.0.1 a\n"},
      {"UTF-8 text as is", "# 中文\r\n", "# 中文\r\n"},
      {"UTF-16LE with mark",
       std::string("\xFF\xFE"
                   "a\0\n\0\x2D\x4E",
                   8),
       "a\n中"},
      {"UTF-16BE with mark", std::string("\xFE\xFF\0a\0\n\x4E\x2D", 8), "a\n中"},
      {"GB18030 without mark", "# \xD6\xD0\xCE\xC4\r\n", "# 中文\r\n"},
      {"undecodable byte",
       "a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"UTF-16 of odd length",
       "\xFF\xFE"
       "A",
       "\uFFFD\uFFFD"
       "A"},
      {"UTF-16 lone surrogate",
       std::string("\xFF\xFE\x00\xD8"
                   "A\0",
                   6),
       std::string("\uFFFD\uFFFD\0\uFFFD"
                   "A\0",
                   12)},
      {"doubled UTF-8 mark before invalid bytes", "\xEF\xBB\xBF\xEF\xBB\xBF\xFF", "\uFEFF\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hosts_bytes(c.input), c.expected) << c.name;
}

using twk::testing::ScopedEnv;

class HostsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the folder created.
    char pattern[] = "/tmp/twk-hosts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "tmp");
    // The private bin folder comes first so scripts there take the place of system programs.
    // /usr/bin and /bin stay for sh, printf and cp.
    path_ = std::make_unique<ScopedEnv>("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (dir_ / "tmp").string());
  }
  void TearDown() override {
    // The variables are restored before the folder they point into is removed.
    path_.reset();
    tmpdir_.reset();
    fs::remove_all(dir_);
  }

  static std::string slurp(const fs::path& p) {
    // A failed read becomes readable text, so a comparison prints the error instead of aborting.
    auto r = read_file_bytes(p, kMaxHostsFileBytes);
    return r ? *r : "<unreadable: " + r.error() + ">";
  }
  void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(write_file(p, bytes)); }
  // A stand-in for a system program: a shell script in the private PATH folder.
  void fake_program(const std::string& name, const std::string& script) {
    const fs::path p = dir_ / "bin" / name;
    put(p, "#!/bin/sh\n" + script);
    // owner_all sets the execute bit, which the shell needs to run the script by name.
    fs::permissions(p, fs::perms::owner_all);
  }
  // A fake pkexec that logs its arguments, runs the copy and then exits with `code`.
  void fake_pkexec(int code, const std::string& stderr_text = "") {
    // The script writes each argument on a line of its own to pkexec.args. It copies $3, the
    // source after "cp" and "--", to "copied", prints stderr_text to standard error and exits with
    // code.
    fake_program("pkexec", "printf '%s\\n' \"$@\" > '" + (dir_ / "pkexec.args").string() +
                               "'\ncp \"$3\" '" + (dir_ / "copied").string() + "'\nprintf '" +
                               stderr_text + "' >&2\nexit " + std::to_string(code) + "\n");
  }
  fs::path temp_file() const { return dir_ / "tmp" / kElevatedTempName; }

  fs::path dir_;
  std::unique_ptr<ScopedEnv> path_, tmpdir_;
};

TEST_F(HostsFiles, ReadStripsBlockAndDecodes) {
  const fs::path hosts = dir_ / "hosts";
  std::string utf16 = "\xFF\xFE";
  // Builds UTF-16LE by putting a zero byte after each ASCII character.
  for (char c : std::string_view("a\n# tarnwick begin\nx")) utf16 += {c, '\0'};
  put(hosts, utf16);
  auto r = read_hosts_without_block(hosts.string());
  ASSERT_TRUE(r) << r.error();
  // The begin with no end drops "x", and "a" gains CRLF.
  EXPECT_EQ(*r, "a\r\n");

  // A second byte-order mark and an invalid byte: the lossy reading keeps the second mark as text,
  // which must not hide the begin marker behind it; one refresh leaves exactly one block.
  put(hosts, "\xEF\xBB\xBF\xEF\xBB\xBF# tarnwick begin\r\n1.1.1.1 old\r\n# tarnwick end\r\nmine \xFF\r\n");
  auto twice = read_hosts_without_block(hosts.string());
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, "mine \xEF\xBF\xBD\r\n");
  put(hosts, "\xEF\xBB\xBF\xEF\xBB\xBF" "127.0.0.1 localhost \xFF\r\n");
  auto user_line = read_hosts_without_block(hosts.string());
  ASSERT_TRUE(user_line) << user_line.error();
  EXPECT_EQ(*user_line, "\xEF\xBB\xBF" "127.0.0.1 localhost \xEF\xBF\xBD\r\n");  // left as it was

  auto missing = read_hosts_without_block((dir_ / "none").string());
  ASSERT_FALSE(missing);
  // The error carries a fixed prefix, then the OS message and errno in parentheses.
  EXPECT_EQ(missing.error(), "读取hosts文件失败: No such file or directory (os error 2)");
}

TEST_F(HostsFiles, DirectWriteReplacesWholeFileKeepsModeAndStartsNothing) {
  // Installing pkexec lets the test prove it was never run: pkexec.args would exist if it had
  // been.
  fake_pkexec(0);
  const fs::path hosts = dir_ / "hosts";
  put(hosts, "old content that is longer than the new one\n");
  ::chmod(hosts.c_str(), 0640);

  ASSERT_TRUE(write_hosts_file(hosts.string(), "new\r\n"));
  EXPECT_EQ(slurp(hosts), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
  // The mask keeps only the permission bits, which must survive the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(dir_ / "pkexec.args"));
  EXPECT_FALSE(fs::exists(temp_file()));
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "hosts" || name == "bin" || name == "tmp") << name;
  }
}

TEST_F(HostsFiles, DirectWriteThroughSymbolicLink) {
  put(dir_ / "real-hosts", "old\n");
  fs::create_symlink("real-hosts", dir_ / "hosts");
  // The link stays a link and its target gets the new text, so the write does not replace the
  // name.
  ASSERT_TRUE(write_hosts_file((dir_ / "hosts").string(), "new\r\n"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "hosts"));
  EXPECT_EQ(slurp(dir_ / "real-hosts"), "new\r\n");
}

TEST_F(HostsFiles, FailedDirectWriteFallsBackToElevatedCopy) {
  fake_pkexec(0);
  // The direct write cannot succeed: the folder does not exist.
  const std::string target = (dir_ / "missing" / "hosts").string();
  const std::string text = "# 中文\r\n1.2.3.4 x\r\n";
  ASSERT_TRUE(write_hosts_file(target, text));
  // pkexec received cp, "--", the temporary file and the target, in that order.
  EXPECT_EQ(slurp(dir_ / "pkexec.args"), "cp\n--\n" + temp_file().string() + "\n" + target + "\n");
  EXPECT_EQ(slurp(dir_ / "copied"), text);
  // After a successful copy the temporary file is removed.
  EXPECT_FALSE(fs::exists(temp_file()));
}

TEST_F(HostsFiles, ElevatedCopyNeverWritesThroughAPlantedTempFile) {
  fake_pkexec(0);
  // Someone left a link under the temporary file's name, pointing at a file of theirs.
  put(dir_ / "victim", "theirs\n");
  // A symbolic link sits under the temporary name, pointing at another file.
  fs::create_symlink(dir_ / "victim", temp_file());
  ASSERT_TRUE(write_hosts_file((dir_ / "missing" / "hosts").string(), "mine\r\n"));
  // The linked file is untouched, and the copied text still arrives, so the temporary file was
  // made anew instead of opened through the link.
  EXPECT_EQ(slurp(dir_ / "victim"), "theirs\n");
  EXPECT_EQ(slurp(dir_ / "copied"), "mine\r\n");
  // A stale file of our own from an earlier run is simply replaced.
  put(temp_file(), "stale content, longer than the new text\n");
  ASSERT_TRUE(write_hosts_file((dir_ / "missing" / "hosts").string(), "new\r\n"));
  EXPECT_EQ(slurp(dir_ / "copied"), "new\r\n");
}

TEST_F(HostsFiles, ElevatedCopyFailures) {
  const std::string target = (dir_ / "missing" / "hosts").string();

  fake_pkexec(126, "Request dismissed\\377\\n");
  auto refused = write_hosts_file(target, "x\r\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to write hosts (elevated): Request dismissed\uFFFD\n");
  // Once pkexec has run, the temporary file goes even when the copy failed.
  EXPECT_FALSE(fs::exists(temp_file()));

  fs::remove(dir_ / "bin" / "pkexec");
  {
    // With pkexec gone from the only PATH folder, starting it fails with ENOENT.
    ScopedEnv no_pkexec("PATH", (dir_ / "bin").string());
    auto missing = write_hosts_file(target, "x\r\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Failed to run elevated command: No such file or directory (os error 2)");
    EXPECT_EQ(slurp(temp_file()), "x\r\n");  // left behind until the next elevated copy
  }

  // TMPDIR names a missing folder, so the temporary file cannot be made and nothing is started.
  ScopedEnv no_tmp("TMPDIR", (dir_ / "no-such-folder").string());
  auto no_temp = write_hosts_file(target, "x\r\n");
  ASSERT_FALSE(no_temp);
  EXPECT_EQ(no_temp.error(), "Failed to create temp file: No such file or directory (os error 2)");
}

TEST_F(HostsFiles, WritersTakeTurnsInBothWriteModes) {
  using namespace std::chrono_literals;
  const std::string user = "127.0.0.1 localhost\r\n";
  const std::string text = user + "# tarnwick begin\r\n1.1.1.1 a\r\n# tarnwick end\r\n";
  fs::create_directories(dir_ / "other");
  struct Case {
    const char* name;
    // held and written differ only in the third row, which shows that turns follow the file and
    // not the path.
    std::string held;     // the name under which one writer holds its turn
    std::string written;  // the name another writer writes through
    std::string link;     // made a second name of the same file first, when set
  } cases[] = {
      {"replaced by a rename", "hosts", "hosts", ""},
      {"written in place (hard link)", "hosts", "hosts", "hosts.link"},
      // Two names in different folders, as one file bound into two namespaces: only the file
      // itself is shared.
      {"the same file from another folder", "other/hosts", "hosts", "other/hosts"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"hosts", "hosts.link", "other/hosts"}) fs::remove(dir_ / name);
    put(dir_ / "hosts", text);
    if (!c.link.empty()) fs::create_hard_link(dir_ / "hosts", dir_ / c.link);
    const std::string written = (dir_ / c.written).string();
    std::future<Status> write, clean;
    {
      auto first = HostsUpdate::begin((dir_ / c.held).string());
      ASSERT_TRUE(first) << c.name << ": " << first.error();
      // Both writers start while the turn is held and must wait.
      write = std::async(std::launch::async, [&] { return write_hosts_file(written, "x\r\n"); });
      clean = std::async(std::launch::async, [&] { return remove_managed_block(written); });
      // The 300 ms wait shows the write is blocked. By then the clean has had as long, so 1 ms is
      // enough to see that it is blocked too.
      EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout) << c.name;
      EXPECT_EQ(clean.wait_for(1ms), std::future_status::timeout) << c.name;
      EXPECT_EQ(slurp(dir_ / "hosts"), text) << c.name;
      // The holder can still write during its turn. The other two run only after the scope ends.
      ASSERT_TRUE((*first)->write("# tarnwick begin\r\n2.2.2.2 b\r\n# tarnwick end\r\n"));
    }  // the turn ends here
    ASSERT_TRUE(write.get()) << c.name;
    ASSERT_TRUE(clean.get()) << c.name;
    // One after the other, each a whole text: the clean saw either the block or the "x" line.
    const std::string now = slurp(dir_ / "hosts");
    EXPECT_TRUE(now == user || now == "x\r\n") << c.name << ": " << now;
  }
}

// A hard link forces an in-place rewrite, since a rename would give the name a new file and drop
// the link count to 1. Each case is also run after the file changed following begin.
TEST_F(HostsFiles, InPlaceRewriteLeavesExactBytesAndRepairsAStoppedOne) {
  const std::string user = "127.0.0.1 localhost\r\n10.0.0.1 mine # keep\r\n";
  const auto block = [](int lines) {
    std::string b = "# tarnwick begin\r\n";
    for (int i = 0; i < lines; ++i) b += "10.9.0." + std::to_string(i) + " list" + std::to_string(i) + "\r\n";
    return b + "# tarnwick end\r\n";
  };
  // What a writer stopped between its write and the shortening leaves: the new text, then the old
  // tail overwritten by a begin marker and blanks.
  const std::string stopped = user + block(2) + "# tarnwick begin" + std::string(300, ' ');
  struct Case {
    const char* name;
    std::string before, block, after;
  } cases[] = {
      {"shorter block", user + block(30), block(3), user + block(3)},
      {"longer block", user + block(3), block(30), user + block(30)},
      {"same block", user + block(3), block(3), user + block(3)},
      {"clean", user + block(30), "", user},
      {"clean of a block only", block(30), "", ""},
      {"stopped writer's file", stopped, block(4), user + block(4)},
      {"stopped writer's file, cleaned", stopped, "", user},
      {"LF lines converted", "127.0.0.1 a\n# tarnwick begin\n1.1.1.1 x\n# tarnwick end\nb", block(1),
       "127.0.0.1 a\r\nb\r\n" + block(1)},
  };
  const fs::path hosts = dir_ / "hosts";
  for (const bool changed_after_read : {false, true}) {
    for (const auto& c : cases) {
      fs::remove(hosts);
      fs::remove(dir_ / "hosts.link");
      put(hosts, c.before);
      fs::create_hard_link(hosts, dir_ / "hosts.link");  // written in place
      auto update = HostsUpdate::begin(hosts.string());
      ASSERT_TRUE(update) << update.error();
      if (changed_after_read) {
        // Changed in place behind the writer's back (by something that takes no turn): the bytes
        // read no longer tell where the file differs, so it is compared afresh.
        put(hosts, "# edited\r\n" + c.before);
      }
      ASSERT_TRUE((*update)->write(c.block)) << c.name;
      // Ending the turn first means the file is read only after the writer is done with it.
      update->reset();
      EXPECT_EQ(slurp(hosts), c.after) << c.name << (changed_after_read ? ", changed" : "");
      EXPECT_EQ(fs::hard_link_count(hosts), 2u) << c.name;
    }
  }
}

TEST_F(HostsFiles, ManyLinesWithOtherLineEndsAreRewrittenInEveryWriteMode) {
  // More lines than are ever held as pieces: they are found again in the bytes read on every walk.
  std::string lf, crlf;
  for (int i = 0; i < 5000; ++i) {
    const std::string line = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                             " host" + std::to_string(i) + (i % 7 == 0 ? "  # mine" : "");
    lf += line + (i == 2500 ? "\n# tarnwick begin\n1.1.1.1 old\n# tarnwick end\n" : "\n");
    crlf += line + "\r\n";
  }
  const std::string block = "# tarnwick begin\r\n2.2.2.2 new\r\n# tarnwick end\r\n";
  const fs::path hosts = dir_ / "hosts";
  // Without the hard link the file may be replaced by a rename, so the count of 1 is expected
  // there.
  for (const bool in_place : {false, true}) {
    for (const std::string& written_block : {block, std::string()}) {
      fs::remove(hosts);
      fs::remove(dir_ / "hosts.link");
      put(hosts, lf);
      if (in_place) fs::create_hard_link(hosts, dir_ / "hosts.link");
      auto update = HostsUpdate::begin(hosts.string());
      ASSERT_TRUE(update) << update.error();
      // text() is the file as read, with the block dropped and every line end made CRLF.
      EXPECT_TRUE((*update)->text() == crlf);
      ASSERT_TRUE((*update)->write(written_block));
      update->reset();
      // The new block, or nothing, comes after the user lines.
      EXPECT_TRUE(slurp(hosts) == crlf + written_block) << in_place << written_block.size();
      EXPECT_EQ(fs::hard_link_count(hosts), in_place ? 2u : 1u);
    }
  }
}

TEST_F(HostsFiles, FlushDnsCache) {
  {
    // With only the empty bin folder on PATH, resolvectl cannot be started.
    ScopedEnv none("PATH", (dir_ / "bin").string());
    auto r = flush_dns_cache();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to flush DNS: No such file or directory (os error 2)");
  }
  // The script fails unless its first argument is flush-caches, so a success also checks the
  // argument passed.
  fake_program("resolvectl", "[ \"$1\" = flush-caches ] || exit 3\necho flushed\n");
  auto ok = flush_dns_cache();
  ASSERT_TRUE(ok) << ok.error();
  // The success text is fixed and does not come from the program's output.
  EXPECT_EQ(*ok, "DNS cache flushed successfully");

  fake_program("resolvectl", "echo out; echo 'Failed: no resolver' >&2; exit 1\n");
  auto bad = flush_dns_cache();
  ASSERT_FALSE(bad);
  // On failure the message carries standard error, not standard output.
  EXPECT_EQ(bad.error(), "Failed to flush DNS: Failed: no resolver\n");
}

TEST_F(HostsFiles, PermissionProbe) {
  const fs::path hosts = dir_ / "hosts";
  put(hosts, "x\n");
  auto writable = check_hosts_permission(hosts.string());
  ASSERT_TRUE(writable) << writable.error();
  EXPECT_TRUE(*writable);

  auto missing = check_hosts_permission((dir_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "检查权限失败: No such file or directory (os error 2)");

  auto folder = check_hosts_permission(dir_.string());
  ASSERT_FALSE(folder);
  // A directory gives EISDIR, reported as an error and not as false.
  EXPECT_EQ(folder.error(), "检查权限失败: Is a directory (os error 21)");

  // A refusal is false, not a message. Root is never refused, so probe as another user there.
  ::chmod(hosts.c_str(), 0444);
  ::chmod(dir_.c_str(), 0755);
  if (::geteuid() != 0) {
    auto denied = check_hosts_permission(hosts.string());
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_FALSE(*denied);
    return;
  }
  // The directory is opened to others with 0755 so another user can reach the file. The probe runs
  // in a child, so the test process keeps its own user, and _exit ends the child without running
  // the test framework's cleanup.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto denied = check_hosts_permission(hosts.string());
    ::_exit(!denied ? 11 : *denied ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: message, 12: true";
}

}  // namespace
