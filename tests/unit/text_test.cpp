/*
 * Tests the file helpers. read_file_bytes reads only regular files up to an inclusive byte limit
 * and returns an error text otherwise. replace_file writes new content at the final target of a
 * link chain, keeps hard links and permissions, and removes temporaries left by writers that are
 * no longer running. FIFOs check that neither helper blocks on a file that is not regular.
 * read_without_hanging keeps a blocking read from hanging the whole test.
 */
#include "services/text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "test_support.hpp"

using namespace twk;
namespace fs = std::filesystem;

namespace {

// Runs `read` on another thread; a reader still blocked after a few seconds is set free by
// opening the FIFO's writing end, and the test fails.
Result<std::string> read_without_hanging(const fs::path& fifo, std::size_t limit) {
  // The lambda captures fifo by reference. pending.get() below waits for the thread, so the path
  // outlives it.
  auto pending = std::async(std::launch::async, [&] { return read_file_bytes(fifo, limit); });
  if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "reading a FIFO blocked";
    // Opening the write end without blocking releases a reader stuck in open on the FIFO, and
    // closing it at once gives that reader end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return pending.get();
}

TEST(ReadFileBytes, OnlyRegularFilesWithinTheLimit) {
  twk::testing::TempDir dir("twk-text");
  const fs::path file = dir.path() / "file";
  ASSERT_TRUE(write_file(file, "12345"));

  auto exact = read_file_bytes(file, 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "12345");

  // The limit is inclusive: five bytes pass a limit of 5 but fail a limit of 4, with the limit
  // named in the message.
  auto over = read_file_bytes(file, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "file is larger than 4 bytes");

  // A huge sparse file is refused from its size alone.
  const fs::path huge = dir.path() / "huge";
  ASSERT_TRUE(write_file(huge, ""));
  // Resizing to 2^40 bytes makes a sparse file that takes almost no disk space. The refusal must
  // come from its reported size, not from reading it.
  fs::resize_file(huge, std::uintmax_t{1} << 40);
  auto big = read_file_bytes(huge, kMaxConfigFileBytes);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer, so it has to be refused as "not a regular
  // file" without hanging.
  auto from_fifo = read_without_hanging(fifo, kMaxConfigFileBytes);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "not a regular file");

  auto from_dir = read_file_bytes(dir.path(), kMaxConfigFileBytes);
  ASSERT_FALSE(from_dir);
  // System errors carry the OS message followed by the errno: 21 for a folder, 2 for a missing
  // file.
  EXPECT_EQ(from_dir.error(), "Is a directory (os error 21)");

  auto missing = read_file_bytes(dir.path() / "missing", kMaxConfigFileBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace

namespace {

std::string slurp(const fs::path& p) {
  auto r = read_file_bytes(p, kMaxHostsFileBytes);
  // A failed read becomes visible text, so a failing comparison shows the error rather than an
  // empty string.
  return r ? *r : "<unreadable: " + r.error() + ">";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted because directory_iterator yields entries in no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, LinksKeepPointingAtTheFileThatGetsTheText) {
  twk::testing::TempDir tmp("twk-replace");
  const fs::path dir = tmp.path();
  ASSERT_TRUE(write_file(dir / "real", "old"));
  fs::create_directory(dir / "sub");
  fs::create_symlink("../real", dir / "sub" / "relative");
  fs::create_symlink(dir / "sub" / "relative", dir / "chained");
  fs::create_hard_link(dir / "real", dir / "hard");
  // "chained" reaches "real" through "sub/relative", whose target "../real" is relative to sub.
  // "hard" names the same file, and "dangling" points at a name that does not exist yet.
  fs::create_symlink("not-yet", dir / "dangling");
  ::chmod((dir / "real").c_str(), 0640);

  ASSERT_TRUE(replace_file(dir / "chained", "through two links"));
  // Writing through the chain changes only the target, so both links are still symbolic links
  // afterwards.
  EXPECT_TRUE(fs::is_symlink(dir / "chained"));
  EXPECT_TRUE(fs::is_symlink(dir / "sub" / "relative"));
  EXPECT_EQ(slurp(dir / "real"), "through two links");
  EXPECT_EQ(slurp(dir / "hard"), "through two links");  // one file, written in place

  ASSERT_TRUE(replace_file(dir / "hard", "by the other name, longer than before"));
  EXPECT_EQ(slurp(dir / "real"), "by the other name, longer than before");
  ASSERT_TRUE(replace_file(dir / "real", "short"));
  EXPECT_EQ(slurp(dir / "hard"), "short");
  // Both names still share one file with a link count of 2, so the content went into the existing
  // file rather than into a new one renamed over it. The 0640 mode set before is also kept.
  EXPECT_EQ(fs::hard_link_count(dir / "real"), 2u);
  EXPECT_EQ(fs::status(dir / "real").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A dangling link gets its target created, and the link itself stays a link.
  ASSERT_TRUE(replace_file(dir / "dangling", "created at the target"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(slurp(dir / "not-yet"), "created at the target");

  // No temporary file remains after any of the writes.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"chained", "dangling", "hard", "not-yet",
                                                     "real", "sub"}));
}

TEST(ReplaceFile, SweepsTemporariesOfWritersThatAreGone) {
  twk::testing::TempDir tmp("twk-replace");
  const fs::path dir = tmp.path();
  ASSERT_TRUE(write_file(dir / "config.yml", "old"));
  // A temporary named with this process's pid belongs to a running writer. The test expects pid
  // 999999999 to belong to no running process.
  const std::string live = "config.yml.twk-" + std::to_string(::getpid()) + "-7.tmp";
  for (const std::string name :
       {std::string("config.yml.twk-999999999-1.tmp"), live, std::string("other.twk-999999999-1.tmp"),
        std::string("config.yml.twk-notes.tmp")})
    ASSERT_TRUE(write_file(dir / name, "x"));

  // Only this file's temporaries of the form .twk-<pid>-<n>.tmp are considered, so another file's
  // temporary and one with a non-numeric middle stay.
  ASSERT_TRUE(replace_file(dir / "config.yml", "new"));
  EXPECT_EQ(slurp(dir / "config.yml"), "new");
  // Only the dead writer's temporary of this file goes; a running writer's and foreign files stay.
  std::vector<std::string> kept{"config.yml", "config.yml.twk-notes.tmp", live,
                                "other.twk-999999999-1.tmp"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir), kept);
}

TEST(ReplaceFile, RefusesWhatIsNoRegularFile) {
  twk::testing::TempDir tmp("twk-replace");
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto written = replace_file(fifo, "text");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "not a regular file");
  // The FIFO is refused and left in place, not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
