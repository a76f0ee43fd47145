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
// One slice of those lines, for reading a large log a part at a time, newest part first.
struct LogSlice {
  // The byte range of the file read, [start, end): `end` is the `before` asked for, or the file's
  // size; `start` a line start, no more than `bytes` before `end` unless a single line is longer.
  // The next older slice is the one before `start`; start 0 is the last.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // False (and `text` empty) when the range is not valid UTF-8, the case in which read_log_lines
  // gives no line at all.
  bool valid = true;
  // The range's lines as read_log_lines gives them, each followed by one LF.
  std::string text;
  // The file read, as the text "DEVICE:INODE:SIZE", SIZE its size when the reading began (at the
  // newest slice); empty when there is no file. Handed back with `before`, it binds the offset
  // to that file.
  std::string file;
  // True (and the range empty) when `before` does not fit the file as it is now: the file named
  // by `file` was replaced by another (renamed over, deleted) or became shorter than when the
  // reading began, or `before` is not a line start of it. The file must then be read afresh,
  // from its newest slice.
  bool changed = false;
};
// A missing or unreadable file, or, when no `file` is given, a `before` beyond its end (it was
// cleared meanwhile), gives the empty last slice (start 0, end 0). An older slice never ends inside
// a line: see `changed`.
LogSlice read_log_slice(std::string_view source, std::optional<std::uint64_t> before,
                        std::uint64_t bytes, std::optional<std::string_view> file = std::nullopt);
Status clear_log_file(std::string_view source);

}  // namespace twk
