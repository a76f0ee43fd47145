#include "services/hosts_file.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/platform.hpp"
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

std::string strip_managed_block(std::string_view text) {
  std::string out;
  // Room for the new block, so appending it does not copy the whole text again.
  out.reserve(text.size() + kBlockReserve);
  bool inside = false;
  // Kept lines that already end with CR LF are copied in runs: [run, run_end) of `text`.
  std::size_t run = 0, run_end = 0;
  const auto flush = [&] { out.append(text.substr(run, run_end - run)); };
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
    }
    if (keep && crlf) {
      run_end = next;
    } else {
      flush();
      if (keep) {
        out.append(line);
        out.append("\r\n");
      }
      run = run_end = next;
    }
    pos = next;
  }
  flush();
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

Result<std::string> read_hosts_without_block(const std::string& path) {
  auto bytes = read_file_bytes(path, kMaxHostsFileBytes);
  if (!bytes) return fail("读取hosts文件失败: " + bytes.error());
  return hosts_text_without_block(*bytes);
}

Result<std::string> read_hosts_without_block() {
  return read_hosts_without_block(hosts_file_path());
}

Status write_hosts_file(const std::string& path, std::string_view text) {
  // The direct write replaces the file as a whole (through a symbolic link, keeping hard links),
  // so a failure never leaves it half written.
  if (replace_file(path, text)) return {};

  // Not writable by this process: copy a temporary file over it with raised privileges.
  const std::filesystem::path temp = platform::temp_dir() / kElevatedTempName;
  // The file is ours alone: another user can neither plant it nor change it before the copy.
  auto fd = create_private_file(temp);
  if (!fd) return fail("Failed to create temp file: " + fd.error());
  const int err = write_all(*fd, text);
  ::close(*fd);
  if (err != 0) return fail("Failed to write temp file: " + platform::system_error_text(err));

  auto run = platform::run_process(platform::elevated_copy_command(temp.string(), path));
  if (!run) return fail("Failed to run elevated command: " + run.error());
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  if (run->exit_code == 0) return {};
  return fail("Failed to write hosts (elevated): " + utf8_lossy(run->err));
}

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
