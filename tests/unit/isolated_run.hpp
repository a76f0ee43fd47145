#pragma once
// Runs a test again in a child copy of this program that has its own mount and network namespaces
// (needs root): /etc/hosts there is a private file, the program's folder (where the server writes
// hosts.txt and hosts.json) a private empty folder, only loopback is up, and PATH starts with a
// folder of stand-ins for resolvectl (succeeds) and pkexec (fails). The machine's own files and
// network stay untouched however the test goes.
//
//   TEST_F(Suite, Name) {
//     if (!twk::testing::run_isolated()) return;  // here: the copy ran the test; its result counts
//     ...                                         // here: inside the copy
//   }
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace twk::testing {

inline constexpr const char* kIsolatedTestVar = "TWK_ISOLATED_TEST";

inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

inline void write_text_file(const std::filesystem::path& path, const std::string& text,
                            bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable)
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
}

// True inside the isolated copy; in the calling process runs the copy and gives false.
inline bool run_isolated() {
  const std::string name = current_test_name();
  if (const char* v = std::getenv(kIsolatedTestVar); v && name == v) return true;

  TempDir dir("twk-isolated");
  const std::filesystem::path hosts = dir.path() / "hosts", out = dir.path() / "out",
                              bin = dir.path() / "bin", log = dir.path() / "log";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(bin);
  write_text_file(hosts, "127.0.0.1 localhost\n");
  write_text_file(bin / "resolvectl", "#!/bin/sh\nexit 0\n", true);
  write_text_file(bin / "pkexec", "#!/bin/sh\necho 'no elevation here' >&2\nexit 126\n", true);
  const std::string program_dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string();

  // Everything the child needs is made before the fork: after it only system calls run.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("PATH=") || entry.starts_with(std::string(kIsolatedTestVar) + "="))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("PATH=" + bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin");
  env_text.push_back(std::string(kIsolatedTestVar) + "=" + name);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "/proc/self/exe", filter = "--gtest_filter=" + name;
  char* argv[] = {arg0.data(), filter.data(), nullptr};

  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    auto die = [](const char* what) {
      const char* err = std::strerror(errno);
      (void)!::write(2, what, std::strlen(what));
      (void)!::write(2, ": ", 2);
      (void)!::write(2, err, std::strlen(err));
      ::_exit(3);
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) die("/etc/hosts");
    if (::mount(out.c_str(), program_dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
      die("program folder");
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) die("loopback");
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) die("loopback up");
    // /proc/self/exe still names this program although its folder is covered now.
    ::execve(argv[0], argv, envp.data());
    die("exec");
  }
  ::close(log_fd);
  EXPECT_GT(pid, 0) << "fork failed";
  if (pid <= 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::stringstream output;
  output << std::ifstream(log).rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the isolated run of " << name << " failed (needs root for namespaces):\n"
      << output.str();
  EXPECT_NE(output.str().find("[  PASSED  ] 1 test."), std::string::npos)
      << "the isolated run did not run " << name << ":\n"
      << output.str();
  return false;
}

}  // namespace twk::testing
