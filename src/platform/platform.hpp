#pragma once
// The operating-system layer: folders, the hosts file, child processes and error texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "services/result.hpp"

namespace twk::platform {

// The user's home folder: $HOME, else the passwd entry's home.
std::optional<std::filesystem::path> profile_dir();
// The system hosts file.
std::string hosts_file_path();
// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// Full path of the running executable.
std::optional<std::filesystem::path> executable_path();

// "<message> (os error N)" for an errno value.
std::string system_error_text(int errnum);
// The text of an error as the platform formats it: system errors as above, others their message.
std::string error_text(const std::error_code& ec);

struct Command {
  std::string program;  // looked up in PATH
  std::vector<std::string> args;
};

struct ProcessOutput {
  int exit_code = 0;  // the exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Starts the program by name with its arguments passed separately (no shell), standard input from
// /dev/null, standard output and error captured; waits for its end. Fails only when the program
// cannot be started.
Result<ProcessOutput> run_process(const Command& command);

// Copies `source` over `destination` with raised privileges (the system asks the user).
Command elevated_copy_command(const std::string& source, const std::string& destination);
// Flushes the resolver's cache.
Command dns_flush_command();

// Raises the soft limit on open descriptors to the hard limit; gives the soft limit then in force.
std::uint64_t raise_descriptor_limit();
// The soft limit on open descriptors now.
std::uint64_t descriptor_limit();

// Preferred UI languages as tags ("zh-CN"), most preferred first; may be empty.
std::vector<std::string> preferred_ui_languages();

}  // namespace twk::platform
