#pragma once
// Text and file helpers shared by the engine.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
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
// A file's new content, handed out in pieces, in order, as often as a writer needs it: a content
// made of many small pieces (the lines of a file whose line ends change) is never held whole.
class Content {
 public:
  using Sink = std::function<bool(std::string_view)>;
  virtual ~Content() = default;
  virtual std::size_t size() const = 0;
  // Calls `sink` with the pieces in order while it returns true.
  virtual void walk(const Sink& sink) const = 0;
  // The same from `from` (an offset into the content) on.
  void walk_from(std::size_t from, const Sink& sink) const;
};

// A content of pieces held in a list (which must outlive it).
class PieceList final : public Content {
 public:
  explicit PieceList(std::span<const std::string_view> pieces);
  std::size_t size() const override { return size_; }
  void walk(const Sink& sink) const override;

 private:
  std::span<const std::string_view> pieces_;
  std::size_t size_ = 0;
};

// Writes pieces to a descriptor, at a position of the file (pwrite) or at the descriptor's own
// position (`at` negative): small pieces are gathered in a buffer of 1 MiB, larger ones go out as
// they are. What is written is also handed to `observe`, when set, in order.
class PieceWriter {
 public:
  PieceWriter(int fd, off_t at, std::function<void(std::string_view)> observe = {});
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  // False once a write failed.
  bool put(std::string_view piece);
  // Writes what is gathered; 0 or the errno of the first failure.
  int finish();

 private:
  int out(std::string_view bytes);

  int fd_;
  off_t at_;
  std::function<void(std::string_view)> observe_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// Reads exactly `n` bytes at offset `at` of an open descriptor; false on an error or when the file
// ends before them.
bool read_exact_at(int fd, char* out, std::size_t n, std::uint64_t at);
// Writes all bytes to an open descriptor; gives 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes);
// Writes the content at the descriptor's position; gives 0 or the errno of the failure.
int write_all(int fd, const Content& content);

// What tells one state of a file from another: which file it is, its size and its change times.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity& other) const;
};

// The whole content of a regular file, read in one pass into memory of its own that is not
// cleared first, with the identity of the file it came from.
class FileImage {
 public:
  FileImage() = default;
  FileImage(FileImage&& other) noexcept;
  FileImage& operator=(FileImage&& other) noexcept;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;
  ~FileImage();

  std::string_view bytes() const { return {data_, size_}; }
  const FileIdentity& identity() const { return identity_; }

  // Reads the file open at `fd` from its start, with the refusals of read_file_bytes.
  static Result<FileImage> read(int fd, std::size_t max_bytes);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  FileIdentity identity_;
};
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
// change survive any interruption (and with a redo record, the ones after it: see InPlaceWrite).
// Only regular files are written.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// How a file written in place may be written faster and kept readable at every moment.
struct InPlaceWrite {
  // The file's content as the caller last read it. When the file is still in that state, the
  // unchanged start is found by comparing with these bytes instead of reading the file again.
  const FileImage* current = nullptr;
  // When the new content is shorter: a line that goes right after it, padded with blanks to the
  // old length, before the file is shortened, so that a writer stopped before the shortening
  // leaves this line where the old tail was, never the old tail itself.
  std::string_view shortening_line;
  // Keep a redo record of the write (see redo_record.hpp), so that a writer stopped part-way is
  // finished by the next one that calls finish_interrupted_rewrite. Without a place for the
  // record, the write goes ahead only when it changes nothing before `expendable_from`; otherwise
  // it fails (and the caller's fallback, such as the elevated copy, takes over).
  bool redo = false;
  // Without a record only: where the current content holds nothing that must survive from this
  // offset on (with `current`). When the new content reaches that far, the shortening line goes
  // in first, so the old tail is gone before anything else changes.
  std::size_t expendable_from = static_cast<std::size_t>(-1);
};

// The same for a content given in pieces.
Status replace_file(const std::filesystem::path& path, const Content& content,
                    const InPlaceWrite& in_place = {});
// The file a path names once every symbolic link on its last component is followed (a link whose
// target does not exist yet gives that target).
Result<std::filesystem::path> follow_links(std::filesystem::path path);

}  // namespace twk
