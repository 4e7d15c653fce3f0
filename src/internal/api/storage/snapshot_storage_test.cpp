/*
 * Runs the snapshot coverage handlers against a migrated database and a fake coverage source. The
 * fixture stores three users, two personal drives and two shared drives, and Serve calls a handler
 * by its route name and returns the status code with the parsed body. FakeCoverage keeps the paths
 * it was asked for, which lets the tests check both the answer and whether, how often and for
 * which path the source was reached. Tests change deps_ or the fake before calling Serve.
 */
#include "internal/api/storage/snapshot_storage.h"

#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/drives/drives.h"
#include "internal/drives/permission.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::storage {
namespace {

namespace json = boost::json;
std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Answers each path with its own figures, or fails while `fail` is set.
class FakeCoverage final : public tvdc::snapshot::CoverageSource {
 public:
  pellix::Result<std::vector<tvdc::snapshot::Coverage>> SnapshotCoverage(const pellix::Context&,
                                                                         const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a failed try counts as well; the retry test depends on
    // that to see two requests.
    asked.push_back(paths);
    if (fail) return pellix::Failf("configuration service: coverage unavailable");
    std::vector<tvdc::snapshot::Coverage> out;
    // One entry per path, in the order asked. The two numbers must stay equal to those in
    // kFigures.
    for (std::size_t i = 0; i < paths.size(); ++i) out.push_back({.protected_bytes = 1000, .unprotected_bytes = 24});
    return out;
  }
  // Guards asked. It is not recursive, so a test must not hold it while calling Serve, which locks
  // it again in SnapshotCoverage.
  std::mutex mu;
  bool fail = false;
  // One inner list per request, holding that request's paths.
  std::vector<std::vector<std::string>> asked;
};

// Alice (a manager) and Bob with personal drives on one pool, Carol without one; the
// shared drive "Media" Bob may view and "Finance" he may not.
class SnapshotStorageTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The host root is process-wide state; TearDown puts "/" back so that the next test does not
    // inherit this test's temporary folder.
    tvpath::SetHostRoot(host_.path().string());
    // The callback reads pool_ through this fixture, so each SetUp has to install its own.
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [this]() -> pellix::Result<std::string> { return pool_; });
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 1, 'raid1') ON CONFLICT DO NOTHING", pool_);
    for (auto [user, policy, name] : {std::tuple{alice_, alices_, "alice"}, {bob_, bobs_, "bob"}}) {
      // The policy row stands for the personal drive: its id goes into the user's
      // applied_policy_id, which the single-snapshot handler compares with the drive id.
      Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type) VALUES ($1::uuid, $1, $2, true, 'personal')",
           S(policy), pool_);
      Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2, $3::uuid)", S(user), name, S(policy));
    }
    // Carol's row leaves applied_policy_id out, which is what makes her the user without a
    // personal drive.
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'carol')", S(carol_));
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(alice_));
    for (auto [id, name] : {std::pair{media_, "Media"}, {finance_, "Finance"}}) {
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status) "
           "VALUES ($1::uuid, 0, 'shared', $2, 'rbac', $3, 'active')",
           S(id), name, pool_);
    }
    // Bob gets a role on Media and none on Finance; the difference between 200 and 403 for the two
    // drives rests on this row.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(media_), S(bob_), S(model::kViewerRoleID));
    deps_ = std::make_shared<SnapshotStorageDeps>();
    deps_->log = pellix::logger::Discard();
    deps_->db = Db();
    deps_->drives = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    deps_->coverage = coverage_;
    deps_->zfs = true;
    // A failing request is tried again after a pause; one millisecond keeps that short. The number
    // of attempts stays at the default of 2.
    deps_->retry.backoff.initial = std::chrono::milliseconds(1);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  struct Reply {
    int code = 0;
    json::value body;
  };
  Reply Serve(const std::string& handler, const std::string& target, const model::Uuid& caller,
              std::map<std::string, std::string> vars = {}) {
    // The handler is picked by name and called directly. The router takes no part, so target is
    // not matched, the route variables come from vars, and the UUID patterns of the routes are not
    // tested here.
    auto r = pellix::http::httptest::NewRequest("GET", target, "");
    // Must be set before SignInFromHeader, which takes the user from it.
    r.headers.Set("X-UserId", S(caller));
    r.vars = std::move(vars);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    for (const auto& route : SnapshotStorageRoutes(deps_)) {
      if (route.handler == handler) route.api.handler(c);
    }
    // With an error_code, parse reports bad input instead of throwing; a body that is not JSON
    // then comes back as a string, so a failure message can still show it.
    boost::system::error_code ec;
    json::value body = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : body};
  }
  std::size_t Asked() {
    std::lock_guard lock(coverage_->mu);
    return coverage_->asked.size();
  }

  pellix::testing::TempDir host_{"snapcover"};
  std::string pool_ = S(tvorm::NewUuid());
  model::Uuid alice_ = tvorm::NewUuid(), bob_ = tvorm::NewUuid(), carol_ = tvorm::NewUuid();
  model::Uuid alices_ = tvorm::NewUuid(), bobs_ = tvorm::NewUuid();
  model::Uuid media_ = tvorm::NewUuid(), finance_ = tvorm::NewUuid();
  std::shared_ptr<FakeCoverage> coverage_ = std::make_shared<FakeCoverage>();
  std::shared_ptr<SnapshotStorageDeps> deps_;
};

const json::value kFigures = json::parse(R"({"protected": 1000, "unprotected": 24})");
const json::value kUnavailable = json::parse(
    R"({"err": {"msg": "snapshot coverage calculation is unavailable", "data": [], "metadata": null}, "type": "single", "data": null})");

TEST_F(SnapshotStorageTest, RoutesOnZFS) {
  const std::string snap = S(tvorm::NewUuid());
  struct Case {
    std::string what, handler, target;
    model::Uuid caller;
    std::map<std::string, std::string> vars;
    int code;
    std::optional<json::value> data;  // the envelope's data on 200
  };
  const std::vector<Case> cases{
      {"the whole system is not offered", "getSnapshotStorageInfo", "/api/v1/systems/storage/snapshot", bob_, {}, 501, {}},
      {"the own drive", "getPersonalDriveSnapshotStorageInfo", "/api/v1/systems/storage/snapshot/mydrive", bob_, {}, 200,
       kFigures},
      {"an unknown caller", "getPersonalDriveSnapshotStorageInfo", "/api/v1/systems/storage/snapshot/mydrive",
       tvorm::NewUuid(), {}, 500, {}},
      {"a user's drive, as a manager", "getUserPersonalDriveSnapshotStorageInfo", "", alice_, {{"userId", S(bob_)}}, 200,
       kFigures},
      {"a user's drive, as a member", "getUserPersonalDriveSnapshotStorageInfo", "", bob_, {{"userId", S(alice_)}}, 403, {}},
      {"a user without a personal drive", "getUserPersonalDriveSnapshotStorageInfo", "", alice_, {{"userId", S(carol_)}},
       500, {}},
      {"an unknown user", "getUserPersonalDriveSnapshotStorageInfo", "", alice_, {{"userId", S(tvorm::NewUuid())}}, 500, {}},
      {"a shared drive, as a manager", "getSharedDriveSnapshotStorageInfo", "", alice_, {{"sharedDriveName", "Media"}}, 200,
       kFigures},
      {"an unknown shared drive", "getSharedDriveSnapshotStorageInfo", "", alice_, {{"sharedDriveName", "Nope"}}, 500, {}},
      {"a shared drive, as a member", "getSharedDriveSnapshotStorageInfo", "", bob_, {{"sharedDriveName", "Media"}}, 403, {}},
      {"one snapshot of a drive the caller views", "getDriveSingleSnapshotStorageInfo", "", bob_,
       {{"driveId", S(media_)}, {"snapshotId", snap}}, 200, kFigures},
      {"one snapshot of a drive the caller cannot view", "getDriveSingleSnapshotStorageInfo", "", bob_,
       {{"driveId", S(finance_)}, {"snapshotId", snap}}, 403, {}},
      {"one snapshot of the own personal drive", "getDriveSingleSnapshotStorageInfo", "", bob_,
       {{"driveId", S(bobs_)}, {"snapshotId", snap}}, 200, kFigures},
      {"one snapshot of another user's personal drive", "getDriveSingleSnapshotStorageInfo", "", bob_,
       {{"driveId", S(alices_)}, {"snapshotId", snap}}, 403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Serve(c.handler, c.target, c.caller, c.vars);
    EXPECT_EQ(r.code, c.code) << json::serialize(r.body);
    if (c.code == 501) {
      EXPECT_EQ(r.body, json::value(nullptr));
    }
    if (c.data) {
      ASSERT_TRUE(r.body.is_object());
      EXPECT_EQ(r.body.at("data"), *c.data);
    }
    // The 500 cases for a missing record are checked by code alone; Carol and the drive "Nope"
    // must also say "not found" in the body.
    if (c.code == 500 && c.what.find("unknown caller") == std::string::npos &&
        c.what.find("unknown user") == std::string::npos) {
      EXPECT_NE(json::serialize(r.body).find("not found"), std::string::npos) << json::serialize(r.body);
    }
  }
}

TEST_F(SnapshotStorageTest, OneRequestPerPoolAndTheSnapshotPath) {
  const std::string snap = S(tvorm::NewUuid());
  ASSERT_EQ(Serve("getDriveSingleSnapshotStorageInfo", "", bob_, {{"driveId", S(media_)}, {"snapshotId", snap}}).code, 200);
  ASSERT_EQ(Serve("getSharedDriveSnapshotStorageInfo", "", alice_, {{"sharedDriveName", "Media"}}).code, 200);
  std::lock_guard lock(coverage_->mu);
  ASSERT_EQ(coverage_->asked.size(), 2u);
  ASSERT_EQ(coverage_->asked[0].size(), 1u);
  const std::string svc = tvpath::GetServicePathByStoragePoolID(pool_).String();
  // The first request asks for a snapshot of Media, so its one path has to lie in the pool's
  // .snapshot folder and end with the snapshot id.
  const std::string& asked = coverage_->asked[0][0];
  EXPECT_TRUE(asked.starts_with(svc + "/.snapshot/")) << asked;
  EXPECT_TRUE(asked.ends_with("/" + snap)) << asked << ": the snapshot's own folder";
  // A shared drive asked for by name also costs a single path in a single request.
  ASSERT_EQ(coverage_->asked[1].size(), 1u);
}

TEST_F(SnapshotStorageTest, CoverageFailureIsAConflictAfterTwoTries) {
  coverage_->fail = true;
  for (auto [handler, vars] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"getPersonalDriveSnapshotStorageInfo", {}},
           {"getUserPersonalDriveSnapshotStorageInfo", {{"userId", S(bob_)}}},
           {"getSharedDriveSnapshotStorageInfo", {{"sharedDriveName", "Media"}}},
           {"getDriveSingleSnapshotStorageInfo", {{"driveId", S(media_)}, {"snapshotId", S(tvorm::NewUuid())}}}}) {
    SCOPED_TRACE(handler);
    const auto before = Asked();
    // Bob asks for his own drive; Alice gets past the checks of the other three handlers, so their
    // requests reach the failing source too.
    auto r = Serve(handler, "/api/v1/systems/storage/snapshot/mydrive", handler == "getPersonalDriveSnapshotStorageInfo" ? bob_ : alice_,
                   vars);
    EXPECT_EQ(r.code, 409);
    EXPECT_EQ(r.body, kUnavailable);
    // The difference counts this handler's tries alone: 2, the default number of attempts.
    EXPECT_EQ(Asked() - before, 2u);
  }
}

TEST_F(SnapshotStorageTest, OtherFileSystemsAreRefusedAfterTheEarlierChecks) {
  deps_->zfs = false;
  // Bob's record is found, so the ZFS check is what answers.
  EXPECT_EQ(Serve("getPersonalDriveSnapshotStorageInfo", "", bob_).code, 403);
  // The caller's record is read first: an unknown caller still fails with 500.
  EXPECT_EQ(Serve("getPersonalDriveSnapshotStorageInfo", "", tvorm::NewUuid()).code, 500);
  EXPECT_EQ(Serve("getSharedDriveSnapshotStorageInfo", "", alice_, {{"sharedDriveName", "Media"}}).code, 403);
  // An unknown drive is answered before the file system is.
  const std::string nodrive = S(tvorm::NewUuid());
  auto r = Serve("getDriveSingleSnapshotStorageInfo", "", bob_, {{"driveId", nodrive}, {"snapshotId", S(tvorm::NewUuid())}});
  EXPECT_EQ(r.code, 404);
  EXPECT_NE(json::serialize(r.body).find("drive " + nodrive + " not found"), std::string::npos) << json::serialize(r.body);
  // None of the refusals above may reach the source.
  EXPECT_EQ(Asked(), 0u);
}

}  // namespace
}  // namespace tavix::api::storage
