/*
 * Checks the status mapping on its own, and then the storage routes over a test database and a
 * shared-drive manager. StorageStatus is tested from a table; the route tests build a StorageDeps,
 * fill the parts they do not care about with QuietPools, and call a handler by name through Serve
 * or, where route variables are needed, by hand. In the usage test the stubs for pools and quota
 * groups read local variables, so one set of routes can serve many cases. Changes made through the
 * manager are seen by later requests on the same routes.
 */
#include "internal/api/storage/status.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <set>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/shareddrive/fixture_test.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::storage {
namespace {

namespace json = boost::json;
using P = PoolFigures::Provision;

// The pool figures of a test that does not look at them: no pool, no quota groups.
void QuietPools(StorageDeps& d) {
  // Fills only slots that are still empty, so a test may set its own stub before this call or
  // replace it afterwards. StorageRoutes needs both slots filled, since Check requires them.
  if (!d.pools) d.pools = [] { return pellix::Result<std::vector<PoolFigures>>(std::vector<PoolFigures>{}); };
  if (!d.group_usage) {
    d.group_usage = [](const pellix::Context&) {
      return std::make_pair(tvdc::quotagroup::GroupUsage{}, pellix::Status(pellix::Failf("no quota groups")));
    };
  }
}

TEST(StorageStatus, FromThePoolStatusThenItsProvisioning) {
  struct Case {
    std::string pool_status;
    P provision;
    std::string want;
  };
  // "FullyOperational", the empty string and an unknown word all miss the table and must give
  // "not_setup"; kUnknown provisioning leaves the table's result as it is.
  const std::vector<Case> cases = {
      {"fullyOperational", P::kProvisioned, "healthy"},
      {"fullyOperational", P::kUnknown, "healthy"},
      {"atRisk", P::kProvisioned, "at_risk"},
      {"raidBadBlocksAtRisk", P::kProvisioned, "at_risk"},
      {"raidBadBlocksDetected", P::kProvisioned, "at_risk"},
      {"failed", P::kProvisioned, "failed"},
      {"erasing", P::kUnknown, "erasing"},
      {"syncing", P::kProvisioned, "syncing"},
      {"expanding", P::kProvisioned, "expanding"},
      {"repairing", P::kProvisioned, "repairing"},
      {"suspended", P::kUnknown, "suspended"},
      {"formatting", P::kUnknown, "formatting"},
      {"storageNotFound", P::kUnknown, "no_disk"},
      {"knavStorageFound", P::kProvisioned, "incompatible"},
      {"korvStorageFound", P::kProvisioned, "incompatible"},
      {"FullyOperational", P::kProvisioned, "not_setup"},
      {"", P::kUnknown, "not_setup"},
      {"mystery", P::kProvisioned, "not_setup"},
      // The provisioning state wins over the pool's.
      {"fullyOperational", P::kProvisioning, "initializing"},
      {"storageNotFound", P::kProvisioning, "initializing"},
      {"fullyOperational", P::kFailed, "failed"},
      {"atRisk", P::kFailed, "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorageStatus({.number = 1, .status = c.pool_status, .provision = c.provision}), c.want)
        << c.pool_status << " / " << static_cast<int>(c.provision);
  }
}

struct Reply {
  int code = 0;
  json::value body;
};

Reply Serve(const std::vector<NamedRoute>& routes, const std::string& handler, const std::string& method,
            const std::string& target, const std::string& caller) {
  auto r = pellix::http::httptest::NewRequest(method, target, "");
  // An empty caller sends no header at all, which is a different case from a header whose id is
  // not a UUID.
  if (!caller.empty()) r.headers.Set("X-UserId", caller);
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  // The route is found by its name; its method and pattern are not compared with the request. The
  // target still matters, because the handler reads the query from it.
  for (const auto& route : routes) {
    if (route.handler == handler) route.api.handler(c);
  }
  boost::system::error_code ec;
  json::value body = json::parse(w.body(), ec);
  return {w.code(), ec ? json::value(w.body()) : body};
}

// The status answer over the pools and quota groups the daemon sees.
// The routes over a database and a shared-drive manager of their own.
class StorageInfoRoute : public tavix::shareddrive::sdtest::SharedDriveTest {};
class StorageSharedDrivesTest : public tavix::shareddrive::sdtest::SharedDriveTest {};

TEST_F(StorageInfoRoute, StatusAndUsageOfTheLowestNumberedPool) {
  const std::string user = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The stubs below hold references to these three locals, and the loop changes them for each
  // case; the routes are declared later and so are destroyed first.
  std::vector<PoolFigures> pools;
  pellix::Status groups_failure = pellix::Ok();
  int group_queries = 0;
  auto deps = std::make_shared<StorageDeps>();
  deps->log = pellix::logger::Discard();
  deps->db = Db();
  deps->shared_drives = mgr_;
  QuietPools(*deps);
  // Returns a copy, so the handler can move its result out and the case's list stays whole.
  deps->pools = [&]() -> pellix::Result<std::vector<PoolFigures>> { return pools; };
  deps->group_usage = [&](const pellix::Context&) {
    // The figures returned here add up to 1000 while the pools hold 4000, so the test can tell the
    // sum of the groups from the capacity.
    ++group_queries;
    // The shared-drive group failed: it reads as zeros.
    return std::make_pair(tvdc::quotagroup::GroupUsage{.personal_usage = 100, .shared_usage = 0, .other_usage = 30,
                                                       .global_avail = 870},
                          groups_failure);
  };
  const auto routes = StorageRoutes(deps);
  struct Case {
    std::string what;
    std::vector<PoolFigures> pools;
    std::string query;
    std::string want;  // the "data" of the answer
    // How often the handler must query the quota groups; 0 proves that a case without detail, or
    // with a status that has no usage, does not ask.
    int group_queries;
  };
  // In the case with two pools, pool 2 is listed first and has failed, so a handler that took the
  // first pool would answer "failed" instead of "syncing".
  const std::vector<Case> cases = {
      {"no pool", {}, "", R"({"status":"not_setup","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0})", 0},
      {"no pool, detail", {}, "?type=detail",
       R"({"status":"not_setup","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0,"totalQuota":0,"usage":{"myDrives":0,"sharedDrives":0,"system":0,"unassigned":0}})",
       0},
      {"provisioning: no usage, the capacity", {{1, "fullyOperational", 4000, P::kProvisioning}}, "?type=detail",
       R"({"status":"initializing","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0,"totalQuota":4000,"usage":{"myDrives":0,"sharedDrives":0,"system":0,"unassigned":0}})",
       0},
      {"pools 2 and 1: pool 1 counts", {{2, "failed", 9, P::kProvisioned}, {1, "syncing", 4000, P::kProvisioned}}, "",
       R"({"status":"syncing","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0})", 0},
      {"healthy detail: the groups", {{1, "fullyOperational", 4000, P::kProvisioned}}, "?type=detail",
       R"({"status":"healthy","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0,"totalQuota":1000,"usage":{"myDrives":100,"sharedDrives":0,"system":30,"unassigned":870}})",
       1},
      {"Detail is no detail", {{1, "fullyOperational", 4000, P::kProvisioned}}, "?type=Detail",
       R"({"status":"healthy","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0})", 0},
      {"no usage for a suspended pool", {{1, "suspended", 4000, P::kProvisioned}}, "?type=detail",
       R"({"status":"suspended","diskInfo":{"slots":[],"needMoreDisk":false,"recommendedDiskSize":0},"estimate":0,"progress":0,"totalQuota":4000,"usage":{"myDrives":0,"sharedDrives":0,"system":0,"unassigned":0}})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pools = c.pools;
    group_queries = 0;
    // The failure is chosen by the case's name: "healthy detail: the groups" is the one that
    // contains "groups". Renaming a case can change what it tests.
    groups_failure = c.what.find("groups") != std::string::npos ? pellix::Status(pellix::Failf("shared group: down"))
                                                                 : pellix::Status(pellix::Ok());
    auto r = Serve(routes, "getStorageInfo", "GET", "/api/v1/systems/storage" + c.query, user);
    ASSERT_EQ(r.code, 200) << json::serialize(r.body);
    EXPECT_EQ(r.body.at("type"), "single");
    // Compared as parsed JSON, so key order does not matter, but an extra key such as totalQuota
    // in an answer without detail fails.
    EXPECT_EQ(r.body.at("data"), json::parse(c.want));
    EXPECT_EQ(group_queries, c.group_queries);
  }
}

TEST_F(StorageInfoRoute, RefusalsAndTheUnofferedSetUp) {
  auto deps = std::make_shared<StorageDeps>();
  deps->log = pellix::logger::Discard();
  deps->db = Db();
  deps->shared_drives = mgr_;
  QuietPools(*deps);
  // Replaces the quiet stub with one that fails, which the last getStorageInfo case needs. The two
  // 403 cases are answered by the caller check before pools is called.
  deps->pools = []() -> pellix::Result<std::vector<PoolFigures>> { return pellix::Failf("storage service down"); };
  deps->group_usage = [](const pellix::Context&) {
    return std::make_pair(tvdc::quotagroup::GroupUsage{}, pellix::Status(pellix::Failf("no quota groups")));
  };
  const auto routes = StorageRoutes(deps);
  struct Case {
    std::string handler, method, caller;
    int code;
    std::string want;
  };
  // The 500 body is the general one, without "storage service down", so the cause stays out of the
  // answer. setupStorage is sent without a caller and still gets 501, as it makes no caller check.
  for (const auto& c : std::vector<Case>{
           // No X-UserId: the request carries the empty user record, whose id is no UUID.
           {"getStorageInfo", "GET", "", 403,
            R"({"err":{"msg":"invalid auth user ID","data":[],"metadata":null},"type":"single","data":null})"},
           {"getStorageInfo", "GET", "nobody", 403,
            R"({"err":{"msg":"invalid auth user ID","data":[],"metadata":null},"type":"single","data":null})"},
           {"getStorageInfo", "GET", "0f8fad5b-d9cb-469f-a165-70867728950e", 500,
            R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"internal error"}},"type":"single","data":null})"},
           {"setupStorage", "POST", "", 501,
            R"({"err":{"msg":"unimplemented","data":[],"metadata":null},"type":"single","data":null})"},
       }) {
    SCOPED_TRACE(c.handler + " " + c.caller);
    auto r = Serve(routes, c.handler, c.method, "/api/v1/systems/storage", c.caller);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, json::parse(c.want));
  }
}


// Managers list every shared drive, the NFS-isolated ones included, in the detail form.
TEST_F(StorageSharedDrivesTest, ManagersListEveryDrive) {
  // The second argument makes boss a manager; ann is a plain user and gets the 403 at the end.
  const std::string boss = tvorm::ToString(AddUser("boss", true));
  const std::string ann = tvorm::ToString(AddUser("ann"));
  for (const char* name : {"Team", "Lab"}) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
  }
  // The flag is set in the table directly. The list must still hold Lab, which depends on
  // include_nfs_isolated in the handler.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE shared_drives SET nfs_isolated = true WHERE name = 'Lab'"));
  auto deps = std::make_shared<StorageDeps>();
  deps->log = pellix::logger::Discard();
  deps->db = Db();
  deps->shared_drives = mgr_;
  QuietPools(*deps);
  const auto routes = StorageRoutes(deps);

  auto r = Serve(routes, "getSharedDrives", "GET", "/api/v1/systems/storage/shared", boss);
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("type"), "collection");
  EXPECT_EQ(r.body.at("total"), 2);
  std::set<std::string> names;
  for (const auto& d : r.body.at("data").as_array()) {
    names.insert(std::string(d.at("name").as_string()));
    EXPECT_EQ(d.at("encryptionStatus"), "unencrypted");
    EXPECT_EQ(d.at("storagePoolId"), "p1");
  }
  EXPECT_EQ(names, (std::set<std::string>{"Lab", "Team"}));

  auto refused = Serve(routes, "getSharedDrives", "GET", "/api/v1/systems/storage/shared", ann);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.body.at("err").at("msg"), "Forbidden");
}

// Each drive of the managers' list carries its snapshot summary and the remote backup
// tasks that back it up, as the drive's own detail does.
TEST_F(StorageSharedDrivesTest, ListedDrivesCarryTheirSnapshotsAndBackupTasks) {
  const std::string boss = tvorm::ToString(AddUser("boss", true));
  auto team = mgr_->Create(ctx_, {.name = "Team", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(team) << team.error().message();
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Lab", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  auto deps = ManagerDeps();
  deps.shared_snapshot_overview = [&]() -> pellix::Result<std::vector<model::SharedDriveSnapshotSummary>> {
    model::SharedDriveSnapshotSummary s;
    // The summary is tied to its drive by id. Lab has none, and must be listed with a count of 0.
    s.shared_drive_id = team->id;
    s.total_count = 3;
    return std::vector<model::SharedDriveSnapshotSummary>{s};
  };
  deps.remote_backup_tasks = [&]() -> pellix::Result<std::vector<model::RemoteBackupTask>> {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "nightly";
    t.remote.type = "smb";
    t.created_by.id = *tvorm::ParseUuid(boss);
    t.created_by.username = "boss";
    // The source folder is what ties the task to Team; the task is given no drive id.
    t.source_dirs.items.push_back("/shared/Team");
    return std::vector<model::RemoteBackupTask>{t};
  };
  auto storage = std::make_shared<StorageDeps>();
  storage->log = pellix::logger::Discard();
  storage->db = Db();
  // mgr_ was built without these stubs, so a second manager takes its place; it has to find the
  // drives that mgr_ created.
  storage->shared_drives = NewManager(std::move(deps));
  QuietPools(*storage);
  auto r = Serve(StorageRoutes(storage), "getSharedDrives", "GET", "/api/v1/systems/storage/shared", boss);
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  std::map<std::string, std::pair<json::value, std::size_t>> got;  // snapshot count, task count
  for (const auto& d : r.body.at("data").as_array()) {
    got[std::string(d.at("name").as_string())] = {d.at("snapshot").at("totalCount"), d.at("remoteBackupTasks").as_array().size()};
  }
  // Team has the three snapshots and the one task from the stubs; Lab shows that neither leaks to
  // another drive.
  EXPECT_EQ(got["Team"], (std::pair<json::value, std::size_t>{3, 1}));
  EXPECT_EQ(got["Lab"], (std::pair<json::value, std::size_t>{0, 0}));
  for (const auto& d : r.body.at("data").as_array()) {
    if (d.at("name") != "Team") continue;
    EXPECT_EQ(d.at("remoteBackupTasks").at(0).at("name"), "nightly");
  }
}

// A deactivated shared drive streams as a zip to a manager; an active one does not.
TEST_F(StorageSharedDrivesTest, ADeactivatedDriveStreamsAsZip) {
  const std::string boss = tvorm::ToString(AddUser("boss", true));
  auto team = mgr_->Create(ctx_, {.name = "Team", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(team) << team.error().message();
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before a zip can read it.
  std::ofstream(SharedDir("p1") + "/Team/.data/plan.txt") << "q3";
  auto deps = std::make_shared<StorageDeps>();
  deps->log = pellix::logger::Discard();
  deps->db = Db();
  deps->shared_drives = mgr_;
  QuietPools(*deps);
  const auto routes = StorageRoutes(deps);
  // Serve cannot set route variables, and this handler reads sharedDriveName from them, so the
  // request is built here. The body is kept as raw bytes, since a zip is not JSON.
  auto get = [&] {
    auto r = pellix::http::httptest::NewRequest("GET", "/x", "");
    r.vars = {{"sharedDriveName", "Team"}};
    r.headers.Set("X-UserId", boss);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    for (const auto& route : routes) {
      if (route.handler == "downloadSharedDrive") route.api.handler(c);
    }
    return std::make_pair(w.code(), w.body());
  };
  EXPECT_EQ(get().first, 403) << "an active drive is not taken away";
  // The same routes serve both requests; they hold mgr_, so the change of state shows in the next
  // answer.
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"}).status);
  auto r = get();
  ASSERT_EQ(r.first, 200) << r.second;
  // A zip keeps entry names uncompressed in its headers, so a name can be searched for in the raw
  // body.
  EXPECT_NE(r.second.find("plan.txt"), std::string::npos);
  // Packing the drive's folder instead of its data root would put ".data/plan.txt" in the archive
  // and fail here.
  EXPECT_EQ(r.second.find(".data"), std::string::npos) << "the data folder's content is at the top";
}

}  // namespace
}  // namespace tavix::api::storage
