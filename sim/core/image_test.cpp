// Image pools: made, mounted as Btrfs, detached, and what a crashed run left cleared by
// the image's path alone.
#include "sim/core/image.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/process/process.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "sim/testing/btrfs.h"

namespace tavsim::core {
namespace {

using pellix::testing::IsOk;
using tavsim::testing::IsBtrfs;

class ImageTest : public ::testing::Test {
 protected:
  // A mount made behind the image layer's back, as another run would have made it.
  pellix::Status Mount(const std::string& at) {
    pellix::process::Command cmd{.name = "mount", .args = {"-o", "loop", "--", image_, at}};
    PX_TRY(pellix::process::RunCombined(pellix::Context::Background(), cmd));
    return pellix::Ok();
  }
  void SetUp() override {
    if (auto why = ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    std::filesystem::create_directories(mount_);
  }
  void TearDown() override {
    if (std::filesystem::exists(image_)) (void)ClearStaleImage(image_);
  }
  pellix::testing::TempDir dir_{"image-pool"};
  std::string image_ = (dir_ / "p1.img").string();
  std::string mount_ = (dir_ / "volume/p1").string();
};

TEST_F(ImageTest, AttachMakesAMountedBtrfsAndDetachFreesTheLoopDevice) {
  ASSERT_THAT(AttachImage(image_, mount_, 0), IsOk());
  EXPECT_TRUE(IsBtrfs(mount_));
  EXPECT_EQ(std::filesystem::file_size(image_), static_cast<std::uintmax_t>(kDefaultImageBytes));
  auto devices = LoopDevicesOf(image_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  auto points = MountPointsOf(devices->front());
  ASSERT_TRUE(points);
  EXPECT_EQ(*points, std::vector<std::string>{mount_});
  std::ofstream(mount_ + "/kept") << "data";

  ASSERT_THAT(DetachImage(image_), IsOk());
  EXPECT_FALSE(IsBtrfs(mount_));
  EXPECT_FALSE(std::filesystem::exists(mount_ + "/kept"));
  auto left = LoopDevicesOf(image_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_THAT(DetachImage(image_), IsOk()) << "detaching twice is harmless";

  // Mounted again, the image still holds what was written to it.
  ASSERT_THAT(AttachImage(image_, mount_, 0), IsOk());
  EXPECT_TRUE(std::filesystem::exists(mount_ + "/kept"));
}

// A crashed run leaves its image mounted, the loop device attached; the next run knows
// nothing but the image's path.
TEST_F(ImageTest, AStaleMountOfACrashedRunIsClearedByTheImagePath) {
  ASSERT_THAT(AttachImage(image_, mount_, 256LL << 20), IsOk());
  ASSERT_THAT(DetachImage(image_), IsOk());
  const std::string other = (dir_ / "elsewhere").string();
  std::filesystem::create_directories(other);
  ASSERT_THAT(Mount(other), IsOk());
  ASSERT_THAT(Mount(mount_), IsOk());
  ASSERT_TRUE(IsBtrfs(other));

  // Attaching again leaves exactly one mount, on the pool's folder.
  ASSERT_THAT(AttachImage(image_, mount_, 0), IsOk());
  EXPECT_FALSE(IsBtrfs(other));
  auto devices = LoopDevicesOf(image_);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(*MountPointsOf(devices->front()), std::vector<std::string>{mount_});

  ASSERT_THAT(Mount(other), IsOk());
  ASSERT_THAT(ClearStaleImage(image_), IsOk());
  EXPECT_FALSE(IsBtrfs(other));
  EXPECT_FALSE(IsBtrfs(mount_));
  auto left = LoopDevicesOf(image_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A copy of the pool's mount in another mount namespace (a file server's, held past the
// stop) keeps the loop device: a detach that may not wait leaves it to go by itself, and it
// goes once the copy does.
TEST_F(ImageTest, ADetachThatMayNotWaitLeavesAHeldDeviceToGoByItself) {
  if (!pellix::process::LookPath(pellix::process::Command{.name = "unshare"})) GTEST_SKIP() << "skipped: no unshare";
  ASSERT_THAT(AttachImage(image_, mount_, 0), IsOk());
  // The holder: a namespace of its own with a copy of every mount, this pool's among them.
  const std::string ready = (dir_ / "holder-ready").string();
  auto holder = pellix::process::Child::Start(pellix::process::Command{
      .name = "unshare",
      .args = {"--mount", "--propagation", "private", "sh", "-c", "touch '" + ready + "'; exec sleep 600"}});
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(60)));

  ASSERT_THAT(DetachImage(image_, std::chrono::milliseconds(0)), IsOk());
  EXPECT_FALSE(IsBtrfs(mount_)) << "the pool's own mount is gone at once";
  holder->Signal(SIGKILL);
  (void)holder->Wait(pellix::Context::Background());
  EXPECT_TRUE(pellix::testing::Eventually(
      [&] {
        auto left = LoopDevicesOf(image_);
        return left && left->empty();
      },
      std::chrono::seconds(60)))
      << "the device outlived its last holder";
}

TEST_F(ImageTest, AFailedFormatLeavesNoImage) {
  // Too small for a Btrfs file system.
  EXPECT_FALSE(AttachImage(image_, mount_, 4096));
  EXPECT_FALSE(std::filesystem::exists(image_));
  EXPECT_FALSE(std::filesystem::exists(image_ + ".new"));
}

TEST(ImageNamesTest, AMissingImageHasNoDevices) {
  auto devices = LoopDevicesOf("/nonexistent/p.img");
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  EXPECT_TRUE(ClearStaleImage("/nonexistent/p.img"));
}

}  // namespace
}  // namespace tavsim::core
