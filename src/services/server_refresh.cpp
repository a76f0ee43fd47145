/*
 * Runs one server refresh as a pipeline: the stored domain list is parsed, each name is resolved
 * to one IPv4 address, and the resulting entries are rendered twice, as a marked hosts block and
 * as a compact JSON array. Both renderings are written with replace_file into a folder chosen
 * afresh from where the executable lives. The output folder rule is split so that
 * server_output_dir_for can be called with any folder, while server_output_dir supplies the real
 * one. Resolution blocks the calling thread for every name in turn.
 */
#include "services/server_refresh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "services/config.hpp"
#include "services/hosts_sources.hpp"
#include "services/text.hpp"

namespace twk {
namespace {

// The domains served by the server role, in the order of the output files: 31 hosts of the
// code-hosting service, 2 names of its CDN edge and 5 of its storage buckets.
constexpr std::string_view kDomainListJson =
    "[\r\n"
    "  \"alive.github.com\",\r\n"
    "  \"api.github.com\",\r\n"
    "  \"avatars.githubusercontent.com\",\r\n"
    "  \"avatars0.githubusercontent.com\",\r\n"
    "  \"avatars1.githubusercontent.com\",\r\n"
    "  \"avatars2.githubusercontent.com\",\r\n"
    "  \"avatars3.githubusercontent.com\",\r\n"
    "  \"avatars4.githubusercontent.com\",\r\n"
    "  \"avatars5.githubusercontent.com\",\r\n"
    "  \"camo.githubusercontent.com\",\r\n"
    "  \"central.github.com\",\r\n"
    "  \"cloud.githubusercontent.com\",\r\n"
    "  \"codeload.github.com\",\r\n"
    "  \"collector.github.com\",\r\n"
    "  \"desktop.githubusercontent.com\",\r\n"
    "  \"education.github.com\",\r\n"
    "  \"favicons.githubusercontent.com\",\r\n"
    "  \"gist.github.com\",\r\n"
    "  \"github-cloud.s3.amazonaws.com\",\r\n"
    "  \"github-com.s3.amazonaws.com\",\r\n"
    "  \"github-production-release-asset-2e65be.s3.amazonaws.com\",\r\n"
    "  \"github-production-repository-file-5c1aeb.s3.amazonaws.com\",\r\n"
    "  \"github-production-user-asset-6210df.s3.amazonaws.com\",\r\n"
    "  \"github.blog\",\r\n"
    "  \"github.com\",\r\n"
    "  \"github.community\",\r\n"
    "  \"github.githubassets.com\",\r\n"
    "  \"github.global.ssl.fastly.net\",\r\n"
    "  \"github.io\",\r\n"
    "  \"github.map.fastly.net\",\r\n"
    "  \"githubstatus.com\",\r\n"
    "  \"live.github.com\",\r\n"
    "  \"media.githubusercontent.com\",\r\n"
    "  \"objects.githubusercontent.com\",\r\n"
    "  \"pipelines.actions.githubusercontent.com\",\r\n"
    "  \"private-user-images.githubusercontent.com\",\r\n"
    "  \"raw.githubusercontent.com\",\r\n"
    "  \"user-images.githubusercontent.com\"\r\n"
    "]\r\n";

constexpr std::size_t kAddressColumnWidth = 28;

}  // namespace

std::vector<std::string> builtin_domain_list() {
  std::vector<std::string> names;
  try {
    const auto parsed = nlohmann::json::parse(kDomainListJson);
    names = parsed.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    // A parse or type error yields an empty list, so the refresh still writes both files, just
    // with no entries.
    names.clear();
  }
  return names;
}

std::vector<HostEntry> resolve_domains(const std::vector<std::string>& names) {
  std::vector<HostEntry> entries;
  for (const std::string& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    // A failed lookup skips the name and leaves out freeaddrinfo, since nothing was allocated; the
    // stream socket type keeps duplicate answers per socket type out of the list.
    if (::getaddrinfo(name.c_str(), "80", &hints, &answers) != 0) continue;
    for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) continue;
      entries.push_back(HostEntry{text, name});
      // Only the first convertible IPv4 answer is kept; IPv6 answers are passed over.
      break;
    }
    ::freeaddrinfo(answers);
  }
  return entries;
}

std::string build_hosts_text(const std::vector<HostEntry>& entries, std::string_view fetch_time) {
  // The block always has its begin and end markers and footer, even with no entries, and ends with
  // an empty line.
  std::string out = "# tarnwick begin\n";
  for (const HostEntry& e : entries) {
    out += e.ip;
    if (e.ip.size() < kAddressColumnWidth) out.append(kAddressColumnWidth - e.ip.size(), ' ');
    out += e.domain;
    out += '\n';
  }
  out += "# last fetch time: ";
  out += fetch_time;
  out += "\n# update url: ";
  out += kPrimaryListUrl;
  out += "\n# tarnwick end\n\n";
  return out;
}

std::string build_hosts_json(const std::vector<HostEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const HostEntry& e : entries) list.push_back(nlohmann::json::array({e.ip, e.domain}));
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::filesystem::path server_output_dir_for(const std::filesystem::path& exe_dir) {
  // /usr/bin/tarnwick gives the components "/", "usr", "bin".
  const bool under_usr =
      exe_dir.is_absolute() && std::distance(exe_dir.begin(), exe_dir.end()) >= 2 &&
      *std::next(exe_dir.begin()) == "usr";
  // The last component is checked alone, so any folder named bin or sbin counts, wherever it lies.
  const std::filesystem::path name = exe_dir.filename();
  const bool bin_folder = name == "bin" || name == "sbin";
  // A folder that has gone missing is not taken for a read-only one: the write then says so.
  const bool read_only = ::faccessat(AT_FDCWD, exe_dir.c_str(), W_OK, AT_EACCESS) != 0 &&
                         errno != ENOENT && errno != ENOTDIR;
  // Any one of the three tests is enough to move the files out of the executable's folder.
  if (under_usr || bin_folder || read_only) return app_data_dir() / "server";
  return exe_dir;
}

std::filesystem::path server_output_dir() {
  std::filesystem::path dir;
  // Without an executable path, or with one that has no parent, the current folder "." is judged
  // instead.
  if (const auto exe = platform::executable_path()) dir = exe->parent_path();
  return server_output_dir_for(dir.empty() ? std::filesystem::path(".") : dir);
}

Status resolve_and_write_files() {
  // All names are resolved before anything is written, so a slow resolver delays both files
  // equally.
  const std::vector<HostEntry> entries = resolve_domains(builtin_domain_list());
  const std::string fetch_time = local_time_now();
  const std::string json = build_hosts_json(entries);
  const std::string text = build_hosts_text(entries, fetch_time);
  const std::filesystem::path dir = server_output_dir();
  // The per-user folder of an installed executable is made at the first refresh; a failure to
  // make it shows in the write below.
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);

  // Each file is replaced whole, so the HTTP service never serves a half-written one.
  if (const Status s = replace_file(dir / "hosts.json", json); !s)
    return fail("写入hosts.json失败: " + s.error());
  // hosts.txt is only written after hosts.json succeeded; a failure here leaves a new hosts.json
  // beside the previous hosts.txt.
  if (const Status s = replace_file(dir / "hosts.txt", text); !s)
    return fail("写入hosts.txt失败: " + s.error());
  return {};
}

}  // namespace twk
