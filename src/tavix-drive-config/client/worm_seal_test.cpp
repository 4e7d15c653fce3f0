// Seals on an image pool: the configuration service sets the immutable or append-only
// attribute and the access time for real, extends and converts them, and refuses
// missing files (404), files held open for writing (423) and anything that is not a
// regular file, a link above all (400). Needs root and a loop device.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::drive_config::client {
namespace {

namespace fs = std::filesystem;

struct Attrs {
  bool immutable = false, append = false;
  std::int64_t atime = 0;
};

Attrs Read(const std::string& path) {
  struct statx sx{};
  Attrs a;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return a;
  a.immutable = (sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  a.append = (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
  a.atime = sx.stx_atime.tv_sec;
  return a;
}

void Unlock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

class WormSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    auto sim = tavsim::testing::StartWithImagePool();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    const std::string svc = sim_->sandbox() + "/volume/p1/.srv/.tavix-drive";
    auto [client, st] = NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = std::move(client);
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, svc, "drive", "drive"));
    ASSERT_TRUE(client_->DriveCreate(ctx_, svc + "/vault", "drive", "drive"));
    data_ = svc + "/vault/.data";
    fs::create_directories(data_ + "/dir");
    for (auto name : {"a.txt", "b.txt", "open.txt", "outside.txt"}) std::ofstream(data_ + "/" + name) << "x";
    fs::create_symlink(data_ + "/outside.txt", data_ + "/link.txt");
  }
  void TearDown() override {
    if (!data_.empty())
      for (const auto& e : fs::directory_iterator(data_)) Unlock(e.path().string());
    client_.reset();
    if (sim_) {
      auto st = sim_->Stop();
      EXPECT_TRUE(st) << st.error().message();
    }
  }
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2)).first;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<Client> client_;
  std::string data_;
};

TEST_F(WormSealTest, SealExtendConvertForReal) {
  const std::int64_t day = 1'900'000'000, later = 1'900'086'400;
  ASSERT_TRUE(client_->WormSeal(ctx_, data_ + "/a.txt", false, day));
  auto a = Read(data_ + "/a.txt");
  EXPECT_TRUE(a.immutable);
  EXPECT_FALSE(a.append);
  EXPECT_EQ(a.atime, day);
  EXPECT_EQ(::open((data_ + "/a.txt").c_str(), O_WRONLY | O_CLOEXEC), -1);

  // Shorter is refused, later is taken and the attribute stays.
  auto shorter = client_->WormExtend(ctx_, data_ + "/a.txt", day - 1);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(), "STATUS_CODE_FORBIDDEN");
  ASSERT_TRUE(client_->WormExtend(ctx_, data_ + "/a.txt", later));
  a = Read(data_ + "/a.txt");
  EXPECT_TRUE(a.immutable);
  EXPECT_EQ(a.atime, later);

  // Append-only, then immutable.
  ASSERT_TRUE(client_->WormSeal(ctx_, data_ + "/b.txt", true, 9223372036));
  auto b = Read(data_ + "/b.txt");
  EXPECT_TRUE(b.append);
  EXPECT_EQ(b.atime, 9223372036);
  ASSERT_TRUE(client_->WormConvertImmutable(ctx_, data_ + "/b.txt"));
  b = Read(data_ + "/b.txt");
  EXPECT_TRUE(b.immutable);
  EXPECT_FALSE(b.append);
  EXPECT_FALSE(client_->WormConvertImmutable(ctx_, data_ + "/b.txt"));  // immutable already
}

TEST_F(WormSealTest, RefusalsLeaveEverythingAsItWas) {
  auto gone = client_->WormSeal(ctx_, data_ + "/missing.txt", false, 1'900'000'000);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), kErrWormFileGone)) << gone.error().message();

  const int writer = ::open((data_ + "/open.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto held = client_->WormSeal(ctx_, data_ + "/open.txt", false, 1'900'000'000);
  ::close(writer);
  ASSERT_FALSE(held);
  EXPECT_TRUE(pellix::Is(held.error(), kErrWormFileOpenForWrite)) << held.error().message();
  EXPECT_FALSE(Read(data_ + "/open.txt").immutable);
  ASSERT_TRUE(client_->WormSeal(ctx_, data_ + "/open.txt", false, 1'900'000'000));  // closed now

  for (const std::string& what : {data_ + "/link.txt", data_ + "/dir"}) {
    auto refused = client_->WormSeal(ctx_, what, false, 1'900'000'000);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().message(), "STATUS_CODE_BAD_REQUEST") << what;
  }
  const auto target = Read(data_ + "/outside.txt");
  EXPECT_FALSE(target.immutable);
  EXPECT_NE(target.atime, 1'900'000'000);
}

// A seal racing a writer: the writer's open breaks the service's read lease, which never
// ends the service; each answer tells the truth (a seal answered is on the file, a
// refused one is not, with the open-for-write failure), round after round.
TEST_F(WormSealTest, ASealRacingAWriterAnswersWhatTheFileIs) {
  int sealed = 0, refused = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string path = data_ + "/race" + std::to_string(round) + ".txt";
    std::ofstream(path) << "draft";
    std::atomic<bool> stop{false};
    // A writer that opens the file over and over until it is sealed, with some time
    // between its opens (more in later rounds): some seals meet it, some come between.
    std::jthread writer([&, pause = round % 6 * 400] {
      while (!stop) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;  // sealed: no writer gets in any more
        (void)::write(fd, "w", 1);
        ::close(fd);
        struct stat st{};
        for (int i = 0; i < pause && !stop; ++i) (void)::stat(path.c_str(), &st);
      }
    });
    auto st = client_->WormSeal(ctx_, path, false, 9223372036);
    stop = true;
    writer.join();
    if (st) {
      ++sealed;
      EXPECT_TRUE(Read(path).immutable);
      EXPECT_EQ(::open(path.c_str(), O_WRONLY | O_CLOEXEC), -1);
    } else {
      ++refused;
      EXPECT_TRUE(pellix::Is(st.error(), kErrWormFileOpenForWrite)) << st.error().message();
      EXPECT_FALSE(Read(path).immutable);
    }
  }
  std::cout << sealed << " sealed, " << refused << " refused\n";
  // The service is still there.
  ASSERT_TRUE(client_->WormSeal(ctx_, data_ + "/a.txt", false, 9223372036));
  EXPECT_TRUE(Read(data_ + "/a.txt").immutable);
}

TEST_F(WormSealTest, AnExtendTheRecordsRefuseLeavesTheFileAsItWas) {
  // A file given its attribute behind the service's back has no seal on record: the
  // extension is refused, and neither the access time nor the attribute changes.
  const std::string path = data_ + "/a.txt";
  const std::int64_t day = 1'900'000'000, later = 1'900'086'400;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct timespec ts[2] = {{static_cast<time_t>(day), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::futimens(fd, ts), 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
  }
  EXPECT_FALSE(client_->WormExtend(ctx_, path, later));
  const auto a = Read(path);
  EXPECT_TRUE(a.immutable);
  EXPECT_EQ(a.atime, day);
}

}  // namespace
}  // namespace tavix::drive_config::client
