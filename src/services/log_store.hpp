#pragma once
// One log file per source in the "logs" folder of the application folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"

namespace twk {

std::filesystem::path log_dir();

Status append_log_entry(std::string_view source, std::string_view entry);
// Never fails: an empty list when the file is missing, unreadable or not valid UTF-8. Any size.
std::vector<std::string> read_log_lines(std::string_view source);
// The same lines as the compact JSON text of an array of strings ("[]" where read_log_lines gives
// an empty list), built straight from the file in one pass: what the page gets for a log.
std::string read_log_lines_json(std::string_view source);
// One slice of those lines, for reading a large log a part at a time, newest part first: the JSON
// object {"start":S,"end":E,"valid":V,"data":D}. [S, E) is the byte range of the file read: E is
// `before`, or the file's size when absent; S a line start, no more than `bytes` before E unless a
// single line is longer. D is, in base64, the range's lines as read_log_lines gives them (UTF-8),
// each followed by one LF. The next older slice is the one before S; S = 0 is the last. V is false
// (and D empty) when the range is not valid UTF-8, the case in which read_log_lines gives no line
// at all. A missing or unreadable file, or a `before` beyond its end (it was cleared meanwhile),
// gives the empty last slice {"start":0,"end":0,"valid":true,"data":""}.
std::string read_log_slice_json(std::string_view source, std::optional<std::uint64_t> before,
                                std::uint64_t bytes);
Status clear_log_file(std::string_view source);

}  // namespace twk
