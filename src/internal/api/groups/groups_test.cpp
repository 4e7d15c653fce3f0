/*
 * Drives the group routes with request cases from text files, then checks what the requests left
 * behind: share rewrites and member reports for plain drives, stored jobs for ACL-managed ones.
 * GroupRoutes seeds users, groups and drives, builds a group service over a fake source and keeps
 * its follow-up calls in vectors. GroupACLRoutes runs that setup first and replaces the engine
 * with one that also has an ACL service. The assertions after RunFile count on exactly the
 * accepted changes in the named case file.
 */
#include "internal/api/groups/groups.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/acl/db/store.h"
#include "internal/acl/fake_test.h"
#include "internal/api/apitest/apitest.h"
#include "internal/group/fake_test.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::groups {
namespace {

using group::grouptest::FakeSource;
using group::grouptest::G;
using group::grouptest::U;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The group routes on the daemon's router over a migrated database; the console's groups
// come from a stand-in identity source, share rewrites and reports are recorded.
class GroupRoutes : public model::modeltest::MigratedTest {
 protected:
  // Builds from the data outwards: rows first, then the service over them, then the engine that
  // holds the service.
  void SetUp() override {
    MigratedTest::SetUp();
    for (auto [id, name] : {std::pair{manager_, "boss"}, {ann_, "ann"}, {bob_, "bob"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         S(model::kManagerGroupID), S(manager_));
    // Old grants and drives are removed so that Team and Stick are the only drives, and a grant
    // seen by a case was made by that case file.
    Exec("DELETE FROM groups_drives_roles");
    Exec("DELETE FROM shared_drives");
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') ON CONFLICT DO NOTHING");
    Exec("INSERT INTO shared_drives (id, name, type, quota, status, storage_pool_id) VALUES "
         "($1::uuid, 'Team', 'shared', 0, 'active', 'p1'), ($2::uuid, 'Stick', 'usb', 0, 'active', 'p1')",
         S(team_), S(stick_));
    // eng holds only ann and sales only bob, so a reported user tells which group a change
    // touched. nogroup_ is absent from the source and serves as an unknown group.
    source_->Set({G(eng_, "eng", {ann_}), G(sales_, "sales", {bob_})});
    svc_ = std::make_shared<group::Service>(group::Deps{.log = pellix::logger::Discard(),
                                                        .db = Db(),
                                                        .source = source_,
                                                        .provisioner = std::make_shared<group::grouptest::FakeProvisioner>()});
    // The refresh comes before SetFollowers, so nothing it sets off can land in rewrites_ or
    // reports_ and upset the counts.
    ASSERT_TRUE(svc_->RefreshGroups(pellix::Context::Background()));
    svc_->SetFollowers({.rewrite_share = [this](const pellix::Context&, const Uuid& d) -> pellix::Status {
                          rewrites_.push_back(d);
                          return pellix::Ok();
                        },
                        .report_assignments = [this](const std::vector<Uuid>& users) -> pellix::Status {
                          reports_.push_back(users);
                          return pellix::Ok();
                        }});
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {}, Handlers(std::make_shared<const Deps>(
                                       Deps{.log = pellix::logger::Discard(), .db = Db(), .groups = svc_, .filters = filters})));
  }

  // Load reads the whole folder and fills in the named ids; only the cases of the one file are
  // run. A failed load ends RunFile but not the calling test, whose own checks still run.
  void RunFile(const std::string& name) {
    std::map<std::string, std::string> vars{{"manager", S(manager_)}, {"ann", S(ann_)},     {"bob", S(bob_)},
                                            {"eng", S(eng_)},         {"sales", S(sales_)}, {"team", S(team_)},
                                            {"stick", S(stick_)},     {"nogroup", S(nogroup_)}, {"vault", S(vault_)},
                                            {"busy", S(busy_)}};
    auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "groups", vars);
    ASSERT_TRUE(cases) << cases.error().message();
    int ran = 0;
    for (const auto& c : *cases) {
      if (std::filesystem::path(c.file).filename() != name) continue;
      ++ran;
      // An empty string means the case passed. EXPECT rather than ASSERT lets the later cases run
      // after a failure.
      std::string failure = apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader);
      EXPECT_TRUE(failure.empty()) << failure;
    }
    // Without this count a misspelt file name would match no case and pass.
    EXPECT_GT(ran, 0) << name;
  }

  // The first digit tells the kind: 1 for users, 2 for groups, 3 for drives. vault_ and busy_ have
  // no rows until GroupACLRoutes inserts them.
  const Uuid manager_ = U("10000000-0000-4000-8000-000000000001"), ann_ = U("10000000-0000-4000-8000-000000000002"),
             bob_ = U("10000000-0000-4000-8000-000000000003"), eng_ = U("20000000-0000-4000-8000-000000000001"),
             sales_ = U("20000000-0000-4000-8000-000000000002"), nogroup_ = U("20000000-0000-4000-8000-00000000ffff"),
             team_ = U("30000000-0000-4000-8000-000000000001"), stick_ = U("30000000-0000-4000-8000-000000000002"),
             vault_ = U("30000000-0000-4000-8000-000000000003"), busy_ = U("30000000-0000-4000-8000-000000000004");
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<group::Service> svc_;
  std::vector<Uuid> rewrites_;
  std::vector<std::vector<Uuid>> reports_;
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(GroupRoutes, GroupDrivePermissions) {
  RunFile("drive_permissions.txt");
  // One rewrite of Team's share for the one accepted change; the USB grant has no share.
  EXPECT_EQ(rewrites_, std::vector<Uuid>{team_});
}

TEST_F(GroupRoutes, DriveGroupPermissions) {
  RunFile("group_permissions.txt");
  EXPECT_EQ(rewrites_, (std::vector<Uuid>{team_, team_}));
  // Stops the test before front() is called on an empty vector. Only the first report is compared:
  // bob is the one member of sales.
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front(), std::vector<Uuid>{bob_});
}


// The same routes with Advanced ACL on: Vault and Busy are ACL-managed, Busy has an update
// in flight, Team stays on roles. The ACL service runs over the real job store with a
// recorded SMB side.
class GroupACLRoutes : public GroupRoutes {
 protected:
  // The base setup has to run first: this one reuses svc_ with its recorders and the seeded pool
  // p1, and then replaces engine_.
  void SetUp() override {
    GroupRoutes::SetUp();
    Exec("DELETE FROM acl_jobs");
    // The upsert switches the service on even where the row already exists with enable false.
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) ON CONFLICT (id) DO UPDATE SET enable = true",
         S(model::kACLService.id));
    Exec("INSERT INTO shared_drives (id, name, type, quota, status, storage_pool_id, acl_type, rbac_projected_at) VALUES "
         "($1::uuid, 'Vault', 'shared', 0, 'active', 'p1', 'acl', now()), "
         "($2::uuid, 'Busy', 'shared', 0, 'active', 'p1', 'acl', now())",
         S(vault_), S(busy_));
    Exec("INSERT INTO group_rids (group_id, rid) VALUES ($1::uuid, 100000001) ON CONFLICT (group_id) DO UPDATE SET rid = 100000001",
         S(eng_));
    tvpath::SetHostRoot(root_.path().string());
    smb_->sds["/"] = tavix::acl::DACLOnly({tavix::acl::AdminFloorACE()});
    auto c = tavix::acl::fake::Wire(tavix::acl::db::NewStore(Db()), smb_, std::make_shared<tavix::acl::fake::Mapper>(),
                             std::make_shared<tavix::acl::fake::Accounts>(), std::make_shared<tavix::acl::fake::Shares>(),
                             std::make_shared<tavix::acl::fake::Groups>());
    auto made = tavix::acl::CoreService::New(std::move(c));
    ASSERT_TRUE(made) << made.error().message();
    acl_ = std::move(*made);
    // After the service started: it fails the jobs a previous run left in flight.
    Exec("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, source, started_at) "
         "VALUES ($1::uuid, 'aclUpdate', $2::uuid, 'in-progress', 'drive', 'user', now())",
         "40000000-0000-4000-8000-000000000001", S(busy_));
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {},
                      Handlers(std::make_shared<const Deps>(Deps{
                          .log = pellix::logger::Discard(), .db = Db(), .groups = svc_, .filters = filters, .acl = acl_})));
  }
  void TearDown() override {
    // acl_ is null when SetUp gave up before creating it. The service is stopped before the host
    // root is put back, so it does not go on working under a different root.
    if (acl_) acl_->Stop();
    tvpath::SetHostRoot("/");
  }
  // The jobs of the drive other than the one in flight from the start: (source, creator).
  std::vector<std::pair<std::string, std::string>> NewJobs(const Uuid& drive) {
    // coalesce turns a missing creator into an empty string, so a job without one can still be
    // compared. No order is asked for, which is enough for callers that expect one row or none.
    auto rows = Db()->Query(pellix::Context::Background(),
                            "SELECT source, coalesce(created_by::text, '') FROM acl_jobs WHERE drive_id = $1::uuid "
                            "AND id <> '40000000-0000-4000-8000-000000000001'",
                            S(drive));
    // A failed query gives an empty list too, so it must fail the test here, or the checks for no
    // jobs would pass on it.
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(std::string(r[0].Text()), std::string(r[1].Text()));
    }
    return out;
  }

  pellix::testing::TempDir root_;
  std::shared_ptr<tavix::acl::fake::RecordingSMB> smb_ = std::make_shared<tavix::acl::fake::RecordingSMB>();
  std::shared_ptr<tavix::acl::CoreService> acl_;
};

TEST_F(GroupACLRoutes, GroupDrivePermissions) {
  RunFile("drive_permissions_acl.txt");
  // The one accepted change on Vault rebuilt its group entries as a job of the manager's.
  EXPECT_EQ(NewJobs(vault_), (std::vector<std::pair<std::string, std::string>>{{"drive", S(manager_)}}));
  // Busy stays empty because its change is refused whole, and Team because it is not ACL-managed.
  EXPECT_TRUE(NewJobs(busy_).empty());
  EXPECT_TRUE(NewJobs(team_).empty());
}

}  // namespace
}  // namespace tavix::api::groups
