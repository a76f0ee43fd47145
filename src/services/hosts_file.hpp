#pragma once
// The system hosts file: its managed block, writing with the elevated fallback, the DNS flush.
#include <cstddef>
#include <string>
#include <string_view>

#include "services/result.hpp"

namespace twk {

inline constexpr std::string_view kBlockBegin = "# tarnwick begin";
inline constexpr std::string_view kBlockEnd = "# tarnwick end";
inline constexpr std::string_view kElevatedTempName = "twk_hosts_temp.txt";
inline constexpr std::string_view kDnsFlushed = "DNS cache flushed successfully";
// Spare room that the stripped text is given for the new block.
inline constexpr std::size_t kBlockReserve = 64 << 10;

std::string hosts_file_path();

// Hosts file bytes as UTF-8 text: a UTF-8 mark dropped, UTF-16 (with mark) and GB18030 decoded,
// anything undecodable taken as UTF-8 with U+FFFD for invalid sequences.
std::string decode_hosts_bytes(std::string_view bytes);
// Every line outside the managed blocks, each ended with CR LF.
std::string strip_managed_block(std::string_view text);
// Appends a managed block made of the list body's lines that are neither empty nor comments (each
// copied exactly, ended with CR LF) to `text`, which holds lines ended with CR LF.
void append_block(std::string& text, std::string_view body);
// The file's bytes decoded and stripped, as read_hosts_without_block gives them.
std::string hosts_text_without_block(std::string_view bytes);

Result<std::string> read_hosts_without_block();
Status write_hosts_file(std::string_view text);
// "DNS cache flushed successfully" or a message.
Result<std::string> flush_dns_cache();
// true when the hosts file can be opened for writing, false when that is refused.
Result<bool> check_hosts_permission();

// The same operations on an explicit file; the ones above work on hosts_file_path().
Result<std::string> read_hosts_without_block(const std::string& path);
Status write_hosts_file(const std::string& path, std::string_view text);
Result<bool> check_hosts_permission(const std::string& path);

}  // namespace twk
