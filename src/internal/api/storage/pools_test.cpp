// The storage pool routes against a stand-in storage service: request checks, the levels
// each operation takes, the two-bay rule, the answers of storage failures, and what
// reaches the service.
#include "internal/api/storage/pools.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/tree/tree.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/refused.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/storagetest/fake.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::storage {
namespace {

namespace ps = pkg::storage;
using Call = ps::storagetest::FakeService::Call;

// Pool p1 holds an enterprise WORM drive; the owner is "olive" with the password "right".
struct OneWormDrive final : WormStates {
  // Answers by the pool id alone: p1 has one enterprise drive, and every other id gives an empty
  // list and no failure. A deletion of p2 therefore needs no credentials, while one of p1 does.
  pellix::Result<std::vector<WormDriveState>> InPool(const pellix::Context&, const std::string& id) const override {
    if (id == "p1") return std::vector<WormDriveState>{{"Mail", "enterprise", false, false}};
    return std::vector<WormDriveState>{};
  }
};
struct Olive final : OwnerAuthenticator {
  // Olive is the only user, and the role whose system key is "owner" is what marks her as the
  // owner. Her username must stay the one VerifyPassword compares, or no credentials could open
  // the deletion of p1.
  pellix::Result<zulmgo::helper::UserList> Users() const override {
    model::TavosUser u;
    u.username = "olive";
    u.roles = {{.system_key = "owner"}};
    return std::make_shared<const std::vector<model::TavosUser>>(std::vector<model::TavosUser>{u});
  }
  // Name and password must both match. A wrong name and a wrong password fail with the same
  // sentinel, so a caller cannot tell from the error which of the two was wrong.
  pellix::Status VerifyPassword(const std::string& a, const std::string& p) const override {
    if (a == "olive" && p == "right") return pellix::Ok();
    return pellix::Fail(zulmgo::kInvalidUsernameOrPassword);
  }
};

// Runs the real handlers behind a routing engine, over a storage service that records its calls.
// SetUp fills the service and mounts the routes; a test then runs a file of requests and compares
// the recorded changes. The deps are fixed when the routes are built, so a test that sets
// customize later must call Mount again, while sys_id and the service's contents may change at any
// time.
class PoolRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The levels matter to the two-bay rule: the only group of p1 is at raid1, so p1 may be
    // changed to raid1 there, while the raid5 group of p2 stands in the way. The four disks are
    // the slots the create requests name.
    svc->SetStorage({.pools = {{.number = 1,
                                .id = "p1",
                                .status = "fullyOperational",
                                .raid_groups = {{.number = 1, .id = "g1", .current_level = "raid1"}}},
                               {.number = 2,
                                .id = "p2",
                                .status = "fullyOperational",
                                .raid_groups = {{.number = 1, .id = "g2", .current_level = "raid5"}}}},
                     .disks = {{.slot_id = "1"}, {.slot_id = "2"}, {.slot_id = "3"}, {.slot_id = "4"}}});
    Mount();
  }
  // Every required member set: no pool provisioned, no user names, no pools or drives listed.
  PoolDeps Full() {
    PoolDeps d{.log = pellix::logger::Discard(), .storage = svc};
    // The function reads the fixture's sys_id when it is called, not when the routes are built. A
    // test can therefore change the model, or reset the id to unknown, without mounting again.
    d.sys_id = [this]() -> std::optional<std::int64_t> { return sys_id; };
    // The fixture's default id, 0xe230, is not in this list, so the tests run under the usual
    // level rules until one sets sys_id to 0xe110.
    d.two_bay_sys_ids = {0xe110};
    d.worm_states = std::make_shared<OneWormDrive>();
    d.owner_auth = std::make_shared<Olive>();
    d.provision_states = [] { return std::map<std::string, multipool::ProvisionState>{}; };
    // Only this one id has a name; any other fails. The name found here is what reaches the
    // service as the canceller of a SMART test, as in "CancelSmartTest(2,false,Olive Owner)".
    d.user_full_name = [](const std::string& id) -> pellix::Result<std::string> {
      if (id == "3f2504e0-4f89-11d3-9a0c-0305e82c3301") return std::string("Olive Owner");
      return pellix::Failf("no user {}", id);
    };
    // The members from here on are set, which is all that Check asks, but they fail when called. A
    // test that needs pools, drives or user names has to put its own functions in through
    // customize.
    d.all_pools = []() -> pellix::Result<std::vector<multipool::StoragePool>> { return pellix::Failf("no pool list"); };
    d.pool_drives = [](const pellix::Context&, const std::string& id) -> pellix::Result<std::vector<drives::DriveQueryResult>> {
      return pellix::Failf("no drives of {}", id);
    };
    d.user_names = [](const std::string& id) -> pellix::Result<UserNames> { return pellix::Failf("no user {}", id); };
    return d;
  }
  // Builds the deps, the handlers and a fresh engine from the fixture's present state. Since the
  // engine is replaced as a whole, a second call leaves no route of the first behind.
  void Mount() {
    PoolDeps d = Full();
    // This has to run before PoolHandlers: the deps are moved into a shared constant object on the
    // next line, and Check looks at them when the handlers are built.
    if (customize) customize(d);
    auto h = PoolHandlers(std::make_shared<const PoolDeps>(std::move(d)));
    engine = std::make_shared<tree::Engine>();
    auto add = [&](std::string method, std::string path, std::string name) {
      // A name PoolHandlers does not hold makes at() throw, so a renamed or dropped row breaks the
      // tests while mounting and does not turn into a puzzling answer to a request.
      engine->AddRoute(method, path, {}, h.at({"storage", name}));
    };
    add("GET", "/api/v2/storage", "getStorage");
    add("POST", "/api/v2/storage/pools", "createPool");
    add("PATCH", "/api/v2/storage/pools/:poolId", "updatePool");
    add("DELETE", "/api/v2/storage/pools/:poolId", "deletePool");
    // Both ways to delete a pool share one handler, so the WORM gate and the owner check apply
    // alike to DELETE and to the POST form.
    add("POST", "/api/v2/storage/pools/:poolId/delete", "deletePool");
    add("PATCH", "/api/v2/storage/pools/:poolId/raid-groups/:raidGroupId", "updateRaidGroup");
    add("DELETE", "/api/v2/storage/pools/:poolId/raid-groups/:raidGroupId", "deleteRaidGroup");
    add("POST", "/api/v2/storage/pools/:poolId/disks/replace", "replaceDisks");
    add("POST", "/api/v2/storage/pools/:poolId/disks/:slotId/offline", "offlineDisk");
    add("POST", "/api/v2/storage/disks/:slotId/hotspare", "assignHotspare");
    add("DELETE", "/api/v2/storage/disks/:slotId/hotspare", "removeHotspare");
    add("POST", "/api/v2/storage/disks/:slotId/hotspare/convert", "convertHotspare");
    add("POST", "/api/v2/storage/disks/:slotId/erase", "eraseDisk");
    add("POST", "/api/v2/storage/cache-slots/:slotId/erase", "eraseCacheSlot");
    add("POST", "/api/v2/storage/pools/:poolId/cache", "createCache");
    add("PATCH", "/api/v2/storage/pools/:poolId/cache", "updateCache");
    add("DELETE", "/api/v2/storage/pools/:poolId/cache", "removeCache");
    add("GET", "/api/v2/storage/usage", "getPoolUsage");
    add("GET", "/api/v2/storage/pools/:poolId/restore-source", "getPoolRestoreSource");
    // Two rounds mount six routes, and the path word and the handler word differ: "cache-slots"
    // goes with "CacheSlot", which gives "createCacheSlotSmartTest", while "disks" gives
    // "createDiskSmartTest".
    for (std::string of : {"disks", "cache-slots"}) {
      const std::string name = of == "disks" ? "Disk" : "CacheSlot";
      add("POST", "/api/v2/storage/" + of + "/:slotId/smart-tests", "create" + name + "SmartTest");
      add("DELETE", "/api/v2/storage/" + of + "/:slotId/smart-tests", "cancel" + name + "SmartTest");
      add("GET", "/api/v2/storage/" + of + "/:slotId/smart-tests", "get" + name + "SmartTestHistory");
    }
    // This row is keyed under "expansion" and not "storage", so the add helper, which fixes the
    // first half of the key, cannot mount it.
    engine->AddRoute("GET", "/api/v2/expansions/info", {}, h.at({"expansion", "getExpansionsInfo"}));
  }
  // Each mismatch in the file becomes a failure of its own that does not stop the test, so one run
  // shows all of them and the check of the recorded calls still follows.
  void RunFile(const std::string& name) {
    const auto folder = std::filesystem::path(TAVIX_STORAGE_TESTDATA) / "pools";
    for (const auto& f : apitest::RunFileOf(folder, name, {}, engine->AsHandler()))
      ADD_FAILURE() << f;
  }
  // The changes as "Operation(arg,arg)", readable in a failure.
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    // An empty argument stays visible as two commas in a row, as in "UpdateCache(p1,,readOnly)".
    // An argument that holds commas itself, such as the slot list "1,2,3", cannot be told from
    // several arguments here; the creation test compares Changes() for that reason.
    for (const auto& c : Changes()) out.push_back(fmt::format("{}({})", c.operation, fmt::join(c.args, ",")));
    return out;
  }
  // Drops the two plain reads and keeps the rest in call order. GetSmartTestHistory and
  // GetPoolDedupInfo stay in although they change nothing, since tests check their arguments.
  // Nothing here clears the record, so a later check in the same test also sees the calls of
  // earlier files.
  std::vector<Call> Changes() {
    std::vector<Call> out;
    for (auto& c : svc->Calls())
      if (c.operation != "GetStorage" && c.operation != "GetExpansionInfos") out.push_back(c);
    return out;
  }

  // GoogleTest makes a new fixture object for each test, so calls and armed failures do not carry
  // over from one test to the next.
  std::shared_ptr<ps::storagetest::FakeService> svc = std::make_shared<ps::storagetest::FakeService>();
  std::optional<std::int64_t> sys_id = 0xe230;
  std::shared_ptr<tree::Engine> engine;
  // Fills the deps a test needs beyond the storage service's, before the routes are built.
  std::function<void(PoolDeps&)> customize;
};

// Each row spoils one member and names the error expected for it. The last row unsets nothing:
// Full() leaves zfs_root_space empty, which passes until zfs is on and Check goes on to its second
// list. A new required member needs a row here and a value in Full().
TEST_F(PoolRoutes, ADependencyLeftUnsetIsRefusedByName) {
  pellix::testing::ExpectRefused<PoolDeps>(
      Full(),
      {
          {"api::storage::PoolDeps.log", [](PoolDeps& d) { d.log = nullptr; }},
          {"api::storage::PoolDeps.storage", [](PoolDeps& d) { d.storage = nullptr; }},
          {"api::storage::PoolDeps.sys_id", [](PoolDeps& d) { d.sys_id = nullptr; }},
          {"api::storage::PoolDeps.worm_states", [](PoolDeps& d) { d.worm_states = nullptr; }},
          {"api::storage::PoolDeps.owner_auth", [](PoolDeps& d) { d.owner_auth = nullptr; }},
          {"api::storage::PoolDeps.provision_states", [](PoolDeps& d) { d.provision_states = nullptr; }},
          {"api::storage::PoolDeps.user_full_name", [](PoolDeps& d) { d.user_full_name = nullptr; }},
          {"api::storage::PoolDeps.all_pools", [](PoolDeps& d) { d.all_pools = nullptr; }},
          {"api::storage::PoolDeps.pool_drives", [](PoolDeps& d) { d.pool_drives = nullptr; }},
          {"api::storage::PoolDeps.user_names", [](PoolDeps& d) { d.user_names = nullptr; }},
          // The root dataset's figures are asked on a ZFS console only, and needed there.
          {"api::storage::PoolDeps.zfs_root_space", [](PoolDeps& d) { d.zfs = true; }},
      },
      [](PoolDeps d) {
        (void)PoolHandlers(std::make_shared<const PoolDeps>(std::move(d)));
      });
}

// The recorded arguments are the level, then one list of slots per RAID group: "raid1", "1,2",
// "3,4" is one pool of two groups. Requests that fail the checks must leave no trace in this list.
TEST_F(PoolRoutes, CreateChecksTheRequestBeforeTheService) {
  RunFile("create.txt");
  // Only the valid requests reached the service; an SSD-cache flag still makes a data group.
  EXPECT_EQ(Changes(), (std::vector<Call>{{"CreatePool", {"raid5", "1,2,3"}}, {"CreatePool", {"raid1", "1,2", "3,4"}}}));
  // Armed only after the first file, whose valid requests would otherwise take the failure. The
  // sentinel sits below a wrapping text, so the handler must search the chain to answer 409 with
  // "previous task is processing".
  svc->FailNext("CreatePool", pellix::Wrap(pellix::Error(ps::ErrTaskIsProcessing), "failed to add task createPool"));
  RunFile("create_busy.txt");
}

TEST_F(PoolRoutes, UpdateTakesTheLevelsOfAUsualConsole) {
  RunFile("update.txt");
  // The empty second argument is an update of p1 that carries no level. LevelAccepted refuses an
  // empty word, so a missing level has to pass by that check rather than through it. For p2, raid6
  // is among the levels of a usual console.
  EXPECT_EQ(Changes(), (std::vector<Call>{{"UpdatePool", {"p1", ""}}, {"UpdatePool", {"p2", "raid6"}}}));
}

TEST_F(PoolRoutes, OnTheTwoBayModelRaid1NeedsEveryGroupAtRaid1) {
  // Takes effect without another Mount, because the handlers ask for the id through a function.
  // From here on kUpdatePoolTwoBay rules the levels, which takes raid1 but refuses raidz1, raidz3
  // and mirror.
  sys_id = 0xe110;
  RunFile("update_two_bay.txt");
  EXPECT_EQ(Changes(), (std::vector<Call>{{"UpdatePool", {"p1", "raid1"}}}));
  // With no id the console's model is unknown, which is neither the two-bay model nor a usual one,
  // and the answers to that have a file of their own.
  sys_id.reset();
  RunFile("update_no_hardware.txt");
}

// The deletions use p2 because it holds no WORM drive; p1 would ask for the owner's credentials
// first. The RAID group calls show both ids of the path, pool before group, so a swap of the two
// would be noticed.
TEST_F(PoolRoutes, DeleteAndRaidGroupRoutesAnswerAsTheServiceDoes) {
  RunFile("delete.txt");
  EXPECT_EQ(Changes(), (std::vector<Call>{{"DeletePool", {"p2"}},
                                          {"DeletePool", {"p2"}},
                                          {"UpdateRaidGroup", {"p1", "g1", "raid6"}},
                                          {"DeleteRaidGroup", {"p1", "g1"}}}));
}

TEST_F(PoolRoutes, RefusalsOfTheServiceAnswerAsTheCallersMistakeNotAsAFault) {
  // The failures as the backends give them: an unknown group wrapped with its id, the
  // status change refused while the pool's operation runs, an operation the LVM backend lacks.
  svc->FailNext("UpdateRaidGroup", ps::NotFoundError(ps::ErrRaidGroupNotFound, "g9"));
  // Failures are armed per operation, so all four can wait at once and each meets the request that
  // calls its operation, whatever the order in the file. This one is not in the answer table and
  // gets 409 from its kind.
  svc->FailNext("DeletePool", pellix::Error(ps::ErrPoolOperationInProgress));
  svc->FailNext("OfflineDisk", pellix::Error(ps::ErrOfflineDiskUnsupported));
  // This error has no sentinel, so nothing tells its kind. It is answered with 500 and the fixed
  // text "internal server error"; the command's exit status must not reach the client.
  svc->FailNext("DeleteRaidGroup", pellix::Error("delete raid group: cmd wait: exit status 5"));
  RunFile("refusals.txt");
}

TEST_F(PoolRoutes, APoolWithAnEnterpriseWormDriveGoesOnlyWithTheOwnersCredentials) {
  RunFile("delete_worm.txt");
  // A single deletion is expected for the whole file: an attempt refused by the owner check must
  // stop before the service is called, not after.
  EXPECT_EQ(Changes(), (std::vector<Call>{{"DeletePool", {"p1"}}}));
}

TEST_F(PoolRoutes, StorageFailuresAreAnsweredByTheirKindEvenWhenWrapped) {
  struct Case {
    const pellix::Sentinel* sentinel;
    int status;
    // An empty message means that the failure's own text, wrapping included, is expected, and an
    // empty code means that the answer leaves the code to be derived from the status.
    // ErrSameCacheMode thus expects 400, no code and the full wrapped text, while ErrPoolReadOnly
    // expects the fixed word "Forbidden".
    std::string code, message;
  };
  const Case cases[] = {
      {&ps::ErrPoolReadOnly, 403, "E_POOL_READ_ONLY", "Forbidden"},
      {&ps::ErrPoolHasUnrecoverableRaidBadBlocks, 409, "E_RAID_BAD_BLOCKS_AT_RISK", ""},
      {&ps::ErrPoolHasRaidBadBlocks, 409, "E_RAID_BAD_BLOCKS_DETECTED", ""},
      {&ps::ErrTaskIsProcessing, 409, "", "previous task is processing"},
      {&datascrubbing::ErrScrubAlreadyInProgress, 409, "", ""},
      {&datascrubbing::ErrPoolNotEligible, 409, "", ""},
      {&datascrubbing::ErrNoActiveRun, 409, "", ""},
      {&datascrubbing::ErrInvalidScrubState, 409, "", ""},
      {&ps::ErrCacheAlreadyExist, 403, "", ""},
      {&ps::ErrCacheNotApplicable, 403, "", ""},
      {&ps::ErrSameCacheMode, 400, "", ""},
      {&ps::ErrValidationFailed, 422, "", ""},
      // None of the table: the kind answers, with the failure's own text.
      {&ps::ErrPoolNotFound, 404, "", ""},
      {&ps::ErrRaidGroupNotFound, 404, "", ""},
      {&ps::ErrDiskNotFound, 404, "", ""},
      {&ps::ErrPoolOperationInProgress, 409, "", ""},
      {&ps::ErrReplaceDiskUnsupported, 400, "", ""},
      {&ps::ErrOfflineDiskUnsupported, 400, "", ""},
  };
  for (const auto& c : cases) {
    // Two levels deep, as the service hands them on.
    auto err = pellix::Wrap(pellix::Wrap(pellix::Error(*c.sentinel), "pool p1"), "update pool");
    auto got = AnswerForStorageError(err);
    // Names the sentinel in a failure; without it the loop would report only two differing numbers
    // and not the row they belong to.
    SCOPED_TRACE(std::string(c.sentinel->text()));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.message, c.message.empty() ? err.message() : c.message);
  }
  // A failure that says nothing of its kind is ours: its text stays in the log.
  const auto plain = AnswerForStorageError(pellix::Wrap(pellix::Error("cmd wait: exit status 1"), "create cache"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.message, "internal server error");
  // The first row wins when a chain holds two kinds.
  auto both = pellix::Wrap(pellix::Join({pellix::Error(ps::ErrTaskIsProcessing), pellix::Error(ps::ErrPoolReadOnly)}), "x");
  // The chain holds ErrTaskIsProcessing first, yet the read-only answer wins, so the order of the
  // table decides and not the order in the chain. Moving rows of the table can therefore change
  // answers.
  EXPECT_EQ(AnswerForStorageError(both).code, "E_POOL_READ_ONLY");
}

// The four operations take different sets, so no list can stand in for another. raid1 is fine for
// creating a pool and for updating one on the two-bay model, but not for a usual update or a RAID
// group; mirror is fine for creating and the usual update only. "RAID5" is refused because case
// counts.
TEST(PoolLevels, EachOperationTakesItsOwnWords) {
  struct Case {
    std::string level;
    bool create, update, two_bay, group;
  };
  const Case cases[] = {
      {"raid1", true, false, true, false},   {"raid5", true, true, true, true},
      {"raid6", true, true, true, true},     {"raid10", true, true, true, true},
      {"raidz1", true, true, false, true},   {"raidz3", true, true, false, true},
      {"mirror", true, true, false, false},  {"raid0", false, false, false, false},
      {"", false, false, false, false},      {"RAID5", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelAccepted(LevelUse::kCreatePool, c.level), c.create);
    EXPECT_EQ(LevelAccepted(LevelUse::kUpdatePool, c.level), c.update);
    EXPECT_EQ(LevelAccepted(LevelUse::kUpdatePoolTwoBay, c.level), c.two_bay);
    EXPECT_EQ(LevelAccepted(LevelUse::kUpdateRaidGroup, c.level), c.group);
  }
}

TEST_F(PoolRoutes, DiskAndCacheRoutesCheckTheirSlotsAndReachTheService) {
  RunFile("disks.txt");
  RunFile("cache.txt");
  // Holds the calls of both files, the disk ones first, since the record runs on between them. Ten
  // calls are expected; a request with a bad slot must add none.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"AssignHotspare(1)", "RemoveHotspare(2)", "ConvertHotspare(3)",
                                                "EraseDisk(4)", "EraseCacheSlot(2)", "ReplaceDisk(p1)",
                                                "OfflineDisk(p1,1)", "CreateCache(p1,,readWrite)",
                                                "UpdateCache(p1,,readOnly)", "RemoveCache(p1)"}));
}

TEST_F(PoolRoutes, CacheFailuresAnswerByTheirKind) {
  svc->FailNext("CreateCache", pellix::Error(ps::ErrCacheAlreadyExist));
  svc->FailNext("UpdateCache", pellix::Error(ps::ErrCacheNotExist));
  svc->FailNext("RemoveCache", pellix::Error(ps::ErrCacheNotExist));
  svc->FailNext("AssignHotspare", pellix::Wrap(pellix::Error(ps::ErrTaskIsProcessing), "failed to add task"));
  svc->FailNext("ReplaceDisk", pellix::Error(ps::ErrReplaceDiskUnsupported));
  RunFile("cache_errors.txt");
  // UpdateCache was already armed above with another failure, so this one waits until the first
  // file has used that up. It is answered 400, where a cache that already exists gives 403.
  svc->FailNext("UpdateCache", pellix::Error(ps::ErrSameCacheMode));
  RunFile("cache_same.txt");
}

TEST_F(PoolRoutes, SmartTestRoutesCheckTypeSlotUserAndLimit) {
  RunFile("smart.txt");
  // The flag after the slot tells a cache slot (true) from a disk (false), since both kinds of
  // route end in the same service calls. The last argument of the history calls is the limit, here
  // 5 or 20.
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "CreateSmartTest(1,false,quick)", "CreateSmartTest(2,true,extended)",
                         "CancelSmartTest(2,false,Olive Owner)", "GetSmartTestHistory(1,false,S1,5)",
                         "GetSmartTestHistory(1,false,,5)", "GetSmartTestHistory(1,false,,5)",
                         "GetSmartTestHistory(1,true,,20)"}));
}

// The overview as the route writes it.
boost::json::object OverviewJSON(const ps::Storage& st, const std::map<std::string, multipool::ProvisionState>& provision) {
  // Uses the router's own conversion, so the tests see the key order, the nulls and the absent
  // keys a client would get.
  return pellix::http::router::ToAnswer(StorageOverview(st, provision)).as_object();
}

TEST(StorageOverview, PoolsShowTheirCacheApartFromTheirDataGroupsAndTheirReadiness) {
  ps::Storage st;
  ps::Pool found{.number = 2, .id = "p2", .status = "knavStorageFound", .is_tavix_storage_found = true};
  // g1 and c1 share the number 1 and one list; only is_ssd_cache tells them apart. c1 must move
  // under "cache" and g1 stay in "raidGroups".
  st.pools = {{.number = 1,
               .id = "p1",
               .status = "fullyOperational",
               .cache = ps::Cache{.type = "lvm", .status = "fullyOperational", .mode = "readWrite", .size = 500,
                                  .used_size = 20, .dirty_size = 3},
               .raid_groups = {{.number = 1, .id = "g1", .current_level = "raid5"},
                               {.number = 1, .id = "c1", .is_ssd_cache = true, .current_level = "raid1"}},
               .data_status = "fullyOperational",
               .bad_blocks_severity = "warning"},
              found,
              {.number = 3, .id = "p3", .status = "creating"}};
  // The readiness shown is not the provisioning state alone: p1 and p2 are both provisioned, but
  // p1 shows "successful" and p2, being a found storage, "restricted". p3 is still provisioning
  // and shows "inProgress".
  auto o = OverviewJSON(st, {{"p1", multipool::ProvisionState::kProvisioned},
                          {"p2", multipool::ProvisionState::kProvisioned},
                          {"p3", multipool::ProvisionState::kProvisioning}});
  auto want = boost::json::parse(R"({
    "number": 1, "id": "p1", "preferLevel": "", "type": "", "status": "fullyOperational",
    "dataStatus": "fullyOperational", "capacity": 0, "usage": 0, "activeRaidGroupId": "",
    "raidGroups": [{"number": 1, "id": "g1", "remnantReason": "", "isSSDCache": false, "currentLevel": "raid5",
                    "configLevel": "", "currentProtection": 0, "expectedProtection": 0, "recommendedDiskSize": 0,
                    "progress": 0, "estimate": 0}],
    "initializingStatus": "successful",
    "cache": {"status": "fullyOperational", "mode": "readWrite", "configuredMode": "", "size": 500,
              "raidGroups": [{"number": 1, "id": "c1", "remnantReason": "", "isSSDCache": true,
                              "currentLevel": "raid1", "configLevel": "", "currentProtection": 0,
                              "expectedProtection": 0, "recommendedDiskSize": 0, "progress": 0, "estimate": 0}],
              "composition": {"used": 20, "dirty": 3, "readHitRate": 0.0, "writeHitRate": 0.0},
              "transferProgress": {"estimate": 0, "progress": 0}},
    "raidBadBlocks": {"severity": "warning"}})");
  const auto& pools = o.at("pools").as_array();
  // An assertion that ends the test, because the lines below index the first three pools and would
  // read past a shorter array.
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(apitest::Diff(pools[0], want), "");
  EXPECT_EQ(pools[1].at("initializingStatus"), "restricted") << "a found pool of another console";
  EXPECT_EQ(pools[2].at("initializingStatus"), "inProgress");
  EXPECT_FALSE(pools[2].as_object().contains("cache"));
  EXPECT_FALSE(pools[2].as_object().contains("raidBadBlocks"));
  EXPECT_TRUE(o.at("expansions").is_array());
}

// The overview writes the service's disks, cache slots, enclosures, RAID groups and SMART
// tests key for key as the service's own form gives them: the same keys in the same order,
// null lists null, absent values absent.
TEST(StorageOverview, TheServicesValuesAreWrittenInTheServicesOwnForm) {
  // Times count from one fixed second, so the written form is the same in every run. The cancelled
  // test is created at 1 and finished at 90, which is 89 seconds later.
  const auto at = [](int s) { return ps::Time(std::chrono::seconds(1780309230 + s)); };
  ps::SmartTestDB running{.id = 7, .slot_id = "1", .serial = "S1", .type = "extended", .status = "inProgress",
                          .created_at = at(0), .progress = 40};
  ps::SmartTestDB aborted{.id = 8, .type = "quick", .status = "cancelled", .result = "aborted", .error_code = "E_ABORT",
                          .aborted_by = "Olive Owner", .created_at = at(1), .finished_at = at(90)};
  ps::Disk full{.slot_id = "1", .location = "main", .pool_id = "p1", .raid_group_id = "g1", .metadata_group_id = "m1",
                .is_global_hot_spare = true, .is_local_hot_spare = true, .type = "HDD", .state = "optimal", .rpm = 7200,
                .model = "M", .size = 4000787030016, .sata = "3.2", .ata = "ACS-3", .nvme_version = "", .firmware = "F1",
                .sector_format = "512E", .serial = "S1", .temperature = 35, .power_on_hours = 1200, .bad_sector_count = 2,
                .uncorrectable_sector_count = 1, .life_span = 0, .read_error_rate = 3, .smart_read_error_count = 4,
                .risk_reasons = {"DISK_RISK_REASON_INVESTIGATION_NEEDED"}, .incompatible_reasons = {"small"},
                .read_kbps = 1.5, .write_kbps = 2.25, .smart_test = running, .smart_test_supported = true,
                .health_score = 4};
  ps::Disk bare;
  ps::CacheSlot slot_full;
  // Copies the disk part of the slot only, CacheSlot being derived from Disk. It must come before
  // the lines below, or it would overwrite the slot's own SMART test with the running one of the
  // disk.
  static_cast<ps::Disk&>(slot_full) = full;
  slot_full.smart_test = aborted;
  slot_full.pool_ids = {"p1", "p2"};
  slot_full.pair_format = true;
  ps::CacheSlot slot_bare;
  ps::RaidGroup group{.number = 2, .id = "g2", .remnant_reason = "expansion", .is_ssd_cache = true, .current_level = "raid5",
                      .config_level = "raid6", .current_protection = 1, .expected_protection = 2,
                      .recommended_disk_size = 1 << 30, .progress = 12, .estimate = 600, .device = "md2"};
  namespace router = pellix::http::router;
  // Compares the written text and not the values: two Boost.JSON objects count as equal whatever
  // the order of their keys, so a changed order would slip through a plain comparison.
  const auto same = [](const std::string& what, const boost::json::value& ours, const boost::json::value& theirs) {
    EXPECT_EQ(boost::json::serialize(ours), boost::json::serialize(theirs)) << what;
  };
  same("a disk with every value", router::ToAnswer(DiskOf(full)), boost::json::value_from(full));
  same("a bare disk", router::ToAnswer(DiskOf(bare)), boost::json::value_from(bare));
  same("a cache slot with every value", router::ToAnswer(CacheSlotOf(slot_full)), boost::json::value_from(slot_full));
  same("a bare cache slot", router::ToAnswer(CacheSlotOf(slot_bare)), boost::json::value_from(slot_bare));
  same("a RAID group", router::ToAnswer(RaidGroupOf(group)), boost::json::value_from(group));
  same("a running SMART test", router::ToAnswer(SmartTestOf(running)), boost::json::value_from(running));
  same("a cancelled SMART test", router::ToAnswer(SmartTestOf(aborted)), boost::json::value_from(aborted));
  const ps::Expansion with{.index = 1, .status = "online", .disks = {full, bare}};
  const ps::Expansion empty{.index = 2, .status = "offline"};
  same("an enclosure with disks", router::ToAnswer(EnclosureOf(with)), boost::json::value_from(with));
  same("an empty enclosure", router::ToAnswer(EnclosureOf(empty)), boost::json::value_from(empty));

  // In the overview: each list as the service's lists, a pool's metadata groups too.
  ps::Storage st{.pools = {{.number = 1, .id = "p1", .raid_groups = {group}, .metadata_groups = {group}}},
                 .disks = {full, bare},
                 .cache_slots = {slot_full, slot_bare},
                 .expansions = {with, empty}};
  const auto o = OverviewJSON(st, {});
  same("the disks", o.at("disks"), boost::json::value_from(st.disks));
  same("the cache slots", o.at("cacheSlots"), boost::json::value_from(st.cache_slots));
  same("the enclosures", o.at("expansions"), boost::json::value_from(st.expansions));
  same("the metadata groups", o.at("pools").at(0).at("metadataGroups"), boost::json::value_from(st.pools[0].metadata_groups));
  // The group is flagged as SSD cache, so it leaves "raidGroups" even though this pool has no
  // cache set. The same group given as a metadata group stays listed, so the flag sorts the RAID
  // groups only.
  EXPECT_EQ(o.at("pools").at(0).at("raidGroups"), boost::json::array{}) << "the cache's group is the cache's";
  // Empty lists are empty, never null, at the overview's top.
  const auto none = OverviewJSON({}, {});
  EXPECT_EQ(boost::json::serialize(none), R"({"pools":[],"disks":[],"cacheSlots":[],"expansions":[]})");
}

TEST_F(PoolRoutes, OnZfsTheProvisionedPoolsShowTheirDedupTable) {
  svc->SetStorage({.pools = {{.number = 1, .id = "p1"}, {.number = 2, .id = "p2"}, {.number = 3, .id = "p3"}}});
  svc->SetDedupInfo("p2", {.dedup_table_size = 4096, .dedup_table_quota = -1, .dedup_table_threshold_ratio = 0.5,
                           .metadata_group_size = 1 << 20});
  // p1's answer fails (logged, left out); p3 is still being provisioned and is not asked.
  svc->FailNext("GetPoolDedupInfo", pellix::Errorf("zpool gone"));
  // SetUp has already mounted routes without ZFS, so this takes effect only with the Mount below.
  // zfs_root_space must be set for Check to accept the deps, though here it only fails.
  customize = [](PoolDeps& d) {
    d.zfs = true;
    d.zfs_root_space = [](const pellix::Context&, const std::string& id) -> pellix::Result<PoolDeps::RootSpace> {
      return pellix::Failf("no root dataset of {}", id);
    };
    d.provision_states = [] {
      return std::map<std::string, multipool::ProvisionState>{{"p1", multipool::ProvisionState::kProvisioned},
                                                              {"p2", multipool::ProvisionState::kProvisioned},
                                                              {"p3", multipool::ProvisionState::kProvisioning}};
    };
  };
  Mount();
  RunFile("overview_zfs.txt");
  // The call for p1 is recorded although it fails, and the failure does not keep p2 from being
  // asked. p3 is missing because it is still provisioning.
  EXPECT_EQ(Shown(), (std::vector<std::string>{"GetPoolDedupInfo(p1)", "GetPoolDedupInfo(p2)"}));
}

// Quota figures by path; a path without figures fails, as a folder the service does not know.
class PathQuotas final : public tvdc::quota::Source {
 public:
  std::map<std::string, std::int64_t> usage;            // drive folders
  std::map<std::string, std::int64_t> group_avail;      // service folders, group 1
  pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool uncommitted) override {
    EXPECT_TRUE(uncommitted) << path;
    // A path without an entry is a failure, which is not the same as a usage of 0: task t2 has no
    // entry and fails, while t3 is found and holds nothing.
    auto it = usage.find(path);
    if (it == usage.end()) return pellix::Failf("no folder {}", path);
    return tvdc::quota::Quota{.avail = 0, .limit = 0, .usage = it->second};
  }
  pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string& path,
                                                        tvdc::quota::Group group, bool uncommitted) override {
    EXPECT_TRUE(uncommitted);
    EXPECT_EQ(group, tvdc::quota::Group::kGlobal);
    auto it = group_avail.find(path);
    if (it == group_avail.end()) return pellix::Failf("no workspace {}", path);
    return tvdc::quota::Quota{.avail = it->second, .limit = 0, .usage = 0};
  }
};

// Snapshot bytes (the unprotected figure) by path; a request naming a path in `fail` fails.
class PathCoverage final : public tvdc::snapshot::CoverageSource {
 public:
  std::map<std::string, std::int64_t> unprotected;
  std::set<std::string> fail;
  int requests = 0;
  pellix::Result<std::vector<tvdc::snapshot::Coverage>> SnapshotCoverage(const pellix::Context&,
                                                                         const std::vector<std::string>& paths) override {
    // Counted before any path is looked at, so a request that fails still counts. The tests rely
    // on this to tell "asked and failed" from "not asked".
    ++requests;
    std::vector<tvdc::snapshot::Coverage> out;
    for (const auto& p : paths) {
      if (fail.contains(p)) return pellix::Failf("coverage of {} unavailable", p);
      // The protected figure is 1 for every path, so code that took the wrong one of the two would
      // show: finance, with 300 used and 100 unprotected, would come to 299 and not 200.
      out.push_back({.protected_bytes = 1, .unprotected_bytes = unprotected.contains(p) ? unprotected.at(p) : 0});
    }
    return out;
  }
};

drives::DriveQueryResult Drive(std::string type, std::string name, std::string status, std::string on_disk = {},
                               bool dedup = false) {
  drives::DriveQueryResult d;
  d.type = std::move(type);
  d.name = std::move(name);
  d.status = std::move(status);
  d.on_disk_name = std::move(on_disk);
  d.deduplication_ever_enabled = dedup;
  return d;
}

// Four pools under a sandboxed volume folder, with drives, quotas, snapshot bytes,
// Microsoft 365 task folders and backup histories.
class PoolUsageRoutes : public PoolRoutes {
 protected:
  // Replaces the base SetUp without calling it, so storage, customize and Mount are all set up
  // here. The host root and the pool paths come first because Srv() builds the keys of the quotas
  // and the folders from them.
  void SetUp() override {
    tvpath::SetHostRoot(root.path().string());
    tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [] { return pellix::Result<std::string>(std::string("p1")); });
    svc->SetStorage({.pools = {{.number = 1, .id = "p1", .capacity = 9000, .usage = 1000},
                               {.number = 2, .id = "p2", .capacity = 5, .usage = 10},
                               {.number = 3, .id = "p3", .capacity = 800, .usage = 100},
                               {.number = 4, .id = "p4", .capacity = 100, .usage = 0}}});
    // The folder of a drive is its on-disk name if it has one, and its display name otherwise:
    // "Finance" lies in "finance", "Old" in "Old". Personal drives lie under "homes". Old is
    // deactivated but has a quota of 999, so counting it would stand out in the sum.
    drives["p1"] = {Drive("shared", "Finance", "active", "finance"), Drive("shared", "Old", "deactivated"),
                    Drive("personal", "alice", "active"), Drive("personal", "bob", "deactivated"),
                    Drive("usb", "Stick", "active")};
    drives["p2"] = {Drive("shared", "Media", "active", "", true), Drive("personal", "carol", "active")};
    drives["p3"] = {Drive("shared", "Scans", "active")};
    drives["p4"] = {};
    quota->usage = {{Srv("p1") + "/finance", 300}, {Srv("p1") + "/homes/alice", 200}, {Srv("p1") + "/Old", 999},
                    {Srv("p2") + "/Media", 40},    {Srv("p3") + "/Scans", 70},         {Srv("p1") + "/.m365_backups/tasks/t1", 50},
                    {Srv("p1") + "/.m365_backups/tasks/t3", 0}};
    quota->group_avail = {{Srv("p1"), 5000}, {Srv("p2"), -7}, {Srv("p4"), 100}};
    // Alice has 250 snapshot bytes against a usage of 200, so taking one off the other would go
    // below zero; finance, 300 less 100, is the plain case.
    coverage->unprotected = {{Srv("p1") + "/finance", 100}, {Srv("p1") + "/homes/alice", 250}};
    coverage->fail = {Srv("p3") + "/Scans"};
    // Task t2 has no quota (its failure is logged), t3 holds nothing, and a link planted
    // among the tasks is no task.
    std::filesystem::create_directories(Srv("p1") + "/.m365_backups/tasks/t1");
    std::filesystem::create_directories(Srv("p1") + "/.m365_backups/tasks/t2");
    std::filesystem::create_directories(Srv("p1") + "/.m365_backups/tasks/t3");
    std::filesystem::create_directories(Srv("p1") + "/elsewhere");
    std::filesystem::create_directory_symlink(Srv("p1") + "/elsewhere", Srv("p1") + "/.m365_backups/tasks/t4");
    // The link's path gets a quota of 1048576 bytes, far above the other figures of p1, so
    // following the link would be plain in the result.
    quota->usage[Srv("p1") + "/.m365_backups/tasks/t4"] = 1 << 20;
    customize = [this](PoolDeps& d) {
      // Copied when the routes are built, so a test that turns zfs on must call Mount again.
      // pools_fail and drives_fail are read on each call and need no new Mount.
      d.zfs = zfs;
      d.all_pools = [this]() -> pellix::Result<std::vector<multipool::StoragePool>> {
        if (pools_fail) return pellix::Failf("storage service unavailable");
        std::vector<multipool::StoragePool> out;
        auto storage = svc->GetStorage();
        for (const auto& p : storage->pools) out.push_back({p, multipool::ProvisionState::kProvisioned});
        return out;
      };
      d.pool_drives = [this](const pellix::Context&, const std::string& id) -> pellix::Result<std::vector<drives::DriveQueryResult>> {
        if (id == drives_fail) return pellix::Failf("database gone");
        return drives.at(id);
      };
      d.quota = quota;
      d.coverage = coverage;
      // One attempt and no retry, so the request counter equals the number of times a route asked
      // for coverage.
      d.coverage_retry = {.attempts = 1};
      d.zfs_root_space = [](const pellix::Context&, const std::string& id) -> pellix::Result<PoolDeps::RootSpace> {
        // These figures differ from the storage service's 1000 and 9000 for p1, so the answer
        // shows which source was used. The other pools fail here and fall back on the service's
        // figures.
        if (id == "p1") return PoolDeps::RootSpace{.used = 1200, .capacity = 4000};
        return pellix::Failf("zfs get failed");
      };
    };
    Mount();
  }
  // The host root outlives the fixture, so it is put back before the temporary folder goes; later
  // tests would otherwise look for files in a removed folder.
  void TearDown() override { tvpath::SetHostRoot("/"); }
  std::string Srv(const std::string& pool) const { return tvpath::GetServicePathByStoragePoolID(pool).String(); }
  void WriteHistory(const std::string& pool, const std::string& text) const {
    std::filesystem::create_directories(Srv(pool));
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a request reads it. backup_metadata is left unset in these tests, so this file is the
    // source.
    std::ofstream(Srv(pool) + "/.backup-metadata.json") << text;
  }

  pellix::testing::TempDir root{"poolusage"};
  std::map<std::string, std::vector<drives::DriveQueryResult>> drives;
  std::shared_ptr<PathQuotas> quota = std::make_shared<PathQuotas>();
  std::shared_ptr<PathCoverage> coverage = std::make_shared<PathCoverage>();
  bool zfs = false;
  bool pools_fail = false;
  std::string drives_fail;
};

TEST_F(PoolUsageRoutes, BtrfsPoolsAddUpTheirDrivesFromTheWorkspaceQuota) {
  // p3 has no workspace quota and is left out; p2's negative free space counts as 0.
  RunFile("usage.txt");
  EXPECT_EQ(coverage->requests, 0) << "nothing is taken off the drives of a Btrfs pool";
}

TEST_F(PoolUsageRoutes, ZfsPoolsTakeSnapshotBytesOffTheirDrivesUnlessDeduplicated) {
  zfs = true;
  drives_fail = "p4";
  Mount();
  RunFile("usage_zfs.txt");
  // The two requests are those of p1 and p3, the latter counted although it fails. p2 is
  // deduplicated and asks for none, and the drives of p4 cannot be listed.
  EXPECT_EQ(coverage->requests, 2) << "one coverage request per pool with counted drives, none for a deduplicated one";
}

TEST_F(PoolUsageRoutes, OnlyTheListOfPoolsFailsTheRequest) {
  pools_fail = true;
  RunFile("usage_failed.txt");
}

TEST_F(PoolUsageRoutes, TheRestoreSourceIsTheNewestBackupOfTheHistory) {
  // b2 is the newer backup and also stands first. Its two times name the same instant: 08:15:30.25
  // at +01:00 is 07:15:30.25 UTC, or 1772349330250 milliseconds since 1970. b1 has few of the
  // keys, so a sparse entry must not spoil the history.
  WriteHistory("p1", R"({"backup_history": [
      {"backup_id": "b2", "created_at": "2026-03-01T08:15:30.25+01:00", "mac": "00:11:22:33:44:55",
       "console_device_id": "dev-1", "console_name": "Office", "console_model": "", "hardware_id": "hw-1",
       "firmware_version": "5.1.0", "app_version": "2.3.0", "tavcore_created_at": 1772349330250},
      {"backup_id": "b1", "created_at": "2026-02-01T00:00:00Z", "console_name": "Old"}]})");
  // Together with p2, for which no file is written, this gives three ways to have no usable
  // backup: no file, a file that is not JSON and an empty history.
  WriteHistory("p3", "{not json");
  WriteHistory("p4", R"({"backup_history": []})");
  RunFile("restore_source.txt");
  svc->FailNext("GetStorage", pellix::Errorf("storage service gone"));
  RunFile("restore_source_failed.txt");
}

TEST_F(PoolRoutes, ExpansionsShowEachEnclosureWithItsSlotRowsAndAFailureIsAnInternalError) {
  // The first enclosure has its four slots in two rows of two, so the answer must keep the rows
  // and not flatten them. The second is not present and has no layout set, which must still give
  // an entry.
  svc->SetExpansionInfos(
      {{.index = 1,
        .is_present = true,
        .status = "fullyOperational",
        .connection_state = "connected",
        .device_layout = {.version = "2",
                          .slot_count = 4,
                          .slot_ids = {"1-1", "1-2", "1-3", "1-4"},
                          .data = {{{"1-1", "slot"}, {"1-2", "slot"}}, {{"1-3", "slot"}, {"1-4", "slot"}}}}},
       {.index = 2, .is_present = false, .status = "notPresent", .connection_state = "linkNotDetected"}});
  svc->FailNext("GetExpansionInfos", pellix::Errorf("enclosure stream gone"), 1);
  RunFile("expansions.txt");
}

}  // namespace
}  // namespace tavix::api::storage
