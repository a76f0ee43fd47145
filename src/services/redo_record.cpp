#include "services/redo_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.hpp"

namespace twk {
namespace {

// XXH64, fed in pieces of any size.
class ContentHash {
 public:
  void update(std::string_view bytes) {
    total_ += bytes.size();
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    if (buffered_ > 0) {
      const std::size_t take = std::min(n, sizeof buf_ - buffered_);
      std::memcpy(buf_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < sizeof buf_) return;
      stripe(buf_);
      buffered_ = 0;
    }
    for (; n >= sizeof buf_; p += sizeof buf_, n -= sizeof buf_) stripe(p);
    std::memcpy(buf_, p, n);
    buffered_ = n;
  }

  std::uint64_t digest() const {
    std::uint64_t h = kP5;
    if (total_ >= sizeof buf_) {
      h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
      for (const std::uint64_t v : v_) h = (h ^ round(0, v)) * kP1 + kP4;
    }
    h += total_;
    const char* p = buf_;
    std::size_t n = buffered_;
    for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ round(0, load<std::uint64_t>(p)), 27) * kP1 + kP4;
    if (n >= 4) {
      h = rotl(h ^ load<std::uint32_t>(p) * kP1, 23) * kP2 + kP3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; ++p, --n) h = rotl(h ^ static_cast<unsigned char>(*p) * kP5, 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

  static std::uint64_t of(std::string_view bytes) {
    ContentHash hash;
    hash.update(bytes);
    return hash.digest();
  }

 private:
  static constexpr std::uint64_t kP1 = 11400714785074694791ULL, kP2 = 14029467366897019727ULL,
                                 kP3 = 1609587929392839161ULL, kP4 = 9650029242287828579ULL,
                                 kP5 = 2870177450012600261ULL;
  template <class T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
    return rotl(acc + input * kP2, 31) * kP1;
  }
  void stripe(const char* p) {
    for (int i = 0; i < 4; ++i) v_[i] = round(v_[i], load<std::uint64_t>(p + 8 * i));
  }

  std::uint64_t v_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  std::uint64_t total_ = 0;
  char buf_[32];
  std::size_t buffered_ = 0;
};

// The record, in the machine's own byte order (it never leaves the machine):
//   8 bytes     "TWKREDO1", zero until the rest is written, so that a torn record never counts
//   8 × 8 bytes the file's device and inode, `same`, old size, new size, write end, the hash of
//               the new bytes and the length of the shortening line
//   8 bytes     the hash of the header's other bytes, the line and the block hashes
//   the shortening line
//   8 bytes per block of the old content from `same` to its end: its hash (blocks end at the
//               multiples of kBlock, where the kernel cuts a write that a kill stops)
//   the new content from `same` to its end
constexpr char kMagic[8] = {'T', 'W', 'K', 'R', 'E', 'D', 'O', '1'};
constexpr std::size_t kHeader = 80, kHashAt = 72;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kMaxLine = 4096;
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 40;
constexpr std::string_view kSuffix = ".twk-redo";
constexpr std::size_t kChunk = 1 << 20;  // bytes read or copied at a time

struct Header {
  std::uint64_t dev = 0, ino = 0, same = 0, old_size = 0, new_size = 0, write_end = 0,
                payload_hash = 0, line_size = 0;

  template <class Self, class F>
  static void each(Self& h, F&& f) {
    for (auto* field : {&h.dev, &h.ino, &h.same, &h.old_size, &h.new_size, &h.write_end,
                        &h.payload_hash, &h.line_size})
      f(*field);
  }
  std::size_t blocks() const {
    return old_size > same ? (old_size - 1) / kBlock - same / kBlock + 1 : 0;
  }
  std::size_t meta_size() const { return kHeader + line_size + 8 * blocks(); }
};

void encode(Header h, char* out) {
  std::memcpy(out, kMagic, sizeof kMagic);
  char* at = out + sizeof kMagic;
  Header::each(h, [&](const std::uint64_t& v) {
    std::memcpy(at, &v, 8);
    at += 8;
  });
}

Header decode(const char* in) {
  Header h;
  const char* at = in + sizeof kMagic;
  Header::each(h, [&](std::uint64_t& v) {
    std::memcpy(&v, at, 8);
    at += 8;
  });
  return h;
}

// Hash of the header (less its own hash), the line and the block hashes.
std::uint64_t meta_hash(std::string_view meta) {
  ContentHash hash;
  hash.update(meta.substr(0, kHashAt));
  hash.update(meta.substr(kHeader));
  return hash.digest();
}

int write_exact(int fd, const char* bytes, std::size_t n, std::size_t at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, bytes, n, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    bytes += put;
    at += static_cast<std::size_t>(put);
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

// Calls `f(begin, bytes)` for each block of the file's bytes in [from, to): the bytes at
// `current` when known, else read from `fd`. False when they cannot be read.
template <class F>
bool for_each_block(int fd, const char* current, std::size_t from, std::size_t to, F&& f) {
  std::unique_ptr<char[]> buf;
  for (std::size_t at = from; at < to;) {
    const std::size_t end = std::min(to, at / kBlock * kBlock + kChunk);
    const char* bytes = current != nullptr ? current + at : nullptr;
    if (bytes == nullptr) {
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kChunk);
      if (!read_exact_at(fd, buf.get(), end - at, at)) return false;
      bytes = buf.get();
    }
    for (std::size_t b = at; b < end;) {
      const std::size_t e = std::min(end, (b / kBlock + 1) * kBlock);
      f(b, std::string_view(bytes + (b - at), e - b));
      b = e;
    }
    at = end;
  }
  return true;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// The folders a record may be kept in when the file's own folder takes no new file. They are the
// same for every writer, whoever runs it and with whatever environment, so that the next writer
// finds the record a killed one left.
std::mutex fallback_mutex;
std::vector<std::filesystem::path>& fallback_folders() {
  static std::vector<std::filesystem::path> folders{"/tmp", "/var/tmp", "/dev/shm"};
  return folders;
}

// Where a record may be: beside the file, else in one of the fallback folders.
std::vector<std::filesystem::path> places(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> folders{folder_of(target)};
  const std::lock_guard lock(fallback_mutex);
  for (const std::filesystem::path& folder : fallback_folders())
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  return folders;
}

// Whether the user `uid` may write a file in the state `file` (by its mode bits, as the kernel
// decides for that user's own process; root always may).
// The user's account entry, where the system knows the user: name and group.
struct Account {
  std::string name;
  gid_t group;
};

std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return Account{pw.pw_name, pw.pw_gid};
}

bool could_write(uid_t uid, const struct stat& file) {
  if (uid == 0) return true;
  if (uid == file.st_uid) return (file.st_mode & S_IWUSR) != 0;
  bool member = false;
  if (const auto account = account_of(uid)) {
    member = account->group == file.st_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(account->name.c_str(), account->group, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(account->name.c_str(), account->group, groups.data(), &count) < 0)
        count = 0;
    }
    for (int i = 0; i < count && !member; ++i) member = groups[static_cast<std::size_t>(i)] == file.st_gid;
  }
  if (member) return (file.st_mode & S_IWGRP) != 0;
  return (file.st_mode & S_IWOTH) != 0;
}

// A record is trusted when it is a plain file that nobody but its owner may change, and its owner
// is this writer or could have written the file itself: replaying it then writes nothing its
// owner could not have written anyway. Any other record is ignored and left where it is.
bool trusted(const struct stat& record, const struct stat& file) {
  return S_ISREG(record.st_mode) && (record.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (record.st_uid == ::geteuid() || could_write(record.st_uid, file));
}

std::string user_name(uid_t uid) {
  if (const auto account = account_of(uid)) return account->name;
  return "user " + std::to_string(uid);
}

// The start of the names of the records of a file of this identity; each record's name goes on
// with a part of its own and ends with kSuffix, so that nobody can take a record's name before it
// is made.
std::string name_prefix(const std::filesystem::path& target, const struct stat& info) {
  return "." + target.filename().string() + "." + std::to_string(info.st_dev) + "." +
         std::to_string(info.st_ino) + ".";
}

// Writes the record to `fd`: `meta` (the header, zero for now, the line and the block hashes),
// the new content from `same` on, and last the header, which makes it count.
bool write_record(int fd, std::string& meta, Header header, const Content& content) {
  if (write_all(fd, meta) != 0) return false;
  ContentHash payload;
  PieceWriter out(fd, -1, [&](std::string_view piece) { payload.update(piece); });
  content.walk_from(header.same, [&](std::string_view piece) { return out.put(piece); });
  if (out.finish() != 0) return false;
  header.payload_hash = payload.digest();
  encode(header, meta.data());
  const std::uint64_t hash = meta_hash(meta);
  std::memcpy(meta.data() + kHashAt, &hash, 8);
  return write_exact(fd, meta.data(), kHeader, 0) == 0;
}

// The bytes that the stopped write was putting at [from, from + n) of the file: the new content,
// then the shortening line and blanks.
bool expected_bytes(int record, const Header& h, std::string_view line, std::size_t from,
                    char* out, std::size_t n) {
  while (n > 0) {
    std::size_t k;
    if (from < h.new_size) {
      k = std::min<std::size_t>(n, h.new_size - from);
      if (!read_exact_at(record, out, k, h.meta_size() + (from - h.same))) return false;
    } else if (from < h.new_size + line.size()) {
      k = std::min<std::size_t>(n, h.new_size + line.size() - from);
      std::memcpy(out, line.data() + (from - h.new_size), k);
    } else {
      k = n;
      std::memset(out, ' ', k);
    }
    out += k;
    from += k;
    n -= k;
  }
  return true;
}

// Replays the record open at `record` onto the file `target`, when both hold: the record is
// complete and intact, the file is the one it was made for and holds what a write stopped at some
// point leaves (the new bytes up to there, the old ones after it, or the new text whole). A
// success without a write when they do not: the record is then only removed. When this writer
// may not write the file (it writes through the elevated copy), the text the stopped write was
// making goes into `in_memory` instead, for the writer to take in place of the file's.
Status replay(int record, const struct stat& record_info, const std::filesystem::path& target,
              std::optional<std::string>& in_memory) {
  char head[kHeader];
  const std::size_t record_size = static_cast<std::size_t>(record_info.st_size);
  if (record_size < kHeader || !read_exact_at(record, head, kHeader, 0) ||
      std::memcmp(head, kMagic, sizeof kMagic) != 0)
    return {};  // torn
  const Header h = decode(head);
  if (h.same > h.new_size || h.same > h.old_size || h.new_size > h.write_end ||
      h.write_end >= kMaxSize || h.old_size >= kMaxSize || h.line_size > kMaxLine ||
      (h.write_end > h.new_size && h.write_end - h.new_size < h.line_size))
    return {};
  if (record_size != h.meta_size() + (h.new_size - h.same)) return {};
  std::string meta(h.meta_size(), '\0');
  if (!read_exact_at(record, meta.data(), meta.size(), 0)) return {};
  std::uint64_t stored;
  std::memcpy(&stored, meta.data() + kHashAt, 8);
  if (stored != meta_hash(meta)) return {};
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  ContentHash payload;
  for (std::size_t at = h.meta_size(); at < record_size;) {
    const std::size_t n = std::min(kChunk, record_size - at);
    if (!read_exact_at(record, buf.get(), n, at)) return {};
    payload.update(std::string_view(buf.get(), n));
    at += n;
  }
  if (payload.digest() != h.payload_hash) return {};
  const std::string_view line = std::string_view(meta).substr(kHeader, h.line_size);
  const char* block_hashes = meta.data() + kHeader + h.line_size;

  int fd = ::open(target.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  bool writable = true;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    writable = false;
  }
  if (fd < 0) return fail(platform::system_error_text(errno));
  const auto done = [fd](int err = 0) -> Status {
    ::close(fd);
    if (err != 0) return fail(platform::system_error_text(err));
    return {};
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return done(errno);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != h.dev ||
      static_cast<std::uint64_t>(info.st_ino) != h.ino)
    return done();  // another file by now
  const std::size_t size = static_cast<std::size_t>(info.st_size);

  // How far the file holds what the write puts there.
  std::size_t m = h.same;
  const auto expected = std::make_unique_for_overwrite<char[]>(kChunk);
  for (const std::size_t limit = std::min<std::size_t>(size, h.write_end); m < limit;) {
    const std::size_t n = std::min(kChunk, limit - m);
    if (!read_exact_at(fd, buf.get(), n, m)) return done(EIO);
    if (!expected_bytes(record, h, line, m, expected.get(), n)) return done();
    const std::size_t equal =
        static_cast<std::size_t>(std::mismatch(buf.get(), buf.get() + n, expected.get()).first -
                                 buf.get());
    m += equal;
    if (equal < n) break;
  }
  // What a stopped write leaves: the old size, with the old bytes from the cut on (the block the
  // cut falls into is not checked: only its part before the cut is new); past the old end, new
  // bytes only; or the new text, cut to size. The start before `same` is not checked: the replay
  // writes nothing there, and an edit there that moved any byte moved the ones after the cut too.
  bool fits;
  if (size == h.old_size) {
    fits = true;
    const std::size_t first = m == h.same ? m : (m + kBlock - 1) / kBlock * kBlock;
    std::size_t index = first == h.same ? 0 : first / kBlock - h.same / kBlock;
    const bool read = for_each_block(fd, nullptr, first, h.old_size,
                                     [&](std::size_t, std::string_view block) {
                                       std::uint64_t want;
                                       std::memcpy(&want, block_hashes + 8 * index++, 8);
                                       fits = fits && ContentHash::of(block) == want;
                                     });
    if (!read) return done(EIO);
  } else {
    fits = m == size && (size == h.new_size || (size > h.old_size && size <= h.write_end));
  }
  if (!fits) return done();

  if (!writable) {
    std::string text(h.new_size, '\0');
    if (h.same > 0 && !read_exact_at(fd, text.data(), h.same, 0)) return done(EIO);
    if (h.new_size > h.same &&
        !read_exact_at(record, text.data() + h.same, h.new_size - h.same, h.meta_size()))
      return done(EIO);
    in_memory = std::move(text);
    return done();
  }

  for (std::size_t at = m; at < h.new_size;) {
    const std::size_t n = std::min<std::size_t>(kChunk, h.new_size - at);
    if (!read_exact_at(record, buf.get(), n, h.meta_size() + (at - h.same))) return done(EIO);
    if (const int err = write_exact(fd, buf.get(), n, at); err != 0) return done(err);
    at += n;
  }
  if (size != h.new_size && ::ftruncate(fd, static_cast<off_t>(h.new_size)) != 0)
    return done(errno);
  return done();
}

}  // namespace

std::string RedoRecord::name_prefix(const std::filesystem::path& target,
                                    const struct stat& info) {
  return twk::name_prefix(target, info);
}

void RedoRecord::set_fallback_folders(std::vector<std::filesystem::path> folders) {
  const std::lock_guard lock(fallback_mutex);
  fallback_folders() = std::move(folders);
}

std::optional<RedoRecord> RedoRecord::keep(const std::filesystem::path& target,
                                           const struct stat& info, int fd, const char* current,
                                           const Content& content, const InPlaceChange& change) {
  if (change.tail_line.size() > kMaxLine) return std::nullopt;
  Header header;
  header.dev = static_cast<std::uint64_t>(info.st_dev);
  header.ino = static_cast<std::uint64_t>(info.st_ino);
  header.same = change.same;
  header.old_size = change.old_size;
  header.new_size = change.new_size;
  header.write_end = change.write_end;
  header.line_size = change.tail_line.size();
  std::string meta(header.meta_size(), '\0');
  change.tail_line.copy(meta.data() + kHeader, change.tail_line.size());
  char* hashes = meta.data() + kHeader + change.tail_line.size();
  const bool read = for_each_block(fd, current, change.same, change.old_size,
                                   [&](std::size_t, std::string_view block) {
                                     const std::uint64_t hash = ContentHash::of(block);
                                     std::memcpy(hashes, &hash, 8);
                                     hashes += 8;
                                   });
  if (!read) return std::nullopt;

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string prefix = twk::name_prefix(target, info);
  for (const std::filesystem::path& folder : places(target)) {
    char unique[17];
    std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(rng()));
    const std::filesystem::path path = folder / (prefix + unique + std::string(kSuffix));
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) continue;  // a folder that takes no new file: the next place
    // Whoever may read the file may read its record, so that any next writer can finish the
    // rewrite; nobody but its owner may change it.
    mode_t mode = S_IRUSR | S_IWUSR | (info.st_mode & S_IROTH);
    if ((info.st_mode & S_IRGRP) != 0 && ::fchown(out, static_cast<uid_t>(-1), info.st_gid) == 0)
      mode |= S_IRGRP;
    const bool written = ::fchmod(out, mode) == 0 && write_record(out, meta, header, content);
    ::close(out);
    if (written) return RedoRecord(path);
    ::unlink(path.c_str());
  }
  return std::nullopt;
}

void RedoRecord::remove() const { ::unlink(path_.c_str()); }

Result<std::optional<std::string>> finish_interrupted_rewrite(const std::filesystem::path& path) {
  using Outcome = Result<std::optional<std::string>>;
  auto resolved = follow_links(path);
  if (!resolved) return Outcome(std::nullopt);
  const std::filesystem::path& target = *resolved;
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Outcome(std::nullopt);
  const std::string prefix = twk::name_prefix(target, info);

  struct Found {
    struct stat info;
    std::filesystem::path path;
    int fd;
  };
  std::vector<Found> found;
  std::optional<std::string> unreadable;
  for (const std::filesystem::path& folder : places(target)) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
      const std::filesystem::path record = folder / std::string(name);
      const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        // A record that counts but that this writer may not read: the file may be half written,
        // and only the record's owner (or root) can tell and finish it.
        const int err = errno;
        struct stat own {};
        if (!unreadable && ::lstat(record.c_str(), &own) == 0 && trusted(own, info))
          unreadable = record.string() + ": " + platform::system_error_text(err) +
                       "; it holds an interrupted rewrite of " + target.string() +
                       " that must be finished before the file is read: run tarnwick once as " +
                       (own.st_uid == 0 ? std::string("root")
                                        : user_name(own.st_uid) + " or as root") +
                       " to finish it";
        continue;
      }
      struct stat own {};
      if (::fstat(fd, &own) != 0 || !trusted(own, info)) {
        ::close(fd);
        continue;
      }
      found.push_back({own, record, fd});
    }
    ::closedir(dir);
  }
  // The oldest first: a record that was left after its write was finished is older than any
  // record of a later write.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.info.st_mtim.tv_sec, a.info.st_mtim.tv_nsec, a.path) <
           std::tie(b.info.st_mtim.tv_sec, b.info.st_mtim.tv_nsec, b.path);
  });
  Status outcome;
  if (unreadable) outcome = fail(*unreadable);
  std::optional<std::string> in_memory;
  for (const Found& record : found) {
    // After a failure, or once the text is made in memory (the file itself stays as it is), the
    // rest are left for the writer that can finish them.
    if (outcome && !in_memory) {
      Status replayed = replay(record.fd, record.info, target, in_memory);
      if (!replayed)
        outcome = std::move(replayed);  // kept for the next writer
      else if (!in_memory)
        ::unlink(record.path.c_str());
    }
    ::close(record.fd);
  }
  if (!outcome) return fail(outcome.error());
  return Outcome(std::move(in_memory));
}

}  // namespace twk
