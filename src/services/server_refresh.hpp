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
// The executable's folder, else ".".
std::filesystem::path server_output_dir();
Status resolve_and_write_files();

}  // namespace twk
