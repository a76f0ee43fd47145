#include "services/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/platform.hpp"

namespace twk {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one. `maximal` gets
// the length of the maximal invalid subpart to replace (at least 1) when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* maximal, char32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    value = (value << 6) | (t & 0x3F);
    *maximal = k + 1;
  }
  *cp = value;
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, maximal;
  char32_t cp;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, &maximal, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, maximal;
  char32_t cp;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, &maximal, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
// Walks the code points of `text`; invalid bytes count as one non-space unit each.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t i = 0, maximal;
  char32_t cp;
  while (i < text.size()) {
    std::size_t n = utf8_sequence(text, i, &maximal, &cp);
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    f(i, n, cp);
    i += n;
  }
}
}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t first = text.size(), last = 0;
  for_each_code_point(text, [&](std::size_t at, std::size_t n, char32_t cp) {
    if (is_unicode_space(cp)) return;
    if (first == text.size()) first = at;
    last = at + n;
  });
  if (first == text.size()) return text.substr(text.size());
  return text.substr(first, last - first);
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for_each_code_point(text, [&](std::size_t at, std::size_t, char32_t cp) {
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  });
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string local_time_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(platform::system_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(platform::system_error_text(err));
  }
  const auto too_large = [max_bytes] {
    return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(info.st_mode) ? platform::system_error_text(EISDIR)
                                      : std::string("not a regular file"));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  // One allocation of the reported size; a file that grows meanwhile is read up to the limit.
  std::string data;
  std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
  if (capacity > max_bytes + 1) capacity = max_bytes + 1;
  data.resize(capacity);
  std::size_t used = 0;
  while (true) {
    if (used == data.size()) {
      if (data.size() > max_bytes) {
        ::close(fd);
        return too_large();
      }
      data.resize(std::min(max_bytes + 1, data.size() * 2));
    }
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(platform::system_error_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > max_bytes) return too_large();
  data.resize(used);
  return data;
}

Result<std::string> read_file_utf8(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = read_file_bytes(path, max_bytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Result<int> create_private_file(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt > 0) return fail(platform::system_error_text(errno));
    if (::unlink(path.c_str()) != 0) return fail(platform::system_error_text(errno));
  }
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NONBLOCK: a FIFO without a reader in the file's place fails instead of blocking the writer.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(platform::system_error_text(errno));
  const int err = write_all(fd, bytes);
  ::close(fd);
  if (err != 0) return fail(platform::system_error_text(err));
  return {};
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return write_file(path, bytes);
  if (existed && ::access(path.c_str(), W_OK) != 0) {
    // Keep the usual meaning of a file we may not write: report the refusal.
    return fail(platform::system_error_text(errno));
  }

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path temp = path;
  temp += ".twk-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return write_file(path, bytes);  // folder not writable for new files

  int err = write_all(fd, bytes);
  if (err == 0 && existed) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = 0;  // best effort
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) err = 0;
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(platform::system_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    // A bind-mounted file or a file on another file system cannot be replaced by a rename.
    return write_file(path, bytes);
  }
  return {};
}

}  // namespace twk
