#include "services/hosts_file.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/platform.hpp"
#include "services/redo_record.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Converts `in` from the named encoding to UTF-8; nothing when the input is malformed or
// incomplete.
std::optional<std::string> iconv_to_utf8(const char* from, std::string_view in) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t used = 0;
  bool ok = true;
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t rc = flushing ? ::iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                    : ::iconv(cd, &src, &src_left, &dst, &dst_left);
    used = out.size() - dst_left;
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: malformed or truncated input
    break;
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

}  // namespace

std::string hosts_file_path() { return platform::hosts_file_path(); }

std::string decode_hosts_bytes(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Mark)) bytes.remove_prefix(kUtf8Mark.size());
  if (is_valid_utf8(bytes)) return std::string(bytes);

  // A second UTF-8 mark announces UTF-8, which these bytes are not: the lossy path below.
  std::optional<std::string> decoded;
  if (bytes.starts_with(kUtf16LeMark)) {
    decoded = iconv_to_utf8("UTF-16LE", bytes.substr(kUtf16LeMark.size()));
  } else if (bytes.starts_with(kUtf16BeMark)) {
    decoded = iconv_to_utf8("UTF-16BE", bytes.substr(kUtf16BeMark.size()));
  } else if (!bytes.starts_with(kUtf8Mark)) {
    decoded = iconv_to_utf8("GB18030", bytes);
  }
  if (decoded) return std::move(*decoded);
  return utf8_lossy(bytes);
}

namespace {

enum class Marker { none, begin, end };

// What a line is to the block reader. Markers start with "#" after white space, so a line whose
// first byte after ASCII white space is neither "#" nor the start of a multi-byte character needs
// no Unicode trimming.
Marker classify(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
  if (i == line.size()) return Marker::none;
  const unsigned char first = static_cast<unsigned char>(line[i]);
  if (first != '#' && first < 0x80) return Marker::none;
  const std::string_view t = trim_unicode(line);
  if (t == kBlockBegin) return Marker::begin;
  if (t.starts_with(kBlockEnd)) return Marker::end;
  return Marker::none;
}

}  // namespace

namespace {

// Walks the lines of `text` and hands the kept ones, each ended with CR LF, to `sink` as pieces:
// runs of `text` where its lines already end so, else a line and a separate CR LF. Stops when the
// sink returns false. Gives the offset just past the last kept line (0 when none is kept).
template <class Sink>
std::size_t for_each_kept_piece(std::string_view text, Sink&& sink) {
  static constexpr std::string_view kCrLf = "\r\n";
  bool inside = false;
  std::size_t kept_end = 0;
  // Kept lines that already end with CR LF are passed in runs: [run, run_end) of `text`.
  std::size_t run = 0, run_end = 0;
  const auto flush = [&] { return run_end == run || sink(text.substr(run, run_end - run)); };
  for (std::size_t pos = 0; pos < text.size();) {
    const void* lf_at = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const bool has_lf = lf_at != nullptr;
    const std::size_t lf = has_lf ? static_cast<const char*>(lf_at) - text.data() : text.size();
    const bool crlf = has_lf && lf > pos && text[lf - 1] == '\r';
    const std::size_t next = has_lf ? lf + 1 : text.size();
    const std::string_view line = text.substr(pos, (crlf ? lf - 1 : lf) - pos);

    // Byte-order marks that survived decoding (a second one, say) do not hide a marker on the
    // first line, so one refresh always leaves exactly one block.
    std::string_view probe = line;
    while (pos == 0 && probe.starts_with(kUtf8Mark)) probe.remove_prefix(kUtf8Mark.size());
    const Marker marker = classify(probe);
    bool keep = false;
    if (marker == Marker::begin) {
      inside = true;
    } else if (inside) {
      if (marker == Marker::end) inside = false;
    } else {
      keep = true;
      kept_end = next;
    }
    if (keep && crlf) {
      run_end = next;
    } else {
      if (!flush()) return kept_end;
      if (keep && ((!line.empty() && !sink(line)) || !sink(kCrLf))) return kept_end;
      run = run_end = next;
    }
    pos = next;
  }
  flush();
  return kept_end;
}

// More pieces than this are not held but found again on every walk: a file with other line ends
// than CR LF, which its first rewrite converts.
constexpr std::size_t kMaxPieces = 512;

}  // namespace

std::string strip_managed_block(std::string_view text) {
  std::string out;
  // Room for the new block, so appending it does not copy the whole text again.
  out.reserve(text.size() + kBlockReserve);
  for_each_kept_piece(text, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::string hosts_text_without_block(std::string_view bytes) {
  std::string_view text = bytes;
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  // The usual case, UTF-8, is stripped straight from the bytes read, without a decoded copy.
  if (is_valid_utf8(text)) return strip_managed_block(text);
  return strip_managed_block(decode_hosts_bytes(bytes));
}

void append_block(std::string& text, std::string_view body) {
  text.append(kBlockBegin);
  text.append("\r\n");
  for (std::string_view line : split_lines(body)) {
    const std::string_view t = trim_unicode(line);
    if (t.empty() || t.starts_with('#')) continue;
    text.append(line);
    text.append("\r\n");
  }
  text.append(kBlockEnd);
  text.append("\r\n");
}

std::string managed_block(std::string_view body) {
  std::string block;
  block.reserve(body.size() + body.size() / 16 + 64);
  append_block(block, body);
  return block;
}

// ---- Turns

namespace {

void wait_for_lock(int fd) {
  // Anything but an interruption (a file system without locks) leaves the writer unlocked.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

}  // namespace

HostsTurn::HostsTurn(const std::string& path) {
  auto resolved = follow_links(path);
  const std::filesystem::path target = resolved ? *resolved : std::filesystem::path(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_ >= 0) wait_for_lock(folder_);
  // Opened only once the folder is ours: no writer of ours can replace it meanwhile.
  file_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file_ < 0) {
    open_error_ = errno;
    return;
  }
  struct stat info {};
  if (::fstat(file_, &info) != 0 || !S_ISREG(info.st_mode)) return;
  wait_for_lock(file_);
  // Before anyone reads the file: a writer stopped in the middle of an in-place rewrite left it
  // half old, half new.
  auto finished = finish_interrupted_rewrite(path);
  if (!finished)
    finished_ = fail(finished.error());
  else
    unfinished_ = std::move(*finished);
}

HostsTurn::~HostsTurn() {
  // Closing the descriptors ends the locks.
  if (file_ >= 0) ::close(file_);
  if (folder_ >= 0) ::close(folder_);
}

// ---- Rewrites

namespace {

// Writes the content as the hosts file's new content: replaced whole or written in place, else
// copied over it with raised privileges. The caller holds the turn.
Status write_hosts_content(const std::string& path, const Content& content,
                           const InPlaceWrite& in_place) {
  // The direct write replaces the file as a whole (through a symbolic link, keeping hard links),
  // so a failure never leaves it half written.
  if (replace_file(path, content, in_place)) return {};

  // Not writable by this process: copy a temporary file over it with raised privileges.
  const std::filesystem::path temp = platform::temp_dir() / kElevatedTempName;
  // The file is ours alone: another user can neither plant it nor change it before the copy.
  auto fd = create_private_file(temp);
  if (!fd) return fail("Failed to create temp file: " + fd.error());
  const int err = write_all(*fd, content);
  ::close(*fd);
  if (err != 0) return fail("Failed to write temp file: " + platform::system_error_text(err));

  auto run = platform::run_process(platform::elevated_copy_command(temp.string(), path));
  if (!run) return fail("Failed to run elevated command: " + run.error());
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  if (run->exit_code == 0) return {};
  return fail("Failed to write hosts (elevated): " + utf8_lossy(run->err));
}

// How the hosts file is written in place: with a redo record, and where a text's last line is
// ended, the shortening line: the begin marker, which makes whatever a stopped writer leaves
// after the new text part of a block the next refresh drops.
InPlaceWrite in_place_after(std::string_view text) {
  InPlaceWrite how;
  how.redo = true;
  if (text.empty() || text.ends_with('\n')) how.shortening_line = kBlockBegin;
  return how;
}

}  // namespace

Result<std::unique_ptr<HostsUpdate>> HostsUpdate::begin(const std::string& path) {
  std::unique_ptr<HostsUpdate> update(new HostsUpdate(path));
  const HostsTurn& turn = update->turn_;
  if (turn.file() < 0)
    return fail("读取hosts文件失败: " + platform::system_error_text(turn.open_error()));
  if (!turn.finished()) return fail("读取hosts文件失败: " + turn.finished().error());
  std::string_view bytes;
  if (turn.unfinished_text()) {
    // The file is not as it is to be read; the writer that may not write it takes the text the
    // interrupted rewrite was making, held by the turn, and writes its own whole (through the
    // elevated copy).
    bytes = *turn.unfinished_text();
  } else {
    auto image = FileImage::read(turn.file(), kMaxHostsFileBytes);
    if (!image) return fail("读取hosts文件失败: " + image.error());
    update->image_ = std::move(*image);
    bytes = update->image_.bytes();
  }

  std::string_view text = bytes;
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  // The usual case, UTF-8, is stripped straight from the bytes read, without a decoded copy.
  const bool utf8 = is_valid_utf8(text);
  if (!utf8) {
    update->decoded_ = decode_hosts_bytes(bytes);
    text = update->decoded_;
  }
  update->text_ = text;
  auto& kept = update->kept_;
  std::size_t size = 0;
  const std::size_t kept_end = for_each_kept_piece(text, [&](std::string_view piece) {
    size += piece.size();
    if (update->walk_again_) return true;
    if (!kept.empty() && kept.back().data() + kept.back().size() == piece.data()) {
      kept.back() = std::string_view(kept.back().data(), kept.back().size() + piece.size());
    } else if (kept.size() < kMaxPieces) {
      kept.push_back(piece);
    } else {
      kept.clear();
      kept.shrink_to_fit();
      update->walk_again_ = true;
    }
    return true;
  });
  update->kept_size_ = size;
  // From the end of the last kept line on, the bytes read are blocks only.
  if (utf8) update->expendable_from_ = (bytes.size() - text.size()) + kept_end;
  return update;
}

void HostsUpdate::walk_kept(const Content::Sink& sink) const {
  if (walk_again_) {
    for_each_kept_piece(text_, sink);
    return;
  }
  for (std::string_view piece : kept_)
    if (!sink(piece)) return;
}

std::string HostsUpdate::text() const {
  std::string out;
  out.reserve(kept_size_ + kBlockReserve);
  walk_kept([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

Status HostsUpdate::write(std::string_view block) const {
  // The text without blocks, then the new block.
  class NewText final : public Content {
   public:
    NewText(const HostsUpdate& update, std::string_view block) : update_(update), block_(block) {}
    std::size_t size() const override { return update_.kept_size_ + block_.size(); }
    void walk(const Sink& sink) const override {
      bool more = true;
      update_.walk_kept([&](std::string_view piece) { return more = sink(piece); });
      if (more && !block_.empty()) sink(block_);
    }

   private:
    const HostsUpdate& update_;
    std::string_view block_;
  } text(*this, block);
  // The text without blocks is empty or ends with a line end.
  InPlaceWrite how = in_place_after(block);
  if (!turn_.unfinished_text()) {
    how.current = &image_;
    how.expendable_from = expendable_from_;
  }
  return write_hosts_content(path_, text, how);
}

Result<std::string> read_hosts_without_block(const std::string& path) {
  auto update = HostsUpdate::begin(path);
  if (!update) return fail(update.error());
  return (*update)->text();
}

Result<std::string> read_hosts_without_block() {
  return read_hosts_without_block(hosts_file_path());
}

Status write_hosts_file(const std::string& path, std::string_view text) {
  // The whole text is written, so an interrupted rewrite that could not be finished is no matter.
  const HostsTurn turn(path);
  return write_hosts_content(path, PieceList(std::span<const std::string_view>(&text, 1)),
                             in_place_after(text));
}

Status remove_managed_block(const std::string& path) {
  auto update = HostsUpdate::begin(path);
  if (!update) return fail(update.error());
  return (*update)->write("");
}

Status remove_managed_block() { return remove_managed_block(hosts_file_path()); }

Status write_hosts_file(std::string_view text) { return write_hosts_file(hosts_file_path(), text); }

Result<std::string> flush_dns_cache() {
  auto run = platform::run_process(platform::dns_flush_command());
  if (!run) return fail("Failed to flush DNS: " + run.error());
  if (run->exit_code != 0) return fail("Failed to flush DNS: " + utf8_lossy(run->err));
  return std::string(kDnsFlushed);
}

Result<bool> check_hosts_permission(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const std::string text = platform::system_error_text(errno);
  if (text.find("Permission denied") != std::string::npos) return false;
  if (text.find("Access is denied") != std::string::npos) return false;
  return fail("检查权限失败: " + text);
}

Result<bool> check_hosts_permission() { return check_hosts_permission(hosts_file_path()); }

}  // namespace twk
