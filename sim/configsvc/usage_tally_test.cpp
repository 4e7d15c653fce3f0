#include "sim/configsvc/usage_tally.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "pellix/testing/deep_tree.h"
#include "pellix/testing/temp_dir.h"
#include "sim/core/fd.h"

namespace tavsim::configsvc {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(n, 'x');
}

class UsageTallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = core::Tree::Open(dir_.path().string(), false);
    ASSERT_TRUE(t);
    tree_ = std::make_unique<core::Tree>(std::move(*t));
    auto tally = UsageTally::New();
    ASSERT_TRUE(tally);
    tally_ = std::move(*tally);
    root_ = dir_.path() / "pool";
    Write(root_ / "homes/ann/a.bin", 100);
    Write(root_ / "homes/ann/deep/b.bin", 20);
    Write(root_ / "homes/bob/c.bin", 3);
    Write(root_ / "team/d.bin", 4000);
    Write(dir_.path() / "elsewhere/e.bin", 7);
  }
  std::uint64_t Usage(const fs::path& p) {
    auto got = tally_->Usage(*tree_, p.string());
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : 0;
  }

  pellix::testing::TempDir dir_{"tally"};
  std::unique_ptr<core::Tree> tree_;
  std::unique_ptr<UsageTally> tally_;
  fs::path root_;
};

// After each change the figures are what the folders hold, while the folders are read
// only when first asked about.
TEST_F(UsageTallyTest, FollowsChangesWithoutReadingTheTreeAgain) {
  ASSERT_EQ(Usage(root_ / "homes"), 123U);
  const auto scans = tally_->scans();
  struct Case {
    std::string what;
    std::function<void()> change;
    std::uint64_t homes, ann;
  } cases[] = {
      {"file grows", [&] { Write(root_ / "homes/ann/a.bin", 1000); }, 1023, 1020},
      {"file shrinks", [&] { fs::resize_file(root_ / "homes/ann/a.bin", 10); }, 33, 30},
      {"new file deep down", [&] { Write(root_ / "homes/ann/deep/x/y/z.bin", 5); }, 38, 35},
      {"folder removed", [&] { fs::remove_all(root_ / "homes/ann/deep"); }, 13, 10},
      {"folder moved within", [&] { fs::rename(root_ / "homes/bob", root_ / "homes/ann/bob"); }, 13, 13},
      {"file moved in from outside", [&] { fs::rename(dir_.path() / "elsewhere/e.bin", root_ / "homes/ann/e.bin"); },
       20, 20},
      {"folder moved out", [&] { fs::rename(root_ / "homes/ann/bob", dir_.path() / "elsewhere/bob"); }, 17, 17},
      {"file replaced by a folder", [&] {
         fs::remove(root_ / "homes/ann/a.bin");
         Write(root_ / "homes/ann/a.bin/inner.bin", 50);
       }, 57, 57},
      {"a link counts nothing", [&] { fs::create_symlink(root_ / "team/d.bin", root_ / "homes/ann/link"); }, 57, 57},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(Usage(root_ / "homes"), c.homes) << c.what;
    EXPECT_EQ(Usage(root_ / "homes/ann"), c.ann) << c.what;
    auto walked = tree_->Usage((root_ / "homes").string());
    ASSERT_TRUE(walked);
    EXPECT_EQ(*walked, c.homes) << c.what << ": the walk disagrees";
  }
  // Only the folders that appeared were read.
  EXPECT_LE(tally_->scans(), scans + 5);
}

// A question about a folder above a tally replaces it; one about a folder below is
// answered from it; a file or nothing answers as the walk does.
TEST_F(UsageTallyTest, NestedQuestionsAndOddPaths) {
  EXPECT_EQ(Usage(root_ / "homes/ann"), 120U);
  EXPECT_EQ(Usage(root_), 4123U);
  const auto scans = tally_->scans();
  EXPECT_EQ(Usage(root_ / "homes/ann"), 120U);
  EXPECT_EQ(Usage(root_ / "team"), 4000U);
  EXPECT_EQ(tally_->scans(), scans);
  EXPECT_EQ(Usage(root_ / "team/d.bin"), 4000U);
  auto missing = tally_->Usage(*tree_, (root_ / "nope").string());
  EXPECT_FALSE(missing);
  auto outside = tally_->Usage(*tree_, "/etc");
  EXPECT_FALSE(outside);
  // The root folder itself goes: asked again, it is read again.
  fs::rename(root_, dir_.path() / "pool-old");
  Write(root_ / "new.bin", 9);
  EXPECT_EQ(Usage(root_), 9U);
}

// A drive's folders may nest deeper than the simulator has descriptors or stack: the
// tally still counts every byte, follows a change at the bottom and lets the tree go.
TEST_F(UsageTallyTest, AChainOfFoldersDeeperThanTheDescriptorsReachIsCountedAndFollowed) {
  constexpr int kDepth = 3000;
  // The bottom folder, kDepth levels below "deep".
  core::UniqueFd at = pellix::testing::MakeFolderChain(root_ / "deep", kDepth);
  pellix::testing::WriteAt(at.get(), "bottom.bin", "12345");
  std::optional<pellix::testing::DescriptorLimit> few(64);
  EXPECT_EQ(Usage(root_), 4128U);
  // A change at the bottom is reported by its folder's watch.
  pellix::testing::WriteAt(at.get(), "more.bin", "1234567");
  const auto scans = tally_->scans();
  EXPECT_EQ(Usage(root_), 4135U);
  EXPECT_EQ(tally_->scans(), scans);
  few.reset();
  // The chain goes; so do its folders' records.
  at = core::UniqueFd();
  std::filesystem::remove_all(root_ / "deep");
  EXPECT_EQ(Usage(root_), 4123U);
}

// More folders than the kernel queues reports for: the tally's reports are lost once (its
// watches removed at a question about the folder above), the tree is read again, and the
// next questions are answered from the tally, not from a new read each time.
TEST_F(UsageTallyTest, ATreeLargerThanTheReportQueueIsReadOnceAfterItsReportsAreLost) {
  std::size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  const std::size_t folders = queued + 1000;
  for (std::size_t i = 0; i < folders; ++i) fs::create_directories(root_ / "big" / std::to_string(i));
  EXPECT_EQ(Usage(root_ / "big"), 0U);
  EXPECT_EQ(Usage(root_), 4123U);  // replaces the tally of "big", whose watches go
  EXPECT_EQ(Usage(root_), 4123U);  // the lost reports: read again
  const auto scans = tally_->scans();
  EXPECT_EQ(Usage(root_), 4123U);
  EXPECT_EQ(Usage(root_ / "homes"), 123U);
  EXPECT_EQ(tally_->scans(), scans);
}

}  // namespace
}  // namespace tavsim::configsvc
