/*
 * Calls the event builders with fixed ids, names and sizes and compares the resulting events with
 * written-out JSON, which pins the type names, parameter names and texts that older handlers read.
 * Most checks are rows of a table that one helper walks, comparing parsed JSON values; the
 * snapshot and share-link tests also look up single parameters. The shared constants and small
 * factories feed both sides, since an id string builds the record and is also spliced into the
 * expected text. Snapshot tests run on a fixture given the UTC zone because their texts contain
 * wall-clock times. A changed wording or parameter name in a builder therefore needs the same
 * change here.
 */
#include "internal/systemevent/builders.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "internal/systemevent/zone_test.h"

namespace tavix::systemevent {
namespace {

namespace json = boost::json;

// The generator throws on malformed text. The constants below call this during static
// initialisation, so a mistyped id there would end the program before a test runs.
model::Uuid U(const char* s) { return boost::uuids::string_generator()(s); }

// Kept as text because the tests splice the ids into expected JSON as well as parsing them. They
// contain digits only, so the letter case in which an id is printed cannot matter.
const char* kActorID = "11111111-1111-1111-1111-111111111111";
const char* kUserID = "22222222-2222-2222-2222-222222222222";
const char* kDriveID = "33333333-3333-3333-3333-333333333333";
const char* kGroupID = "44444444-4444-4444-4444-444444444444";
const char* kTaskID = "55555555-5555-5555-5555-555555555555";

// The expected JSON repeats these names literally, so renaming a user here means changing the
// expected text in the tests too.
const ConsoleUser kActor{U(kActorID), "Ada Admin"};
const ConsoleUser kUser{U(kUserID), "Bo User"};
// A nil id with a name that must not surface: the event is expected to say "Host Admin", without
// an id, instead of "ignored".
const ConsoleUser kNilActor{model::Uuid{}, "ignored"};

// Sets only id and name. The limits and modes expected in drive events come from the builders'
// arguments, not from this record.
model::SharedDrive Drive(std::string name = "Projects") {
  model::SharedDrive d;
  d.id = U(kDriveID);
  d.name = std::move(name);
  return d;
}

// The remote type selects the server label in the credentials event, and the address appears as
// the source server when the source is unreachable. The other cases ignore both.
model::RemoteBackupTask Task(std::string remote_type = "rsync") {
  model::RemoteBackupTask t;
  t.id = U(kTaskID);
  t.name = "Nightly";
  t.remote.type = std::move(remote_type);
  t.remote.ip = "10.0.0.9";
  return t;
}

// The slot serves twice in the expected events: as the id ("1") and, for a disk without an
// enclosure, as the end of the name ("HDD 1").
storage::DiskName Disk(std::string slot) { return storage::DiskName{.type = "HDD", .slot_id = std::move(slot)}; }

// One table row. The event is built while the table itself is being initialised, so a builder that
// throws ends the test before any row is compared.
struct Case {
  std::string what;
  model::SysEvent event;
  std::string json;  // the event's JSON form
};

// Compares parsed values, so key order and spacing in the expected text are free, while the order
// of array entries such as subTextIds counts. A mismatch prints the actual JSON and the loop goes
// on; malformed expected text makes the parser throw, which fails the test and skips the remaining
// rows.
void CheckTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::value_from(c.event), json::parse(c.json)) << json::serialize(json::value_from(c.event));
  }
}

TEST(NewSysEvent, KeepsPresentParametersOnly) {
  // An absent parameter drops its name entirely instead of storing an empty entry, yet "data" must
  // still appear in the JSON as an empty object.
  const auto none = NewSysEvent("x", {{"after", std::nullopt}});
  EXPECT_EQ(none.type, "x");
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(json::value_from(none), json::parse(R"({"type":"x","data":{}})"));
  // The expected JSON above has no time in it, so the zero time needs a check of its own.
  EXPECT_EQ(none.timestamp, model::kZeroTime);
  const auto some = NewSysEvent("y", {{"after", TextParam("1 GB")}, {"before", std::nullopt}});
  EXPECT_EQ(json::value_from(some), json::parse(R"({"type":"y","data":{"after":{"text":"1 GB"}}})"));
}

// A present limit changes some types: "userAdded" becomes "userAddedWithPersonalDrive", and
// adminAdded and adminDeleted gain the same suffix. "resetPassword" and
// "adminActivatedWithPersonalDrive" stay as passed. A deleted admin gets the suffix but no quota
// parameter, because only the type reports the drive.
TEST(LegacyBuilders, UsersAndPersonalDrives) {
  const std::string admin = std::string(R"({"id":")") + kActorID + R"(","text":"Ada Admin"})";
  const std::string user = std::string(R"({"id":")") + kUserID + R"(","text":"Bo User"})";
  // Sizes are decimal, with 1000 GB to the TB: 1000 gives "1 TB", 1500 gives "1.50 TB", and 2048
  // is 2.048, shown as "2.05 TB". Both 0 and -1 read "the same size as the console", so a limit of
  // 0 still yields a quota, unlike nullopt. A nil actor becomes "Host Admin", whereas a nil drive
  // owner keeps the given profile name and merely loses the id.
  CheckTable({
      {"user added without limit", GenUserSysEvent("userAdded", std::nullopt, kActor, kUser),
       R"({"type":"userAdded","data":{"admin":)" + admin + R"(,"user":)" + user + "}}"},
      {"user added with a limit", GenUserSysEvent("userAdded", 1500, kActor, kUser),
       R"({"type":"userAddedWithPersonalDrive","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"quota":{"text":"1.50 TB"}}})"},
      {"host admin for the nil actor", GenUserSysEvent("userDeleted", std::nullopt, kNilActor, kUser),
       R"({"type":"userDeleted","data":{"admin":{"text":"Host Admin"},"user":)" + user + "}}"},
      {"password reset keeps its name with a limit", GenUserSysEvent("resetPassword", 0, kActor, kUser),
       R"({"type":"resetPassword","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"quota":{"text":"the same size as the console"}}})"},
      {"admin deleted with a limit", GenAdminSysEvent("adminDeleted", 5, kActor),
       R"({"type":"adminDeletedWithPersonalDrive","data":{"admin":)" + admin + "}}"},
      {"admin added with a limit", GenAdminSysEvent("adminAdded", 1, kActor),
       R"({"type":"adminAddedWithPersonalDrive","data":{"admin":)" + admin + R"(,"quota":{"text":"1 GB"}}})"},
      {"admin activated keeps its name", GenAdminSysEvent("adminActivatedWithPersonalDrive", 2048, kActor),
       R"({"type":"adminActivatedWithPersonalDrive","data":{"admin":)" + admin +
           R"(,"quota":{"text":"2.05 TB"}}})"},
      {"admin added without a limit", GenAdminSysEvent("adminAdded", std::nullopt, kActor),
       R"({"type":"adminAdded","data":{"admin":)" + admin + "}}"},
      {"personal drive activated", GenMyDriveSysEvent("myDriveActivated", -1, kActor, kUser),
       R"({"type":"myDriveActivated","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"after":{"text":"the same size as the console"}}})"},
      {"personal drive limit", GenMyDriveLimitChangedSysEvent(1000, 1500, kActor, kUser),
       R"({"type":"myDriveLimitChanged","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"before":{"text":"1 TB"},"after":{"text":"1.50 TB"}}})"},
      {"personal drive transferred", GenPersonalDriveTransferredSysEvent(kActor, model::Uuid{}, "Bo's profile"),
       R"({"type":"personalDriveTransferred","data":{"admin":)" + admin + R"(,"user":{"text":"Bo's profile"}}})"},
  });
}

TEST(LegacyBuilders, SharedDrivesAndPermissions) {
  const std::string admin = std::string(R"({"id":")") + kActorID + R"(","text":"Ada Admin"})";
  const std::string user = std::string(R"({"id":")") + kUserID + R"(","text":"Bo User"})";
  const std::string drive = std::string(R"({"id":")") + kDriveID + R"(","text":"Projects"})";
  // A permission entry carries the drive's own id and name beside the role, so the builder needs
  // no separate drive record.
  const auto entry = [](std::string role) {
    return model::UserSharedDrive{.id = U(kDriveID), .name = "Projects", .role = std::move(role)};
  };
  model::Group group;
  group.id = U(kGroupID);
  group.name = "Sales";
  // The "after" of an added drive and both sides of a rename carry the drive's id, but the two
  // sides of a limit change are text only. An empty role keeps "role" and "article" in the event
  // as empty objects, while a revocation omits "article" altogether. The group event takes a role
  // that is already capitalised and has no article.
  CheckTable({
      {"drive added", GenSharedDriveSysEvent("sharedDriveAdded", 1000, kActor, Drive()),
       R"({"type":"sharedDriveAdded","data":{"admin":)" + admin + R"(,"sharedDrive":)" + drive +
           R"(,"after":{"id":")" + kDriveID + R"(","text":"1 TB"}}})"},
      {"drive renamed", GenSharedDriveRenamedSysEvent("Old", "Projects", kActor, Drive()),
       R"({"type":"sharedDriveRenamed","data":{"admin":)" + admin + R"(,"sharedDrive":)" + drive +
           R"(,"before":{"id":")" + kDriveID + R"(","text":"Old"},"after":{"id":")" + kDriveID +
           R"(","text":"Projects"}}})"},
      {"drive limit", GenSharedDriveLimitChangedSysEvent(0, 1, kActor, Drive()),
       R"({"type":"sharedDriveLimitChanged","data":{"admin":)" + admin + R"(,"sharedDrive":)" + drive +
           R"(,"before":{"text":"the same size as the console"},"after":{"text":"1 GB"}}})"},
      {"worm drive added", GenSharedWormDriveAddedSysEvent("Compliance", 2048, kActor, Drive()),
       R"({"type":"sharedWormDriveAdded","data":{"admin":)" + admin + R"(,"sharedDrive":)" + drive +
           R"(,"mode":{"text":"Compliance"},"storage":{"text":"2.05 TB"}}})"},
      {"worm settings reset", GenWormSettingsResetSysEvent(Drive()),
       R"({"type":"wormSettingsReset","data":{"sharedDrive":)" + drive + "}}"},
      {"editor granted", GenSharedDrivePermSysEvent(entry("editor"), "sharedDrivePermissionAdded", kActor, kUser),
       R"({"type":"sharedDrivePermissionAdded","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"sharedDrive":)" + drive + R"(,"role":{"text":"Editor"},"article":{"text":"an"}}})"},
      {"viewer granted", GenSharedDrivePermSysEvent(entry("viewer"), "sharedDrivePermissionAdded", kActor, kUser),
       R"({"type":"sharedDrivePermissionAdded","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"sharedDrive":)" + drive + R"(,"role":{"text":"Viewer"},"article":{"text":"a"}}})"},
      {"empty role: both present", GenSharedDrivePermSysEvent(entry(""), "sharedDrivePermissionAdded", kActor, kUser),
       R"({"type":"sharedDrivePermissionAdded","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"sharedDrive":)" + drive + R"(,"role":{},"article":{}}})"},
      {"revocation has no article",
       GenSharedDrivePermSysEvent(entry("editor"), "sharedDrivePermissionDeleted", kActor, kUser),
       R"({"type":"sharedDrivePermissionDeleted","data":{"admin":)" + admin + R"(,"user":)" + user +
           R"(,"sharedDrive":)" + drive + R"(,"role":{"text":"Editor"}}})"},
      {"group granted",
       GenSharedDriveUserGroupPermissionSysEvent("sharedDriveUserGroupPermissionAdded", "Editor", kActor, Drive(),
                                                 group),
       R"({"type":"sharedDriveUserGroupPermissionAdded","data":{"admin":)" + admin + R"(,"sharedDrive":)" + drive +
           R"(,"userGroup":{"id":")" + kGroupID + R"(","text":"Sales"},"role":{"text":"Editor"}}})"},
  });
  // Case matters, so the article must be taken from the raw role: "editor" gives "an", while the
  // capitalised "Editor" would give "a".
  EXPECT_EQ(Article("Archive"), "a");
  EXPECT_EQ(Article("archive"), "an");
  EXPECT_EQ(Article(""), "");
}

// The expected texts contain an hour and a "+0000 UTC" suffix, both of which depend on the zone
// used for formatting.
class SnapshotBuilders : public PinnedZoneTest {
 protected:
  SnapshotBuilders() : PinnedZoneTest("UTC") {}
};

// The timestamp text has several sources. For a deleted snapshot on ZFS it is the snapshot's name,
// or a minute-precision time when there is no name; an unnamed one on another stack gets the full
// time with zone. A scheduled snapshot that was taken shows the full time even when it is named
// and on ZFS.
TEST_F(SnapshotBuilders, TimestampsOnBothStacks) {
  using namespace std::chrono;
  model::Snapshot snap;
  // The seconds are not zero on purpose of the comparison: the ZFS form ends at "13-45", while the
  // full form keeps "13:45:07".
  snap.created_at = model::Time(sys_days{year{2024} / 5 / 1} + hours{13} + minutes{45} + seconds{7});
  // The vector holds a copy, so naming the snapshot further down does not change this one.
  const std::vector<model::Snapshot> unnamed = {snap};
  // A missing parameter makes at() throw, which fails the test instead of comparing against an
  // empty text.
  auto ts = [](const model::SysEvent& e) { return e.data.at("timestamp").value.text; };
  EXPECT_EQ(ts(GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", unnamed, kActor, Drive(), "ZFS")),
            "2024-05-01_13-45");
  EXPECT_EQ(ts(GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", unnamed, kActor, Drive(), "btrfs")),
            "2024-05-01 13:45:07 +0000 UTC");
  snap.name = "before-upgrade";
  const std::vector<model::Snapshot> named = {snap};
  const auto deleted = GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotDeleted", named, kActor, Drive(), "ZFS");
  EXPECT_EQ(ts(deleted), "before-upgrade");
  EXPECT_EQ(deleted.data.at("action").value.text, "View Snapshots");
  EXPECT_EQ(deleted.data.at("article").value.text, "a");

  // With no snapshot there is neither a time nor a name to report. The single parameter left is
  // the drive: the actor passed in is not named for this scheduled type.
  const auto failed =
      GenSharedDriveSnapshotSysEvent("scheduledSharedDriveSnapshotFailedStorageFull", {}, kActor, Drive(), "ZFS");
  EXPECT_EQ(failed.data.size(), 1u);
  EXPECT_TRUE(failed.data.contains("sharedDrive"));
  EXPECT_EQ(failed.timestamp, model::kZeroTime);

  // Here the event itself takes the snapshot's time, where the failed run above keeps the zero
  // time.
  const auto taken = GenSharedDriveSnapshotSysEvent("scheduledSharedDriveSnapshotTaken", named, kActor, Drive(), "ZFS");
  EXPECT_EQ(taken.timestamp, snap.created_at);
  EXPECT_EQ(ts(taken), "2024-05-01 13:45:07 +0000 UTC");

  // The same snapshot twice still counts as "2": the number is the length of the list, without
  // removing duplicates.
  const std::vector<model::Snapshot> two = {snap, snap};
  const auto many = GenPersonalDriveSnapshotSysEvent("personalDriveSnapshotsDeleted", two, kActor, kUser);
  EXPECT_EQ(many.data.at("number").value.text, "2");
  EXPECT_EQ(many.data.at("admin").value.text, "Ada Admin");
  // For this scheduled type the owner's name becomes the drive's text and no admin appears,
  // although an actor is passed.
  const auto locked = GenPersonalDriveSnapshotSysEvent("scheduledPersonalDriveSnapshotFailedAllLocked", two, kActor,
                                                       kUser);
  EXPECT_EQ(locked.data.at("personalDrive").value.text, "Bo User's personal drive");
  EXPECT_FALSE(locked.data.contains("admin"));
}

TEST(LegacyBuilders, RemoteBackupTasks) {
  const std::string task = std::string(R"({"id":")") + kTaskID + R"(","text":"Nightly"})";
  // The type decides whether an action is offered: a failed run gets "Learn More", a completed one
  // gets none, and locked drives get two. The label comes from the remote type, "rsync" giving
  // "Rsync" and "cifs" giving "CIFS/SMB".
  CheckTable({
      {"run failed has an action", GenRemoteBackupTaskRunSysEvent("remoteBackupTaskRunFailed", Task()),
       R"({"type":"remoteBackupTaskRunFailed","data":{"task":)" + task + R"(,"action":{"text":"Learn More"}}})"},
      {"run completed has none", GenRemoteBackupTaskRunSysEvent("remoteBackupTaskRunCompleted", Task()),
       R"({"type":"remoteBackupTaskRunCompleted","data":{"task":)" + task + "}}"},
      {"drives locked", GenRemoteBackupTaskRunDrivesLockedSysEvent("remoteBackupTaskRunDrivesLocked", Task()),
       R"({"type":"remoteBackupTaskRunDrivesLocked","data":{"task":)" + task +
           R"(,"action":{"text":"Verify permission"},"second_action":{"text":"Learn More"}}})"},
      {"source unreachable", GenRemoteBackupTaskRunRsyncSrcServerInaccessibleSysEvent(Task()),
       R"({"type":"remoteBackupTaskRunRsyncSrcServerInaccessible","data":{"task":)" + task +
           R"(,"action":{"text":"Learn More"},"source_server":{"text":"10.0.0.9"}}})"},
      {"rsync credentials", GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(Task("rsync")),
       R"({"type":"remoteBackupTaskRunInvalidServerCredentials","data":{"task":)" + task +
           R"(,"action":{"text":"Learn More"},"server_type":{"text":"Rsync"}}})"},
      {"smb credentials", GenRemoteBackupTaskRunInvalidServerCredentialsSysEvent(Task("cifs")),
       R"({"type":"remoteBackupTaskRunInvalidServerCredentials","data":{"task":)" + task +
           R"(,"action":{"text":"Learn More"},"server_type":{"text":"CIFS/SMB"}}})"},
      {"conflict", GenRemoteBackupTaskDstDirConflictDetectedSysEvent(Task()),
       R"({"type":"remoteBackupTaskDstDirConflictDetected","data":{"task":)" + task +
           R"(,"action":{"text":"Learn More"}}})"},
  });
}

TEST(LegacyBuilders, ListsOfDrivesDisksTasksAndHosts) {
  const std::string admin = std::string(R"({"id":")") + kActorID + R"(","text":"Ada Admin"})";
  const std::vector<EncryptionDrive> drives = {{"d1", "Alpha", "sharedDrive"}, {"d2", "Beta", "personalDrive"}};
  const std::vector<storage::DiskName> two = {Disk("1"), Disk("2")};
  const std::vector<storage::DiskName> three = {Disk("1"), Disk("2"), Disk("3")};
  const std::vector<std::string> hosts = {"a.lan", "b.lan", "c.lan"};
  const std::vector<M365TaskInfo> one_task = {{"t1", "Mail"}};
  // The number is not set here, and the pool is then expected to be called plain "Storage Pool",
  // without a trailing 0.
  storage::Pool pool0;
  pool0.id = "pool-0";
  // Ids and numbers are matched by position. The event names both pools in its text but carries
  // only the first id, "z1".
  const std::vector<std::string> pool_ids = {"z1", "z2"};
  const std::vector<std::int64_t> pool_numbers = {1, 2};
  // The event keeps the whole slot id "exp-2-5" as the disk's id, while its text is the shorter
  // "HDD 5".
  const storage::DiskName spare{.type = "HDD", .slot_id = "exp-2-5", .enclosure_type = "expansion", .enclosure_index = 2};
  // Two drives read "Alpha, and Beta" with a "plain" separator, but two disks read "HDD 1 and HDD
  // 2" with an untyped one; three disks use the series form. In each list the subTextIds texts,
  // joined in order, give the main text. One drive, host or task goes under a singular name
  // without a list, and one host also changes the type, whereas a single disk stays a list of one.
  // An unknown cache mode leaves "mode" out, and the ZFS cache event, which takes no mode, says
  // "read-only".
  CheckTable({
      {"two drives", GenDriveEncryptionSysEvent("drivesEncrypted", drives, kActor),
       R"({"type":"drivesEncrypted","data":{"admin":)" + admin +
           R"(,"drives":{"text":"Alpha, and Beta","subTextIds":[{"id":"d1","text":"Alpha","type":"sharedDrive"},)"
           R"({"text":", and ","type":"plain"},{"id":"d2","text":"Beta","type":"personalDrive"}]}}})"},
      {"no drives", GenDriveEncryptionSysEvent("drivesDecrypted", {}, kActor),
       R"({"type":"drivesDecrypted","data":{"admin":)" + admin + R"(,"drives":{}}})"},
      {"one drive", GenDriveEncryptionSysEvent("driveEncrypted", std::span(drives).first(1), kActor),
       R"({"type":"driveEncrypted","data":{"admin":)" + admin +
           R"(,"drive":{"id":"d1","text":"Alpha","type":"sharedDrive"}}})"},
      {"two disks", GenPoolActionSysEvent("storagePoolCreated", "p1", 2, two),
       R"({"type":"storagePoolCreated","data":{"pool":{"id":"p1","text":"Storage Pool 2"},)"
       R"("disks":{"text":"HDD 1 and HDD 2","subTextIds":[{"id":"1","text":"HDD 1"},{"text":" and "},)"
       R"({"id":"2","text":"HDD 2"}]},"action":{"text":"Control Plane / Storage"}}})"},
      {"three disks", GenPoolActionSysEvent("storagePoolSynced", "p1", 1, three),
       R"({"type":"storagePoolSynced","data":{"pool":{"id":"p1","text":"Storage Pool 1"},)"
       R"("disks":{"text":"HDD 1, HDD 2, and HDD 3","subTextIds":[{"id":"1","text":"HDD 1"},)"
       R"({"text":", ","type":"plain"},{"id":"2","text":"HDD 2"},{"text":", and ","type":"plain"},)"
       R"({"id":"3","text":"HDD 3"}]},"action":{"text":"Control Plane / Storage"}}})"},
      {"three hosts", GenNFSResolveHostnameFailedSysEvent(hosts),
       R"({"type":"nfsResolveHostnamesFailed","data":{"hostnames":{"text":"a.lan, b.lan, and c.lan","subTextIds":[)"
       R"({"id":"a.lan","text":"a.lan","type":"nfsClient"},{"text":", ","type":"plain"},)"
       R"({"id":"b.lan","text":"b.lan","type":"nfsClient"},{"text":", and ","type":"plain"},)"
       R"({"id":"c.lan","text":"c.lan","type":"nfsClient"}]}}})"},
      {"one host", GenNFSResolveHostnameFailedSysEvent(std::span(hosts).first(1)),
       R"({"type":"nfsResolveHostnameFailed","data":{"hostname":{"id":"a.lan","text":"a.lan","type":"nfsClient"}}})"},
      {"one task", GenM365TaskEncryptionSysEvent("m365TaskEncrypted", one_task, kActor),
       R"({"type":"m365TaskEncrypted","data":{"admin":)" + admin +
           R"(,"task":{"id":"t1","text":"Mail","type":"m365Task"}}})"},
      {"pool number 0", GenEncryptionVerifyPermissionActionSysEvent("allEncryptedDrivesLocked", pool0),
       R"({"type":"allEncryptedDrivesLocked","data":{"storagePool":{"id":"pool-0","text":"Storage Pool"},)"
       R"("action":{"text":"verify permission"}}})"},
      {"cache mode", GenCacheActionSysEvent("storageCacheModeUpdated", "p1", 1, "readWrite", false),
       R"({"type":"storageCacheModeUpdated","data":{"pool":{"id":"p1","text":"Storage Pool 1"},)"
       R"("mode":{"id":"read-write","text":"read-write"}}})"},
      {"unknown cache mode", GenCacheActionSysEvent("storageCacheRemoved", "p1", 1, "none", true),
       R"({"type":"storageCacheRemoved","data":{"pool":{"id":"p1","text":"Storage Pool 1"},)"
       R"("action":{"text":"Control Plane / Storage"}}})"},
      {"cache of two ZFS pools", GenCacheActionSysEventForZFS("storageCacheRemoved", pool_ids, pool_numbers, false),
       R"({"type":"storageCacheRemoved","data":{"pool":{"id":"z1","text":"Storage Pool 1 and Storage Pool 2"},)"
       R"("mode":{"id":"read-only","text":"read-only"}}})"},
      {"a spare in an enclosure is named by its display name",
       GenGlobalHotSpareSectorFormatNotSupportedSysEvent(spare, "4Kn", std::span(three).first(1)),
       R"({"type":"storageGlobalSpareSectorNotSupported","data":{"disk":{"id":"exp-2-5","text":"HDD 5"},)"
       R"("sectorFormat":{"text":"4Kn"},"disks":{"text":"HDD 1","subTextIds":[{"id":"1","text":"HDD 1"}]}}})"},
  });
  // Without hosts or disks even the requested type and pool id are dropped, so a caller can tell
  // from the empty type that there is nothing to report. An empty drive list differs: above, it
  // still gives an event, with "drives" as an empty object.
  const model::SysEvent empty{};
  EXPECT_EQ(GenNFSResolveHostnameFailedSysEvent({}), empty);
  EXPECT_EQ(GenPoolActionSysEvent("storagePoolCreated", "p1", 1, {}), empty);
  EXPECT_EQ(GenGlobalHotSpareSectorFormatNotSupportedSysEvent(Disk("9"), "4Kn", {}), empty);
}

TEST(LegacyBuilders, ShareLinkAttempts) {
  model::FileSharing link;
  link.id = U(kDriveID);
  link.resource_path = "/docs/a.txt";
  EXPECT_EQ(GenSharedLinkAuthAttemptSysEvent(nullptr, "10.0.0.1", true, std::nullopt), model::SysEvent{});
  // The link has a path but neither a shared drive nor a creating user loaded, so there is no
  // drive name to put before the directory, and the result is the empty event.
  EXPECT_EQ(GenSharedLinkAuthAttemptSysEvent(&link, "10.0.0.1", true, std::nullopt), model::SysEvent{});

  model::User ann;
  // With only a first name set, the expected "Ann's Drive" also shows that no space is left where
  // the last name would be.
  ann.first_name = "Ann";
  link.created_by = ann.id;
  link.created_by_user = ann;
  // The path is split at its last slash: "/docs/a.txt" gives the directory "Ann's Drive/docs" and
  // the file "a.txt", which carries the link's id. A limit on a failed attempt selects the
  // "removed" type and is written as the text "5".
  CheckTable({
      {"accessed", GenSharedLinkAuthAttemptSysEvent(&link, "10.0.0.1", true, std::nullopt),
       std::string(R"({"type":"sharedLinkAccessed","data":{"resourceDir":{"text":"Ann's Drive/docs"},)"
                   R"("resourceFile":{"id":")") +
           kDriveID + R"(","text":"a.txt"},"address":{"text":"10.0.0.1"}}})"},
      {"removed after attempts", GenSharedLinkAuthAttemptSysEvent(&link, "10.0.0.1", false, 5),
       std::string(R"({"type":"sharedLinkRemovedDueToTooManyFailedAttempts","data":{"resourceDir":)"
                   R"({"text":"Ann's Drive/docs"},"resourceFile":{"id":")") +
           kDriveID + R"(","text":"a.txt"},"address":{"text":"10.0.0.1"},"limit":{"text":"5"}}})"},
  });
  // The same failed attempt without a limit is an ordinary failure, and the link is not reported
  // as removed.
  EXPECT_EQ(GenSharedLinkAuthAttemptSysEvent(&link, "x", false, std::nullopt).type, "sharedLinkAccessFailed");

  // The creating user is still set, so this also checks precedence: the shared drive's name wins.
  // A file at the top level gives just "Team" as its directory, with no trailing slash.
  link.shared_drive_id = U(kDriveID);
  link.shared_drive = Drive("Team");
  link.resource_path = "/top.txt";
  const auto top = GenSharedLinkAuthAttemptSysEvent(&link, "x", true, std::nullopt);
  EXPECT_EQ(top.data.at("resourceDir").value.text, "Team");
  EXPECT_EQ(top.data.at("resourceFile").value.text, "top.txt");
}

}  // namespace
}  // namespace tavix::systemevent
