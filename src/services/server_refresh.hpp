#pragma once
// One server refresh: resolve the built-in domain list, write hosts.txt and hosts.json.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"

namespace twk {

struct HostEntry {
  std::string ip;
  std::string domain;
  bool operator==(const HostEntry&) const = default;
};

// The 38 names, parsed afresh from the stored JSON text (empty when it does not parse).
std::vector<std::string> builtin_domain_list();
// First IPv4 answer of each name in resolver order; names without one are skipped.
std::vector<HostEntry> resolve_domains(const std::vector<std::string>& names);
std::string build_hosts_text(const std::vector<HostEntry>& entries, std::string_view fetch_time);
std::string build_hosts_json(const std::vector<HostEntry>& entries);
// Where a refresh writes hosts.txt and hosts.json and the HTTP service reads them back; determined
// afresh on every call. A portable copy (the build tree, an unpacked folder) keeps the files next
// to its executable. An installed executable, one whose folder lies under /usr, is a "bin" or
// "sbin" folder or is not writable for this process, keeps them in the folder "server" of the
// application folder (~/.tarnwick/server), so that nothing is written into a system folder.
std::filesystem::path server_output_dir();
// The same for an executable in `exe_dir` (the executable's folder, else ".").
std::filesystem::path server_output_dir_for(const std::filesystem::path& exe_dir);
Status resolve_and_write_files();

}  // namespace twk
