#include "services/text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "test_support.hpp"

using namespace twk;
namespace fs = std::filesystem;

namespace {

// Runs `read` on another thread; a reader still blocked after a few seconds is set free by
// opening the FIFO's writing end, and the test fails.
Result<std::string> read_without_hanging(const fs::path& fifo, std::size_t limit) {
  auto pending = std::async(std::launch::async, [&] { return read_file_bytes(fifo, limit); });
  if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "reading a FIFO blocked";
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

  auto over = read_file_bytes(file, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "file is larger than 4 bytes");

  // A huge sparse file is refused from its size alone.
  const fs::path huge = dir.path() / "huge";
  ASSERT_TRUE(write_file(huge, ""));
  fs::resize_file(huge, std::uintmax_t{1} << 40);
  auto big = read_file_bytes(huge, kMaxConfigFileBytes);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");

  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_without_hanging(fifo, kMaxConfigFileBytes);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "not a regular file");

  auto from_dir = read_file_bytes(dir.path(), kMaxConfigFileBytes);
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error(), "Is a directory (os error 21)");

  auto missing = read_file_bytes(dir.path() / "missing", kMaxConfigFileBytes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
