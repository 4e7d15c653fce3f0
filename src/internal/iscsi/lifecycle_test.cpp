// The service's life without a database: Init, Shutdown, the joined contexts of pool-ready
// work and the found-pool skip, with every command answered by a recording runner.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/iscsi/iscsi_service.h"
#include "pellix/testing/closed_database.h"

namespace tavix::iscsi {
namespace {

// Answers as a source that knows no pool. The empty provisioned list makes Init return before its
// background restore, which keeps the recorded commands predictable.
class NoPools final : public PoolSource {
 public:
  pellix::Result<PoolInfo> GetStoragePool(const std::string&) const override { return pellix::Fail(kErrUnknownPool); }
  pellix::Result<std::vector<PoolInfo>> GetAllStoragePools() const override { return std::vector<PoolInfo>{}; }
  std::vector<std::string> ProvisionedPoolIDs() const override { return {}; }
};

// These tests read and write no record.
pellix::database::Service& Closed() {
  // Built on first use and shared by every test in this program; ServiceDeps holds only a pointer
  // to it, so it has to outlive each service.
  static pellix::testing::ClosedDatabase db;
  return db;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceDeps d;
    d.logger = pellix::logger::Discard();
    // The folder does not exist, so nothing on the host's disk can be mistaken for a pool's
    // service folder.
    d.service_dir = [](const std::string& id) { return "/nonexistent/" + id; };
    d.pools = std::make_shared<NoPools>();
  d.db = &Closed();
    d.db = &Closed();
    d.events = NoEvents();
    d.runner = [this](const pellix::Context&, const pellix::process::Command& cmd) -> pellix::Result<pellix::process::Finished> {
      // Commands may arrive from the service's background work as well as from the test's own
      // thread, so the record is locked.
      std::lock_guard l(mu_);
      std::string line = cmd.name;
      // Name and arguments are joined with single spaces, which is the form the expectations below
      // compare against.
      for (const auto& a : cmd.args) line += " " + a;
      ran_.push_back(line);
      // A default result is returned for every command, so no test here depends on a command's
      // output.
      return pellix::process::Finished{};
    };
    svc_ = std::make_unique<Service>(std::move(d));
  }
  std::vector<std::string> Ran() {
    // Returns a copy made under the lock, so a test can inspect it while commands are still being
    // added.
    std::lock_guard l(mu_);
    return ran_;
  }

  std::mutex mu_;
  std::vector<std::string> ran_;
  // Declared last and therefore destroyed first: the runner inside the service captures this
  // fixture and uses mu_ and ran_, which must still exist while the service is torn down.
  std::unique_ptr<Service> svc_;
};

TEST_F(LifecycleTest, ShutdownBeforeInitReturnsAtOnce) {
  svc_->Shutdown();
  EXPECT_TRUE(Ran().empty());
}

TEST_F(LifecycleTest, InitWithoutProvisionedPoolsOnlyMigrates) {
  svc_->Init();
  svc_->Shutdown();
  // The exact comparison also shows that the IQN fill, which Init runs after the migration, issues
  // no command in this wiring.
  EXPECT_EQ(Ran(), (std::vector<std::string>{"sudo " + std::string(kHelperScript) + " migrate-host-group-performance-params"}));
  EXPECT_TRUE(svc_->Ctx().Done()) << "Shutdown ends the service context";
}

TEST_F(LifecycleTest, FoundPoolIsSkipped) {
  svc_->Init();
  // The callback runs on the calling thread, so whatever commands it issued itself are already
  // recorded when it returns.
  svc_->OnStoragePoolReady()(pellix::Context::Background(), ReadyPool{.pool_id = "p1", .is_found_pool = true});
  EXPECT_EQ(Ran().size(), 1u) << "nothing beyond the start-up migration";
}

TEST_F(LifecycleTest, JoinedContextEndsWithEitherSideOrItsRelease) {
  // Round 0 ends the first parent, round 1 the second, and round 2 only releases the joined
  // context while both parents are still live.
  for (int side = 0; side < 3; ++side) {
    auto [a, cancel_a] = pellix::WithCancel(pellix::Context::Background());
    auto [b, cancel_b] = pellix::WithCancel(pellix::Context::Background());
    auto j = svc_->JoinContext(a, b);
    EXPECT_FALSE(j.ctx.Done());
    if (side == 0) cancel_a();
    if (side == 1) cancel_b();
    if (side == 2) j.release();
    EXPECT_TRUE(j.ctx.Done()) << side;
    // Each round repeats a call it has already made, such as cancel_a in round 0, so release and
    // the cancel functions must tolerate a second call.
    j.release();
    cancel_a();
    cancel_b();
  }
  auto [a, cancel_a] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::hours(1));
  // Only one side has a deadline here, an hour away, and the joined context must report exactly
  // that one.
  auto j = svc_->JoinContext(a, pellix::Context::Background());
  ASSERT_TRUE(j.ctx.deadline().has_value());
  EXPECT_EQ(*j.ctx.deadline(), *a.deadline()) << "the earlier deadline carries over";
  j.release();
  cancel_a();
}

// The pool a backing file belongs to, which the found-pool teardown asks.
TEST(LunBackstorePoolID, OnlyTheBackingFileOfALunFolderBelongsToAPool) {
  ServiceDeps d;
  d.logger = pellix::logger::Discard();
  d.service_dir = [](const std::string& id) { return "/nonexistent/" + id; };
  d.pools = std::make_shared<NoPools>();
  d.db = &Closed();
  d.events = NoEvents();
  const std::string srv = "/volume/p1/.srv/.tavix-drive";
  d.split_service_path = [srv](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
    // The prefix has 28 characters, so the rest keeps its leading slash: the first case below is
    // split into p1 and /.iSCSI/.lun/D/lun.
    if (path.starts_with(srv + "/")) return std::pair<std::string, std::string>{"p1", path.substr(srv.size())};
    // Stands for a path that splits but names no pool. Cutting 13 characters leaves
    // /.iSCSI/.lun/D/lun, a valid LUN path, so only the empty pool ID can cause the refusal.
    if (path.starts_with("/volume/empty/")) return std::pair<std::string, std::string>{"", path.substr(13)};
    return std::nullopt;
  };
  Service svc(std::move(d));
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // Only the first case matches in full; the others each break one condition: file name, an extra
  // folder, a lacking folder, the .lun folder, the prefix, or the pool ID.
  for (const auto& c : std::vector<Case>{{srv + "/.iSCSI/.lun/D/lun", "p1"},
                                         {srv + "/.iSCSI/.lun/D/other", std::nullopt},
                                         {srv + "/.iSCSI/.lun/D/x/lun", std::nullopt},
                                         {srv + "/.iSCSI/.lun/lun", std::nullopt},
                                         {srv + "/.iSCSI/other/D/lun", std::nullopt},
                                         {"/elsewhere/.iSCSI/.lun/D/lun", std::nullopt},
                                         {"/volume/empty/.iSCSI/.lun/D/lun", std::nullopt}}) {
    EXPECT_EQ(svc.LunBackstorePoolID(c.path), c.want) << c.path;
  }
}

TEST(LunBackstorePoolID, WithoutAPathSplitterNothingBelongsToAPool) {
  ServiceDeps d;
  d.logger = pellix::logger::Discard();
  d.service_dir = [](const std::string& id) { return "/nonexistent/" + id; };
  d.pools = std::make_shared<NoPools>();
  d.db = &Closed();
  d.events = NoEvents();
  // split_service_path is left unset on purpose; the path below is the one that yields p1 in the
  // test above.
  Service svc(std::move(d));
  EXPECT_EQ(svc.LunBackstorePoolID("/volume/p1/.srv/.tavix-drive/.iSCSI/.lun/D/lun"), std::nullopt);
}

// The activity events of user changes are no option: a wiring without the reporter is
// refused with its name, on a console without iSCSI as much as on one with it.
TEST(ServiceDeps, AServiceWithoutItsActivityReporterIsRefused) {
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported);
    // Everything the other tests set is given except events, so the error can be pinned to that
    // dependency.
    ServiceDeps d;
    d.logger = pellix::logger::Discard();
    d.service_dir = [](const std::string& id) { return "/nonexistent/" + id; };
    d.pools = std::make_shared<NoPools>();
    d.db = &Closed();
    try {
      auto svc = NewService(std::move(d), supported);
      // Records the failure without leaving the loop, so the other value of supported is still
      // tried.
      ADD_FAILURE() << "made without its activity reporter";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("iscsi::ServiceDeps.events is required"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::iscsi
