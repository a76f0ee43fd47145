#include "services/log_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/platform.hpp"
#include "services/config.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

// A source names a file inside the log folder, so only a plain name is taken: no separators, no
// "..", nothing that could point elsewhere.
bool is_plain_source(std::string_view source) {
  if (source.empty()) return false;
  for (const char c : source) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Failure invalid_source(std::string_view source) {
  const std::string quoted = nlohmann::json(std::string(source))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fail("Invalid log source: " + quoted);
}

std::filesystem::path log_file(std::string_view source) {
  return log_dir() / (std::string(source) + ".log");
}

}  // namespace

std::filesystem::path log_dir() { return app_data_dir() / "logs"; }

Status append_log_entry(std::string_view source, std::string_view entry) {
  if (!is_plain_source(source)) return invalid_source(source);

  const std::filesystem::path dir = log_dir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("Failed to create log dir: " + platform::error_text(ec));
  }

  const std::filesystem::path path = log_file(source);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("Failed to open log file: " + platform::system_error_text(errno));

  // Entry and line end go out in one write, so appends running at the same time never interleave.
  std::string line;
  line.reserve(entry.size() + 1);
  line.append(entry);
  line.push_back('\n');
  const int err = write_all(fd, line);
  ::close(fd);
  if (err != 0) return fail("Failed to write log: " + platform::system_error_text(err));
  return {};
}

std::vector<std::string> read_log_lines(std::string_view source) {
  std::vector<std::string> lines;
  if (!is_plain_source(source)) return lines;
  const auto text = read_file_utf8(log_file(source), kMaxLogFileBytes);
  if (!text) return lines;
  for (const std::string_view line : split_lines(*text))
    if (!line.empty()) lines.emplace_back(line);
  return lines;
}

Status clear_log_file(std::string_view source) {
  if (!is_plain_source(source)) return invalid_source(source);
  const std::filesystem::path path = log_file(source);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};  // nothing to clear, and nothing is created
  const Status written = write_file(path, "");
  if (!written) return fail("Failed to clear log: " + written.error());
  return {};
}

}  // namespace twk
