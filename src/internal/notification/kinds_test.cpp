/*
 * Checks, over a migrated database, which event a notification kind yields, whom it addresses and
 * what its body holds. The fixture seeds three users and puts one of them in the managers group; a
 * Manager then builds a notification, and its Events() is compared with the expected name,
 * recipients and body. Storage kinds go through one table and a shared checker, while job, upload,
 * provisioning and role kinds have tests of their own. The administrators come from the
 * groups_users table, so tests change its rows or rename it to steer who is told. One test opens a
 * second database handle and a read cache to see that a kept administrator list follows membership
 * changes.
 */
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/group/roles.h"
#include "internal/migration/migration.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/shared_drive.h"
#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "pellix/database/readcache.h"
#include "pellix/testing/eventually.h"
#include "pkg/storage/events.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using notificationtest::BodyKeys;
namespace storage = pkg::storage;
using model::Uuid;

// Recipients are compared as id strings, so these texts must match exactly what the manager puts
// in To(). Boss is the sole administrator that SetUp creates; Ann and Bob are plain users.
const std::string kBoss = "3f1e2d3c-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kBob = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";


// Each test starts with three users and one manager, so an administrator kind is expected to
// address exactly {kBoss} until the test itself changes the memberships.
class KindsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // CASCADE also empties the tables that refer to these two by foreign key. Leftover rows would
    // clash with the fixed ids inserted next, and leftover managers would show up as extra
    // administrators.
    Exec("TRUNCATE groups_users, users CASCADE");
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'boss'), ($2::uuid, 'ann'), ($3::uuid, 'bob')", kBoss, kAnn,
         kBob);
    // Membership in this one group is what makes Boss an administrator. Without this row the
    // administrator list would be empty and the exact {kBoss} comparisons would fail.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(model::kManagerGroupID),
         kBoss);
  }
  // The managers group cannot be read while `fn` runs.
  void WithoutManagersGroup(const std::function<void()>& fn) {
    // With the table renamed, a query on it fails instead of returning no rows. Tests depend on
    // that difference: unreadable administrators and an empty managers group lead to different
    // results. A fatal assertion inside `fn` returns from the lambda alone, so the rename back
    // below still runs.
    Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
    fn();
    Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
  }

  // Initialised when the fixture is constructed, before SetUp runs, so Db() has to be usable by
  // then. The client hub is null because the tests here look at the events Events() returns and
  // deliver none of them.
  Manager m_{notificationtest::Quiet(Deps{.clients = nullptr, .db = Db()})};
};

// One row of the storage table. `make` receives the manager so that rows need not capture the
// fixture, and it builds the notification when the row is checked, not when the table is written.
struct KindCase {
  std::string what;
  std::function<NotificationPtr(Manager&)> make;
  std::string name;  // empty: no event
  // Top-level body keys, in any order; the checker sorts them. Keys inside nested objects or lists
  // are not compared here.
  std::vector<std::string> keys;
};

// Runs the rows in order against one manager. The fatal size check leaves this function, so one
// row with a wrong event count ends the whole table, whereas a wrong name, recipient or key set
// lets the later rows run.
void CheckAdminKinds(Manager& m, const std::vector<KindCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = c.make(m)->Events();
    // A row without a name expects silence, and its `keys` are not looked at.
    if (c.name.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Must be fatal, since the lines below index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), c.name);
    EXPECT_FALSE(events[0].ToAll());
    EXPECT_EQ(events[0].To(), std::vector<std::string>{kBoss}) << "exactly the administrators";
    auto want = c.keys;
    // BodyKeys gives the keys in sorted order, so a sorted copy of the expected list makes the
    // order written in the table irrelevant.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(BodyKeys(events[0].Body()), want);
  }
}

TEST_F(KindsTest, StorageKindsGoToTheAdministratorsWithTheirKeys) {
  // Shared by the disk and the cache slot rows, which expect the same nine keys. Both rows set
  // just a slot id, so fields left at their defaults must still appear in the body.
  const std::vector<std::string> disk_state = {"slotId",   "oldState",   "newState",           "isGlobalHotSpare", "type",
                                               "riskReasons", "poolNumber", "recommendedDiskSize", "size"};
  // One succeeded and one failed entry under an overall status. The row that uses it captures it
  // by reference, which holds because the table is built and checked within one statement.
  storage::DiskReplacedEvent replaced{.replaces = {{.pool_id = "p1", .old_disk_name = {.type = "hdd", .slot_id = "1"},
                                                    .new_disk_name = {.type = "hdd", .slot_id = "2"}, .status = "succeeded"},
                                                   {.pool_id = "p1", .old_disk_name = {.type = "ssd", .slot_id = "3"},
                                                    .new_disk_name = {.type = "ssd", .slot_id = "4"}, .status = "failed"}},
                                      .status = "partiallySucceeded"};
  CheckAdminKinds(m_, {
      {"pool added: the payload's own keys", [](Manager& m) {
         // The caller supplies both the event name and a ready JSON payload. Two fields are set
         // but seven keys are expected, so the conversion writes unset fields as well.
         return m.NewStoragePoolNotification("STORAGE_POOL_ADDED", json::value_from(storage::PoolAddedEvent{.pool_number = 1, .pool_id = "p1"}));
       }, "STORAGE_POOL_ADDED",
       {"poolNumber", "poolId", "successfulRaidGroups", "failedRaidGroups", "successfulMetadataGroups", "failedMetadataGroups", "status"}},
      {"raid group removed", [](Manager& m) {
         // Here the name comes from the caller but the event is a typed struct; setting the pool
         // id alone still has to yield all four keys.
         return m.NewStorageRaidGroupNotification("STORAGE_RAID_GROUP_REMOVED", storage::RaidGroupRemovedEvent{.pool_id = "p1"});
       }, "STORAGE_RAID_GROUP_REMOVED", {"poolId", "raidGroupId", "raidGroupNumber", "status"}},
      {"hot spare", [](Manager& m) {
         return m.NewStorageDiskHotSpareNotification("STORAGE_DISK_HOT_SPARE_ASSIGNED", storage::DiskHotSpareUpdatedEvent{.slot_id = "4"});
       }, "STORAGE_DISK_HOT_SPARE_ASSIGNED", {"slotId", "type", "status"}},
      {"disk replaced", [&](Manager& m) { return m.NewStorageDiskReplacedNotification(replaced); }, "STORAGE_DISK_REPLACED",
       {"status", "replaces"}},
      {"disk offlined", [](Manager& m) { return m.NewStorageDiskOfflinedNotification({.pool_id = "p1"}); },
       "STORAGE_DISK_OFFLINED", {"poolId", "slotId", "type", "status"}},
      {"disk onlined", [](Manager& m) { return m.NewStorageDiskOnlinedNotification({.pool_id = "p1"}); },
       "STORAGE_DISK_ONLINED", {"poolId", "slotId", "type", "status"}},
      {"pool status", [](Manager& m) { return m.NewStoragePoolStatusUpdateNotification({.pool_id = "p1", .status = "atRisk"}); },
       "STORAGE_POOL_STATUS_UPDATED", {"poolId", "poolNumber", "status"}},
      {"disk state", [](Manager& m) { return m.NewStorageDiskStateUpdateNotification({.slot_id = "2"}); },
       "STORAGE_DISK_STATE_UPDATED", disk_state},
      {"cache slot state", [](Manager& m) { return m.NewStorageCacheSlotStateUpdateNotification({.slot_id = "2"}); },
       "STORAGE_CACHE_SLOT_STATE_UPDATED", disk_state},
      {"cache added", [](Manager& m) { return m.NewStorageCacheNotification(storage::CacheAddedEvent{}); },
       "STORAGE_CACHE_ADDED", {"poolNumber", "poolNumbers", "poolId", "poolIds", "mode", "status"}},
      {"cache updated", [](Manager& m) { return m.NewStorageCacheNotification(storage::CacheUpdatedEvent{}); },
       "STORAGE_CACHE_UPDATED", {"poolNumber", "poolNumbers", "poolId", "poolIds", "mode", "status"}},
      {"cache removed", [](Manager& m) { return m.NewStorageCacheNotification(storage::CacheRemovedEvent{}); },
       "STORAGE_CACHE_REMOVED", {"poolNumber", "poolNumbers", "poolId", "poolIds", "cacheOldMode", "cacheOldStatus", "status"}},
      {"cache status to removing from a known status", [](Manager& m) {
         // The old status decides whether the change is announced. "ready" to "removing" gives one
         // event, whose body carries the new status under `status` and has no key for the old one.
         return m.NewStorageCacheStatusUpdateNotification({.old_status = "ready", .status = "removing"});
       }, "STORAGE_CACHE_STATUS_UPDATED", {"poolId", "poolNumber", "status"}},
      {"cache status to removing from none: not news", [](Manager& m) {
         // Same new status as the row above; the empty old status alone suppresses the event.
         return m.NewStorageCacheStatusUpdateNotification({.old_status = "", .status = "removing"});
       }, "", {}},
      {"cache status gone empty: not news", [](Manager& m) {
         // An empty new status suppresses the event even though the old one was known.
         return m.NewStorageCacheStatusUpdateNotification({.old_status = "ready", .status = ""});
       }, "", {}},
      {"smart test without a record", [](Manager& m) { return m.NewStorageDiskSmartTestUpdatedNotification({.slot_id = "1"}); },
       "STORAGE_DISK_SMART_TEST_UPDATED", {"slotId", "isCacheSlots", "type", "serial", "smartTest"}},
      {"expansion", [](Manager& m) {
         return m.NewStorageExpansionNotification("STORAGE_EXPANSION_CONNECTED", json::object{{"expansionIndex", 1}});
       }, "STORAGE_EXPANSION_CONNECTED", {"expansionIndex"}},
      {"pool expanded", [](Manager& m) { return m.NewStoragePoolExpandedNotification(2, "p2"); }, "STORAGE_POOL_EXPANDED",
       {"poolNumber", "poolId"}},
      {"disk throughput", [](Manager& m) { return m.NewStorageDiskIOStatUpdatedNotification({.slot_id = "1"}); },
       "STORAGE_DISK_IOSTAT_UPDATED", {"slotId", "type", "serial", "readKBPS", "writeKBPS", "isCacheSlots"}},
      {"directory integration: an empty body", [](Manager& m) { return m.NewADIntegrationNotification("AD_SMB_SETUP"); },
       "AD_SMB_SETUP", {}},
  });
}

// The table above compares keys alone; this test compares the whole body. JSON arrays compare in
// order, so swapping the two replacements would fail, while the order of keys within an object
// does not matter.
TEST_F(KindsTest, ADiskReplacementListsEachEntryInOrderBesideTheOverallStatus) {
  storage::DiskReplacedEvent e{.replaces = {{.pool_id = "p1", .old_disk_name = {.type = "hdd", .slot_id = "1"},
                                             .new_disk_name = {.type = "hdd", .slot_id = "2"}, .status = "succeeded"},
                                            {.pool_id = "p1", .old_disk_name = {.type = "ssd", .slot_id = "3"},
                                             .new_disk_name = {.type = "ssd", .slot_id = "4"}, .status = "failed"}},
                               .status = "partiallySucceeded"};
  auto events = m_.NewStorageDiskReplacedNotification(e)->Events();
  ASSERT_EQ(events.size(), 1u);
  // Each entry is flattened: the slot ids of the two nested disk names become oldSlotId and
  // newSlotId beside a single type. Both disks of a pair share their type here, so the test does
  // not tell which of the two supplies it.
  EXPECT_EQ(events[0].Body(), json::parse(R"({"status":"partiallySucceeded","replaces":[
      {"poolId":"p1","oldSlotId":"1","newSlotId":"2","type":"hdd","status":"succeeded"},
      {"poolId":"p1","oldSlotId":"3","newSlotId":"4","type":"ssd","status":"failed"}]})"));
  auto smart = m_.NewStorageDiskSmartTestUpdatedNotification({.slot_id = "1"})->Events();
  ASSERT_EQ(smart.size(), 1u);
  // at() throws when the key is missing, so this asks for a `smartTest` key that is present and
  // null, not one left out.
  EXPECT_TRUE(smart[0].Body().at("smartTest").is_null());
}

// The numeric state is translated to text before it is sent; the number itself is not in the body.
TEST_F(KindsTest, ProvisioningStatesBecomeTheClientsStatusTexts) {
  struct Case {
    int state;
    bool found;
    std::string status;
  };
  // State 2 is the one tried with both values of `found`: true gives "restricted", false gives
  // "successful". 0 and 7 lie on either side of the named states 1 to 3 and both become "unknown".
  for (const auto& c : std::vector<Case>{{1, false, "inProgress"}, {2, true, "restricted"}, {2, false, "successful"},
                                         {3, false, "failed"}, {0, false, "unknown"}, {7, false, "unknown"}}) {
    auto events = m_.NewStoragePoolInitStatusUpdateNotification("p1", c.state, c.found)->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), "STORAGE_POOL_INIT_STATUS_UPDATED");
    EXPECT_EQ(events[0].To(), std::vector<std::string>{kBoss});
    EXPECT_EQ(events[0].Body(), (json::object{{"storagePoolId", "p1"}, {"status", c.status}})) << c.state;
  }
}

TEST_F(KindsTest, WithoutTheManagersGroupAdministratorKindsSendNothing) {
  // The notifications are both made and asked for their events while the table is away, so the
  // result does not depend on which of the two steps reads the administrators.
  WithoutManagersGroup([&] {
    EXPECT_TRUE(m_.NewStoragePoolExpandedNotification(1, "p1")->Events().empty());
    EXPECT_TRUE(m_.NewADIntegrationNotification("AD_DOMAIN_NOT_FOUND")->Events().empty());
    // A kind that acts for one user still reaches that user.
    auto acl = m_.NewACLReplacingNotification(tvorm::NewUuid(), tvorm::NewUuid(), *tvorm::ParseUuid(kAnn), "", "", 1, 2)->Events();
    // The administrators drop out of the list, yet the event survives, because Ann's id was passed
    // in and needs no lookup.
    ASSERT_EQ(acl.size(), 1u);
    EXPECT_EQ(acl[0].To(), std::vector<std::string>{kAnn});
    // A deleted drive still reaches its members.
    model::Member bob;
    bob.user.id = *tvorm::ParseUuid(kBob);
    // The drive id is freshly generated and matches no row, so Bob can come only from the member
    // list handed in.
    auto gone = m_.NewSharedDriveDeletedNotification(tvorm::NewUuid(), "Team", {bob})->Events();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].To(), std::vector<std::string>{kBob});
  });
}

// Job kinds address the administrators first and then the acting user, and leave out optional keys
// whose value is empty.
TEST_F(KindsTest, ACLJobKindsNameTheirJobAndLeaveOutEmptyKeys) {
  // Neither id has a row in the database, so these kinds must work from their arguments alone.
  const Uuid job = tvorm::NewUuid(), drive = tvorm::NewUuid(), ann = *tvorm::ParseUuid(kAnn);
  struct Case {
    std::string what;
    std::function<NotificationPtr()> make;
    std::string name;
    std::vector<std::string> to;
    // The loop adds the two ids, which keeps the rows down to what differs between them.
    json::object want;  // besides jobId and driveId
  };
  // Passing Uuid{} as the user leaves just the administrators, as the second row shows. Some
  // values are translated on the way out: "skipped" becomes "skip" and "partially-successful"
  // becomes "partiallySucceeded", while "failed" stays as it is. An empty source is not left out
  // like the other empty values but becomes "drive".
  const std::vector<Case> cases = {
      {"replacing, a file path and target", [&] { return m_.NewACLReplacingNotification(job, drive, ann, "a/b", "folder", 3, 9); },
       "ACL_REPLACING", {kBoss, kAnn}, {{"processed", 3}, {"total", 9}, {"filePath", "a/b"}, {"targetType", "folder"}}},
      {"replacing on the root: no path, no target", [&] { return m_.NewACLReplacingNotification(job, drive, Uuid{}, "", "", 0, 1); },
       "ACL_REPLACING", {kBoss}, {{"processed", 0}, {"total", 1}}},
      {"replace completed, skipped", [&] { return m_.NewACLReplaceCompletedNotification(job, drive, ann, "", "", "skipped", ""); },
       "ACL_REPLACE_COMPLETED", {kBoss, kAnn}, {{"status", "skip"}}},
      {"replace completed with an error", [&] {
         // With every optional argument filled, filePath, targetType and errorCode all appear; the
         // skipped row before it passes them empty and expects `status` alone.
         return m_.NewACLReplaceCompletedNotification(job, drive, ann, "x", "file", "failed", "ACL_INTERNAL");
       }, "ACL_REPLACE_COMPLETED", {kBoss, kAnn},
       {{"status", "failed"}, {"filePath", "x"}, {"targetType", "file"}, {"errorCode", "ACL_INTERNAL"}}},
      {"updating without a source: the drive", [&] { return m_.NewACLUpdatingNotification(job, drive, ann, "", "", 1, 2, ""); },
       "ACL_UPDATING", {kBoss, kAnn}, {{"processed", 1}, {"total", 2}, {"source", "drive"}}},
      {"update completed, partially", [&] {
         return m_.NewACLUpdateCompletedNotification(job, drive, ann, "", "", "partially-successful", "", "group");
       }, "ACL_UPDATE_COMPLETED", {kBoss, kAnn}, {{"status", "partiallySucceeded"}, {"source", "group"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = c.make()->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), c.name);
    // Compared in order: administrators before the acting user.
    EXPECT_EQ(events[0].To(), c.to);
    json::object want = c.want;
    want["jobId"] = tvorm::ToString(job);
    want["driveId"] = tvorm::ToString(drive);
    // The next check covers the keys too, but this one fails with a short list of key names that
    // shows at once which key is extra or missing.
    EXPECT_EQ(BodyKeys(events[0].Body()), BodyKeys(want));
    EXPECT_EQ(events[0].Body(), json::value(want));
  }
  // The service-wide kind takes no drive and no user. It goes to the administrators, and its
  // outcome sits under `result` where the drive jobs use `status`.
  auto svc = m_.NewServiceMigrationCompletedNotification(job, "succeeded")->Events();
  ASSERT_EQ(svc.size(), 1u);
  EXPECT_EQ(svc[0].Name(), "SERVICE_ACL_MIGRATION_COMPLETED");
  EXPECT_EQ(svc[0].To(), std::vector<std::string>{kBoss});
  EXPECT_EQ(svc[0].Body(), (json::object{{"jobId", tvorm::ToString(job)}, {"result", "succeeded"}}));
}

TEST_F(KindsTest, UploadsTellTheirUserAlone) {
  // A non-empty error code selects UPLOAD_FAILED. Both paths are passed in but must not appear in
  // the body of a failure.
  auto failed = m_.NewUploadNotification(kAnn, "up1", "t1", "E_QUOTA", "/a.txt", "/a (1).txt")->Events();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Name(), "UPLOAD_FAILED");
  EXPECT_EQ(failed[0].To(), std::vector<std::string>{kAnn});
  EXPECT_EQ(failed[0].Body(), (json::object{{"id", "up1"}, {"taskID", "t1"}, {"errorCode", "E_QUOTA"}}));
  // An empty error code selects UPLOAD_COMPLETED, which carries both paths; the empty task id is
  // left out instead of being sent as "".
  auto done = m_.NewUploadNotification(kAnn, "up2", "", "", "/a.txt", "/a (1).txt")->Events();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Name(), "UPLOAD_COMPLETED");
  EXPECT_EQ(done[0].To(), std::vector<std::string>{kAnn});
  EXPECT_EQ(done[0].Body(), (json::object{{"id", "up2"}, {"originalPath", "/a.txt"}, {"actualPath", "/a (1).txt"}}));
}

// Through the read cache the administrators follow every change of the memberships.
TEST_F(KindsTest, KeptAdministratorsFollowMembershipChanges) {
  // A second handle on the same database, opened with a change channel so that it hears of changes
  // that the fixture makes through Exec.
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  // Wait for the change feed before anything is cached or changed. A change made before the handle
  // listens could go unnoticed, and the cached list would then stay stale.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  auto reads = std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{});
  // A manager of its own, because the fixture's `m_` has no read cache.
  Manager m{notificationtest::Quiet(Deps{.clients = nullptr, .db = db, .reads = reads})};
  const std::string managers = tvorm::ToString(model::kManagerGroupID);
  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  // The steps build on one another: {boss}, then {boss, ann}, then {ann}, then nobody, so their
  // order must stay. PostgreSQL fires no row triggers for TRUNCATE, which makes the last step a
  // different case from the DELETE before it.
  const std::vector<Step> steps = {
      {"as stored", [] {}, {kBoss}},
      {"a manager added", [&] { Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", managers, kAnn); },
       {kBoss, kAnn}},
      {"a manager removed", [&] { Exec("DELETE FROM groups_users WHERE user_id = $1::uuid", kBoss); }, {kAnn}},
      {"everyone removed", [&] { Exec("TRUNCATE groups_users"); }, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    std::vector<std::string> got;
    // The change reaches the cache asynchronously, so the answer is polled until it matches. A
    // failed lookup counts as not yet; `got` lives outside the lambda so that the failure message
    // can show the last list read.
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      auto ids = m.GetAdminUserIDs();
      if (!ids) return false;
      got = *ids;
      std::ranges::sort(got);
      auto want = s.want;
      std::ranges::sort(want);
      return got == want;
    })) << fmt::format("{}", fmt::join(got, ","));
    // Asked again without a change, the kept answer holds.
    auto again = m.GetAdminUserIDs();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), s.want.size());
  }
  db->Stop();
}

TEST_F(KindsTest, AdministratorsAreTheMembersOfTheManagersGroupOnly) {
  // SetUp does not name the groups table in its TRUNCATE, so this row may already be there; ON
  // CONFLICT lets the insert pass in that case.
  Exec("INSERT INTO groups (id, name) VALUES ('11111111-2222-4333-8444-555555555555', 'Other') ON CONFLICT DO NOTHING");
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ('11111111-2222-4333-8444-555555555555', $1::uuid)", kAnn);
  // Ann now belongs to a group as well, so a query that forgot to filter by the managers group
  // would return her too.
  auto ids = m_.GetAdminUserIDs();
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::string>{kBoss});
  Exec("DELETE FROM groups_users");
  ids = m_.GetAdminUserIDs();
  // No rows is a successful, empty answer, unlike the error that an unreadable table gives.
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_TRUE(ids->empty());
  // With nobody to tell, a storage kind still yields its event, to nobody.
  auto events = m_.NewStoragePoolExpandedNotification(1, "p1")->Events();
  // Compare the test with the table renamed away: there the same kind yields no event at all, here
  // it yields one with an empty recipient list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].To().empty());
}

TEST_F(KindsTest, GroupRoleChangesReachThePeopleBeforeTheChange) {
  // Ann's id serves merely as a well-formed group id; no user or group lookup is implied by it.
  group::GroupRoleItem role{.group = {.id = *tvorm::ParseUuid(kAnn), .name = "Staff"}, .role = "editor"};
  // The drive is unknown now (no people after the change): the people before still hear.
  auto events = m_.NewDriveGroupRolesNotification("p1", tvorm::NewUuid(), "Gone", "shared", {role}, {kBob, kBob})->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name(), "DRIVE_GROUP_ROLES_UPDATED");
  // Bob was passed twice and must be listed once.
  EXPECT_EQ(events[0].To(), std::vector<std::string>{kBob});
  // The "shared" argument has no key in the body; the other three identifying values and the roles
  // do.
  EXPECT_EQ(BodyKeys(events[0].Body()), (std::vector<std::string>{"driveID", "driveName", "groupRoles", "storagePoolID"}));
  EXPECT_EQ(events[0].Body().at("groupRoles"),
            json::parse(R"([{"group":{"id":")" + kAnn + R"(","name":"Staff"},"role":"editor"}])"));
  // Nobody before or after: nothing.
  EXPECT_TRUE(m_.NewDriveGroupRolesNotification("p1", tvorm::NewUuid(), "Gone", "shared", {}, {})->Events().empty());
}

}  // namespace
}  // namespace tavix::notification
