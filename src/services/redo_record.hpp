#pragma once
// Redo records of in-place rewrites. A file that must keep its identity (a bind-mounted hosts
// file, one with other hard links) is rewritten in place, from its first changed byte on, in one
// write. A writer killed during that write leaves new bytes up to some point and old ones after
// it, which no longer line up once the change shifts the text (every line of a file whose line
// ends change, say). So the new bytes are first kept in a record of their own, complete before
// the file changes; the next writer, before it reads the file, finishes the write from the record
// when the file is still as a stopped write leaves it, and removes the record in any case.
//
// Where: beside the file, else, when that folder takes no new file, in the first of a few fixed
// system folders that does (/tmp, /var/tmp, /dev/shm), never a folder that a writer's environment
// names: whoever writes next must find the record. Its name is the file's name, device and inode
// and a random part (".<name>.<device>.<inode>.<random>.twk-redo"), so nobody's file at a name
// known beforehand can keep a record from being made. Whoever may read the file may read the
// record; only its owner may change it. A record is replayed only when it is a regular file that
// nobody else may write and its owner is this writer or could have written the file itself
// (root, or by the file's mode), so a record planted by someone else never writes anything its
// owner could not have written anyway; any other record is ignored. A record that counts but that
// this writer may not read stops it with an error that says whom to run as: the file may be half
// written. A record is bound to the file's identity (device and inode), not to its path: a record
// whose file was since replaced by another one is never replayed (nor removed). A writer that
// sees the same file through another folder (the file bound over the hosts file of another mount
// namespace) does not see the record beside it; the writer of the namespace that has it finishes
// the write, if the file still fits, at its next turn.
//
// Nothing is synced: the record guards against a writer that is killed, and the page cache that
// holds both the record and the file survives any kill of a process. (A power loss is the file
// system's matter, as for every other write of ours.)
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"
#include "services/text.hpp"

namespace twk {

// One rewrite in place: from `same` on, the new content; from its end to `write_end`, the
// shortening line and blanks; then the file is cut to the new size.
struct InPlaceChange {
  std::size_t same = 0;  // length of the start that old and new content share
  std::size_t old_size = 0, new_size = 0;
  std::string_view tail_line;  // empty when nothing goes after the new content
  std::size_t write_end = 0;   // new_size, or past it by the tail
};

class RedoRecord {
 public:
  // Writes the record of `change` to the file `target` (open at `fd`, in the state `info`), whose
  // current bytes are `current` when known (else they are read from `fd`). Nothing when no place
  // takes the record.
  static std::optional<RedoRecord> keep(const std::filesystem::path& target,
                                        const struct stat& info, int fd, const char* current,
                                        const Content& content, const InPlaceChange& change);
  // Once the write is complete.
  void remove() const;

  // The start of every record's name for a file of this identity.
  static std::string name_prefix(const std::filesystem::path& target, const struct stat& info);
  // The folders tried after the file's own one (for tests; the same for every writer otherwise).
  static void set_fallback_folders(std::vector<std::filesystem::path> folders);

 private:
  explicit RedoRecord(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Finishes an in-place rewrite of the file at `path` (links followed) that a writer stopped
// part-way, when its record is there and the file is still as that writer left it; removes a
// record that is torn or that the file no longer fits, leaving the file alone. Call it holding
// the writers' turn, before reading the file. Gives the text the stopped write was making when
// this writer may not write the file itself (the record then stays), to be read in place of the
// file's; nothing when the file is to be read as it is. Fails when a record that counts cannot be
// read, or a fitting one cannot be replayed: file and record then stay for a writer who can.
Result<std::optional<std::string>> finish_interrupted_rewrite(const std::filesystem::path& path);

}  // namespace twk
