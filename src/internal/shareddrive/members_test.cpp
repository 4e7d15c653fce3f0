/*
 * Runs Connections and SetUserDriveRole against the fixture's database, drive manager and
 * configuration service, then checks membership rows, installed share files, journalled requests
 * and recorded events. A test makes its drives through Make, clears the journal before the calls
 * it wants to count, and reads the outcome back with Rows, Stamps, Count and Requests. The lock
 * callback handed to Connections reads locked_ and lock_error_, so a test sets the encryption
 * state by changing those two under mu_.
 */
#include "internal/shareddrive/members.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/model/group.h"
#include "internal/shareddrive/env_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {
namespace {

namespace fs = std::filesystem;
using model::Uuid;
using pellix::testing::Eventually;

class MembersTest : public sdtest::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check conns_
    // would be built on an env_ that is not set up.
    if (HasFatalFailure()) return;
    conns_ = std::make_unique<Connections>(env_, [this](const Uuid& id) -> pellix::Result<bool> {
      std::lock_guard lock(mu_);
      // The error is looked at before the set, so a drive that is both locked and in error reports
      // the error; the "lock state unknown" case below depends on this order.
      if (lock_error_) return pellix::Failf("lock state unknown");
      return locked_.contains(tvorm::ToString(id));
    });
  }
  void TearDown() override {
    // conns_ is declared ahead of mu_ and locked_, so left to the destructor it would outlive what
    // its callback reads. Resetting it here also drops it before the base takes the environment
    // down.
    conns_.reset();
    EnvTest::TearDown();
  }

  model::SharedDrive Make(const std::string& name, std::vector<MemberRole> members = {}, std::int64_t quota = 1) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = quota, .members = std::move(members),
                                 .create_tvdc_drive = true, .storage_pool_id = "p1"});
    // A failed creation does not stop the test: it is recorded as a failure and an empty record is
    // returned, so later checks in the same test may fail as a consequence.
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : model::SharedDrive{};
  }
  // "user role" for each member row of the drive, sorted.
  std::vector<std::string> Rows(const Uuid& drive) {
    // The joins are inner ones, so a membership row whose user or role is gone does not appear in
    // the result.
    auto rows = Db()->Query(ctx_,
                            "SELECT u.username || ' ' || r.name FROM shared_drives_users_roles sur "
                            "JOIN users u ON u.id = sur.user_id JOIN roles r ON r.id = sur.role_id "
                            "WHERE sur.shared_drive_id = $1 ORDER BY 1",
                            tvorm::ToString(drive));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.emplace_back(row[0].Text());
    }
    return out;
  }
  // Joins the update and creation times of the drive's rows into one text. Comparing two results
  // can reveal a row written again with the same user and role, which Rows cannot show.
  std::string Stamps(const Uuid& drive) {
    auto row = Db()->QueryRow(ctx_,
                              "SELECT COALESCE(string_agg(updated_at::text || created_at::text, ','), '') "
                              "FROM shared_drives_users_roles WHERE shared_drive_id = $1",
                              tvorm::ToString(drive));
    return row && *row ? std::string((**row)[0].Text()) : "";
  }
  void ClearJournal() { Ctl({{"cmd", "configsvc.journal.clear"}}); }

  std::unique_ptr<Connections> conns_;
  std::mutex mu_;
  std::set<std::string> locked_;
  bool lock_error_ = false;
};

// Ids of the roles that Make takes by name. The tests mix both forms, and the cases where nothing
// may change need them to stand for the same role.
const Uuid kEditor = model::RoleID("editor");
const Uuid kViewer = model::RoleID("viewer");

TEST_F(MembersTest, ReplacingMembersWritesOnlyWhatChanged) {
  const Uuid ann = AddUser("ann"), bob = AddUser("bob"), cy = AddUser("cy"), root = AddUser("root", true);
  // Creation stores a row for the administrator root as well; leaving administrators out is done
  // by ReplaceDriveUserMembers, which is why that row is deleted by hand before the next step.
  const model::SharedDrive d = Make("Team", {{ann, "editor"}, {bob, "viewer"}, {root, "viewer"}});
  ASSERT_EQ(Rows(d.id), (std::vector<std::string>{"ann editor", "bob viewer", "root viewer"}));

  // The same set, administrators left out: no share is written.
  ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM shared_drives_users_roles WHERE user_id = $1", tvorm::ToString(root)));
  ClearJournal();
  // root is passed with a role, but once administrators are left out the wanted set is ann as
  // editor and bob as viewer, exactly what is stored, so there is nothing to write.
  ASSERT_TRUE(conns_->ReplaceDriveUserMembers(ctx_, d.id, {{ann, kEditor}, {bob, kViewer}, {root, kEditor}}));
  EXPECT_EQ(Rows(d.id), (std::vector<std::string>{"ann editor", "bob viewer"}));
  EXPECT_TRUE(Requests("OP_SAMBA_SHAREUPDATE").empty());

  // A role changed, a member added, one dropped: the share follows in the same step.
  ASSERT_TRUE(conns_->ReplaceDriveUserMembers(ctx_, d.id, {{ann, kViewer}, {cy, kEditor}}));
  EXPECT_EQ(Rows(d.id), (std::vector<std::string>{"ann viewer", "cy editor"}));
  // The journal was last cleared before the previous call, so this one request covers both calls:
  // ann's new role, cy's new row and bob's removal together cost a single share update.
  EXPECT_EQ(Requests("OP_SAMBA_SHAREUPDATE").size(), 1u);

  // An administrator's own row goes.
  ASSERT_TRUE(Db()->Query(ctx_,
                          "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1, $2, $3)",
                          tvorm::ToString(d.id), tvorm::ToString(root), tvorm::ToString(kViewer)));
  // The wanted set without administrators equals the stored rows except for root's, so the only
  // difference is one row to delete.
  ASSERT_TRUE(conns_->ReplaceDriveUserMembers(ctx_, d.id, {{ann, kViewer}, {cy, kEditor}, {root, kViewer}}));
  EXPECT_EQ(Rows(d.id), (std::vector<std::string>{"ann viewer", "cy editor"}));

  // An unknown drive changes nothing.
  auto unknown = conns_->ReplaceDriveUserMembers(ctx_, tvorm::NewUuid(), {{ann, kEditor}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("get shared drive"), std::string::npos);
}

TEST_F(MembersTest, SameMembersLeaveTheRowsUntouched) {
  const Uuid ann = AddUser("ann"), bob = AddUser("bob");
  const model::SharedDrive d = Make("Team", {{ann, "editor"}, {bob, "viewer"}});
  const std::string before = Stamps(d.id);
  ClearJournal();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conns_->ReplaceDriveUserMembers(ctx_, d.id, {{ann, kEditor}, {bob, kViewer}}));
  }
  // The times are those from creation, so not even the first of the three calls may have rewritten
  // a row.
  EXPECT_EQ(Stamps(d.id), before);
  EXPECT_TRUE(Requests("OP_SAMBA_SHAREUPDATE").empty());
  EXPECT_TRUE(Requests("OP_SAMBA_SHAREDELETE").empty());
}

TEST_F(MembersTest, SettingOneRole) {
  const Uuid ann = AddUser("ann");
  const model::SharedDrive d = Make("Team");
  struct Step {
    Uuid role;
    Uuid want_previous;
    std::vector<std::string> want_rows;
  };
  // The steps share one drive and run in order, so each want_previous is the role the step before
  // left behind: nil, nil, editor, viewer.
  const std::vector<Step> steps = {
      {Uuid{}, Uuid{}, {}},  // nothing to remove: nothing done
      {kEditor, Uuid{}, {"ann editor"}},
      {kViewer, kEditor, {"ann viewer"}},
      {Uuid{}, kViewer, {}},
  };
  for (const auto& s : steps) {
    Uuid previous{};
    // previous lives outside the lambda so that it can be compared afterwards. Rows reads through
    // Db() and not through tx, so it is called only once the transaction has ended.
    ASSERT_TRUE(Db()->WithTx(ctx_, [&](pellix::database::Tx& tx) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(previous, SetUserDriveRole(tx, d.id, ann, s.role));
      return pellix::Ok();
    }));
    EXPECT_EQ(previous, s.want_previous);
    EXPECT_EQ(Rows(d.id), s.want_rows);
  }
}

TEST_F(MembersTest, NFSIsolationTakesTheShareAndTheQuotaAway) {
  const model::SharedDrive limited = Make("Limited", {}, 5);
  const model::SharedDrive open = Make("Open", {}, -1);
  ASSERT_TRUE(fs::exists(Installed(limited.id)));
  // ApplyNFSIsolation expects drives already marked as isolated, so the flag is set directly in
  // the table for both.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE shared_drives SET nfs_isolated = true"));
  ClearJournal();
  const Uuid missing = tvorm::NewUuid();
  auto st = conns_->ApplyNFSIsolation(ctx_, {limited.id, open.id, missing});
  ASSERT_FALSE(st) << "the unknown drive's share could not be deleted";
  // The joined error must name the drive that failed, while the checks below show that the two
  // real drives were still handled.
  EXPECT_NE(st.error().message().find("drive " + tvorm::ToString(missing)), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(Installed(limited.id)));
  EXPECT_FALSE(fs::exists(Installed(open.id)));
  // Limited goes from 5 to -1 and Open was at -1 from the start, which makes two rows but only one
  // quota request.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE quota = -1"), 2);
  auto quotas = Requests("OP_DRIVE_QUOTA_SET");
  ASSERT_EQ(quotas.size(), 1u) << "a drive without limit keeps its quota as it is";
  EXPECT_EQ(quotas[0].at("limit").as_string(), "none");
  EXPECT_EQ(quotas[0].at("path").as_string(), SharedDir("p1") + "/Limited");
  // The events are polled for, since they need not have reached the recorder when the call
  // returns. Each must carry quota -1, so the record sent is the one after the quota was lifted.
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& e : recorder_->Events()) {
      n += e.action == "update" && e.extras && e.extras->update_status && e.shared_drive.quota == -1;
    }
    return n == 2;
  }));
}

TEST_F(MembersTest, SmbAndNfsConnectionsAroundEncryption) {
  const model::SharedDrive team = Make("Team");
  const model::SharedDrive off = Make("Off");
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Off"}).status);

  ASSERT_TRUE(conns_->DisableSambaConnection(ctx_, "Team"));
  EXPECT_FALSE(fs::exists(Installed(team.id)));
  ASSERT_TRUE(conns_->EnableSambaConnection(ctx_, "Team"));
  EXPECT_TRUE(fs::exists(Installed(team.id)));
  ASSERT_TRUE(conns_->EnableSambaConnection(ctx_, "Off"));
  EXPECT_FALSE(fs::exists(Installed(off.id))) << "a deactivated drive gets no share";
  // An unknown name is an error for the SMB calls, whereas DisableNFSConnection below accepts it
  // as nothing to do.
  EXPECT_FALSE(conns_->EnableSambaConnection(ctx_, "Nobody"));
  EXPECT_FALSE(conns_->DisableSambaConnection(ctx_, "Nobody"));

  // NFS: nothing asked for a drive without rules or an unknown name.
  ClearJournal();
  ASSERT_TRUE(conns_->DisableNFSConnection(ctx_, "Team"));
  ASSERT_TRUE(conns_->DisableNFSConnection(ctx_, "Nobody"));
  EXPECT_TRUE(Requests("OP_NFS_EXPORT_CONFIG_DELETE").empty());
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO nfs_clients (name) VALUES ('10.0.0.0/8')"));
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO nfs_shared_drive_rules (shared_drive_id, client) VALUES ($1, '10.0.0.0/8')",
                          tvorm::ToString(team.id)));
  // The rule row alone installs no export, so one is put in place at the configuration service
  // directly; otherwise the first removal would fail as the second one does.
  drive_config::client::NFSExportConfig exported{.type = drive_config::client::NFSExportDriveType::kShared,
                                                 .id = tvorm::ToString(team.id),
                                                 .name = "Team",
                                                 .root_path = SharedDir("p1") + "/Team"};
  ASSERT_TRUE(env_.tvdc->NFSExportConfigUpdate(ctx_, exported));
  ASSERT_TRUE(conns_->DisableNFSConnection(ctx_, "Team"));
  EXPECT_EQ(Requests("OP_NFS_EXPORT_CONFIG_DELETE").size(), 1u);
  // The rule is still stored, so the call asks the service again instead of returning early, and
  // the service's refusal comes back as the error.
  auto again = conns_->DisableNFSConnection(ctx_, "Team");
  ASSERT_FALSE(again) << "the export is gone";
  EXPECT_NE(again.error().message().find("tvdc nfs export config delete err"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM nfs_shared_drive_rules"), 1) << "the rules stay";

  // After encryption the share follows the record; other drive kinds are left alone.
  ASSERT_TRUE(env_.tvdc->SambaShareDelete(ctx_, tvorm::ToString(team.id)));
  // The id is that of a shared drive but the path is a personal one: the path decides the kind, so
  // no share is made.
  ASSERT_TRUE(conns_->AfterEncryption(ctx_, team.id, *tvpath::NewPersonalDrivePath("p1", "ann")));
  EXPECT_FALSE(fs::exists(Installed(team.id)));
  ASSERT_TRUE(conns_->AfterEncryption(ctx_, team.id, *tvpath::NewSharedDrivePath("p1", "Team")));
  EXPECT_TRUE(fs::exists(Installed(team.id)));
  EXPECT_FALSE(conns_->AfterEncryption(ctx_, tvorm::NewUuid(), *tvpath::NewSharedDrivePath("p1", "X")));
}

TEST_F(MembersTest, AvailabilityCountsDoubtAsAvailable) {
  const model::SharedDrive team = Make("Team");
  const model::SharedDrive gone = Make("Gone");
  // Only the data folder goes; the drive folder around it stays, and the drive must still count as
  // unavailable.
  fs::remove_all(SharedDir("p1") + "/Gone/.data");
  struct Case {
    std::string name;
    Uuid id;
    bool locked, lock_error;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ready", team.id, false, false, true},
      {"data folder missing", gone.id, false, false, false},
      {"locked", team.id, true, false, false},
      {"lock state unknown", team.id, true, true, true},
      {"no such drive", tvorm::NewUuid(), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block releases mu_ before DriveAvailable runs. The lock callback takes the same mutex,
      // which is not recursive, so holding it any longer would hang the test.
      std::lock_guard lock(mu_);
      locked_.clear();
      if (c.locked) locked_.insert(tvorm::ToString(c.id));
      lock_error_ = c.lock_error;
    }
    EXPECT_EQ(conns_->DriveAvailable(ctx_, c.id), c.want);
  }
}

}  // namespace
}  // namespace tavix::shareddrive
