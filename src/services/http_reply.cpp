#include "services/http_reply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "services/config.hpp"
#include "services/landing_page.hpp"
#include "services/server_refresh.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

constexpr std::string_view kVersionMark = "{{TWK_VERSION}}";
constexpr std::string_view kTimeMark = "{{TWK_UPDATE_TIME}}";

constexpr std::string_view kTextType = "text/plain";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kPageType = "text/html; charset=utf-8";

// The page body: the template named in config.yml when it reads as UTF-8, else the built-in page.
void landing_page_into(std::string& out) {
  const std::string now = local_time_now();
  const AppConfig config = load_app_config();
  std::optional<std::string> custom;
  if (!config.server.template_path.empty()) {
    if (auto text = read_file_utf8(config.server.template_path, kMaxTemplateFileBytes))
      custom = std::move(*text);
  }
  fill_page(custom ? std::string_view(*custom) : builtin_landing_page(), now, out);
}

// Reads a regular file of at most `max_bytes` that is valid UTF-8 into `out`, whose storage is
// kept from one request to the next. A short read of a regular file is its end, so a file of the
// size its status gave takes one read; one that grows meanwhile is read on up to the limit.
bool read_text_into(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<std::uintmax_t>(info.st_size) <= max_bytes;
  std::size_t used = 0;
  if (ok) {
    out.resize(static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
      const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      used += static_cast<std::size_t>(n);
      if (used < out.size()) break;
      if (out.size() > max_bytes) {
        ok = false;
        break;
      }
      out.resize(std::min(max_bytes + 1, out.size() * 2));
    }
  }
  ::close(fd);
  if (!ok) return false;
  out.resize(used);
  return is_valid_utf8(out);
}

// An output file's content when it reads as UTF-8, else the route's fallback text.
void file_into(const char* name, std::string_view fallback, std::string& out) {
  if (!read_text_into(server_output_dir() / name, kMaxOutputFileBytes, out)) out.assign(fallback);
}

// The route of a path and its content type.
enum class Route { text, json, page };
Route route_of(std::string_view path) {
  if (path == "/hosts.json") return Route::json;
  if (path == "/hosts.txt") return Route::text;
  return Route::page;
}

void body_into(Route route, std::string& out) {
  switch (route) {
    case Route::json: return file_into("hosts.json", "[]", out);
    case Route::text: return file_into("hosts.txt", "# no hosts yet", out);
    case Route::page: out.clear(); return landing_page_into(out);
  }
}

std::string_view type_of(Route route) {
  switch (route) {
    case Route::json: return kJsonType;
    case Route::text: return kTextType;
    case Route::page: break;
  }
  return kPageType;
}

void head_into(std::string_view status, std::string_view type, std::size_t length,
               std::string& out) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), length).ptr;
  out.clear();
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  out.append(digits, end);
  out += "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
}

}  // namespace

void fill_page(std::string_view page, std::string_view now, std::string& out) {
  // One pass does what replacing the version marks and then the time marks does: neither mark can
  // overlap the other or itself, and neither replacement can complete a time mark.
  out.reserve(out.size() + page.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = page.find("{{TWK_", pos);
    if (hit == std::string_view::npos) break;
    const std::string_view rest = page.substr(hit);
    if (rest.starts_with(kVersionMark)) {
      out.append(page.substr(pos, hit - pos)).append(kVersion);
      pos = hit + kVersionMark.size();
    } else if (rest.starts_with(kTimeMark)) {
      out.append(page.substr(pos, hit - pos)).append(now);
      pos = hit + kTimeMark.size();
    } else {
      out.append(page.substr(pos, hit + 1 - pos));
      pos = hit + 1;
    }
  }
  out.append(page.substr(pos));
}

HttpReply build_http_response(std::string_view path) {
  const Route route = route_of(path);
  HttpReply reply{"200 OK", std::string(type_of(route)), {}};
  body_into(route, reply.body);
  return reply;
}

std::string request_path(std::string_view request_bytes) {
  const std::string text = utf8_lossy(request_bytes);
  std::string_view line = text;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const auto words = split_unicode_words(line);
  return words.size() >= 2 ? std::string(words[1]) : std::string("/");
}

std::string compose_reply(const HttpReply& reply) {
  std::string out;
  out.reserve(reply.body.size() + 160);
  head_into(reply.status, reply.content_type, reply.body.size(), out);
  out += reply.body;
  return out;
}

void build_reply(std::string_view request, ReplyBuffers& out) {
  const Route route = route_of(request_path(request));
  body_into(route, out.body);
  head_into("200 OK", type_of(route), out.body.size(), out.head);
}

}  // namespace twk
