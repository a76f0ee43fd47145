#pragma once
// Text and file helpers shared by the engine.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"

namespace twk {

bool is_valid_utf8(std::string_view bytes);
// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Lines end at LF; a CR right before the LF belongs to the line end. A final line end yields no
// empty last line and an empty text yields no lines. Any other CR stays in its line.
std::vector<std::string_view> split_lines(std::string_view text);

bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// Splits UTF-8 text into words at runs of Unicode white space.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// Every occurrence of `from`, left to right, not overlapping; the replacement is not searched
// again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Local time now as "%Y-%m-%d %H:%M:%S".
std::string local_time_now();

// Largest files each reader takes. A file over its limit is refused like an unreadable one, so a
// huge file costs one stat and never its size in memory and time.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;     // config.yml
inline constexpr std::size_t kMaxTemplateFileBytes = 16 << 20;  // landing page template
inline constexpr std::size_t kMaxOutputFileBytes = 16 << 20;    // hosts.txt, hosts.json
inline constexpr std::size_t kMaxHostsFileBytes = 256 << 20;    // the system hosts file

// Opens a file that must be a regular one, with `flags` (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT,
// ...) and always without blocking: a FIFO or a device in its place is refused at once ("not a
// regular file", a folder with the system's text) instead of hanging the caller, whether or not
// anything holds its other end. Gives the descriptor (close-on-exec) or the message.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Whole-file access. Failures carry the platform's error text (see platform::error_text). Only
// regular files are read: the file is opened without blocking, so a FIFO or a device in its place
// is refused at once ("not a regular file") instead of hanging the reader, and a file larger than
// `max_bytes` is refused ("file is larger than N bytes") without being read.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);
// The file's content when it can be read (as above) and is valid UTF-8.
Result<std::string> read_file_utf8(const std::filesystem::path& path, std::size_t max_bytes);
// Writes all bytes to an open descriptor; gives 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes);
// Creates the file afresh for this process alone (mode 0600, never through a link). A file of that
// name left behind is removed first; in a sticky folder such as /tmp that fails for another user's
// file, so nobody else can own or swap the file we write. Gives the descriptor or the errno.
Result<int> create_private_file(const std::filesystem::path& path);
// Creates or truncates the file and writes all bytes; only a regular file (see open_regular_file).
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces the file's content so that readers see the old or the new content, never a partial one:
// the text goes into an unnamed temporary file in the same folder, which gets a name only when
// complete and is renamed over the file at once (a temporary that a killed writer left between the
// two steps is swept by the next replace). Symbolic links are followed and the file they point to
// gets the text; an existing file keeps its mode and owner. A file with more than one hard link, or
// one that cannot be replaced by a rename (a bind-mounted file, a folder we may not write), is
// written in place from the first byte that differs and shortened last, so the bytes before the
// change survive any interruption. Only regular files are written.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace twk
