// The configuration service on a pool of the ZFS kind: a committed or immediate deletion
// destroys the dataset as the file system does. The entry leaves its place before the
// answer, whatever its size, and its tree is freed afterwards in the background (held
// here through the control API, so the order shows without timing anything).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "pellix/testing/temp_dir.h"
#include "tavix-drive-config/client/fixture_test.h"

namespace tavix::drive_config::client {
namespace {

using boost::json::object;
namespace fs = std::filesystem;
using pellix::testing::ReadFile;

class ZfsOpsTest : public ConfigServiceTest {
 protected:
  object Pool() const override { return {{"id", "p1"}, {"fsType", "zfs"}}; }
  void SetUp() override {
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

  std::string team_;
};

TEST_F(ZfsOpsTest, ACommittedDeletionIsGoneAtTheAnswerAndItsTreeIsFreedAfterwards) {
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

TEST_F(ZfsOpsTest, ImmediateDeletionsDestroyAndLinksInTheQueueAreTakenThemselves) {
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

}  // namespace
}  // namespace tavix::drive_config::client
