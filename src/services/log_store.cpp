#include "services/log_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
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

// Hands every line of the log that is not empty to `take`, in file order, reading the file in
// chunks so that only the lines in hand are held. False (after some lines may have been handed
// over) when the file cannot be read or is not UTF-8 anywhere. A line end is LF and a CR right
// before it; a CR elsewhere stays in its line.
template <class Take>
bool for_each_log_line(std::string_view source, Take&& take) {
  if (!is_plain_source(source)) return false;
  auto opened = open_regular_file(log_file(source), O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;

  // Hands over the lines of `block`; only the last one may lack its LF.
  const auto lines = [&](std::string_view block) {
    // LF never occurs inside a UTF-8 sequence, so the chunks can be checked one by one.
    if (!is_valid_utf8(block)) return false;
    while (!block.empty()) {
      const char* lf = static_cast<const char*>(std::memchr(block.data(), '\n', block.size()));
      std::size_t length = lf ? static_cast<std::size_t>(lf - block.data()) : block.size();
      const std::size_t next = lf ? length + 1 : length;
      if (lf && length > 0 && block[length - 1] == '\r') --length;
      if (length > 0) take(block.substr(0, length));
      block.remove_prefix(next);
    }
    return true;
  };

  constexpr std::size_t kChunk = 1 << 20;
  std::string buffer(kChunk, '\0');
  std::size_t held = 0;  // bytes in the buffer: the start of a line whose end is still to come
  bool ok = true;
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than that
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    const std::size_t scanned = held;
    held += static_cast<std::size_t>(n);
    const void* last_lf =
        ::memrchr(buffer.data() + scanned, '\n', held - scanned);
    if (!last_lf) continue;
    const std::size_t complete = static_cast<const char*>(last_lf) - buffer.data() + 1;
    if (!lines(std::string_view(buffer.data(), complete))) {
      ok = false;
      break;
    }
    std::memmove(buffer.data(), buffer.data() + complete, held - complete);
    held -= complete;
  }
  ::close(fd);
  return ok && lines(std::string_view(buffer.data(), held));
}

// A JSON text written straight into one growing buffer. Text is taken as valid UTF-8 and passes
// through as it is; only the quote, the backslash and control characters are escaped, as every JSON
// writer of this program does.
class JsonBuffer {
 public:
  explicit JsonBuffer(std::size_t expected_bytes) { grow(expected_bytes + 16); }

  JsonBuffer& raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
    return *this;
  }

  // The body of a JSON string: `text` escaped, without the quotes around it.
  JsonBuffer& escaped(std::string_view text) {
    // Escaping may grow a byte to six; room is made chunk by chunk, so a huge line never asks
    // for six times its size at once.
    constexpr std::size_t kChunk = 64 << 10;
    while (!text.empty()) {
      const std::string_view chunk = text.substr(0, kChunk);
      text.remove_prefix(chunk.size());
      char* p = room(chunk.size() * 6);
      for (const char ch : chunk) {
        const auto c = static_cast<unsigned char>(ch);
        const char e = kEscapes[c];
        if (e == 0) {
          *p++ = ch;
        } else if (e != 'u') {
          *p++ = '\\';
          *p++ = e;
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          std::memcpy(p, "\\u00", 4);
          p[4] = kHex[c >> 4];
          p[5] = kHex[c & 0xF];
          p += 6;
        }
      }
      used_ = static_cast<std::size_t>(p - out_.data());
    }
    return *this;
  }

  std::size_t size() const { return used_; }

  // The text; what is left of the room stays with it, so a caller can put a few bytes around
  // it in place.
  std::string finish() && {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  static constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
  }();

  // At least `n` writable bytes after what is used.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(std::max(out_.size() + out_.size() / 2, used_ + n));
    return out_.data() + used_;
  }

  // The buffer is fresh memory of the size of the whole log: asked for in huge pages where the
  // system allows it, it is faulted in a few hundred times instead of once per 4 KiB, which
  // dominates the cost where page faults are dear (virtual machines).
  void grow(std::size_t size) {
    out_.reserve(size);
    constexpr std::uintptr_t kHuge = 2 << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(out_.data()) + out_.size();
    const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end =
        (reinterpret_cast<std::uintptr_t>(out_.data()) + out_.capacity()) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    out_.resize(size);
  }

  std::string out_;
  std::size_t used_ = 0;
};

// Where the slice that ends at `end` begins: the start of a line at or after `lo` (a position
// right after an LF, or 0), or, where one line covers all of [lo, end), the start of that line.
// Nullopt when the file cannot be read.
std::optional<std::uint64_t> slice_start(int fd, std::uint64_t lo, std::uint64_t end) {
  if (lo == 0) return 0;
  // The byte before `lo` too: `lo` itself is a line start when that byte is an LF. The last
  // byte of the range is left out, so that the slice is never empty.
  std::string buffer(static_cast<std::size_t>(end - lo), '\0');
  if (!read_exact_at(fd, buffer.data(), buffer.size(), lo - 1)) return std::nullopt;
  if (const void* lf = std::memchr(buffer.data(), '\n', buffer.size()))
    return lo + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer.data());
  // One line longer than the slice: back to its start, in steps that grow from a few pages, so
  // that finding the start of a line costs about as much as the line, however far it is from the
  // file's start.
  constexpr std::uint64_t kMaxStep = 1 << 20;
  std::uint64_t step = 4 << 10;
  std::uint64_t pos = lo - 1;
  while (pos > 0) {
    const std::uint64_t from = pos > step ? pos - step : 0;
    buffer.resize(static_cast<std::size_t>(pos - from));
    if (!read_exact_at(fd, buffer.data(), buffer.size(), from)) return std::nullopt;
    if (const void* lf = ::memrchr(buffer.data(), '\n', buffer.size()))
      return from + static_cast<std::uint64_t>(static_cast<const char*>(lf) - buffer.data()) + 1;
    pos = from;
    step = std::min(step * 2, kMaxStep);
  }
  return 0;
}

// What names the file that a reading of slices began with: the file (device and inode) and its
// size then. The file only grows while it is the same log, so an offset read from it stays valid
// while the file is the same one and no shorter.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

std::string file_id_text(const FileId& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::to_string(id.size);
}

std::optional<FileId> parse_file_id(std::string_view text) {
  std::uint64_t parts[3] = {};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (text.empty() || text.front() != ':') return std::nullopt;
      text.remove_prefix(1);
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, parts[k]);
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  }
  if (!text.empty()) return std::nullopt;
  return FileId{parts[0], parts[1], parts[2]};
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

  // Never waits: a FIFO or a device in the file's place is refused.
  auto opened = open_regular_file(log_file(source), O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return fail("Failed to open log file: " + opened.error());
  const int fd = *opened;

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
  if (!for_each_log_line(source, [&](std::string_view line) { lines.emplace_back(line); }))
    lines.clear();
  return lines;
}

std::string read_log_lines_json(std::string_view source) {
  // Sized for the file as it stands: rows as the page writes them grow by a sixth when escaped,
  // and room that is never written costs nothing.
  struct stat info {};
  std::size_t expected = 0;
  if (is_plain_source(source) && ::stat(log_file(source).c_str(), &info) == 0 &&
      S_ISREG(info.st_mode))
    expected = static_cast<std::size_t>(info.st_size) + static_cast<std::size_t>(info.st_size) / 4;
  JsonBuffer out(expected);
  out.raw("[");
  if (!for_each_log_line(source, [&](std::string_view line) {
        if (out.size() > 1) out.raw(",");
        out.raw("\"").escaped(line).raw("\"");
      }))
    return "[]";
  out.raw("]");
  return std::move(out).finish();
}

LogSlice read_log_slice(std::string_view source, std::optional<std::uint64_t> before,
                        std::uint64_t bytes, std::optional<std::string_view> file) {
  // The offsets of an older slice belong to the file that the reading began with.
  const bool bound = before && file;
  const auto changed = [] {
    LogSlice slice;
    slice.changed = true;
    return slice;
  };
  if (!is_plain_source(source)) return {};
  auto opened = open_regular_file(log_file(source), O_RDONLY);
  if (!opened) return bound ? changed() : LogSlice{};
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const FileId id{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  size};
  if (bound) {
    // Another file in its place, or the same one shorter than when the reading began (emptied
    // and written again): the offsets read so far mean nothing in it.
    const std::optional<FileId> began = parse_file_id(*file);
    if (!began || began->device != id.device || began->inode != id.inode ||
        size < began->size || *before > began->size)
      return changed();
  }
  // A file that became shorter than what was read of it (cleared meanwhile) has nothing more.
  const std::uint64_t end = before.value_or(size);
  if (end > size || end == 0) return {};
  // An older slice ends where a newer one began, at a line start; anything else is another file's
  // offset, and the slice would end with part of a line.
  if (before) {
    char last = 0;
    if (!read_exact_at(fd, &last, 1, end - 1)) return {};
    if (last != '\n') return changed();
  }

  bytes = std::max<std::uint64_t>(bytes, 1);
  const std::uint64_t lo = end > bytes ? end - bytes : 0;
  const std::optional<std::uint64_t> start = slice_start(fd, lo, end);
  if (!start) return {};
  LogSlice slice;
  slice.start = *start;
  slice.end = end;
  slice.file = file && before ? std::string(*file) : file_id_text(id);
  // One byte more than the range: the LF that a last line without one is given.
  const auto length = static_cast<std::size_t>(end - *start);
  std::string& text = slice.text;
  text.resize(length + 1);
  if (!read_exact_at(fd, text.data(), length, *start)) return {};

  // LF never occurs inside a UTF-8 sequence, so a slice of whole lines is checked on its own.
  if (!is_valid_utf8(std::string_view(text.data(), length))) {
    slice.valid = false;
    text.clear();
    return slice;
  }

  // The lines as the whole-file reading gives them (no CR of a line end, no empty line), each
  // followed by one LF, in place.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < length;) {
    const char* lf = static_cast<const char*>(std::memchr(text.data() + at, '\n', length - at));
    std::size_t line = lf ? static_cast<std::size_t>(lf - text.data()) - at : length - at;
    const std::size_t next = at + line + (lf ? 1 : 0);
    if (lf && line > 0 && text[at + line - 1] == '\r') --line;
    if (line > 0) {
      std::memmove(text.data() + kept, text.data() + at, line);
      kept += line;
      text[kept++] = '\n';
    }
    at = next;
  }
  text.resize(kept);
  return slice;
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
