// Linux counterparts of the system facilities the program uses.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/platform.hpp"

// Handed to posix_spawnp below, so that the child gets this process's environment.
extern char** environ;

namespace twk::platform {

std::optional<std::filesystem::path> profile_dir() {
  // An empty HOME counts as unset, as does an empty home field in the passwd entry.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::string hosts_file_path() { return "/etc/hosts"; }

std::filesystem::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

std::optional<std::filesystem::path> executable_path() {
  // Asked for on every request of the HTTP service: one readlink where it fits (read_symlink
  // would look at the link first to size its buffer).
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating NUL and cuts the path silently at the buffer's end, so a result
  // that fills the whole buffer may be cut short; only then does read_symlink take over.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string system_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
  // Asio reports socket errors (errno values) in a system category of its own.
  const std::string_view category = ec.category().name();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      category == "asio.system")
    return system_error_text(ec.value());
  return ec.message();
}

namespace {
// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // poll waits on both pipes at once, so a child that fills stderr while nothing is read from
  // stdout cannot stall. A pipe is closed on end of file (read gives 0) or on any read error but
  // EINTR; when no pipe is left open the loop ends.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  // Reached with a descriptor still open only when poll failed with something other than EINTR.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
}
}  // namespace

Result<ProcessOutput> run_process(const Command& command) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipes out of other programs; the dup2 onto 1 and 2 in the child gives
  // those two descriptors without the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(system_error_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input from /dev/null: a child that asks for input gets end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent then closes its write ends; while it held them, drain would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns its error number and does not set errno.
    return fail(system_error_text(rc));
  }
  ProcessOutput result;
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 128 + 9 = 137.
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  return result;
}

Command elevated_copy_command(const std::string& source, const std::string& destination) {
  return Command{"pkexec", {"cp", "--", source, destination}};
}

Command dns_flush_command() { return Command{"resolvectl", {"flush-caches"}}; }

// If setrlimit fails, the old soft limit is put back in the struct, so the value returned is the
// limit actually in force.
std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = was;
  }
  return limit.rlim_cur;
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  // 0 when the limit cannot be read.
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// The first entry of LANGUAGE, else the first non-empty one of LC_ALL, LC_MESSAGES and LANG. A
// LANGUAGE that starts with ":" gives an empty first entry, so the other variables are asked.
std::vector<std::string> preferred_ui_languages() {
  std::string raw;
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    raw = v;
    raw = raw.substr(0, raw.find(':'));
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!raw.empty()) break;
    if (const char* v = std::getenv(name); v && *v) raw = v;
  }
  // The encoding and modifier are dropped and "_" becomes "-": "zh_CN.UTF-8" gives "zh-CN".
  raw = raw.substr(0, raw.find_first_of(".@"));
  if (raw.empty() || raw == "C" || raw == "POSIX") return {};
  for (auto& c : raw)
    if (c == '_') c = '-';
  return {raw};
}

}  // namespace twk::platform
