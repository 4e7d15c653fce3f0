/*
 * Tests how ACL errors become HTTP answers, two string helpers, and the ACL routes end to end. The
 * helpers and the error mapping are checked on fixed values. The route tests share a fixture that
 * pairs the real store and service with a fake SMB side, whose descriptor map the tests fill by
 * hand, and with job and drive rows written straight into the database. Requests enter through the
 * engine, signed in from a header. One route test replays cases loaded from a data directory; the
 * other swaps in an engine whose activity callback records what it is told.
 */
#include "internal/api/acl/acl.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "internal/acl/db/store.h"
#include "internal/acl/fake_test.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/basic.h"
#include "internal/model/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::api::acl {
namespace {

namespace core = tavix::acl;
namespace ntacl = tavix::acl::ntacl;

// Ids are bound as text and cast with ::uuid in the SQL; the same text serves as header value and
// case variable.
std::string S(const model::Uuid& id) { return tvorm::ToString(id); }
// Permission changes a test does not look at are recorded nowhere.
void NoActivity(const std::string&, const core::Ref&, const PermissionActivity&) {}

// A 4xx answer keeps the error's own message, which tells the caller what was wrong. A 5xx answer
// gets one fixed text, so an address or a database message inside the error does not reach the
// client, while the code may still be a specific one, as with 503 and 507.
TEST(ACLErrToHTTPErr, EachCodeItsStatusAndTheMessageHiddenFrom500) {
  struct Case {
    pellix::Error err;
    HTTPErr want;
  };
  // Three rows show the fallbacks. A code outside the mapping ("ACL_DENIED") and an error without
  // a code both end as 500 ACL_INTERNAL. A wrapped error keeps the code of its cause and gains the
  // prefix in its text: "load" around "user not found" gives 404 with "load: user not found".
  const Case cases[] = {
      {core::NewError(core::kBadRequest, "invalid role \"x\""), {400, "ACL_BAD_REQUEST", "invalid role \"x\""}},
      {core::NewErrorCode("ACL_DENIED", "permission denied"), {500, "ACL_INTERNAL", "ACL backend error"}},
      {core::NewError(core::kNotFound, "job not found"), {404, "ACL_NOT_FOUND", "job not found"}},
      {core::NewError(core::kBusy, "busy"), {409, "ACL_BUSY", "busy"}},
      {core::NewError(core::kWormRetention, "kept"), {409, "ACL_WORM_RETENTION", "kept"}},
      {core::NewError(core::kDriveStateConflict, "rbac"), {409, "DRIVE_ACL_STATE_CONFLICT", "rbac"}},
      {core::NewError(core::kNotEnabled, "off"), {422, "ACL_NOT_ENABLED", "off"}},
      {core::NewError(core::kNothingToMigrate, "no shared drives need migration"),
       {422, "ACL_NOTHING_TO_MIGRATE", "no shared drives need migration"}},
      {core::NewError(core::kNotSupported, "no"), {422, "NOT_SUPPORTED", "no"}},
      {core::NewError(core::kDriveMigrating, "wait"), {423, "DRIVE_MIGRATING", "wait"}},
      {core::NewError(core::kDriveUnavailable, "locked"), {423, "DRIVE_UNAVAILABLE", "locked"}},
      {core::NewError(core::kBackendUnavailable, "smbd down at 10.0.0.1"), {503, "ACL_BACKEND_UNAVAILABLE", "ACL backend error"}},
      {core::NewError(core::kNoSpace, "3 MiB"), {507, "ACL_NO_SPACE", "ACL backend error"}},
      {core::NewError(core::kInternal, "pq: secret detail"), {500, "ACL_INTERNAL", "ACL backend error"}},
      {pellix::Error("plain failure"), {500, "ACL_INTERNAL", "ACL backend error"}},
      {pellix::Wrapf(core::NewError(core::kNotFound, "user not found"), "load"), {404, "ACL_NOT_FOUND", "load: user not found"}},
  };
  for (const auto& c : cases) {
    // All rows share one expectation line, so the trace is what tells which row failed.
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(ACLErrToHTTPErr(c.err), c.want);
  }
}

TEST(SplitCSV, TrimsAndDropsEmptyItems) {
  EXPECT_THAT(SplitCSV(""), ::testing::IsEmpty());
  // The middle item is a single blank: trimming makes it empty, and then it is dropped like the
  // items of ",,".
  EXPECT_THAT(SplitCSV(" aclUpdate , ,aclReplace "), ::testing::ElementsAre("aclUpdate", "aclReplace"));
  EXPECT_THAT(SplitCSV(",,"), ::testing::IsEmpty());
}

TEST(TruncateUTF8, CutsAtACharacterBoundary) {
  const std::string name = std::string(192, 'a') + "\xc3\xa9\xc3\xa9";  // 192 bytes, then two 2-byte characters
  // Byte 193 is the second half of the first two-byte character. Cutting there would leave a lone
  // lead byte, so the result falls back to 192 bytes, whereas a limit of 194 ends exactly behind
  // that character.
  EXPECT_EQ(TruncateUTF8(name, 193), std::string(192, 'a'));
  EXPECT_EQ(TruncateUTF8(name, 194), std::string(192, 'a') + "\xc3\xa9");
  EXPECT_EQ(TruncateUTF8("short", 193), "short");
}

// The ACL routes over a migrated database, the real ACL store and a service whose SMB
// side and directory are fakes.
class ACLRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Tests insert drives and jobs under fixed ids with no conflict clause, so rows left by an
    // earlier test would make the inserts fail. The pool, service and user rows below tolerate
    // being there already.
    for (const char* t : {"acl_jobs", "groups_users", "shared_drives"}) Exec(fmt::format("DELETE FROM {}", t));
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') ON CONFLICT DO NOTHING");
    // The conflict branch sets enable again, so the service is on for each test even if its row
    // exists and was switched off.
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) ON CONFLICT (id) DO UPDATE SET enable = true",
         S(model::kACLService.id));
    // The host root is a process-wide setting: it points into this test's temporary directory
    // until TearDown puts "/" back.
    tvpath::SetHostRoot(root_.path().string());
    for (const auto& [id, name] : {std::pair{manager_, "mia"}, std::pair{editor_, "eddie"}, std::pair{other_, "otto"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING", S(id), name);
    }
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager_));
    // The callback captures the fixture and reads svc_ when it is called, not now. That is why the
    // filters can be built before the service exists, and why no request may be served until svc_
    // is set below.
    auto filters = std::make_shared<const Filters>(FilterDeps{
        .log = pellix::logger::Discard(), .db = Db(), .acl_managed = [this](const pellix::Context& ctx, const model::Uuid& id) -> pellix::Result<bool> {
          PX_ASSIGN_OR_RETURN(auto st, svc_->State(ctx, core::Ref{id, "", false}));
          // A drive also counts as ACL-managed while its status is anything but idle, even if its
          // state is not kACL at that moment.
          return st.state == core::State::kACL || st.status != core::Status::kIdle;
        }});
    // eddie has an SMB account; the others do not.
    auto mapper = std::make_shared<core::fake::Mapper>();
    auto accounts = std::make_shared<core::fake::Accounts>();
    accounts->users["eddie"] = 2002;
    // The fake mapper keeps the two directions as separate maps, so both are filled and have to
    // mirror each other: 2002 to the SID, and the SID back to 2002.
    mapper->uid_to_sid[2002] = *ntacl::ParseSID("S-1-5-21-100-200-300-1002");
    mapper->sid_to_uid["S-1-5-21-100-200-300-1002"] = 2002;
    auto c = core::fake::Wire(core::db::NewStore(Db()), smb_, mapper, accounts,
                              std::make_shared<core::fake::Shares>(), std::make_shared<core::fake::Groups>());
    auto svc = core::CoreService::New(std::move(c));
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
    engine_ =
        NewTree(filters, {},
                Handlers(std::make_shared<const Deps>(Deps{
                    .filters = filters, .db = Db(), .svc = svc_, .log = pellix::logger::Discard(), .activity = NoActivity})));
  }
  void TearDown() override {
    // svc_ is null if SetUp stopped at its assertion; GoogleTest runs TearDown in that case too.
    if (svc_) svc_->Stop();
    tvpath::SetHostRoot("/");
  }
  void AddDrive(const std::string& id, const std::string& name) {
    // acl_type is not named here, so the drive takes the column's default. Tests that need an
    // ACL-managed drive update the row afterwards.
    Exec("INSERT INTO shared_drives (id, name, type, status, storage_pool_id, quota) "
         "VALUES ($1::uuid, $2, 'shared', 'active', 'p1', -1)",
         id, name);
  }
  // Ledger's root and its folder "docs", which holds one entry for everyone.
  void LedgerEntries() {
    ntacl::ACE everyone;
    // With both flags set, files as well as folders below "docs" inherit the entry.
    everyone.flags = ntacl::ACEFlags(ntacl::kObjectInherit | ntacl::kContainerInherit);
    everyone.mask = ntacl::kMaskRead;
    // S-1-1-0 is the well-known SID of Everyone.
    everyone.sid = *ntacl::ParseSID("S-1-1-0");
    // The keys of the fake's map are paths within a share and name no drive.
    smb_->sds["/"] = core::DACLOnly({core::AdminFloorACE()});
    smb_->sds["/docs"] = core::DACLOnly({everyone});
  }
  void AddJob(const std::string& id, const std::string& type, const std::string& drive, const std::string& status,
              const std::string& source = "") {
    // The end time is formatted into the statement because it is either a quoted literal or the
    // bare word NULL: a terminal status gets the fixed time, any other gets NULL. The values a
    // caller passes are bound as parameters. Fixed times keep the answers the same from run to
    // run.
    Exec(fmt::format("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, source, started_at, finished_at) "
                     "VALUES ($1::uuid, $2, $3::uuid, $4, 'drive', $5, '2026-01-02T03:04:05Z', {})",
                     core::IsTerminalStatus(status) ? "'2026-01-02T04:00:00Z'" : "NULL"),
         id, type, drive, status, source);
  }

  const model::Uuid manager_ = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000a1");
  const model::Uuid editor_ = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000a2");
  const model::Uuid other_ = *tvorm::ParseUuid("10000000-0000-4000-8000-0000000000a3");
  // Declared ahead of the service and the engine, so the directory is destroyed after them.
  pellix::testing::TempDir root_;
  // Made with the fixture, before SetUp hands it to the service. The fixture keeps its own
  // pointer, so a test can still change the descriptors after the wiring.
  std::shared_ptr<core::fake::RecordingSMB> smb_ = std::make_shared<core::fake::RecordingSMB>();
  std::shared_ptr<core::CoreService> svc_;
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(ACLRoutes, Cases) {
  const std::string projects = "20000000-0000-4000-8000-000000000001";
  const std::string archive = "20000000-0000-4000-8000-000000000002";
  AddDrive(projects, "Projects");
  AddDrive(archive, "Archive");
  const std::string ledger = "20000000-0000-4000-8000-000000000003";
  AddDrive(ledger, "Ledger");
  const std::string vault = "20000000-0000-4000-8000-000000000004";
  AddDrive(vault, "Vault");
  // Ledger and Vault become ACL-managed directly in the table, without a migration job; Projects
  // and Archive stay as inserted.
  for (const auto& id : {ledger, vault}) {
    Exec("UPDATE shared_drives SET acl_type = 'acl', rbac_projected_at = now() WHERE id = $1::uuid", id);
  }
  // The stored status words are not the answered ones: the table holds "in-progress" and
  // "partially-successful", where the answers list "running" and "partiallySucceeded".
  AddJob("30000000-0000-4000-8000-000000000001", "driveMigration", projects, "succeeded");
  AddJob("30000000-0000-4000-8000-000000000002", "driveMigration", archive, "failed");
  AddJob("30000000-0000-4000-8000-000000000003", "aclUpdate", projects, "in-progress");
  AddJob("30000000-0000-4000-8000-000000000004", "aclReplace", archive, "partially-successful", "group");
  // eddie's update left an error list behind.
  const std::string listed = "30000000-0000-4000-8000-000000000005";
  // Written out here because AddJob sets neither the creator nor the path of the error list.
  Exec("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, source, created_by, error_list_path, started_at, "
       "finished_at) VALUES ($1::uuid, 'aclUpdate', $2::uuid, 'partially-successful', 'folder', 'user', $3::uuid, $4, "
       "'2026-01-02T03:04:05Z', '2026-01-02T04:00:00Z')",
       listed, archive, S(editor_), listed + "/errors.csv");
  const std::string list = core::ErrorListPath("p1", core::ErrorListRelPath(*tvorm::ParseUuid(listed)));
  // An ofstream does not create missing directories, so the parent has to exist first.
  std::filesystem::create_directories(std::filesystem::path(list).parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before any
  // request can read the file.
  std::ofstream(list) << "path,code,reason\n/docs/a,ACL_INTERNAL,failed\n";
  LedgerEntries();
  std::map<std::string, std::string> vars{
      {"manager", S(manager_)}, {"editor", S(editor_)}, {"projects", projects}, {"archive", archive}, {"ledger", ledger}, {"vault", vault}, {"other", S(other_)}};
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "acl", vars);
  ASSERT_TRUE(cases) << cases.error().message();
  // Without this check a directory with no cases would pass without testing anything.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    // The cases run one after another on the same database and fakes, with no reset between them,
    // so what one case writes is there for the next. An empty string means the case passed; a
    // failure does not stop the rest.
    std::string failure = apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader);
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

// Writes through the item routes are the permission activities of their items, once they
// succeeded: the entries written, a replace of the permissions below, an inheritance switch.
TEST_F(ACLRoutes, WritesAreRecordedAsPermissionActivities) {
  const std::string ledger = "20000000-0000-4000-8000-000000000003";
  AddDrive(ledger, "Ledger");
  Exec("UPDATE shared_drives SET acl_type = 'acl', rbac_projected_at = now() WHERE id = $1::uuid", ledger);
  LedgerEntries();
  auto root = svc_->Drives().Resolve(pellix::Context::Background(), core::Ref{*tvorm::ParseUuid(ledger), "", false});
  ASSERT_TRUE(root) << root.error().message();
  // Gives "docs" a real folder with one file at the place the drive resolves to, so the replace
  // below has a child to work on.
  std::filesystem::create_directories(std::filesystem::path(root->fs_path) / "docs");
  std::ofstream(std::filesystem::path(root->fs_path) / "docs/a.txt") << "a";
  struct Seen {
    std::string user;
    core::Ref ref;
    PermissionActivity change;
  };
  // The PUT is recorded when its job succeeds, after the answer, so the callback can run on
  // another thread than the test.
  std::mutex mu;
  std::vector<Seen> seen;
  auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  Deps deps{.filters = filters, .db = Db(), .svc = svc_, .log = pellix::logger::Discard()};
  deps.activity = [&](const std::string& user, const core::Ref& ref, const PermissionActivity& change) {
    std::lock_guard lock(mu);
    seen.push_back({user, ref, change});
  };
  // Takes the place of the engine from SetUp, whose callback drops the activities; the service
  // behind it stays the same.
  engine_ = NewTree(filters, {}, Handlers(std::make_shared<const Deps>(std::move(deps))));
  auto serve = [&](const std::string& method, const std::string& body) {
    auto r = pellix::http::httptest::NewRequest(method, "/api/v2/drives/" + ledger + "/files/docs/acl", body);
    r.headers.Set("X-UserId", S(manager_));
    // The request does not go through apitest::Run here, so the sign-in step is called by hand
    // before serving.
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->ServeHTTP(w, r);
    EXPECT_LT(w.code(), 300) << w.body();
    return w.code();
  };

  ASSERT_EQ(serve("PATCH", R"({"acl": {"inheritanceEnabled": false}})"), 200);
  {
    // The lock is confined to this block: were it still held during the PUT, the callback would
    // wait for it and the second activity could never arrive. No polling is needed here, as the
    // switch is recorded by the time the PATCH has answered 200.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, S(manager_));
    EXPECT_EQ(seen[0].ref.file_path, "docs");
    EXPECT_EQ(seen[0].change.inheritance, std::optional<bool>(false));
    EXPECT_TRUE(seen[0].change.entries.empty());
  }
  ASSERT_EQ(serve("PUT", R"({"aces": [{"principal": {"kind": "user", "id": ")" + S(editor_) +
                                R"("}, "type": "deny", "mask": {"listReadData": true}, "flags": {"objectInherit": true}}],
                  "propagation": {"mode": "replaceChildren"}})"),
            202);
  // The PUT answers 202 with a job still to run, so the test polls for its activity. If it does
  // not come, the message prints the jobs' status and error code.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  })) << "the job's success is recorded: "
       << ::testing::PrintToString(Strings("SELECT status || ' ' || coalesce(error_code, '') FROM acl_jobs"));
  std::lock_guard lock(mu);
  const auto& put = seen[1].change;
  EXPECT_TRUE(put.replaced_children);
  EXPECT_FALSE(put.inheritance);
  // Looked up by user rather than by position, because the test fixes neither the number nor the
  // order of the recorded entries.
  auto it = std::ranges::find_if(put.entries, [this](const auto& e) { return e.user_id() == S(editor_); });
  ASSERT_NE(it, put.entries.end()) << "the entry written names its user";
  EXPECT_FALSE(it->name().empty());
  EXPECT_TRUE(it->deny());
  // The body's "listReadData" is bit 0x1.
  EXPECT_EQ(it->mask() & 0x1u, 0x1u);
  EXPECT_TRUE(it->has_scope());
  // The scope carries the inheritance flags as bits: "objectInherit" alone is 0x01.
  EXPECT_EQ(it->scope(), 1u);
}

}  // namespace
}  // namespace tavix::api::acl
