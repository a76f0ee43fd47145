/*
 * Tests recovery of a hosts file whose in-place rewrite was interrupted. The StoppedRewrite
 * fixture builds that state by hand: it writes the old text, saves a record with RedoRecord::keep,
 * then writes part of the new text with pwrite, as a killed writer would leave it. Each test then
 * runs HostsUpdate::begin or finish_interrupted_rewrite and checks the file's text and which
 * record files remain, beside the file or in the fallback folder that SetUp points at. Tests that
 * must act as another user fork a child that drops to uid and gid 65534, and they skip when not
 * run as root.
 */
#include "services/redo_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/hosts_file.hpp"
#include "services/text.hpp"
#include "test_support.hpp"

using namespace twk;
namespace fs = std::filesystem;

namespace {

using twk::testing::ScopedEnv;

std::string lines(int first, int count, std::string_view end) {
  std::string text;
  for (int i = first; i < first + count; ++i)
    text += "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + " host" +
            std::to_string(i) + ".lan" + std::string(end);
  return text;
}

// Lines with CRLF endings between a begin and an end marker line; n = 0 leaves just the two
// markers.
std::string block(int n) {
  std::string b = "# tarnwick begin\r\n";
  for (int i = 0; i < n; ++i) b += "10.9.0." + std::to_string(i) + " list" + std::to_string(i) + "\r\n";
  return b + "# tarnwick end\r\n";
}

// The hosts file of a writer that was killed in the middle of an in-place rewrite from `before`
// to `after`: its record is kept, and the file holds what the write had put there when it
// stopped, up to `cut` (an offset of the file), or the new text whole and shortened (`cut` npos).
class StoppedRewrite : public ::testing::Test {
 protected:
  static constexpr std::size_t kWhole = std::string::npos;

  void SetUp() override {
    fs::create_directories(dir_.path() / "tmp");
    // Records that cannot go beside the file land in the fixture's own tmp folder, never in a
    // system folder; TearDown puts the usual list back.
    RedoRecord::set_fallback_folders({dir_.path() / "tmp"});
  }
  void TearDown() override { RedoRecord::set_fallback_folders({"/tmp", "/var/tmp", "/dev/shm"}); }

  fs::path hosts() const { return dir_.path() / "hosts"; }
  std::string slurp() const {
    auto r = read_file_bytes(hosts(), kMaxHostsFileBytes);
    // A read failure becomes a marker string, so comparisons fail and show the error.
    return r ? *r : "<unreadable: " + r.error() + ">";
  }
  // Every record there is, beside the file or in the temporary folder.
  std::vector<std::string> records() const {
    std::vector<std::string> found;
    for (const fs::path& folder : {dir_.path(), dir_.path() / "tmp"})
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".twk-redo"))
          found.push_back(e.path().filename().string());
    return found;
  }
  // The one record of the hosts file, wherever it is (empty when there is none).
  fs::path record_path() const {
    struct stat info {};
    ::stat(hosts().c_str(), &info);
    // The prefix is built from the file's path and its stat result, so this must run against the
    // hosts file as it is now.
    const std::string prefix = RedoRecord::name_prefix(hosts(), info);
    for (const fs::path& folder : {dir_.path(), dir_.path() / "tmp"})
      for (const auto& e : fs::directory_iterator(folder))
        if (const std::string n = e.path().filename().string();
            n.starts_with(prefix) && n.ends_with(".twk-redo") && !fs::is_directory(e.symlink_status()))
          return e.path();
    return {};
  }

  void stop(const std::string& before, const std::string& after, std::size_t cut,
            std::string_view tail_line = kBlockBegin) {
    ASSERT_TRUE(write_file(hosts(), before));
    const int fd = ::open(hosts().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    InPlaceChange change;
    // same becomes the length of the common prefix; nothing before it is rewritten.
    while (change.same < before.size() && change.same < after.size() &&
           before[change.same] == after[change.same])
      ++change.same;
    change.old_size = before.size();
    change.new_size = change.write_end = after.size();
    // When the text shrinks, the write also covers the old tail with the shortening line:
    // shrinking by 100 bytes with a shorter tail_line gives write_end = old_size.
    if (before.size() > after.size()) {
      change.tail_line = tail_line;
      change.write_end += std::max(before.size() - after.size(), tail_line.size());
    }
    const std::string_view piece = after;
    const PieceList content(std::span<const std::string_view>(&piece, 1));
    auto record = RedoRecord::keep(hosts(), info, fd, before.data(), content, change);
    ASSERT_TRUE(record.has_value());
    // What the write puts there: the new text, the shortening line, blanks.
    std::string written = after + std::string(tail_line);
    written.resize(std::max(written.size(), change.write_end), ' ');
    // When the text does not shrink, the shortening line is dropped again, so only after is
    // written.
    if (change.write_end == change.new_size) written.resize(after.size());
    const std::size_t end = cut == kWhole ? change.write_end : cut;
    ASSERT_LE(end, written.size());
    // A cut at or before the first change writes nothing, leaving before untouched.
    if (end > change.same) {
      ASSERT_EQ(::pwrite(fd, written.data() + change.same, end - change.same,
                         static_cast<off_t>(change.same)),
                static_cast<ssize_t>(end - change.same));
    }
    if (cut == kWhole) {
      // Only a finished write is truncated, so the shortening line and blanks past the new end
      // disappear.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(after.size())), 0);
    }
    ::close(fd);
  }

  // Runs `step` in a child process as the user nobody (the tests run as root); true when it
  // returned true.
  bool as_nobody(const std::function<bool()>& step) {
    // Others get read and search rights on the folder, so the child can reach the files in it.
    fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    const pid_t child = ::fork();
    // setgid must come before setuid, since once uid 65534 is set the process can no longer change
    // its group. Only success of both and a true step give exit code 0.
    if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && step() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crashed child or any nonzero exit counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  twk::testing::TempDir dir_{"twk-redo"};
};

TEST_F(StoppedRewrite, TheNextWriterFinishesItWhereverItStopped) {
  // Each user line is about 20 bytes, so 3000 of them put the block some 60 KB in.
  const std::string user_lf = lines(0, 3000, "\n"), user = lines(0, 3000, "\r\n");
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<std::size_t> cuts;  // offsets from the first change
  } cases[] = {
      // Every line gets a CR: the new bytes no longer line up with the old ones after the cut.
      {"line ends converted", user_lf + block(3), user + block(4),
       {0, 1, 4096, 5000, 40000, 40960, user.size(), user.size() + 30}},
      {"block shortened", user + block(40), user + block(2), {0, 10, 30, 40, 60, 200, 600}},
      {"block cleaned", user + block(40), user, {0, 5, 16, 17, 500}},
      {"block grown past the old end", user + block(2), user + block(40), {0, 50, 100, 600}},
  };
  for (const auto& c : cases) {
    std::size_t same = 0;
    while (c.before[same] == c.after[same]) ++same;
    std::vector<std::size_t> cuts;
    for (std::size_t cut : c.cuts) cuts.push_back(same + cut);
    // Every case is also run with the write completed.
    cuts.push_back(kWhole);
    for (std::size_t cut : cuts) {
      const std::string at = std::string(c.name) + ", stopped at " +
                             (cut == kWhole ? "the end" : std::to_string(cut - same));
      stop(c.before, c.after, cut);
      // The next refresh reads the new text, whole, and leaves no record behind.
      auto update = HostsUpdate::begin(hosts().string());
      ASSERT_TRUE(update) << at << ": " << update.error();
      EXPECT_TRUE(slurp() == c.after) << at;
      EXPECT_EQ(records(), std::vector<std::string>{}) << at;
      // In every case the text outside the block is expected to be the user's lines with CRLF
      // endings.
      EXPECT_TRUE((*update)->text() == user) << at;
    }
  }
}

TEST_F(StoppedRewrite, ARecordThatDoesNotFitIsRemovedAndTheFileLeftAlone) {
  const std::string before = lines(0, 3000, "\n") + block(3);
  const std::string after = lines(0, 3000, "\r\n") + block(4);
  // This lies inside the user's lines, well before the block, so the file is left half converted.
  const std::size_t cut = 20000;  // part-way through the user's lines
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      // Killed while writing the record: its header, written last, is not there yet.
      {"record without its header",
       [&] {
         const int fd = ::open(record_path().c_str(), O_WRONLY);
         // Zeroes the first 80 bytes, standing for a header that was never written.
         ASSERT_EQ(::pwrite(fd, std::string(80, '\0').data(), 80, 0), 80);
         ::close(fd);
       }},
      {"record cut short", [&] { fs::resize_file(record_path(), fs::file_size(record_path()) - 7); }},
      {"record damaged",
       [&] {
         const int fd = ::open(record_path().c_str(), O_RDWR);
         // Inverts one byte 100 bytes before the record's end.
         const off_t at = static_cast<off_t>(fs::file_size(record_path()) - 100);
         char byte = 0;
         ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
         byte = static_cast<char>(~byte);
         ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
         ::close(fd);
       }},
      // Edited after the kill, in place: a line past the cut changed, or one added.
      {"file edited past the cut",
       [&] {
         const int fd = ::open(hosts().c_str(), O_WRONLY);
         // 2000 bytes before the old end, which is far beyond the cut at 20000.
         ASSERT_EQ(::pwrite(fd, "# edited", 8, static_cast<off_t>(before.size() - 2000)), 8);
         ::close(fd);
       }},
      {"line added to the file",
       [&] {
         const int fd = ::open(hosts().c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "\n1.2.3.4 added\n", 15), 15);
         ::close(fd);
       }},
      {"file cut short",
       [&] { fs::resize_file(hosts(), cut - 100); }},
  };
  for (const auto& c : cases) {
    stop(before, after, cut);
    c.change();
    const std::string left = slurp();
    // Success is expected even though the record is refused: refusing is not an error.
    ASSERT_TRUE(finish_interrupted_rewrite(hosts())) << c.name;
    // The file must keep exactly what the stop and the change left.
    EXPECT_TRUE(slurp() == left) << c.name;
    EXPECT_EQ(records(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(StoppedRewrite, ARecordThatCouldBeSomeoneElsesDoingIsNeverReplayed) {
  const std::string before = lines(0, 300, "\n") + block(3);
  const std::string after = lines(0, 300, "\r\n") + block(4);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"owned by another user, who may not write the file", [&] { ASSERT_EQ(::chown(record_path().c_str(), 65534, 65534), 0); }},
      {"writable by others", [&] { fs::permissions(record_path(), fs::perms::others_write, fs::perm_options::add); }},
      {"writable by the group", [&] { fs::permissions(record_path(), fs::perms::group_write, fs::perm_options::add); }},
      {"a symbolic link to a record",
       [&] {
         const fs::path record = record_path();
         fs::rename(record, elsewhere);
         fs::create_symlink(elsewhere, record);
       }},
  };
  for (const auto& c : cases) {
    // chown to another user needs root, so that case alone is skipped otherwise.
    if (::geteuid() != 0 && std::string_view(c.name).starts_with("owned by another user")) continue;
    stop(before, after, 3000);
    c.change();
    const std::string left = slurp();
    ASSERT_TRUE(finish_interrupted_rewrite(hosts())) << c.name;
    EXPECT_TRUE(slurp() == left) << c.name;
    // symlink_status checks the link itself; the record and the link target are then removed so
    // the next case starts clean.
    EXPECT_TRUE(fs::exists(fs::symlink_status(record_path()))) << c.name << ": left where it is";
    fs::remove(record_path());
    fs::remove(elsewhere);
  }
}

TEST_F(StoppedRewrite, AFolderThatTakesNoNewFileSendsTheRecordToAFallbackFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string before = lines(0, 300, "\n") + block(3);
  const std::string after = lines(0, 300, "\r\n") + block(4);
  // A writer whose file's folder takes no new file: the file and the fallback folder are its own,
  // the folder is root's.
  ASSERT_TRUE(write_file(hosts(), before));
  const fs::path tmp = dir_.path() / "tmp";
  // The hosts file and tmp now belong to nobody, while the folder beside the file stays root's, so
  // the child can only place its record in tmp.
  ASSERT_EQ(::chown(hosts().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(as_nobody([&] {
    stop(before, after, 3000);
    // An ASSERT failing inside stop only returns from stop, so the failure state is what gets
    // reported out of the child.
    return !::testing::Test::HasFailure();
  }));
  // The record is expected in the fallback folder, proving the folder beside the file was refused.
  EXPECT_EQ(record_path().parent_path(), tmp);
  // Root finishes it: the record's owner could have written the file.
  ASSERT_TRUE(finish_interrupted_rewrite(hosts()));
  EXPECT_TRUE(slurp() == after);
  EXPECT_EQ(record_path(), fs::path());
}

TEST_F(StoppedRewrite, NothingAtAKnownNameKeepsARecordFromBeingMade) {
  const std::string before = lines(0, 300, "\n") + block(3);
  const std::string after = lines(0, 300, "\r\n") + block(4);
  ASSERT_TRUE(write_file(hosts(), before));
  struct stat info {};
  ASSERT_EQ(::stat(hosts().c_str(), &info), 0);
  // Folders at the names a record would once have had, in both places.
  const std::string prefix = RedoRecord::name_prefix(hosts(), info);
  for (const fs::path& folder : {dir_.path(), dir_.path() / "tmp"})
    for (const std::string& name : {prefix + "twk-redo", prefix + "0.twk-redo"})
      fs::create_directory(folder / name);
  stop(before, after, 3000);
  // A record must still be made, as a regular file under some other name.
  ASSERT_TRUE(fs::is_regular_file(record_path()));
  ASSERT_TRUE(finish_interrupted_rewrite(hosts()));
  EXPECT_TRUE(slurp() == after);
}

TEST_F(StoppedRewrite, ARecordOfSomeoneWhoCouldHaveWrittenTheFileIsReplayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string before = lines(0, 300, "\n") + block(3);
  const std::string after = lines(0, 300, "\r\n") + block(4);
  struct Case {
    const char* name;
    // Each change gives the record to uid 65534 and then sets who may write the hosts file.
    std::function<void()> change;  // after the stop: who owns the record, who may write the file
    bool replayed;
  } cases[] = {
      {"the file's owner",
       [&] {
         ASSERT_EQ(::chown(record_path().c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(hosts().c_str(), 65534, 0), 0);
       },
       true},
      {"anyone, by the file's mode",
       [&] {
         ASSERT_EQ(::chown(record_path().c_str(), 65534, 65534), 0);
         fs::permissions(hosts(), fs::perms::others_write, fs::perm_options::add);
       },
       true},
      {"a member of the file's group, which may write it",
       [&] {
         ASSERT_EQ(::chown(record_path().c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(hosts().c_str(), 0, 65534), 0);
         fs::permissions(hosts(), fs::perms::group_write, fs::perm_options::add);
       },
       true},
      {"nobody who may write the file",
       [&] { ASSERT_EQ(::chown(record_path().c_str(), 65534, 65534), 0); }, false},
  };
  for (const auto& c : cases) {
    stop(before, after, 3000);
    c.change();
    const std::string left = slurp();
    ASSERT_TRUE(finish_interrupted_rewrite(hosts())) << c.name;
    // A replayed record leaves the new text and no record; one that is refused leaves both
    // untouched.
    EXPECT_TRUE(slurp() == (c.replayed ? after : left)) << c.name;
    EXPECT_EQ(record_path() == fs::path(), c.replayed) << c.name;
    if (!c.replayed) fs::remove(record_path());
    // The file goes back to root with mode 0644, so the next case starts from the same owner and
    // rights.
    ASSERT_EQ(::chown(hosts().c_str(), 0, 0), 0);
    fs::permissions(hosts(), fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  }
}

TEST_F(StoppedRewrite, AWriterThatMayNotWriteTheFileReadsTheTextItWasToHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string user_lf = lines(0, 3000, "\n"), user = lines(0, 3000, "\r\n");
  // The hosts file stays root's, so the child below may read it but not write it.
  stop(user_lf + block(3), user + block(4), 20000);
  const std::string left = slurp();
  const fs::path record = record_path();
  // As a user of the desktop, who writes through the elevated copy: the text of the whole
  // rewrite, not the half-written file, while file and record stay for a writer who may.
  ASSERT_TRUE(as_nobody([&] {
    auto update = HostsUpdate::begin(hosts().string());
    // The child must see the user's text of the finished rewrite, not the half-converted file.
    return update && (*update)->text() == user;
  }));
  EXPECT_TRUE(slurp() == left);
  EXPECT_EQ(record_path(), record);
}

TEST_F(StoppedRewrite, ARecordThatCountsButCannotBeReadStopsTheWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  stop(lines(0, 3000, "\n") + block(3), lines(0, 3000, "\r\n") + block(4), 20000);
  const std::string left = slurp();
  const fs::path record = record_path();
  // The record becomes readable by root only, while the hosts file becomes writable by anyone, so
  // the child's record counts but cannot be read.
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(hosts(), fs::perms::others_write, fs::perm_options::add);
  // The user may write the file but not read root's record.
  int pipe_fds[2];
  // The child's error message travels back to the parent through the pipe.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_TRUE(as_nobody([&] {
    auto update = HostsUpdate::begin(hosts().string());
    const std::string message = update ? "" : update.error();
    (void)!::write(pipe_fds[1], message.data(), message.size());
    return !update;
  }));
  ::close(pipe_fds[1]);
  std::string message(4096, '\0');
  // At most 4096 bytes are read; a failed read leaves the message empty.
  message.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(pipe_fds[0], message.data(), message.size()))));
  ::close(pipe_fds[0]);
  // The message must begin with a fixed prefix, then the record's path and the system error.
  EXPECT_TRUE(message.starts_with("读取hosts文件失败: " + record.string() + ": Permission denied"))
      << message;
  EXPECT_NE(message.find("run tarnwick once as root to finish it"), std::string::npos) << message;
  EXPECT_TRUE(slurp() == left);
  EXPECT_EQ(record_path(), record);
}

TEST_F(StoppedRewrite, ACompleteRewriteLeavesNoRecord) {
  const std::string user_lf = lines(0, 3000, "\n");
  ASSERT_TRUE(write_file(hosts(), user_lf + block(3)));
  fs::create_hard_link(hosts(), dir_.path() / "hosts.link");  // written in place
  // Block sizes of 4, 40, 2 and 0 make it grow, grow again, shrink and vanish, in that order.
  for (int n : {4, 40, 2, 0}) {
    auto update = HostsUpdate::begin(hosts().string());
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE((*update)->write(n > 0 ? block(n) : ""));
    // The update is released before the file is checked.
    update->reset();
    // The first write has also turned every user line ending into CRLF, and later writes keep
    // that.
    EXPECT_TRUE(slurp() == lines(0, 3000, "\r\n") + (n > 0 ? block(n) : "")) << n;
    EXPECT_EQ(records(), std::vector<std::string>{}) << n;
  }
  // A plain write of a whole new text also leaves no record.
  ASSERT_TRUE(write_hosts_file(hosts().string(), "127.0.0.1 localhost\n"));
  EXPECT_EQ(slurp(), "127.0.0.1 localhost\n");
  EXPECT_EQ(records(), std::vector<std::string>{});
}

}  // namespace
