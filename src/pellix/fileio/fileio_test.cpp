/*
 * Runs the file helpers against real pipes, files and links, checking the content that arrives,
 * the error texts and what is left on disk. The tests on files each work in a TempDir and read
 * results back through the testing helper rather than the code under test.
 */
#include "pellix/fileio/fileio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "pellix/testing/temp_dir.h"

namespace pellix::fileio {
namespace {

// More than a pipe holds, so the writer meets short writes while the reader drains it.
TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  // The i / 251 term shifts the pattern from one 256-byte stretch to the next, so a lost or
  // doubled 4096-byte chunk shows in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  auto st = WriteAll(fds[1], data);
  ::close(fds[1]);
  // The write end must be closed by now: that gives the reader its end of file, and without it the
  // join would hang.
  reader.join();
  ::close(fds[0]);
  // Asserted only after the join, because leaving the test with a running std::thread would
  // terminate the process.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, data);
}

TEST(WriteAll, FailureNamesTheReason) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // With both ends closed the number is invalid and write reports EBADF; closing the read end
  // alone would raise SIGPIPE instead.
  auto st = WriteAll(fds[1], "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: Bad file descriptor");
  EXPECT_TRUE(WriteAll(fds[1], ""));  // nothing to write: no call is made
}

namespace fs = std::filesystem;
using pellix::testing::TempDir;

TEST(ReadFile, ReadsWholeFilesUpToTheLimit) {
  TempDir tmp("readfile");
  // Larger than the 65536-byte buffer of ReadAll, so the content is put together from at least
  // four reads.
  std::string big(200000, 'x');
  tmp.Write("big", big);
  auto all = ReadFile((tmp / "big").string());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, big);
  auto capped = ReadFile((tmp / "big").string(), 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), (tmp / "big").string() + ": read: larger than 1000 bytes");
  auto missing = ReadFile((tmp / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotFound));
  EXPECT_NE(missing.error().message().find((tmp / "none").string()), std::string::npos);
}

// A link planted where the file goes is replaced, never written through; the mode is
// the one asked for, and no temporary file is left behind.
TEST(WriteFileAtomic, ReplacesInsteadOfWritingThroughALink) {
  TempDir tmp("atomic");
  tmp.Write("target", "keep");
  fs::create_symlink(tmp / "target", tmp / "conf");
  ASSERT_TRUE(WriteFileAtomic((tmp / "conf").string(), "new", 0600));
  EXPECT_EQ(pellix::testing::ReadFile(tmp / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(tmp / "conf"));
  EXPECT_EQ(pellix::testing::ReadFile(tmp / "conf"), "new");
  EXPECT_EQ(fs::status(tmp / "conf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteFileAtomic((tmp / "conf").string(), "newer", 0644));
  EXPECT_EQ(pellix::testing::ReadFile(tmp / "conf"), "newer");
  // The two entries are "target" and "conf"; a forgotten temporary file would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);

  // Fails on opening the parent folder, before any temporary file is made.
  auto no_dir = WriteFileAtomic((tmp / "missing/conf").string(), "x", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(Is(no_dir.error(), kNotFound));
}

TEST(CopyFile, CopiesContentAndRefusesNonFiles) {
  TempDir tmp("copy");
  std::string data(300000, '\0');
  // 65536 is not a multiple of 251, so buffers copied in the wrong order would not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  tmp.Write("a", data);
  ASSERT_TRUE(CopyFile((tmp / "a").string(), (tmp / "b").string(), 0600));
  EXPECT_EQ(pellix::testing::ReadFile(tmp / "b"), data);
  // A folder can be opened for reading, so it is the regular file check that refuses it.
  auto dir = CopyFile(tmp.path().string(), (tmp / "c").string(), 0600);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(fs::exists(tmp / "c"));
}

}  // namespace
}  // namespace pellix::fileio
