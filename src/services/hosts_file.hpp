#pragma once
// The system hosts file: its managed block, writing with the elevated fallback, the DNS flush.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/result.hpp"
#include "services/text.hpp"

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
// That block alone.
std::string managed_block(std::string_view body);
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

// Writers of this program take turns at the hosts file: each holds an exclusive advisory lock
// (flock) from its read to the end of its write, the elevated copy included. The lock is taken on
// the file's folder, which a rename of the file never replaces, and then on the file itself,
// which is what two mount namespaces share when the same file is bound over the hosts file of
// each (as in containers) while their folders differ. Readers never wait. Whoever gets the turn
// first finishes an in-place rewrite that a writer killed part-way left (see redo_record.hpp).
class HostsTurn {
 public:
  // Waits for the turn at the file `path` names (symbolic links followed).
  explicit HostsTurn(const std::string& path);
  HostsTurn(const HostsTurn&) = delete;
  HostsTurn& operator=(const HostsTurn&) = delete;
  ~HostsTurn();

  // The file opened for reading, or -1 with the errno of the failed open.
  int file() const { return file_; }
  int open_error() const { return open_error_; }
  // A failure when an interrupted rewrite could not be finished: the file is not to be read.
  const Status& finished() const { return finished_; }
  // The text an interrupted rewrite was making, when this writer may not write the file and so
  // could not finish it there: it is read in place of the file's.
  const std::optional<std::string>& unfinished_text() const { return unfinished_; }

 private:
  int folder_ = -1, file_ = -1, open_error_ = 0;
  Status finished_;
  std::optional<std::string> unfinished_;
};

// One rewrite of the hosts file: read and stripped of its managed blocks while holding the
// writers' turn, which is kept until the object goes. The lines that stay are not copied: they are
// written from the bytes read, straight into the file (or its replacement).
class HostsUpdate {
 public:
  // Takes the turn and reads the file; fails with "读取hosts文件失败: " and the cause.
  static Result<std::unique_ptr<HostsUpdate>> begin(const std::string& path);

  // The text without its blocks, as read_hosts_without_block gives it.
  std::string text() const;
  // Writes that text followed by `block` (which may be empty), with the elevated copy as the
  // fallback, as write_hosts_file does.
  Status write(std::string_view block) const;

 private:
  explicit HostsUpdate(const std::string& path) : path_(path), turn_(path) {}

  // Hands the text without its blocks to `sink`, piece by piece, while it returns true.
  void walk_kept(const Content::Sink& sink) const;

  std::string path_;
  HostsTurn turn_;
  FileImage image_;
  std::string decoded_;   // the text, where the bytes are not UTF-8
  // The text: the bytes read (or the turn's unfinished text), less a UTF-8 mark, or the above.
  std::string_view text_;
  // The text without blocks, in pieces of the above; where they are many (a file whose line ends
  // change) they are not held but found again in the text on every walk.
  std::vector<std::string_view> kept_;
  bool walk_again_ = false;
  std::size_t kept_size_ = 0;
  std::size_t expendable_from_ = static_cast<std::size_t>(-1);  // see InPlaceWrite
};

// Removes every managed block (the clean of the hosts file): the text without them written back
// within one turn. The DNS cache is not flushed.
Status remove_managed_block();
Status remove_managed_block(const std::string& path);

}  // namespace twk
