// The reconciliation of the kernel target with the tables, through the simulator's
// kernel target: what the rows describe is made again, what they do not is removed, the
// default host group gets its IQN and portals, and a LUN without its backing file is
// dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/iscsi/simtest_test.h"

namespace tavix::iscsi {
namespace {

using ::testing::MatchesRegex;

constexpr const char* kIQN = "iqn.2024-01.com.example:sync";
constexpr const char* kInit = "iqn.2024-01.com.example:init";

class SyncTest : public testing::SimServiceTest {
 protected:
  ConfigfsView View() {
    auto v = svc_->ConfigFS().GetAllTargets(pellix::Context::Background());
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : ConfigfsView{};
  }
  void WipeKernelTarget() {
    testing::fs::remove_all(Root() + "/target/core");
    testing::fs::remove_all(Root() + "/target/iscsi");
    testing::fs::create_directories(Root() + "/target/core");
    testing::fs::create_directories(Root() + "/target/iscsi");
  }
  void Exec(const std::string& sql) {
    auto conn = Db()->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecScript(sql)) << sql;
  }
  static std::string Quote(std::string s) {
    for (std::size_t i = 0; (i = s.find('\'', i)) != std::string::npos; i += 2) s.insert(i, 1, '\'');
    return s;
  }
  void Sync() {
    svc_->SyncConfigFS(pellix::Context::Background());
    svc_->WaitBackground();
  }
};

// Every start and every ready pool makes the pool's iSCSI datasets: those made before are
// kept, and a LUN root that went missing is made again even though its parent exists.
TEST_F(SyncTest, ThePoolDatasetsAreMadeWhereMissingAndKeptWhereThere) {
  const std::string lun_root = srv_ + "/.iSCSI/.lun";
  ASSERT_TRUE(testing::fs::is_directory(lun_root));
  ASSERT_TRUE(client_->DriveDelete(pellix::Context::Background(), lun_root));
  ASSERT_FALSE(testing::fs::exists(lun_root));
  ASSERT_TRUE(testing::fs::is_directory(srv_ + "/.iSCSI"));

  svc_->InitISCSIPath("p1");
  EXPECT_TRUE(testing::fs::is_directory(lun_root));
  std::ofstream(lun_root + "/keep") << "x";
  svc_->InitISCSIPath("p1");
  EXPECT_TRUE(testing::fs::exists(lun_root + "/keep")) << "a second pass keeps what is there";
}

TEST_F(SyncTest, AnEmptyKernelTargetIsBuiltAgainFromTheRows) {
  auto lun = NewLUN("lun.a", 1);
  ASSERT_TRUE(lun) << lun.error().message();
  auto hg = NewHostGroup("hg", kIQN, {{kInit, "linux"}}, {lun->id});
  ASSERT_TRUE(hg) << hg.error().message();
  const auto before = View().targets.at(kIQN);

  WipeKernelTarget();
  ASSERT_TRUE(View().targets.empty() || !View().targets.contains(kIQN));
  Sync();

  const auto view = View();
  const std::string id = tvorm::ToString(lun->id);
  ASSERT_TRUE(view.luns.contains(id));
  EXPECT_EQ(view.luns.at(id).backstore_file_path, BackingFile(Row(lun->id).drive_name));
  ASSERT_TRUE(view.targets.contains(kIQN));
  const auto& t = view.targets.at(kIQN);
  EXPECT_EQ(t.luns, before.luns);
  EXPECT_EQ(t.portals, before.portals);
  EXPECT_TRUE(t.enable);
  ASSERT_TRUE(t.acls.contains(kInit));
  EXPECT_EQ(t.acls.at(kInit).lun_mappings, before.acls.at(kInit).lun_mappings);

  // A second pass over a matching kernel target changes nothing.
  Sync();
  EXPECT_EQ(View().targets.at(kIQN), t);
}

TEST_F(SyncTest, WhatTheRowsDoNotDescribeIsRemovedAndOtherTargetsAreLeftAlone) {
  auto lun = NewLUN("lun.a", 1);
  ASSERT_TRUE(lun);
  auto hg = NewHostGroup("hg", kIQN, {{kInit, "linux"}}, {lun->id});
  ASSERT_TRUE(hg);
  const auto ctx = pellix::Context::Background();
  auto& cli = svc_->TargetCLI();
  ASSERT_TRUE(cli.CreatePortal(ctx, kIQN, "10.0.0.9", 3260));
  ASSERT_TRUE(cli.CreateACL(ctx, kIQN, "iqn.2024-01.com.example:stranger"));
  ASSERT_TRUE(cli.CreateTarget(ctx, "iqn.2024-01.com.example:foreign"));
  const auto with_extras = View().targets.at(kIQN);
  ASSERT_EQ(with_extras.portals.size(), 2u);

  Sync();
  const auto view = View();
  const auto& t = view.targets.at(kIQN);
  EXPECT_EQ(t.portals.size(), 1u);
  EXPECT_TRUE(t.portals.contains("10.0.0.2:3260"));
  EXPECT_FALSE(t.acls.contains("iqn.2024-01.com.example:stranger"));
  EXPECT_TRUE(t.acls.contains(kInit));
  EXPECT_TRUE(view.targets.contains("iqn.2024-01.com.example:foreign"));
}

// Rows a restored configuration brought are checked as the routes check them before any
// kernel-target command: a host group whose IQN or initiator fails is skipped whole, the
// others are still built.
TEST_F(SyncTest, AHostGroupRowFailingTheChecksRunsNoCommand) {
  auto good = NewHostGroup("good", kIQN, {{kInit, "linux"}});
  ASSERT_TRUE(good) << good.error().message();
  auto other = NewHostGroup("other", "iqn.2024-01.com.example:other", {{"iqn.2024-01.com.example:i2", "linux"}});
  ASSERT_TRUE(other) << other.error().message();
  struct Case {
    std::string name, target_iqn, initiator_iqn;
  } cases[] = {
      {"blank and equals in the target", "iqn.2025-01.a b=c", "iqn.2024-01.com.example:i2"},
      {"a slash in the target", "iqn.2025-01.a:../../x", "iqn.2024-01.com.example:i2"},
      {"no pattern", "--help", "iqn.2024-01.com.example:i2"},
      {"a quote in the initiator", "iqn.2024-01.com.example:other", "iqn.2024-01.com.example:i'2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(fmt::format("UPDATE iscsi_targets SET iqn = '{}' WHERE name = 'other'", Quote(c.target_iqn)));
    Exec(fmt::format("UPDATE iscsi_target_acls SET iqn = '{}' WHERE target_id = (SELECT id FROM iscsi_targets WHERE name = "
                     "'other')",
                     Quote(c.initiator_iqn)));
    WipeKernelTarget();
    ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
    Sync();
    for (const auto& call : Calls("targetcli")) {
      EXPECT_EQ(call.find(c.target_iqn), std::string::npos) << call;
      EXPECT_EQ(call.find(c.initiator_iqn), std::string::npos) << call;
    }
    const auto view = View();
    EXPECT_FALSE(view.targets.contains(c.target_iqn));
    ASSERT_TRUE(view.targets.contains(kIQN));  // the sound row is built again
    EXPECT_TRUE(view.targets.at(kIQN).acls.contains(kInit));
  }
}

TEST_F(SyncTest, DefaultHostGroupGetsAnIQNAndAPortalPerIPv4Address) {
  Sync();
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn);
  auto row = tvorm::First(*conn, ISCSITargetTable(), "WHERE id = $1", kDefaultHostGroupID);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_THAT(row->iqn, MatchesRegex(".*:host\\.group\\.1\\.[a-z0-9]{10}"));
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_portals WHERE target_id = 'd16597db-488a-4e2e-ac65-bbf843718a53' "
                  "AND port = 3260 AND ip_address IN ('10.0.0.2', '10.0.0.3')"),
            2);
  const auto view = View();
  ASSERT_TRUE(view.targets.contains(row->iqn));
  EXPECT_EQ(view.targets.at(row->iqn).portals.size(), 2u);

  // Once it has an IQN it keeps it.
  Sync();
  auto again = tvorm::First(*conn, ISCSITargetTable(), "WHERE id = $1", kDefaultHostGroupID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->iqn, row->iqn);
}

// The default host group has its IQN from the start: a console whose pools are not ready
// yet (no reconciliation runs) lists it with one already.
TEST_F(SyncTest, DefaultHostGroupHasItsIQNOnceTheServiceStartsWithoutAnyPool) {
  ExecScript("DELETE FROM iscsi_target_portals WHERE target_id = 'd16597db-488a-4e2e-ac65-bbf843718a53'; "
             "UPDATE iscsi_targets SET iqn = '' WHERE id = 'd16597db-488a-4e2e-ac65-bbf843718a53'");
  {
    std::lock_guard l(pools_->mu);
    pools_->status.clear();
  }
  Build();
  svc_->Init();
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn);
  auto row = tvorm::First(*conn, ISCSITargetTable(), "WHERE id = $1", kDefaultHostGroupID);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_THAT(row->iqn, MatchesRegex("iqn\\.2025-01\\.local\\.tavix-drive:host\\.group\\.1\\.[a-z0-9]{10}"));
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_portals WHERE target_id = 'd16597db-488a-4e2e-ac65-bbf843718a53' "
                  "AND port = 3260 AND ip_address IN ('10.0.0.2', '10.0.0.3')"),
            2);

  // The first reconciliation, once a pool is ready, keeps that IQN and adds no portal.
  pools_->Set("p1", "healthy");
  Sync();
  auto again = tvorm::First(*conn, ISCSITargetTable(), "WHERE id = $1", kDefaultHostGroupID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->iqn, row->iqn);
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_portals WHERE target_id = 'd16597db-488a-4e2e-ac65-bbf843718a53'"), 2);
  EXPECT_TRUE(View().targets.contains(row->iqn));
  svc_->Shutdown();
}

TEST_F(SyncTest, LunWithoutBackingFileIsDroppedAndMappedNowhere) {
  auto lun = NewLUN("lun.a", 1);
  ASSERT_TRUE(lun);
  auto hg = NewHostGroup("hg", kIQN, {}, {lun->id});
  ASSERT_TRUE(hg);
  testing::fs::remove(BackingFile(Row(lun->id).drive_name));
  Sync();
  const auto view = View();
  EXPECT_FALSE(view.luns.contains(tvorm::ToString(lun->id)));
  EXPECT_TRUE(view.targets.at(kIQN).luns.empty());
}

TEST_F(SyncTest, ShortBackingFileIsGrownToItsQuotaAndALongerOneLeftAlone) {
  auto a = NewLUN("lun.a", 1);
  auto b = NewLUN("lun.b", 1);
  ASSERT_TRUE(a && b);
  const auto fa = BackingFile(Row(a->id).drive_name);
  const auto fb = BackingFile(Row(b->id).drive_name);
  testing::fs::resize_file(fa, 1000000000 - 10);
  testing::fs::resize_file(fb, 1000000000 + 10);
  Sync();
  EXPECT_EQ(testing::fs::file_size(fa), 1000000000u);
  EXPECT_EQ(testing::fs::file_size(fb), 1000000010u);
}

TEST_F(SyncTest, PoolReadyRecoversAnOrphanAndExportsIt) {
  auto lun = NewLUN("lun.a", 1);
  ASSERT_TRUE(lun);
  svc_->ConfigFS().WaitWrites();  // the metadata record is written in the background
  const auto row = Row(lun->id);
  // The row is lost (an older configuration restored), the dataset and its record stay.
  ExecScript("DELETE FROM iscsi_luns");
  WipeKernelTarget();
  svc_->OnStoragePoolReady()(pellix::Context::Background(), {.pool_id = "p1", .status = "healthy"});
  svc_->WaitBackground();
  auto back = Row(lun->id);
  EXPECT_EQ(back.drive_name, row.drive_name);
  EXPECT_EQ(back.name, "lun.a");
  EXPECT_EQ(back.quota_gb, 1);
  const auto view = View();
  ASSERT_TRUE(view.luns.contains(tvorm::ToString(lun->id)));
  EXPECT_EQ(view.luns.at(tvorm::ToString(lun->id)).backstore_file_path, BackingFile(row.drive_name));
}

}  // namespace
}  // namespace tavix::iscsi
