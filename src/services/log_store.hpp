#pragma once
// One log file per source in the "logs" folder of the application folder.
#include <filesystem>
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
Status clear_log_file(std::string_view source);

}  // namespace twk
