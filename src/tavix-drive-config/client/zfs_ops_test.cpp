// The configuration service on a pool of the ZFS kind: a committed or immediate deletion
// destroys the dataset as the file system does. The entry leaves its place before the
// answer, whatever its size, and its tree is freed afterwards in the background (held
// here through the control API, so the order shows without timing anything). Each case
// runs on a zpool of plain folders and on one backed by an image, where the datasets are
// subvolumes and a dataset's quota is the file system's limit (needs root and a loop
// device; skipped elsewhere).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/json/serialize.hpp>

#include "pellix/testing/temp_dir.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "tavix-drive-config/client/fixture_test.h"

namespace tavix::drive_config::client {
namespace {

using boost::json::object;
namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using tavsim::testing::IsSubvolume;

class ZfsPoolTest : public ConfigServiceTest {
 protected:
  explicit ZfsPoolTest(bool image) : image_(image) {}
  object Pool() const override {
    object pool{{"id", "p1"}, {"fsType", "zfs"}};
    if (image_) pool["image"] = true;
    return pool;
  }
  void SetUp() override {
    if (image_) {
      if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    }
    ConfigServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, svc_, "drive", "drive"));
    team_ = svc_ + "/team";
    ASSERT_TRUE(client_->DriveCreate(ctx_, team_, "drive", "drive"));
    Write(team_ + "/.data/doc.txt", "version 1");
    // Nested folders: a walk of the tree would meet them, a destroy does not.
    std::string deep = team_ + "/.data";
    for (int i = 0; i < 50; ++i) deep += "/d";
    Write(deep + "/leaf.txt", "leaf");
  }
  object Freeing(std::optional<bool> hold = std::nullopt) {
    object req{{"cmd", "configsvc.freeing"}};
    if (hold) req["hold"] = *hold;
    return Ctl(req);
  }
  std::uint64_t Count(const char* figure) { return Freeing()[figure].to_number<std::uint64_t>(); }
  // What waits in the pool's freeing folder (nothing when it does not exist).
  std::vector<std::string> Waiting() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pool_ + "/.zfs-freeing", ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // Waits (up to the test's deadline) until the freeing folder is empty and `freed`
  // datasets have been freed.
  bool FreedAll(std::uint64_t freed) {
    while (!ctx_.Done()) {
      if (Waiting().empty() && Count("freed") >= freed) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Snap(const std::string& id) { return svc_ + "/.snapshot/team/" + id; }
  // The service's own words for the latest failed request, for failure messages.
  std::string LastError() {
    auto entries = Ctl({{"cmd", "configsvc.journal"}})["entries"].as_array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (const auto* e = it->as_object().if_contains("error")) return boost::json::serialize(*e);
    }
    return "";
  }

  const bool image_;
  std::string team_;
};

// The same cases on both kinds of zpool.
class ZfsOpsTest : public ZfsPoolTest, public ::testing::WithParamInterface<bool> {
 protected:
  ZfsOpsTest() : ZfsPoolTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Zpools, ZfsOpsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Image" : "Folders"; });

// A zpool backed by an image.
class ZfsImagePoolTest : public ZfsPoolTest {
 protected:
  ZfsImagePoolTest() : ZfsPoolTest(true) {}

  // Writes a file of `bytes` into the drive at `drive` in chunks, synced as it goes, as
  // any door's server would write it; the errno that stopped it, or 0.
  static int WriteFile(const std::string& path, std::int64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const std::string chunk(1 << 20, 'z');
    int err = 0;
    for (std::int64_t done = 0; done < bytes && err == 0;) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        err = errno;
      } else {
        done += n;  // a short write is followed by the one that fails
        if (::fsync(fd) != 0) err = errno;
      }
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }
  // The bytes of the regular files below folder.
  static std::int64_t Held(const std::string& folder) {
    std::int64_t held = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) held += static_cast<std::int64_t>(e.file_size());
    }
    return held;
  }
};

TEST_P(ZfsOpsTest, ACommittedDeletionIsGoneAtTheAnswerAndItsTreeIsFreedAfterwards) {
  EXPECT_EQ(Freeing(true)["held"], true);
  ASSERT_TRUE(client_->DriveDelete(ctx_, team_, {WithDeferredDeletion()}));
  std::vector<std::string> queued;
  for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) queued.push_back(e.path().filename().string());
  ASSERT_EQ(queued.size(), 1u);

  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, queued[0], {WithRootPath(svc_)}));
  EXPECT_FALSE(fs::exists(svc_ + "/.deleted/" + queued[0])) << "the dataset is gone when the commit answers";
  // Its tree is not walked for the answer: it waits whole for the freeing.
  auto waiting = Waiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(ReadFile(pool_ + "/.zfs-freeing/" + waiting[0] + "/.data/doc.txt"), "version 1");
  EXPECT_EQ(Count("destroyed"), 1u);
  EXPECT_EQ(Count("freed"), 0u);

  EXPECT_EQ(Freeing(false)["held"], false);
  EXPECT_TRUE(FreedAll(1)) << "the destroyed dataset is freed once the freeing runs";
  EXPECT_TRUE(fs::is_empty(svc_ + "/.deleted"));

  // A commit of an entry that is not queued finds nothing to destroy.
  EXPECT_EQ(client_->DriveCommitDeletion(ctx_, queued[0], {WithRootPath(svc_)}).error().message(), "STATUS_CODE_NOT_FOUND");
}

TEST_P(ZfsOpsTest, ImmediateDeletionsDestroyAndLinksInTheQueueAreTakenThemselves) {
  const std::string a = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11", b = "0d0e0f10-1112-4314-9516-1718191a1b1c";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, a));
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, b));
  Freeing(true);

  // Without deferral, a snapshot and a drive are destroyed at once.
  ASSERT_TRUE(client_->DriveSnapshotDelete(ctx_, Snap(a)));
  EXPECT_FALSE(fs::exists(Snap(a)));
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/other", "drive", "drive"));
  Write(svc_ + "/other/.data/x", "x");
  ASSERT_TRUE(client_->DriveDelete(ctx_, svc_ + "/other"));
  EXPECT_FALSE(fs::exists(svc_ + "/other"));
  EXPECT_EQ(Waiting().size(), 2u);

  // A link planted in the queue is destroyed itself; what it leads to stays.
  fs::create_directory_symlink(Snap(b), svc_ + "/.deleted/trap");
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, "trap", {WithRootPath(svc_)}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(svc_ + "/.deleted/trap")));
  EXPECT_EQ(ReadFile(Snap(b) + "/.data/doc.txt"), "version 1");
  EXPECT_EQ(Count("destroyed"), 3u);

  Freeing(false);
  EXPECT_TRUE(FreedAll(3));
  EXPECT_EQ(ReadFile(Snap(b) + "/.data/doc.txt"), "version 1") << "freeing a link leaves its target";
  EXPECT_EQ(ReadFile(team_ + "/.data/doc.txt"), "version 1");
}

// On an image-backed zpool every dataset is a subvolume of its own, and its quota or its
// refquota, whichever is smaller, is the limit the file system holds each write to: a
// write past it fails where it is written, root's included; what the dataset keeps stays
// within it; the figures the service reports follow it; removed, the same write goes.
TEST_F(ZfsImagePoolTest, AQuotaOrARefquotaHoldsEveryWriteToTheSmallerLimit) {
  EXPECT_TRUE(IsSubvolume(team_));
  EXPECT_FALSE(IsSubvolume(svc_)) << "the service folder stays a plain folder";
  constexpr std::int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::int64_t quota;     // -1: none
    std::int64_t refquota;  // 0: none
    std::int64_t limit;     // what holds
  };
  const Case cases[] = {
      {"quota", 8 * kMiB, 0, 8 * kMiB},
      {"refquota", -1, 6 * kMiB, 6 * kMiB},
      {"quota-under-refquota", 6 * kMiB, 12 * kMiB, 6 * kMiB},
      {"refquota-under-quota", 12 * kMiB, 6 * kMiB, 6 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drive = svc_ + "/" + c.name;
    ASSERT_TRUE(client_->DriveCreate(ctx_, drive, "drive", "drive")) << LastError();
    fs::create_directories(drive + "/.data");
    if (c.quota >= 0) {
      ASSERT_TRUE(client_->DriveQuotaSet(ctx_, drive, std::to_string(c.quota))) << LastError();
    }
    if (c.refquota > 0) {
      Prop prop;
      prop.refquota = static_cast<std::uint64_t>(c.refquota);
      ASSERT_TRUE(client_->DrivePropSet(ctx_, drive, &prop)) << LastError();
    }
    EXPECT_EQ(WriteFile(drive + "/.data/fits.bin", 2 * kMiB), 0);
    const int past = WriteFile(drive + "/.data/past.bin", 3 * c.limit);
    EXPECT_TRUE(past == EDQUOT || past == ENOSPC) << std::strerror(past);
    EXPECT_LE(Held(drive), c.limit);
    auto props = client_->DrivePropGet(ctx_, drive, {WithFieldMask({"available", "used"})});
    ASSERT_TRUE(props && *props) << (props ? "no properties" : props.error().message());
    EXPECT_LE((*props)->available, static_cast<std::uint64_t>(c.limit));
    if (c.quota >= 0) {
      auto quota = client_->DriveQuotaGet(ctx_, drive, false);
      ASSERT_TRUE(quota && *quota) << (quota ? "no figures" : quota.error().message());
      EXPECT_EQ((*quota)->limit, c.quota);
      EXPECT_LE((*quota)->avail, c.quota);
    }
    // Both limits off: the same write goes through.
    ASSERT_TRUE(client_->DriveQuotaSet(ctx_, drive, "none")) << LastError();
    Prop off;
    off.refquota = 0;
    ASSERT_TRUE(client_->DrivePropSet(ctx_, drive, &off)) << LastError();
    EXPECT_EQ(WriteFile(drive + "/.data/past.bin", 3 * c.limit), 0);
    ASSERT_TRUE(client_->DriveDelete(ctx_, drive)) << LastError();
  }
}

// Locking an encrypted dataset unmounts it: its mount point is empty and root's while it
// is locked, it can be renamed across datasets all the same, and the unlock brings back
// its files and its limit with them.
TEST_F(ZfsImagePoolTest, ALockedDatasetComesBackWithItsFilesAndItsLimit) {
  constexpr std::int64_t kLimit = 8 << 20;
  const std::string vault = svc_ + "/vault";
  ASSERT_TRUE(client_->DriveCreate(ctx_, vault, "drive", "drive", {WithEncryptionPassword("Vault-Key-1")})) << LastError();
  ASSERT_TRUE(client_->DriveQuotaSet(ctx_, vault, std::to_string(kLimit))) << LastError();
  Write(vault + "/.data/kept.txt", "kept");

  ASSERT_TRUE(client_->DriveEncryptionLock(ctx_, vault)) << LastError();
  EXPECT_TRUE(fs::is_directory(vault));
  EXPECT_TRUE(fs::is_empty(vault));
  struct stat st{};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // A wrong key changes nothing.
  EXPECT_FALSE(client_->DriveEncryptionUnlock(ctx_, "wrong", vault));
  EXPECT_TRUE(fs::is_empty(vault));

  // Unmounted, it can still be renamed into another dataset and back, as on ZFS.
  const std::string moved = svc_ + "/safe/vault";
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/safe", "drive", "drive")) << LastError();
  ASSERT_TRUE(client_->DriveRename(ctx_, vault, moved)) << LastError();
  ASSERT_TRUE(client_->DriveRename(ctx_, moved, vault)) << LastError();

  ASSERT_TRUE(client_->DriveEncryptionUnlock(ctx_, "Vault-Key-1", vault)) << LastError();
  EXPECT_TRUE(IsSubvolume(vault));
  EXPECT_EQ(ReadFile(vault + "/.data/kept.txt"), "kept");
  const int past = WriteFile(vault + "/.data/past.bin", 3 * kLimit);
  EXPECT_TRUE(past == EDQUOT || past == ENOSPC) << std::strerror(past);
  EXPECT_LE(Held(vault), kLimit);

  // Deleted while locked, the held dataset goes too.
  ASSERT_TRUE(client_->DriveEncryptionLock(ctx_, vault)) << LastError();
  ASSERT_TRUE(client_->DriveDelete(ctx_, vault)) << LastError();
  EXPECT_FALSE(fs::exists(vault));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(pool_ + "/.zfsenc-unmounted", ec) || ec) << "no held dataset stays behind";
}

// A folder that is no dataset cannot leave the dataset it lies in (a move across
// datasets is refused by the file system): an immediate removal takes it where it is.
TEST_F(ZfsImagePoolTest, AFolderInsideADatasetIsRemovedWhereItIs) {
  Write(team_ + "/.trashcan/old/a.txt", "a");
  ASSERT_TRUE(client_->DriveEmptyTrash(ctx_, team_ + "/.trashcan/old")) << LastError();
  EXPECT_FALSE(fs::exists(team_ + "/.trashcan/old"));
  EXPECT_EQ(ReadFile(team_ + "/.data/doc.txt"), "version 1");
  EXPECT_EQ(Count("destroyed"), 0u) << "no dataset was destroyed";
}

}  // namespace
}  // namespace tavix::drive_config::client
