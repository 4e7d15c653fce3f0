/*
 * Checks the walk against real trees in temporary folders. Expected sizes come from the same stat
 * fields the walk reads, so the tests hold on file systems that allocate differently. The cases
 * cover links, a root that is missing, cancelled or a plain file, and a tree too deep to be named
 * by one path.
 */
#include "internal/dirusage/dirusage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pellix/testing/temp_dir.h"

namespace tavix::dirusage {
namespace {

namespace fs = std::filesystem;

std::int64_t Blocks(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

TEST(DirUsage, HardLinksCountedOnce) {
  pellix::testing::TempDir dir("usage");
  const auto big = dir.Write("s/big", std::string(64 * 1024, 'x'));
  dir.Write("small", "x");
  fs::create_hard_link(big, dir / "s/big-link");
  fs::create_symlink(dir / "s", dir / "link");  // counted as itself, not followed

  const auto ctx = pellix::Context::Background();
  Progress progress;
  auto r = WalkContext(ctx, dir.path().string(), &progress);
  ASSERT_TRUE(r) << r.error().message();
  // Names are counted, not inodes: the hard link adds to files although its blocks enter the sum
  // below only once.
  EXPECT_EQ(r->usage.files, 4);  // big, big-link, small, link
  EXPECT_EQ(r->usage.dirs, 1);
  EXPECT_EQ(r->usage.on_disk_bytes, Blocks(big) + Blocks(dir / "small") + Blocks(dir / "link") + Blocks(dir / "s"));
  EXPECT_EQ(r->skipped, 0);
  // The last publish happens after the last counted entry, so the snapshot equals the result once
  // the walk has returned.
  EXPECT_EQ(progress.Snapshot(), r->usage);
}

TEST(DirUsage, RootFailures) {
  pellix::testing::TempDir dir("usage");
  const auto ctx = pellix::Context::Background();
  auto missing = WalkContext(ctx, (dir / "missing").string());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->usage, Usage{});

  dir.Write("a", "x");
  auto [cancelled, cancel] = pellix::WithCancel(ctx);
  cancel();
  auto stopped = WalkContext(cancelled, dir.path().string());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(pellix::Is(stopped.error(), pellix::kCanceled));

  // A file as the root: nothing below it.
  auto file = WalkContext(ctx, (dir / "a").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->usage, Usage{});
}

// A tree nested deeper than a path can name is measured whole: every level counts, the
// file at the bottom too, and nothing is skipped.
TEST(DirUsage, DeepTreesAreMeasuredWhole) {
  pellix::testing::TempDir dir("usage");
  // Built through directory descriptors, one level at a time, because a single path to the bottom
  // would be refused by the system as too long.
  int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  constexpr int kDepth = 3000;  // "d/" 3000 times: past the 4096 bytes of a path
  std::int64_t bytes = 0;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
    struct stat st{};
    ASSERT_EQ(::fstat(at, &st), 0);
    // Sums each "d" but not the temporary folder itself, just as the walk leaves out its root.
    bytes += static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  const int f = ::openat(at, "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "12345", 5), 5);
  ::fsync(f);
  struct stat fst{};
  // Read after the fsync, since a file system may allocate the blocks only when the data is
  // written out.
  ASSERT_EQ(::fstat(f, &fst), 0);
  bytes += static_cast<std::int64_t>(fst.st_blocks) * 512;
  ::close(f);
  ::close(at);

  auto r = WalkContext(pellix::Context::Background(), dir.path().string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->usage.dirs, kDepth);
  EXPECT_EQ(r->usage.files, 1);
  EXPECT_EQ(r->usage.on_disk_bytes, bytes);
  EXPECT_EQ(r->skipped, 0);
}

}  // namespace
}  // namespace tavix::dirusage
