// The configuration service on an image pool: drives are subvolumes, snapshots real
// read-only snapshots, restores swap in a writable snapshot of the snapshot, and
// committed deletions delete the subvolumes. Needs root and a loop device.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::drive_config::client {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ReadFile;
using tavsim::testing::CommitCount;
using tavsim::testing::IsSubvolume;
using tavsim::testing::WriteError;

class SubvolumeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    auto sim = tavsim::testing::StartWithImagePool();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    svc_ = sim_->sandbox() + "/volume/p1/.srv/.tavix-drive";
    auto [client, st] = NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = std::move(client);
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, svc_, "drive", "drive"));
    team_ = svc_ + "/team";
    ASSERT_TRUE(client_->DriveCreate(ctx_, team_, "drive", "drive"));
    Write(team_ + "/.data/doc.txt", "version 1");
  }
  void TearDown() override {
    client_.reset();
    if (sim_) {
      auto st = sim_->Stop();
      EXPECT_TRUE(st) << st.error().message();
    }
  }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string Snap(const std::string& id) { return svc_ + "/.snapshot/team/" + id; }
  // The service's own words for the latest failed request, for failure messages.
  std::string LastError() {
    auto journal = sim_->Ctl({{"cmd", "configsvc.journal"}});
    if (!journal) return journal.error().message();
    const auto& entries = journal->at("entries").as_array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (const auto* e = it->as_object().if_contains("error")) return boost::json::serialize(*e);
    }
    return "";
  }

  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2)).first;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<Client> client_;
  std::string svc_, team_;
};

TEST_F(SubvolumeOpsTest, DrivesAreSubvolumesAndTakesLeaveReadOnlySnapshots) {
  EXPECT_TRUE(IsSubvolume(team_));
  EXPECT_FALSE(IsSubvolume(svc_)) << "the service folder stays a plain folder";
  const std::string id = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, id));
  EXPECT_TRUE(IsSubvolume(Snap(id)));
  EXPECT_EQ(ReadFile(Snap(id) + "/.data/doc.txt"), "version 1");
  EXPECT_EQ(WriteError(Snap(id)), EROFS);
  EXPECT_EQ(client_->DriveSnapshotTake(ctx_, team_, id).error().message(), "STATUS_CODE_CONFLICT");

  const std::string rw = "0d0e0f10-1112-4314-9516-1718191a1b1c";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, rw, {WithWritePerm()}));
  EXPECT_TRUE(IsSubvolume(Snap(rw)));
  EXPECT_EQ(WriteError(Snap(rw)), 0);

  // A drive made as a plain folder before (not a subvolume) is still copied.
  fs::create_directories(svc_ + "/old");
  Write(svc_ + "/old/.data/a", "a");
  const std::string copied = "1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, svc_ + "/old", copied));
  EXPECT_EQ(ReadFile(svc_ + "/.snapshot/old/" + copied + "/.data/a"), "a");
  EXPECT_FALSE(IsSubvolume(svc_ + "/.snapshot/old/" + copied));
}

TEST_F(SubvolumeOpsTest, RestoreSwapsInAWritableSnapshotAndKeepsTheOldDriveInDeleted) {
  const std::string id = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, id));
  Write(team_ + "/.data/doc.txt", "version 2");
  Write(team_ + "/.data/new.txt", "new");
  ASSERT_TRUE(client_->DriveSnapshotRestore(ctx_, Snap(id), team_, {WithDeferredDeletion()}));
  EXPECT_TRUE(IsSubvolume(team_));
  EXPECT_EQ(ReadFile(team_ + "/.data/doc.txt"), "version 1");
  EXPECT_FALSE(fs::exists(team_ + "/.data/new.txt"));
  EXPECT_EQ(WriteError(team_), 0) << "the restored drive is writable";
  EXPECT_TRUE(IsSubvolume(Snap(id))) << "the snapshot itself stays";
  EXPECT_EQ(WriteError(Snap(id)), EROFS);

  std::vector<std::string> deleted;
  for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) deleted.push_back(e.path().filename().string());
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].size(), 36u);
  EXPECT_TRUE(IsSubvolume(svc_ + "/.deleted/" + deleted[0]));
  EXPECT_EQ(ReadFile(svc_ + "/.deleted/" + deleted[0] + "/.data/doc.txt"), "version 2");
  for (const auto& e : fs::directory_iterator(svc_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".restoring-")) << "no staged copy is left";
  }

  // A restore into a new place, read-only.
  ASSERT_TRUE(client_->DriveSnapshotRestore(ctx_, Snap(id), svc_ + "/copy", {WithReadOnlyPerm()}));
  EXPECT_TRUE(IsSubvolume(svc_ + "/copy"));
  EXPECT_EQ(WriteError(svc_ + "/copy"), EROFS);
}

TEST_F(SubvolumeOpsTest, DeletionsKeepCustomNamesAndCommitsDeleteTheSubvolumes) {
  const std::string a = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11", b = "0d0e0f10-1112-4314-9516-1718191a1b1c";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, a));
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, b));
  ASSERT_TRUE(client_->DriveSnapshotDelete(ctx_, Snap(a), {WithDeferredDeletion(), WithCustomDeferredDeletionName("sd_x_y")}))
      << LastError();
  EXPECT_FALSE(fs::exists(Snap(a)));
  EXPECT_TRUE(IsSubvolume(svc_ + "/.deleted/sd_x_y"));
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, "sd_x_y", {WithRootPath(svc_)}));
  EXPECT_FALSE(fs::exists(svc_ + "/.deleted/sd_x_y"));

  // Removed at once, a read-only snapshot goes too.
  ASSERT_TRUE(client_->DriveSnapshotDelete(ctx_, Snap(b)));
  EXPECT_FALSE(fs::exists(Snap(b)));

  // A folder in the queue that holds subvolumes (a workspace's drives) goes whole.
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/homes/ann", "drive", "drive"));
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/homes/ann/inner", "drive", "drive"));
  Write(svc_ + "/homes/ann/inner/f", "f");
  ASSERT_TRUE(client_->DriveDelete(ctx_, svc_ + "/homes", {WithDeferredDeletion()}));
  std::string queued;
  for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) queued = e.path().filename().string();
  ASSERT_FALSE(queued.empty());
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, queued, {WithRootPath(svc_)}));
  EXPECT_TRUE(fs::is_empty(svc_ + "/.deleted"));

  // A drive whose user nested folders 600 deep is deleted whole all the same.
  std::string deep = team_ + "/.data";
  for (int i = 0; i < 600; ++i) deep += "/d";
  fs::create_directories(deep);
  Write(deep + "/f", "f");
  ASSERT_TRUE(client_->DriveDelete(ctx_, team_, {WithDeferredDeletion()}));
  for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) queued = e.path().filename().string();
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, queued, {WithRootPath(svc_)})) << LastError();
  EXPECT_TRUE(fs::is_empty(svc_ + "/.deleted"));
}

// A deleted subvolume's tree is freed by the kernel once the deletion's transaction is
// committed: a deletion answers after that commit, not at the periodic one, so its space
// comes back at once. Each kind of removal of a subvolume: a committed queue entry, an
// immediate deletion, and a folder holding subvolumes.
TEST_F(SubvolumeOpsTest, SubvolumeDeletionsAreCommittedBeforeTheyAnswer) {
  const std::string a = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11", b = "0d0e0f10-1112-4314-9516-1718191a1b1c";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, a));
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, b));
  ASSERT_TRUE(client_->DriveSnapshotDelete(ctx_, Snap(a), {WithDeferredDeletion(), WithCustomDeferredDeletionName("sd_x_y")}));
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/homes/ann", "drive", "drive"));
  ASSERT_TRUE(client_->DriveDelete(ctx_, svc_ + "/homes", {WithDeferredDeletion()}));
  std::string homes;
  for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) {
    if (e.path().filename() != "sd_x_y") homes = e.path().filename().string();
  }
  ASSERT_FALSE(homes.empty());

  const std::vector<std::pair<std::string, std::function<pellix::Status()>>> removals = {
      {"a committed snapshot", [&] { return client_->DriveCommitDeletion(ctx_, "sd_x_y", {WithRootPath(svc_)}); }},
      {"an immediate deletion", [&] { return client_->DriveSnapshotDelete(ctx_, Snap(b)); }},
      {"a folder holding a drive", [&] { return client_->DriveCommitDeletion(ctx_, homes, {WithRootPath(svc_)}); }},
  };
  for (const auto& [what, remove] : removals) {
    const std::int64_t before = CommitCount(svc_);
    ASSERT_GE(before, 0) << "the file system's commit statistics cannot be read";
    ASSERT_TRUE(remove()) << what << ": " << LastError();
    EXPECT_GT(CommitCount(svc_), before) << what << ": the deletion answered before its transaction was committed";
  }
  EXPECT_TRUE(fs::is_empty(svc_ + "/.deleted"));
}

// A queued drive that holds a drive of its own: the inner one goes first, then the outer
// one, whole; the drive beside them stays.
TEST_F(SubvolumeOpsTest, ACommittedDriveHoldingADriveGoesWhole) {
  const std::string outer = svc_ + "/homes/bob", inner = outer + "/.data/inner";
  ASSERT_TRUE(client_->DriveCreate(ctx_, outer, "drive", "drive"));
  ASSERT_TRUE(client_->DriveCreate(ctx_, inner, "drive", "drive"));
  Write(inner + "/.data/f", "f");
  Write(outer + "/.data/g", "g");
  ASSERT_TRUE(IsSubvolume(outer) && IsSubvolume(inner));
  ASSERT_TRUE(client_->DriveDelete(ctx_, outer, {WithDeferredDeletion()}));
  std::string queued;
  for (const auto& e : fs::directory_iterator(svc_ + "/.deleted")) queued = e.path().filename().string();
  ASSERT_TRUE(IsSubvolume(svc_ + "/.deleted/" + queued));
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, queued, {WithRootPath(svc_)})) << LastError();
  EXPECT_TRUE(fs::is_empty(svc_ + "/.deleted"));
  EXPECT_EQ(ReadFile(team_ + "/.data/doc.txt"), "version 1");
}

// Links planted by a user inside a drive or the queue are never followed.
TEST_F(SubvolumeOpsTest, PlantedLinksLeadNowhere) {
  const std::string id = "7b6c0f9e-5a51-4b8e-9a43-0e2f0d3c1a11";
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, team_, id));
  // A queued entry that is a link to a live snapshot: the commit removes the link only.
  fs::create_directories(svc_ + "/.deleted");
  fs::create_directory_symlink(Snap(id), svc_ + "/.deleted/trap");
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, "trap", {WithRootPath(svc_)})) << LastError();
  EXPECT_FALSE(fs::exists(svc_ + "/.deleted/trap"));
  EXPECT_TRUE(IsSubvolume(Snap(id)));

  // A link inside a queued folder that points at the drive: the drive stays.
  fs::create_directories(svc_ + "/.deleted/box");
  fs::create_directory_symlink(team_, svc_ + "/.deleted/box/drive");
  ASSERT_TRUE(client_->DriveCommitDeletion(ctx_, "box", {WithRootPath(svc_)}));
  EXPECT_TRUE(IsSubvolume(team_));
  EXPECT_EQ(ReadFile(team_ + "/.data/doc.txt"), "version 1");

  // A snapshot folder planted as a link out of the pool: the take is refused.
  const std::string outside = sim_->dir() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(svc_ + "/.snapshot");
  fs::create_directory_symlink(outside, svc_ + "/.snapshot/team2");
  ASSERT_TRUE(client_->DriveCreate(ctx_, svc_ + "/team2", "drive", "drive"));
  EXPECT_FALSE(client_->DriveSnapshotTake(ctx_, svc_ + "/team2", id));
  EXPECT_TRUE(fs::is_empty(outside));
}

// A drive's quota is the file system's own limit: a write past it fails where it is
// written (here, as any door's server would write), whoever writes it, root included; the
// bytes kept stay within the limit; a raised or removed limit lets the same write through.
TEST_F(SubvolumeOpsTest, AQuotaHoldsEveryWriteToItsLimit) {
  constexpr std::int64_t kLimit = 8 << 20;
  ASSERT_TRUE(client_->DriveQuotaSet(ctx_, team_, std::to_string(kLimit))) << LastError();
  // Writes a file of `bytes` in chunks, synced as it goes; the errno that stopped it, or 0.
  auto write = [&](const std::string& name, std::int64_t bytes) {
    const std::string path = team_ + "/.data/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const std::string chunk(1 << 20, 'q');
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
  };
  EXPECT_EQ(write("fits.bin", 2 << 20), 0);
  const int past = write("past.bin", 3 * kLimit);
  EXPECT_TRUE(past == EDQUOT || past == ENOSPC) << std::strerror(past);
  // What the drive holds stays within its limit.
  std::int64_t kept = 0;
  for (const auto& e : fs::recursive_directory_iterator(team_)) {
    if (e.is_regular_file()) kept += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_LE(kept, kLimit);
  // Room made again: the same write goes through.
  ASSERT_TRUE(client_->DriveQuotaSet(ctx_, team_, "none")) << LastError();
  EXPECT_EQ(write("past.bin", 3 * kLimit), 0);
  auto got = client_->DriveQuotaGet(ctx_, team_, false);
  ASSERT_TRUE(got && *got) << (got ? "no figures" : got.error().message());
  EXPECT_EQ((*got)->limit, 0);
}

}  // namespace
}  // namespace tavix::drive_config::client
