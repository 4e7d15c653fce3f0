#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>

#include "internal/acl/db/store.h"
#include "internal/acl/fake_test.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/register.h"
#include "internal/api/shareddrive/quiet_deps_test.h"
#include "internal/api/shareddrive/shareddrive.h"
#include "internal/model/service.h"
#include "internal/shareddrive/fixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/eventually.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::shareddrive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The user drive-permission routes over a real shared-drive manager and the simulator's
// identity service. Team (ann editor), Lab and Old (deactivated) lie on the console's
// own pool p1; Found lies on p2, a pool found on disks from elsewhere.
class UserDrivePermissionsTest : public tavix::shareddrive::sdtest::SharedDriveTest {
 protected:
  void SetUp() override {
    SharedDriveTest::SetUp();
    ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') "
                                  "ON CONFLICT DO NOTHING"));
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM storage_pools WHERE id = 'p2'"));
    ASSERT_TRUE(Db()->Query(ctx_, "UPDATE services SET enable = false WHERE id = $1::uuid", S(model::kACLService.id)));
    boss_ = AddBoth("boss", true);
    max_ = AddBoth("max", true);
    ann_ = AddBoth("ann");
    cid_ = AddBoth("cid");
    dee_ = AddUser("dee");
    Ctl({{"cmd", "user.add"}, {"user", {{"id", S(dee_)}, {"username", "dee"}, {"status", "deactivated"}}}});
    team_ = MakeDrive("Team", {{ann_, "editor"}});
    lab_ = MakeDrive("Lab", {});
    old_ = MakeDrive("Old", {});
    found_ = MakeDrive("Found", {}, "p2");
    ASSERT_TRUE(Db()->Query(ctx_, "UPDATE shared_drives SET status = 'deactivated' WHERE id = $1", S(old_)));

    const int port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64());
    auto deps = std::make_shared<Deps>();
    deps->log = pellix::logger::Discard();
    deps->db = Db();
    deps->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = port, .host = "127.0.0.1"});
    deps->drives = mgr_;
    deps->events = events_;
    deps->acl = [this] { return acl_; };
    deps_ = deps;
    sdapitest::QuietCollaborators(*deps, client_);
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {}, UserDrivePermissionHandlers(deps, filters));
  }
  void TearDown() override {
    engine_.reset();  // joins the background publications
    if (acl_) acl_->Stop();
    SharedDriveTest::TearDown();
  }

  Uuid AddBoth(const std::string& username, bool manager = false) {
    const Uuid id = AddUser(username, manager);
    Ctl({{"cmd", "user.add"},
         {"user", {{"id", S(id)}, {"username", username}, {"first_name", username}, {"last_name", "Doe"}}}});
    return id;
  }
  Uuid MakeDrive(const std::string& name, std::vector<tavix::shareddrive::MemberRole> members,
                 const std::string& pool = "p1") {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = -1, .members = std::move(members), .create_tvdc_drive = true,
                                 .storage_pool_id = pool});
    EXPECT_TRUE(d) << d.error().message();
    return d ? d->id : Uuid{};
  }

  std::map<std::string, std::string> Vars() const {
    return {{"boss", S(boss_)}, {"max", S(max_)},   {"ann", S(ann_)},     {"cid", S(cid_)},
            {"dee", S(dee_)},   {"team", S(team_)}, {"lab", S(lab_)},     {"old", S(old_)},
            {"found", S(found_)}, {"vault", S(vault_)}, {"busy", S(busy_)},
            {"nodrive", "30000000-0000-4000-8000-00000000ffff"}};
  }
  void RunFile(const std::string& name) {
    auto cases = apitest::Load(fs::path(TAVIX_SHAREDDRIVE_TESTDATA) / "userperms", Vars());
    ASSERT_TRUE(cases) << cases.error().message();
    int ran = 0;
    for (const auto& c : *cases) {
      if (fs::path(c.file).filename() != name) continue;
      ++ran;
      std::string failure = apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader);
      EXPECT_TRUE(failure.empty()) << failure;
    }
    EXPECT_GT(ran, 0) << name;
  }

  // "<legacy type or -> <catalogue message> <drive> <role text>" of every reported event.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const auto& e : events_->Entries()) {
      const auto& d = e.catalogue.data;
      auto text = [&](const char* k) { return d.contains(k) ? std::string(d.at(k).as_string()) : std::string("."); };
      out.push_back((e.legacy ? e.legacy->type : std::string("-")) + " " + e.catalogue.message + " " +
                    text("sharedDrive") + " " + text("role"));
    }
    return out;
  }
  // The user's role on the drive ("" for none).
  std::string RoleOf(const Uuid& user, const Uuid& drive) {
    auto row = Db()->QueryRow(ctx_,
                              "SELECT r.name FROM shared_drives_users_roles AS sur JOIN roles AS r ON r.id = sur.role_id "
                              "WHERE sur.user_id = $1::uuid AND sur.shared_drive_id = $2::uuid",
                              S(user), S(drive));
    EXPECT_TRUE(row);
    return row && *row ? std::string((**row)[0].Text()) : std::string();
  }
  // The members before of the drive's last "update" event, as "name:role", sorted.
  // How many change events of the drive's members have been published so far.
  std::size_t MemberUpdates(const std::string& drive) {
    std::size_t n = 0;
    for (const auto& e : recorder_->Events()) {
      if (e.action == "update" && e.shared_drive.name == drive && e.extras && e.extras->update_members) ++n;
    }
    return n;
  }
  std::vector<std::string> MembersBefore(const std::string& drive) {
    std::vector<std::string> out;
    for (const auto& e : recorder_->Events()) {
      if (e.action != "update" || e.shared_drive.name != drive || !e.extras || !e.extras->update_members) continue;
      out.clear();
      for (const auto& m : e.extras->update_members->original_members) out.push_back(m.user.username + ":" + m.role);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Share(const Uuid& drive) {
    std::ifstream in(Installed(drive));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Uuid boss_, max_, ann_, cid_, dee_, team_, lab_, old_, found_, vault_, busy_;
  std::shared_ptr<userservice::RecordingEventCenter> events_ = std::make_shared<userservice::RecordingEventCenter>();
  std::shared_ptr<tavix::acl::CoreService> acl_;
  std::shared_ptr<const Deps> deps_;
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(UserDrivePermissionsTest, RoleBasedCases) { RunFile("1-roles.txt"); }

// A role changed from one name to another is reported as a revocation and a grant, the
// share follows, and the drive's change event carries the members as they were.
TEST_F(UserDrivePermissionsTest, ARoleChangeReportsBothAndPublishesTheMembersBefore) {
  auto post = [&](const std::string& body) {
    apitest::Case c{.method = "POST", .target = "/api/v2/users/" + S(cid_) + "/drive-permissions",
                    .headers = {{"X-UserId", S(boss_)}}, .body = body, .status = 204};
    return apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader);
  };
  const std::string team = S(team_);
  struct Step {
    std::string name, body;
    std::vector<std::string> events;  // reported by this step
    std::size_t applied;              // entries applied, one change event each
    std::vector<std::string> before;  // Team's members before, as published; empty: not compared
  } steps[] = {
      {"granted",
       R"({"drivePermissions": [{"driveId": ")" + team + R"(", "role": "viewer"}]})",
       {"sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Team Viewer"},
       1,
       {"ann:editor"}},
      {"changed",
       R"({"drivePermissions": [{"driveId": ")" + team + R"(", "role": "editor"}]})",
       {"sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 Team Viewer",
        "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Team Editor"},
       1,
       {"ann:editor", "cid:viewer"}},
      {"revoked",
       R"({"revokeDriveIds": [")" + team + R"("]})",
       {"sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 Team Editor"},
       1,
       {"ann:editor", "cid:editor"}},
      // Both entries run in order; a name that is none of the four roles removes the role
      // and grants nothing.
      {"set, then an unknown name",
       R"({"drivePermissions": [{"driveId": ")" + team + R"(", "role": "viewer"}, {"driveId": ")" + team +
           R"(", "role": "boss"}]})",
       {"sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Team Viewer",
        "sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 Team Viewer"},
       2,
       {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto seen = events_->Entries().size();
    // Counted by the drive's own member changes: events of the set-up may still be arriving.
    const auto published = MemberUpdates("Team");
    ASSERT_EQ(post(s.body), "");
    auto all = Events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()), s.events);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return MemberUpdates("Team") >= published + s.applied; }));
    if (!s.before.empty()) {
      EXPECT_EQ(MembersBefore("Team"), s.before);
    }
  }
  EXPECT_EQ(RoleOf(cid_, team_), "");
  EXPECT_EQ(Share(team_).find("\"cid\""), std::string::npos) << Share(team_);
}

// The same routes with Advanced ACL on. Vault and Busy are ACL-managed (Busy has an
// update in flight), Team stays on roles. The ACL service runs over the real job store
// with a recorded SMB side; cid maps to a local account with a shadow account.
class UserDrivePermissionsACLTest : public UserDrivePermissionsTest {
 protected:
  void SetUp() override {
    UserDrivePermissionsTest::SetUp();
    vault_ = MakeDrive("Vault", {});
    busy_ = MakeDrive("Busy", {});
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM acl_jobs"));
    ASSERT_TRUE(Db()->Query(ctx_,
                            "INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) "
                            "ON CONFLICT (id) DO UPDATE SET enable = true",
                            S(model::kACLService.id)));
    ASSERT_TRUE(Db()->Query(ctx_,
                            "UPDATE shared_drives SET acl_type = 'acl', rbac_projected_at = now() "
                            "WHERE id = ANY($1::uuid[])",
                            "{" + S(vault_) + "," + S(busy_) + "}"));
    smb_->sds["/"] = tavix::acl::DACLOnly({tavix::acl::AdminFloorACE()});
    accounts_->users["cid"] = 2001;
    mapper_->uid_to_sid[2001] = *tavix::acl::ntacl::ParseSID(kCidSID);
    auto c = tavix::acl::fake::Wire(tavix::acl::db::NewStore(Db()), smb_, mapper_, accounts_,
                                    std::make_shared<tavix::acl::fake::Shares>(),
                                    std::make_shared<tavix::acl::fake::Groups>());
    auto shadows = std::make_shared<tavix::acl::fake::Shadows>();
    shadows->sids[cid_] = *tavix::acl::ntacl::ParseSID(kCidShadowSID);
    c.shadows = shadows;
    auto made = tavix::acl::CoreService::New(std::move(c));
    ASSERT_TRUE(made) << made.error().message();
    acl_ = std::move(*made);
    // After the service started: it fails the jobs a previous run left in flight.
    ASSERT_TRUE(Db()->Query(ctx_,
                            "INSERT INTO acl_jobs (id, type, drive_id, status, target_type, source, started_at) "
                            "VALUES ($1::uuid, 'aclUpdate', $2::uuid, 'in-progress', 'drive', 'user', now())",
                            std::string(kBusyJob), S(busy_)));
  }
  // The jobs of the drive other than the one in flight from the start: (source, creator).
  std::vector<std::pair<std::string, std::string>> NewJobs(const Uuid& drive) {
    auto rows = Db()->Query(ctx_,
                            "SELECT source, coalesce(created_by::text, '') FROM acl_jobs WHERE drive_id = $1::uuid "
                            "AND id <> $2::uuid",
                            S(drive), std::string(kBusyJob));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(std::string(r[0].Text()), std::string(r[1].Text()));
    }
    return out;
  }
  // The SIDs holding an explicit entry on the drive root as the SMB side has it now.
  std::vector<std::string> RootSIDs() {
    std::lock_guard lock(smb_->mu);
    std::vector<std::string> out;
    for (const auto& a : smb_->sds["/"].dacl.aces) out.push_back(a.sid.String());
    std::sort(out.begin(), out.end());
    return out;
  }

  static constexpr std::string_view kBusyJob = "40000000-0000-4000-8000-000000000001";
  static constexpr std::string_view kCidSID = "S-1-5-21-100-200-300-1001";
  static constexpr std::string_view kCidShadowSID = "S-1-5-21-100-200-300-3001";
  std::shared_ptr<tavix::acl::fake::RecordingSMB> smb_ = std::make_shared<tavix::acl::fake::RecordingSMB>();
  std::shared_ptr<tavix::acl::fake::Mapper> mapper_ = std::make_shared<tavix::acl::fake::Mapper>();
  std::shared_ptr<tavix::acl::fake::Accounts> accounts_ = std::make_shared<tavix::acl::fake::Accounts>();
};

TEST_F(UserDrivePermissionsACLTest, ACLManagedDrives) {
  RunFile("2-acl.txt");
  // Only the last of Vault's two entries was applied: one role, one job of the manager's,
  // one grant reported; the busy drive is untouched and Team took its role.
  EXPECT_EQ(RoleOf(cid_, vault_), "editor");
  EXPECT_EQ(NewJobs(vault_), (std::vector<std::pair<std::string, std::string>>{{"drive", S(boss_)}}));
  EXPECT_TRUE(NewJobs(busy_).empty());
  EXPECT_EQ(RoleOf(cid_, busy_), "");
  EXPECT_EQ(RoleOf(cid_, team_), "viewer");
  EXPECT_EQ(Events(), (std::vector<std::string>{"sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Team Viewer",
                                                "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 Vault Editor"}));
  // The job gave the root the entries of cid's account and of its shadow account.
  auto want = std::vector<std::string>{tavix::acl::AdminFloorACE().sid.String(), std::string(kCidSID),
                                       std::string(kCidShadowSID)};
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(pellix::testing::Eventually([&] { return RootSIDs() == want; })) << fmt::format("{}", fmt::join(RootSIDs(), " "));
}

// The older user routes change roles on ACL-managed drives the same way: the entries
// follow the roles, and a drive with an ACL job in flight keeps its roles.
TEST_F(UserDrivePermissionsACLTest, TheOlderUserRoutesKeepEntriesAndRolesTogether) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (auto& r : SharedDriveRoutes(deps_)) {
    if (r.handler == "addUserSharedDrives") api->POST(r.api.path, r.api.handler);
    if (r.handler == "updateUserSharedDrives") api->PUT(r.api.path, r.api.handler);
  }
  auto call = [&](const std::string& method, const std::string& body) {
    auto r = pellix::http::httptest::NewRequest(method, "/api/v1/users/" + S(cid_) + "/shared-drives", body);
    r.headers.Set("X-UserId", S(boss_));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router->Router()->AsHandler()(w, r);
    return w.code();
  };
  EXPECT_EQ(call("POST", R"([{"id": ")" + S(vault_) + R"(", "role": "viewer"}])"), 200);
  EXPECT_EQ(RoleOf(cid_, vault_), "viewer");
  EXPECT_EQ(NewJobs(vault_), (std::vector<std::pair<std::string, std::string>>{{"drive", S(boss_)}}));
  EXPECT_EQ(call("POST", R"([{"id": ")" + S(busy_) + R"(", "role": "viewer"}])"), 500);
  EXPECT_EQ(RoleOf(cid_, busy_), "");
  EXPECT_EQ(call("PUT", R"([{"id": ")" + S(busy_) + R"(", "role": "editor"}, {"id": ")" + S(team_) +
                            R"(", "role": "editor"}])"),
            500);
  EXPECT_EQ(RoleOf(cid_, busy_), "");
  EXPECT_EQ(RoleOf(cid_, team_), "editor");
}

// A drive made with entries of its own gets them on its root; without advanced ACLs, or
// with an entry that names no drive principal, nothing is made.
TEST_F(UserDrivePermissionsACLTest, ADriveMadeWithItsOwnEntries) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (auto& r : SharedDriveRoutes(deps_)) {
    if (r.handler == "createSharedDrive") api->POST(r.api.path, r.api.handler);
  }
  auto create = [&](const std::string& name, const std::string& principal) {
    const std::string body = R"({"name": ")" + name + R"(", "quota": 5, "storagePoolId": "p1", "members": [{"id": ")" +
                             S(cid_) + R"(", "role": "editor"}], "acl": {"aces": [{"principal": )" + principal +
                             R"(, "type": "allow", "mask": {"listReadData": true, "traverseExecute": true}, )"
                             R"("flags": {"objectInherit": true, "containerInherit": true}}]}})";
    auto r = pellix::http::httptest::NewRequest("POST", "/api/v1/shared", body);
    r.headers.Set("X-UserId", S(boss_));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router->Router()->AsHandler()(w, r);
    return std::pair<int, std::string>{w.code(), w.body()};
  };
  auto [code, body] = create("Made", R"({"kind": "user", "id": ")" + S(cid_) + R"("})");
  ASSERT_EQ(code, 201) << body;
  auto made = mgr_->GetSharedDrive(ctx_, "Made");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->acl_type, "acl");
  const auto sids = RootSIDs();
  EXPECT_NE(std::find(sids.begin(), sids.end(), std::string(kCidSID)), sids.end()) << fmt::format("{}", fmt::join(sids, " "));
  EXPECT_NE(std::find(sids.begin(), sids.end(), std::string(kCidShadowSID)), sids.end());
  std::tie(code, body) = create("Refused", R"({"sid": "S-1-5-32-545"})");
  EXPECT_EQ(code, 400) << body;
  EXPECT_FALSE(mgr_->GetSharedDrive(ctx_, "Refused"));
}

TEST_F(UserDrivePermissionsTest, EntriesOfANewDriveNeedAdvancedACLs) {
  auto router = pellix::http::router::New("");
  auto api = router->SubRouter("/api");
  for (auto& r : SharedDriveRoutes(deps_)) {
    if (r.handler == "createSharedDrive") api->POST(r.api.path, r.api.handler);
  }
  const std::string body = R"({"name": "Made", "quota": 5, "storagePoolId": "p1", "members": [], "acl": {"aces": [)"
                           R"({"principal": {"kind": "user", "id": ")" + S(cid_) +
                           R"("}, "type": "allow", "mask": {"listReadData": true}}]}})";
  auto r = pellix::http::httptest::NewRequest("POST", "/api/v1/shared", body);
  r.headers.Set("X-UserId", S(boss_));
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  router->Router()->AsHandler()(w, r);
  EXPECT_EQ(w.code(), 422) << w.body();
  EXPECT_NE(w.body().find("ACL_NOT_ENABLED"), std::string::npos) << w.body();
  EXPECT_FALSE(mgr_->GetSharedDrive(ctx_, "Made"));
}

}  // namespace
}  // namespace tavix::api::shareddrive
