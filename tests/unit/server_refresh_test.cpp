/*
 * Checks the server-side refresh: the built-in domain list, the hosts text and JSON built from
 * resolved entries, name resolution, the choice of output folder, and whole refreshes run in
 * isolation. IsolatedRefresh forks a child that enters new network and mount namespaces and
 * bind-mounts a temporary folder over the executable's folder. The child then runs
 * resolve_and_write_files and writes the last Status message into a file beside that folder. The
 * parent reaps the child, reads the message and the written hosts files, and checks them. These
 * tests need the right to create namespaces, and they fail when the child exits with code 2.
 */
#include "services/server_refresh.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/platform.hpp"
#include "services/config.hpp"
#include "services/hosts_sources.hpp"
#include "services/text.hpp"
#include "test_support.hpp"

using namespace twk;
namespace fs = std::filesystem;

namespace {

// Every hosts text must carry this update URL verbatim.
const std::string kUrl(kPrimaryListUrl);

TEST(ServerRefresh, BuiltinListHolds38DistinctPlainNames) {
  const auto names = builtin_domain_list();
  ASSERT_EQ(names.size(), 38u);
  // Turning the list into a set removes repeats, so a set smaller than 38 means a name occurs
  // twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 38u);
  for (const auto& n : names) {
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(n.find_first_of(" \t\r\n"), std::string::npos) << n;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "github.com"), names.end());
}

TEST(ServerRefresh, HostsTextIsOneManagedBlockWithTheNameAtColumn29) {
  const std::vector<HostEntry> entries = {{"140.82.112.3", "github.com"},
                                          {"185.199.108.133", "raw.githubusercontent.com"},
                                          {"1.1.1.1", "a.io"}};
  // The fetch time is passed in rather than read from the clock, which keeps the expected text
  // exact.
  const std::string text = build_hosts_text(entries, "2024-05-01 08:00:00");
  EXPECT_EQ(text,
            "# tarnwick begin\n"
            "140.82.112.3                github.com\n"
            "185.199.108.133             raw.githubusercontent.com\n"
            "1.1.1.1                     a.io\n"
            "# last fetch time: 2024-05-01 08:00:00\n"
            "# update url: " +
                kUrl +
                "\n"
                "# tarnwick end\n"
                "\n");
  for (const auto& line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(line.find_first_not_of(' ', line.find(' ')), 28u) << line;
  }

  // With no entries the begin, time, URL and end lines remain, so an empty refresh still writes a
  // complete block.
  EXPECT_EQ(build_hosts_text({}, "2024-05-01 08:00:00"),
            "# tarnwick begin\n# last fetch time: 2024-05-01 08:00:00\n# update url: " + kUrl +
                "\n# tarnwick end\n\n");
}

TEST(ServerRefresh, HostsJsonIsCompact) {
  // Compact means no spaces anywhere, and an empty list is just the two brackets.
  EXPECT_EQ(build_hosts_json({}), "[]");
  EXPECT_EQ(build_hosts_json({{"140.82.112.3", "github.com"}}),
            R"([["140.82.112.3","github.com"]])");
  EXPECT_EQ(build_hosts_json({{"140.82.112.3", "github.com"}, {"1.2.3.4", "api.github.com"}}),
            R"([["140.82.112.3","github.com"],["1.2.3.4","api.github.com"]])");
}

TEST(ServerRefresh, ResolutionKeepsTheFirstIpv4AnswerAndSkipsTheRest) {
  // None of these names needs a name server: "localhost" comes from /etc/hosts, the literals
  // are numeric, and a name with an empty label is refused before any query is sent.
  const std::vector<HostEntry> entries =
      resolve_domains({"127.0.0.2", "::1", "bad..name.invalid", "localhost", "127.0.0.2"});
  EXPECT_EQ(entries, (std::vector<HostEntry>{{"127.0.0.2", "127.0.0.2"},
                                             {"127.0.0.1", "localhost"},
                                             {"127.0.0.2", "127.0.0.2"}}));
  EXPECT_TRUE(resolve_domains({}).empty());
}

TEST(ServerRefresh, OutputFolderIsTheExecutablesFolder) {
  // On Linux /proc/self/exe links to the running executable, so its parent is the test binary's
  // folder.
  EXPECT_EQ(server_output_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(ServerRefresh, InstalledExecutablesWriteIntoTheApplicationFolder) {
  const twk::testing::TempDir tmp{"twk-layout"};
  const fs::path unpacked = tmp.path() / "tarnwick-4.1.0";
  const fs::path prefix = tmp.path() / "prefix";
  fs::create_directories(unpacked);
  fs::create_directories(prefix / "bin");
  const fs::path per_user = app_data_dir() / "server";
  // Folders under /usr and folders ending in bin send output to the per-user application folder.
  // Any other folder is used as it is.
  const struct {
    fs::path exe_dir, expected;
  } cases[] = {
      {"/usr/bin", per_user},
      {"/usr/local/bin", per_user},
      {"/usr/lib/tarnwick", per_user},
      {prefix / "bin", per_user},  // cmake --install into any prefix
      {"/home/someone/.local/bin", per_user},
      {unpacked, unpacked},  // a portable copy
      {prefix, prefix},
      {"/srv/usr/tarnwick", "/srv/usr/tarnwick"},  // "usr" further down is no system prefix
      {"/usrlocal", "/usrlocal"},
      {".", "."},  // the executable's folder unknown: the current folder, writable here
  };
  // "/usrlocal" and "/srv/usr/tarnwick" are kept unchanged, so /usr is matched as a whole leading
  // path component, not as a text prefix.
  for (const auto& c : cases) EXPECT_EQ(server_output_dir_for(c.exe_dir), c.expected) << c.exe_dir;
}

// A whole refresh, run in a child process with a network namespace of its own (so no lookup
// leaves the machine and every one fails) and the executable's folder replaced by a temporary
// one (so the build folder is not touched).
class IsolatedRefresh : public ::testing::Test {
 protected:
  // Starts a child that runs `times` refreshes; `finish` gives the message of the last one ("" on
  // success).
  pid_t start(int times = 1) {
    // fork returns 0 only in the child. The parent gets the pid and returns at once, so everything
    // below runs in the child alone.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 0;
    // A fresh network namespace has no working interface, so every lookup fails. Marking / private
    // first keeps the bind mount from reaching the parent's mounts, and the bind mount redirects
    // writes to server_output_dir into out_.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(out_.c_str(), server_output_dir().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      // Exit code 2 tells finish that isolation failed, and in that case no result file is
      // written.
      code = 2;
    } else {
      Status s;
      // When times is above one, each Status overwrites the one before, so only the last refresh's
      // message is reported.
      for (int i = 0; i < times; ++i) s = resolve_and_write_files();
      (void)write_file(result_path(), s ? "" : s.error());
    }
    ::_exit(code);
  }
  std::string finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "could not isolate the child (needs root for namespaces)";
    // The result file is removed after reading, so a second run in the same test cannot see a
    // stale message. A missing file reads as "<no result>".
    auto message = read_file_bytes(result_path(), kMaxHostsFileBytes);
    fs::remove(result_path());
    return message ? *message : "<no result>";
  }
  std::string refresh_in_child() { return finish(start()); }
  // The result file lies beside out_ rather than inside it, so the bind mount over the output
  // folder does not hide it from the parent.
  fs::path result_path() const { return out_.string() + ".result"; }
  std::string bytes(const char* name) {
    auto r = read_file_bytes(out_ / name, kMaxHostsFileBytes);
    return r ? *r : "<unreadable>";
  }

  twk::testing::TempDir out_dir_{"twk-refresh"};
  const fs::path out_ = out_dir_.path();
};

// The time is matched by pattern because the child takes it from the wall clock.
const std::regex kEmptyHostsText(
    "# tarnwick begin\n# last fetch time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
    "# update url: [^\n]+\n# tarnwick end\n\n");

TEST_F(IsolatedRefresh, NoAddressAtAllStillWritesBothEmptyForms) {
  EXPECT_EQ(refresh_in_child(), "");
  EXPECT_EQ(bytes("hosts.json"), "[]");
  EXPECT_TRUE(std::regex_match(bytes("hosts.txt"), kEmptyHostsText)) << bytes("hosts.txt");
  EXPECT_NE(bytes("hosts.txt").find("# update url: " + kUrl + "\n"), std::string::npos);
}

TEST_F(IsolatedRefresh, WriteFailuresStopAtTheFirstFileWithItsMessage) {
  fs::create_directory(out_ / "hosts.json");
  ASSERT_TRUE(write_file(out_ / "hosts.txt", "old"));
  // hosts.json is written first. When it is a folder the refresh stops with that message and
  // hosts.txt keeps "old".
  EXPECT_EQ(refresh_in_child(), "写入hosts.json失败: Is a directory (os error 21)");
  EXPECT_EQ(bytes("hosts.txt"), "old");

  fs::remove(out_ / "hosts.json");
  fs::remove(out_ / "hosts.txt");
  fs::create_directory(out_ / "hosts.txt");
  EXPECT_EQ(refresh_in_child(), "写入hosts.txt失败: Is a directory (os error 21)");
  // When only hosts.txt is a folder, hosts.json has already been written as "[]" before the
  // failure.
  EXPECT_EQ(bytes("hosts.json"), "[]");
}

TEST_F(IsolatedRefresh, ReadersNeverSeeAHalfWrittenFile) {
  ASSERT_TRUE(write_file(out_ / "hosts.json", "[]"));
  ASSERT_TRUE(write_file(out_ / "hosts.txt", build_hosts_text({}, "2024-05-01 08:00:00")));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  // The child refreshes 300 times while this thread reads. Before and after each refresh both
  // files hold the empty forms, so any complete version passes. A read that catches a file
  // truncated or partly written counts as bad.
  const pid_t child = start(300);
  std::thread reader([&] {
    while (!done) {
      const auto json = read_file_bytes(out_ / "hosts.json", kMaxHostsFileBytes);
      const auto text = read_file_bytes(out_ / "hosts.txt", kMaxHostsFileBytes);
      if (!json || *json != "[]" || !text || !std::regex_match(*text, kEmptyHostsText)) ++bad;
      ++reads;
    }
  });
  const std::string message = finish(child);
  // done is set only after the child has been reaped, so the reads span the whole run.
  done = true;
  reader.join();
  EXPECT_EQ(message, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
