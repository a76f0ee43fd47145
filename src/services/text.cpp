#include "services/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <utility>
#include <random>
#include <sstream>

#include "platform/platform.hpp"
#include "services/redo_record.hpp"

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

// The refusal of a file that is not a regular one: a folder with the system's own text.
Failure not_regular(mode_t mode) {
  return fail(S_ISDIR(mode) ? platform::system_error_text(EISDIR) : "not a regular file");
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, maximal;
  char32_t cp;
  while (i < bytes.size()) {
    // Runs of ASCII, the bulk of a hosts file, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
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

Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    // A FIFO that nobody reads refuses a writer with ENXIO: say what it is instead.
    struct stat info {};
    if (err == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return not_regular(info.st_mode);
    return fail(platform::system_error_text(err));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(platform::system_error_text(err));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_regular(info.st_mode);
  }
  return fd;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_file(path, O_RDONLY);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(platform::system_error_text(err));
  }
  const auto too_large = [max_bytes] {
    return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
  };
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

namespace {

// Pieces at least this long are written as they are instead of through the buffer.
constexpr std::size_t kDirectPiece = 64 << 10;
constexpr std::size_t kWriteBuffer = 1 << 20;

// Writes the buffers one after the other at file position `at` (or at the descriptor's own
// position when `at` is negative); 0 or the errno of the failure.
int write_buffers(int fd, iovec* iov, int count, off_t at) {
  while (count > 0) {
    const ssize_t n = at < 0 ? ::writev(fd, iov, count) : ::pwritev(fd, iov, count, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    if (at >= 0) at += n;
    // Past what was written, on a short write.
    for (std::size_t done = static_cast<std::size_t>(n); count > 0;) {
      if (done < iov->iov_len) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + done;
        iov->iov_len -= done;
        break;
      }
      done -= iov->iov_len;
      ++iov;
      --count;
    }
  }
  return 0;
}

}  // namespace

void Content::walk_from(std::size_t from, const Sink& sink) const {
  std::size_t at = 0;
  walk([&](std::string_view piece) {
    const std::size_t end = at + piece.size();
    if (end <= from) {
      at = end;
      return true;
    }
    if (at < from) piece.remove_prefix(from - at);
    at = end;
    return sink(piece);
  });
}

PieceList::PieceList(std::span<const std::string_view> pieces) : pieces_(pieces) {
  for (std::string_view piece : pieces) size_ += piece.size();
}

void PieceList::walk(const Sink& sink) const {
  for (std::string_view piece : pieces_)
    if (!piece.empty() && !sink(piece)) return;
}

PieceWriter::PieceWriter(int fd, off_t at, std::function<void(std::string_view)> observe)
    : fd_(fd), at_(at), observe_(std::move(observe)) {}

int PieceWriter::out(std::string_view bytes) {
  // What is gathered goes first, in the same call.
  iovec iov[2];
  int count = 0;
  if (used_ > 0) iov[count++] = {buffer_.get(), used_};
  if (!bytes.empty()) iov[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
  const std::size_t total = used_ + bytes.size();
  used_ = 0;
  if (observe_)
    for (int i = 0; i < count; ++i)
      observe_(std::string_view(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len));
  if (error_ == 0) error_ = write_buffers(fd_, iov, count, at_);
  if (at_ >= 0) at_ += static_cast<off_t>(total);
  return error_;
}

bool PieceWriter::put(std::string_view piece) {
  if (error_ != 0) return false;
  if (piece.size() >= kDirectPiece) return out(piece) == 0;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kWriteBuffer);
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), kWriteBuffer - used_);
    std::memcpy(buffer_.get() + used_, piece.data(), n);
    used_ += n;
    piece.remove_prefix(n);
    if (used_ == kWriteBuffer && out({}) != 0) return false;
  }
  return true;
}

int PieceWriter::finish() {
  if (used_ > 0) out({});
  return error_;
}

int write_all(int fd, const Content& content) {
  PieceWriter out(fd, -1);
  content.walk([&](std::string_view piece) { return out.put(piece); });
  return out.finish();
}

bool read_exact_at(int fd, char* out, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

int write_all(int fd, std::string_view bytes) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  return write_buffers(fd, &iov, bytes.empty() ? 0 : 1, -1);
}

FileIdentity FileIdentity::of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

FileImage::FileImage(FileImage&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      identity_(other.identity_) {}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  if (this != &other) {
    this->~FileImage();
    new (this) FileImage(std::move(other));
  }
  return *this;
}

FileImage::~FileImage() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

Result<FileImage> FileImage::read(int fd, std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(platform::system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  const auto too_large = [max_bytes] {
    return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();

  FileImage image;
  image.identity_ = FileIdentity::of(info);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto pages = [page](std::size_t n) { return (n + page - 1) / page * page; };
  // Room for one byte more than reported, so the end shows in the same pass; the pages are
  // mapped in at once instead of one fault each while the kernel copies into them.
  std::size_t want = std::min(static_cast<std::size_t>(info.st_size), max_bytes) + 1;
  void* mem = ::mmap(nullptr, pages(want), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mem == MAP_FAILED) return fail(platform::system_error_text(errno));
  image.data_ = static_cast<char*>(mem);
  image.capacity_ = pages(want);
  while (true) {
    if (image.size_ == image.capacity_) {
      // The file grew while being read: room for more, up to one byte over the limit.
      if (image.capacity_ > max_bytes) return too_large();
      const std::size_t grown = pages(std::min(max_bytes + 1, image.capacity_ * 2));
      void* moved = ::mremap(image.data_, image.capacity_, grown, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) return fail(platform::system_error_text(errno));
      image.data_ = static_cast<char*>(moved);
      image.capacity_ = grown;
    }
    const ssize_t n = ::read(fd, image.data_ + image.size_, image.capacity_ - image.size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::system_error_text(errno));
    }
    if (n == 0) break;
    image.size_ += static_cast<std::size_t>(n);
  }
  if (image.size_ > max_bytes) return too_large();
  // Read while it changed: the bytes match no state that a later look at the file can confirm.
  if (image.size_ != static_cast<std::size_t>(info.st_size)) image.identity_.size = -1;
  return image;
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
  // Truncated only once it is known to be a regular file.
  auto opened = open_regular_file(path, O_WRONLY | O_CREAT);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(platform::system_error_text(err));
  }
  const int err = write_all(fd, bytes);
  ::close(fd);
  if (err != 0) return fail(platform::system_error_text(err));
  return {};
}

// A link whose target does not exist yet gives that target, so the file is created where the link
// points.
Result<std::filesystem::path> follow_links(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(platform::error_text(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fail(platform::system_error_text(ELOOP));
}

namespace {

constexpr std::string_view kTempMarker = ".twk-";
constexpr std::string_view kTempSuffix = ".tmp";

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// True when the file is a mount point of its own (a bind-mounted file, as /etc/hosts is in most
// containers): a rename over it can only fail, so the new text goes in place at once.
bool is_mounted_over(const std::filesystem::path& file) {
  struct statx f {}, d {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MNT_ID, &f) != 0) return false;
  if (::statx(AT_FDCWD, folder_of(file).c_str(), 0, STATX_MNT_ID, &d) != 0) return false;
  if ((f.stx_mask & STATX_MNT_ID) && (d.stx_mask & STATX_MNT_ID)) return f.stx_mnt_id != d.stx_mnt_id;
  return f.stx_dev_major != d.stx_dev_major || f.stx_dev_minor != d.stx_dev_minor;
}

// Removes temporaries of `file` that a writer killed between naming its temporary and the rename
// left behind ("<name>.twk-<pid>-<n>.tmp" whose process is gone).
void sweep_stale_temporaries(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + std::string(kTempMarker);
  DIR* dir = ::opendir(folder_of(file).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    std::size_t i = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && pid < 1 << 30; ++i)
      pid = pid * 10 + (rest[i] - '0');
    if (i == 0 || i >= rest.size() || rest[i] != '-') continue;
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Length of the common start of the content and `bytes`.
std::size_t common_start(const Content& content, std::string_view bytes) {
  std::size_t same = 0;
  content.walk([&](std::string_view piece) {
    const std::size_t n = std::min(piece.size(), bytes.size() - same);
    const auto mismatch = std::mismatch(piece.begin(), piece.begin() + n, bytes.begin() + same);
    const std::size_t equal = static_cast<std::size_t>(mismatch.first - piece.begin());
    same += equal;
    return equal == piece.size();
  });
  return same;
}

// The same, reading the file's bytes from `fd` in chunks, up to `limit`.
std::size_t common_start(const Content& content, int fd, std::size_t limit) {
  constexpr std::size_t kChunk = 1 << 16;
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  std::size_t same = 0, start = 0, got = 0;  // the buffer holds [start, start + got) of the file
  content.walk([&](std::string_view piece) {
    while (!piece.empty()) {
      if (same == limit) return false;
      if (same == start + got) {
        ssize_t n;
        do {
          n = ::pread(fd, buf.get(), std::min(kChunk, limit - same), static_cast<off_t>(same));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        start = same;
        got = static_cast<std::size_t>(n);
      }
      const char* at = buf.get() + (same - start);
      const std::size_t m = std::min(piece.size(), start + got - same);
      const auto mismatch = std::mismatch(piece.begin(), piece.begin() + m, at);
      const std::size_t equal = static_cast<std::size_t>(mismatch.first - piece.begin());
      same += equal;
      if (equal != m) return false;
      piece.remove_prefix(m);
    }
    return true;
  });
  return same;
}

// Writes the content into the file itself, from the first byte that differs on, and shortens the
// file last: whatever stops the write half-way, the bytes before the first difference stay as
// they were and the file is never empty or cut short before them. With a shortening line, the
// part of the old content beyond the new end is overwritten before the file is shortened. With a
// redo record, the write is finished by the next writer whenever this one stops.
Status write_in_place(const std::filesystem::path& path, const Content& content,
                      const InPlaceWrite& how) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  bool readable = true;
  if (fd < 0 && errno == EACCES) {  // a file we may write but not read: no comparison
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    readable = false;
  }
  if (fd < 0) return fail(platform::system_error_text(errno));
  const auto failed = [fd](int err) {
    ::close(fd);
    return fail(platform::system_error_text(err));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_regular(info.st_mode);
  }
  InPlaceChange change;
  change.old_size = static_cast<std::size_t>(info.st_size);
  change.new_size = content.size();
  // The caller's image of the content holds while the file is as it was when read.
  const bool known = how.current != nullptr && how.current->identity() == FileIdentity::of(info);
  if (known)
    change.same = common_start(content, how.current->bytes());
  else if (readable)
    change.same = common_start(content, fd, std::min(change.old_size, change.new_size));
  if (change.same == change.new_size && change.old_size == change.new_size) {
    ::close(fd);  // nothing changes
    return {};
  }

  // Where the new content is shorter, the old tail is overwritten with the shortening line and
  // blanks before the file is cut.
  change.write_end = change.new_size;
  if (change.old_size > change.new_size && !how.shortening_line.empty()) {
    change.tail_line = how.shortening_line;
    change.write_end += std::max(change.old_size - change.new_size, how.shortening_line.size());
  }
  const auto put_tail = [&](PieceWriter& out) {
    static const std::string blanks(4096, ' ');
    if (change.write_end == change.new_size) return;
    out.put(change.tail_line);
    for (std::size_t left = change.write_end - change.new_size - change.tail_line.size();
         left > 0;) {
      const std::size_t n = std::min(left, blanks.size());
      out.put(std::string_view(blanks).substr(0, n));
      left -= n;
    }
  };
  const auto put_content = [&](PieceWriter& out) {
    content.walk_from(change.same, [&](std::string_view piece) { return out.put(piece); });
  };

  // The record is complete before the file changes. (The old bytes are needed to tell later that
  // the file is still as this write leaves it; a file we may not read gets no record.)
  std::optional<RedoRecord> record;
  if (how.redo && readable)
    record = RedoRecord::keep(path, info, fd, known ? how.current->bytes().data() : nullptr,
                              content, change);
  // Without a record, a write that a kill may stop part-way must not move anything that has to
  // survive: the lines kept from the old content.
  if (how.redo && readable && !record && !(known && change.same >= how.expendable_from)) {
    ::close(fd);
    return fail("no folder takes the redo record of a rewrite in place");
  }
  if (!record && change.write_end > change.new_size && known &&
      how.expendable_from <= change.new_size) {
    // Everything from the new end on may go first: then even a write cut short leaves no old
    // tail, only the line that makes the rest of the file count for nothing.
    PieceWriter tail(fd, static_cast<off_t>(change.new_size));
    put_tail(tail);
    if (const int err = tail.finish(); err != 0) return failed(err);
    PieceWriter out(fd, static_cast<off_t>(change.same));
    put_content(out);
    if (const int err = out.finish(); err != 0) return failed(err);
  } else {
    // One pass from the first change to the end, the order a redo record expects.
    PieceWriter out(fd, static_cast<off_t>(change.same));
    put_content(out);
    put_tail(out);
    // A write that fails leaves the record: the next writer finishes it.
    if (const int err = out.finish(); err != 0) return failed(err);
  }
  if (change.old_size > change.new_size && ::ftruncate(fd, static_cast<off_t>(change.new_size)) != 0)
    return failed(errno);
  ::close(fd);
  if (record) record->remove();
  return {};
}

// Opens an unnamed file in `folder` (O_TMPFILE), or where the file system has none, a named
// temporary that only this process can open. Gives the descriptor and the name (empty when
// unnamed), or nothing when no new file can be made there.
std::optional<std::pair<int, std::filesystem::path>> open_temporary(
    const std::filesystem::path& target, bool existed) {
  const std::filesystem::path folder = folder_of(target);
  // A new file gets the usual mode (0666 less the umask); an existing one its own mode, later.
  const mode_t mode = existed ? 0600 : 0666;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) return std::pair{fd, std::filesystem::path()};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path temp = target;
  temp += std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
          std::to_string(rng() % 1000000000) + std::string(kTempSuffix);
  const int named = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (named < 0) return std::nullopt;
  return std::pair{named, temp};
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(path, PieceList(std::span<const std::string_view>(&bytes, 1)));
}

Status replace_file(const std::filesystem::path& path, const Content& content,
                    const InPlaceWrite& in_place) {
  auto resolved = follow_links(path);
  if (!resolved) return fail(resolved.error());
  const std::filesystem::path target = std::move(*resolved);

  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return not_regular(old.st_mode);
  if (existed && ::access(target.c_str(), W_OK) != 0) {
    // Keep the usual meaning of a file we may not write: report the refusal.
    return fail(platform::system_error_text(errno));
  }
  // A file with other hard links, or one mounted over, keeps its identity: written in place.
  if (existed && (old.st_nlink > 1 || is_mounted_over(target)))
    return write_in_place(target, content, in_place);

  sweep_stale_temporaries(target);
  auto temp = open_temporary(target, existed);
  if (!temp) return write_in_place(target, content, in_place);  // folder not writable for new files
  const auto [fd, name] = *temp;

  int err = write_all(fd, content);
  if (err == 0 && existed) {
    (void)::fchmod(fd, old.st_mode & 07777);  // best effort, as for the owner below
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  // No fsync: a kill cannot tear a rename, and syncing a large file would cost more than the
  // whole rewrite; durability across a power loss is the file system's rename-replace guarantee.
  std::filesystem::path staged = name;
  if (err == 0 && staged.empty()) {
    // Give the unnamed file a name only now that it is complete, right before the rename.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    staged = target;
    staged += std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
              std::to_string(rng() % 1000000000) + std::string(kTempSuffix);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      err = errno;
      staged.clear();
    }
  }
  ::close(fd);
  if (err != 0) {
    if (!staged.empty()) ::unlink(staged.c_str());
    return fail(platform::system_error_text(err));
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    ::unlink(staged.c_str());
    // A file on another file system cannot be replaced by a rename.
    return write_in_place(target, content, in_place);
  }
  return {};
}

}  // namespace twk
