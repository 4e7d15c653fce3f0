/*
 * Runs the drive look-ups of `Drives` against a migrated database and compares their answers with
 * rows the tests write themselves. The fixture stores one user, a personal drive and three shared
 * drives, with a stub in place of the group service, and each test adds the rows it needs on top.
 * Tests of kept answers open a second database handle that listens for changes, wait until it is
 * live, and build another `Drives` with a read cache over it. From then on the path of a write
 * matters: one through that handle must show at once, while one through the fixture's `Exec`
 * stands for another client and is normally waited for before the next look-up.
 */
#include "internal/drives/drives.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/migration/migration.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/database/readcache.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

#include <boost/uuid/uuid_io.hpp>

namespace tavix::drives {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// Stands in for the group service with one user in one group. Memberships come from these fields
// and not from the database, so a test changes them by assigning here, even after the `Drives`
// under test was built.
class OneGroup final : public GroupLookup {
 public:
  Uuid user, group;
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid& u) const override {
    // Any other user gets an empty list, which is a success and not an error.
    return u == user ? std::vector<Uuid>{group} : std::vector<Uuid>{};
  }
  // The group service adds the members of groups with a role on the drive.
  std::map<std::string, std::string> group_member_of;  // drive id -> user id
  pellix::Result<std::vector<std::string>> ExpandDriveUserIDsWithGroup(const pellix::Context&, std::string_view drive,
                                                                       std::vector<std::string> ids) const override {
    // Appends without looking for duplicates, and leaves the ids as they came when the drive has
    // no entry.
    if (auto it = group_member_of.find(std::string(drive)); it != group_member_of.end()) ids.push_back(it->second);
    return ids;
  }
};

// Each test starts from the same small set of rows. The drives differ on purpose in folder name,
// status, access type and the way the user reaches them, and the expected values in the tests
// follow from those differences.
class DrivesFacadeTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the clearing and the inserts below need its database.
    MigratedTest::SetUp();
    // The rows below are all there is, whatever earlier tests added.
    ClearDrivesAndUsers();
    // New ids for each test, so nothing remembered under an id in one test can match a row of
    // another.
    for (auto* id : {&user_, &group_, &shared_, &off_, &acl_, &personal_, &pool_}) *id = tvorm::NewUuid();
    // `Projects` has an on-disk name that differs from its name, so a test can tell which one a
    // path was built from. `Old` and `Acl` leave it empty, and their folder is then the name
    // itself, as the `/Old/` paths further down show.
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id, nfs_isolated, acl_type) VALUES "
         "($1::uuid, 1, 'shared', 'Projects', 'projects-1', $4, true, 'rbac'), "
         "($2::uuid, 1, 'shared', 'Old', '', $4, false, 'rbac'), ($3::uuid, 1, 'shared', 'Acl', '', $4, false, 'acl')",
         S(shared_), S(off_), S(acl_), S(pool_));
    Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1::uuid", S(off_));
    // A personal drive is a policy row: its id is the policy's id, and the user is tied to it
    // through `applied_policy_id`. The policy is inserted before the user that refers to it.
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, 'p', 'personal', true, 1, $2)",
         S(personal_), S(pool_));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $2::uuid)", S(user_),
         S(personal_));
    // The user's only direct role is viewer on `Acl`. `Old` is reached through the group's role
    // below, and `Projects` is not granted at all, which is why it is absent from the user's list
    // in `Lookups`.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(acl_), S(user_), S(model::kViewerRoleID));
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)", S(group_),
         S(off_), S(model::kViewerRoleID));
    // The membership itself has no row here. The role just stored for the group counts for the
    // user because the stub names this group for this user.
    groups_->user = user_;
    groups_->group = group_;
    drives_ = std::make_unique<Drives>(Db(), groups_);
  }
  // Adds a USB drive whose name and volume UUID are both `vol-` plus the file system, for example
  // `vol-exfat`. It has no storage pool. The row's id is random and not derived from the volume
  // UUID, so callers find the drive by the returned id.
  Uuid AddUSB(const std::string& fs_type) {
    const Uuid id = tvorm::NewUuid();
    // The `::text` casts are needed: `jsonb_build_object` accepts arguments of any type, so
    // PostgreSQL could not infer a type for a bare parameter there.
    Exec("INSERT INTO shared_drives (id, quota, type, name, usb) VALUES ($1::uuid, -1, 'usb', $2::text, "
         "jsonb_build_object('serial', 'S', 'volume_uuid', $2::text, 'fs_type', $3::text, 'size', 1, 'rw_status', 'rw'))",
         S(id), "vol-" + fs_type, fs_type);
    return id;
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  Uuid user_, group_, shared_, off_, acl_, personal_, pool_;
  // Shared with `drives_`, so a test that edits `groups_` later changes what `drives_` is told
  // about groups.
  std::shared_ptr<OneGroup> groups_ = std::make_shared<OneGroup>();
  std::unique_ptr<Drives> drives_;
};

TEST_F(DrivesFacadeTest, Records) {
  auto shared = drives_->GetDrive(ctx_, S(shared_));
  // The message after `<<` is evaluated only when the assertion fails, so `error()` is not called
  // on a result that holds a value. The same pattern is used throughout.
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(shared->IsSharedDrive());
  // The folder comes from the on-disk name, not from `Projects`.
  EXPECT_EQ(shared->DirName(), "projects-1");
  EXPECT_EQ(shared->StoragePoolID(), S(pool_));
  EXPECT_TRUE(shared->SupportTrash());

  auto personal = drives_->GetDrive(ctx_, S(personal_));
  ASSERT_TRUE(personal) << personal.error().message();
  EXPECT_TRUE(personal->IsPersonalDrive());
  // The drive is named after its user; the policy's own name, `p`, does not appear.
  EXPECT_EQ(personal->name, "alice");
  EXPECT_EQ(personal->owner_id, S(user_));

  // Inactive drives are found unless only active ones are asked for.
  ASSERT_TRUE(drives_->GetDrive(ctx_, S(off_)));
  auto inactive = drives_->GetDrive(ctx_, S(off_), {.active_only = true});
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(pellix::Is(inactive.error(), kDriveNotFound));

  // Whether file owners are unsupported follows from the file system in the row's JSON: true for
  // `exfat` and `vfat`, false for `ext4` and `ntfs`.
  const std::map<std::string, bool> no_owners = {{"exfat", true}, {"vfat", true}, {"ext4", false}, {"ntfs", false}};
  for (const auto& [fs, want] : no_owners) {
    auto usb = drives_->GetDrive(ctx_, S(AddUSB(fs)));
    ASSERT_TRUE(usb) << fs << ": " << usb.error().message();
    EXPECT_EQ(usb->file_owner_not_supported, want) << fs;
    EXPECT_EQ(usb->volume_uuid, "vol-" + fs);
    EXPECT_EQ(usb->StoragePoolID(), "");
    EXPECT_FALSE(usb->SupportTrash());
  }
}

TEST_F(DrivesFacadeTest, Lookups) {
  auto mine = drives_->ListUserDrives(ctx_, S(user_));
  ASSERT_TRUE(mine) << mine.error().message();
  std::set<std::string> names;
  for (const auto& d : *mine) names.insert(d.name);
  EXPECT_EQ(names, (std::set<std::string>{"Acl", "Old", "alice"}));  // role, group grant (inactive too), own drive

  // An empty id and the nil UUID both give a successful, empty list. A caller can't tell an unset
  // user from one without drives by looking for an error.
  for (const std::string& user : {std::string(), S(tvorm::kNilUuid)}) {
    auto none = drives_->ListUserDrives(ctx_, user);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }

  // An empty list of ids is valid input and yields an empty result.
  auto by_ids = drives_->ListDrivesByIDs(ctx_, {});
  ASSERT_TRUE(by_ids);
  EXPECT_TRUE(by_ids->empty());

  auto drive_id = drives_->GetUserDriveID(ctx_, S(user_));
  ASSERT_TRUE(drive_id);
  EXPECT_EQ(*drive_id, S(personal_));
  // A well-formed id that no user has and text that is no UUID at all end in the same error, so
  // callers need just one check.
  EXPECT_TRUE(pellix::Is(drives_->GetUserDriveID(ctx_, S(tvorm::NewUuid())).error(), pellix::kNotFound));
  EXPECT_TRUE(pellix::Is(drives_->GetUserDriveID(ctx_, "nobody").error(), pellix::kNotFound));

  auto by_name = drives_->GetSharedDriveIDByName(ctx_, "Projects");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, S(shared_));
  // The quotes reach the database as part of a name, so the text matches no drive instead of
  // altering the condition.
  EXPECT_TRUE(pellix::Is(drives_->GetSharedDriveIDByName(ctx_, "x' OR '1'='1").error(), pellix::kNotFound));
  // Names no drive can have (not UTF-8, or with a NUL): not found, never "Projects" cut
  // at the NUL.
  for (const std::string& name : {std::string("\xff"), std::string("Projects\0", 9), std::string("Projects\0x", 10)}) {
    // The lengths given for the last two names keep the NUL inside the string: 8 letters plus the
    // NUL make 9, and the `x` makes 10. Built from the literal alone, both would stop at the NUL
    // and become plain `Projects`, which exists.
    auto none = drives_->GetSharedDriveIDByName(ctx_, name);
    ASSERT_FALSE(none) << ::testing::PrintToString(name) << " found " << *none;
    EXPECT_TRUE(pellix::Is(none.error(), pellix::kNotFound)) << none.error().message();
  }
  auto isolated = drives_->IsSharedDriveNFSIsolated(ctx_, "Projects");
  ASSERT_TRUE(isolated);
  EXPECT_TRUE(*isolated);
  // A USB volume labelled like the shared drive (its row's name and id are the stick's)
  // never stands in for it, whichever row the table returns first.
  for (const char* id : {"00000000-0000-4000-8000-000000000000", "ffffffff-ffff-4fff-bfff-ffffffffffff"}) {
    SCOPED_TRACE(id);
    // One id sorts at the very low end and the other at the very high end, to put the USB row on
    // either side of the shared drive. Its `nfs_isolated` is false where the shared drive has
    // true, so picking the wrong row would show in both checks.
    Exec("INSERT INTO shared_drives (id, quota, type, name, nfs_isolated, usb) VALUES ($1::uuid, -1, 'usb', 'Projects', "
         "false, jsonb_build_object('serial', 'S', 'volume_uuid', 'v', 'fs_type', 'vfat', 'size', 1, 'rw_status', 'rw'))",
         std::string(id));
    // The fallbacks here and in the next check are values that can't match, so a failed look-up
    // fails the comparison too.
    EXPECT_EQ(drives_->GetSharedDriveIDByName(ctx_, "Projects").value_or(""), S(shared_));
    EXPECT_EQ(drives_->IsSharedDriveNFSIsolated(ctx_, "Projects").value_or(false), true);
    Exec("DELETE FROM shared_drives WHERE id = $1::uuid", std::string(id));
  }

  // The facade's two checks differ only in folding on ACL-managed drives.
  const model::Permission upload[] = {model::kPermissionUploadFiles};
  // The user has just the viewer role on this ACL-managed drive. The folding check still allows an
  // upload, while the check by roles alone refuses it.
  auto folded = drives_->CheckUserPermission(ctx_, S(user_), S(acl_), false, upload);
  auto roles = drives_->CheckUserRBACPermission(ctx_, S(user_), S(acl_), false, upload);
  ASSERT_TRUE(folded && roles);
  EXPECT_TRUE(*folded);
  EXPECT_FALSE(*roles);
  // Group roles reach the facade's check through its group lookup.
  const model::Permission view[] = {model::kPermissionViewFiles};
  // No direct role exists on `Old`, so a yes must come from the group's role. It also shows that a
  // deactivated drive still passes this check.
  auto through_group = drives_->CheckUserPermission(ctx_, S(user_), S(off_), false, view);
  ASSERT_TRUE(through_group);
  EXPECT_TRUE(*through_group);
}

// Shared drives are one name whatever its letter case, as the file servers take them. An
// older state may hold two drives whose names differ only in case: each is still found by
// its own spelling.
TEST_F(DrivesFacadeTest, SharedDrivesAreFoundByNameInAnyCase) {
  // Fixed first bytes give the pair a known order by id, with `Team` before `team`. Their
  // isolation flags differ as well, so an answer about the wrong one of the two is noticed.
  const Uuid upper{{0x10}}, lower{{0x20}}, accented = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id, nfs_isolated) VALUES "
       "($1::uuid, 1, 'shared', 'Team', $4, false), ($2::uuid, 1, 'shared', 'team', $4, true), "
       "($3::uuid, 1, 'shared', 'Équipe', $4, true)",
       S(upper), S(lower), S(accented), S(pool_));
  struct Case {
    std::string asked;
    std::set<std::string> found;  // the ids that may answer; none: not found
    // Left unset where no single value can be expected: when nothing is found, or when either
    // drive of the pair may answer.
    std::optional<bool> isolated;
  };
  const std::vector<Case> cases = {
      {"Projects", {S(shared_)}, true},
      {"projects", {S(shared_)}, true},
      {"PROJECTS", {S(shared_)}, true},
      {"pRoJeCtS", {S(shared_)}, true},
      {"old", {S(off_)}, false},
      {"équipe", {S(accented)}, true},
      {"ÉQUIPE", {S(accented)}, true},
      // The pair: the spelling asked wins.
      {"Team", {S(upper)}, false},
      {"team", {S(lower)}, true},
      // Spelt as neither: one of the two, the same each time.
      {"TEAM", {S(upper), S(lower)}, std::nullopt},
      {"Projects2", {}, std::nullopt},
      {"Project", {}, std::nullopt},
  };
  // This handle listens on the channel that announces drive changes, which the fixture's own
  // `Drives` was not set up for.
  auto db = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(db) << db.error().message();
  // The listener starts in its own time. A change made before it is live might go unheard, and the
  // waits further down count on hearing each one.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return (*db)->Changes().live; }));
  // As the request gate asks it (with a read cache) and without one.
  Drives kept(*db, groups_, std::make_shared<pellix::database::ReadCache>(*db, pellix::database::ReadCacheOptions{}));
  for (const Drives* drives : {drives_.get(), &kept}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.asked + (drives == &kept ? " (kept)" : ""));
      // Reset for each case and each `Drives`, so the same pick is required between rounds but not
      // between the cached and the uncached instance.
      std::string first;
      // The second round repeats the question, which gives the cached instance a chance to answer
      // from what it kept and must not change the result.
      for (int round = 0; round < 2; ++round) {
        auto id = drives->GetSharedDriveIDByName(ctx_, c.asked);
        auto isolated = drives->IsSharedDriveNFSIsolated(ctx_, c.asked);
        if (c.found.empty()) {
          ASSERT_FALSE(id) << *id;
          EXPECT_TRUE(pellix::Is(id.error(), pellix::kNotFound)) << id.error().message();
          ASSERT_FALSE(isolated);
          EXPECT_TRUE(pellix::Is(isolated.error(), pellix::kNotFound)) << isolated.error().message();
          continue;
        }
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_TRUE(c.found.contains(*id)) << *id;
        if (round == 0) first = *id;
        EXPECT_EQ(*id, first);
        ASSERT_TRUE(isolated) << isolated.error().message();
        if (c.isolated) {
          EXPECT_EQ(*isolated, *c.isolated);
        }
      }
    }
  }
  // A kept answer follows a rename by another client.
  ASSERT_EQ(kept.GetSharedDriveIDByName(ctx_, "projects").value_or(""), S(shared_));
  // The counter has to be read before the write. Read afterwards, it might already include the
  // change, and the wait would then run out with nothing new to come.
  const auto before = (*db)->Changes().changes;
  Exec("UPDATE shared_drives SET name = 'Plans' WHERE id = $1::uuid", S(shared_));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return (*db)->Changes().changes != before; }));
  EXPECT_TRUE(pellix::Is(kept.GetSharedDriveIDByName(ctx_, "projects").error(), pellix::kNotFound));
  EXPECT_EQ(kept.GetSharedDriveIDByName(ctx_, "PLANS").value_or(""), S(shared_));
  // The isolation flag is asked for once before it changes, so the last check would notice a stale
  // kept value. Its fallback of true makes a failed look-up fail as well.
  ASSERT_EQ(kept.IsSharedDriveNFSIsolated(ctx_, "plans").value_or(false), true);
  const auto again = (*db)->Changes().changes;
  Exec("UPDATE shared_drives SET nfs_isolated = false WHERE id = $1::uuid", S(shared_));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return (*db)->Changes().changes != again; }));
  EXPECT_EQ(kept.IsSharedDriveNFSIsolated(ctx_, "plans").value_or(true), false);
}

TEST_F(DrivesFacadeTest, EncryptionStatusUSBVolumeAndSnapshots) {
  Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
       "VALUES ($1::uuid, 'encrypted', '', '{}', $2)",
       S(tvorm::NewUuid()), S(shared_));
  // The status is filled in just on request. Without the option it stays empty even though a row
  // exists; with it, a drive that has no encryption row reads as `unencrypted`.
  auto plain = drives_->GetDrive(ctx_, S(shared_));
  auto with = drives_->GetDrive(ctx_, S(shared_), {.encryption_status = true});
  auto without_row = drives_->GetDrive(ctx_, S(personal_), {.encryption_status = true});
  ASSERT_TRUE(plain && with && without_row);
  EXPECT_EQ(plain->encryption_status, "");
  EXPECT_EQ(with->encryption_status, "encrypted");
  EXPECT_EQ(without_row->encryption_status, "unencrypted");

  // The row is stored under the id computed from the volume UUID, the same id that paths below
  // `/usbvolume` resolve to in `PathsOnDisk`.
  const std::string usb_id = boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID("1234-ABCD"));
  Exec("INSERT INTO shared_drives (id, quota, type, name, usb) VALUES ($1::uuid, -1, 'usb', 'Stick', "
       "jsonb_build_object('serial', 'S', 'volume_uuid', '1234-ABCD', 'fs_type', 'ext4', 'size', 1, 'rw_status', 'rw'))",
       usb_id);
  auto usb = drives_->GetUSBDriveByVolumeUUID(ctx_, "1234-ABCD");
  ASSERT_TRUE(usb) << usb.error().message();
  EXPECT_EQ(usb->id, usb_id);
  EXPECT_TRUE(pellix::Is(drives_->GetUSBDriveByVolumeUUID(ctx_, "FFFF-0000").error(), kDriveNotFound));

  const Uuid personal_snap = tvorm::NewUuid(), shared_snap = tvorm::NewUuid();
  Exec("INSERT INTO personal_drive_snapshots (id, created_at, name, description, locked, user_id) "
       "VALUES ($1::uuid, '2026-03-04 05:06:07.5+00', 'daily', '', false, $2::uuid)",
       S(personal_snap), S(user_));
  // The creation time is NULL here, and the look-up further down must still succeed with the right
  // name.
  Exec("INSERT INTO shared_drive_snapshots (id, created_at, name, description, locked, shared_drive_id) "
       "VALUES ($1::uuid, NULL, 'manual', '', false, $2::uuid)",
       S(shared_snap), S(shared_));
  // The caller passes an id without saying which kind of drive it belongs to; the personal and the
  // shared snapshot lie in different tables and are found by the same call.
  auto daily = drives_->GetSnapshot(ctx_, S(personal_snap));
  ASSERT_TRUE(daily) << daily.error().message();
  EXPECT_EQ(daily->id, S(personal_snap));
  EXPECT_EQ(daily->name, "daily");
  // The stored time is in UTC: 2026-03-04 05:06:07 is 1772600767 seconds after the epoch, and the
  // half second adds 500 ms. A lost fraction or a shift by the local time zone would both change
  // the number.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(daily->created_at.time_since_epoch()).count(),
            1772600767500);
  auto manual = drives_->GetSnapshot(ctx_, S(shared_snap));
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_EQ(manual->name, "manual");
  // An unknown id and text that is no UUID are both reported as not found.
  for (const std::string& missing : {S(tvorm::NewUuid()), std::string("x' OR '1'='1")}) {
    auto none = drives_->GetSnapshot(ctx_, missing);
    ASSERT_FALSE(none);
    EXPECT_TRUE(pellix::Is(none.error(), pellix::kNotFound)) << none.error().message();
  }
}

TEST_F(DrivesFacadeTest, DriveUserIDs) {
  const Uuid manager = tvorm::NewUuid(), member = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'm'), ($2::uuid, 'n')", S(manager), S(member));
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(manager));
  // The manager is also a member: listed once.
  Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES "
       "($1::uuid, $2::uuid, $4::uuid), ($1::uuid, $3::uuid, $4::uuid)",
       S(shared_), S(manager), S(member), S(model::kViewerRoleID));
  // The id is deliberately not a UUID. It comes out unchanged, which shows that what the group
  // service adds is passed on as it is.
  groups_->group_member_of[S(shared_)] = "from-group";

  // Returns a multiset so that an id listed twice stays visible; a set would hide it. It uses
  // `EXPECT_TRUE` because the `ASSERT_` macros return without a value, which a lambda returning
  // one can't do.
  auto Ids = [&](const Uuid& drive) {
    auto ids = drives_->ListDriveUserIDs(ctx_, S(drive));
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? std::multiset<std::string>(ids->begin(), ids->end()) : std::multiset<std::string>{};
  };
  EXPECT_EQ(Ids(shared_), (std::multiset<std::string>{S(manager), S(member), "from-group"}));
  // The group's role on `Old` adds nobody here: expanding groups is left to the stub, and it has
  // no entry for this drive.
  EXPECT_EQ(Ids(off_), (std::multiset<std::string>{S(manager)}));  // managers see every shared drive
  // The manager is not listed for a personal drive, just its user.
  EXPECT_EQ(Ids(personal_), (std::multiset<std::string>{S(user_)}));

  auto missing = drives_->ListDriveUserIDs(ctx_, S(tvorm::NewUuid()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kDriveNotFound));
  EXPECT_NE(missing.error().message().find("list drive user ids failed"), std::string::npos);
}

// Full paths of drive files and the way back from a path on disk to its drive.
TEST_F(DrivesFacadeTest, PathsOnDisk) {
  // The host root and the pool look-up are set through free functions rather than on `drives_`, so
  // both must be in place before the first path is built or parsed.
  tvpath::SetHostRoot("/");
  tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [this] { return pellix::Result<std::string>(S(pool_)); });
  // Puts the host root back in a destructor, because a failed `ASSERT_` leaves the test body early
  // and would skip a plain call at the end.
  struct Restore {
    ~Restore() { tvpath::SetHostRoot("/"); }
  } restore;
  const std::string srv = "/volume/" + S(pool_) + "/.srv/.tavix-drive";

  struct Case {
    std::string name;
    Uuid drive;
    bool trash;
    std::string in;
    std::string full;
    std::string kind;
  };
  // The folder is the on-disk name if there is one (`projects-1`), else the drive's name (`Old`);
  // personal drives lie under `homes` and the username. Leading `..` parts are dropped at the
  // drive's root, so `../../../etc/passwd` ends up as `.data/etc/passwd` and can't climb out. A
  // path without a leading slash, such as `x`, gets one.
  const std::vector<Case> cases = {
      {"shared data, by its folder", shared_, false, "/a/b.txt", srv + "/projects-1/.data/a/b.txt", "shared"},
      {"dot-dot stays in the root", shared_, false, "../../../etc/passwd", srv + "/projects-1/.data/etc/passwd",
       "shared"},
      {"shared trash", off_, true, "x", srv + "/Old/.trashcan/x", "shared"},
      {"personal data", personal_, false, "/d/e", srv + "/homes/alice/.data/d/e", "personal"},
      {"personal trash", personal_, true, "/d", srv + "/homes/alice/.trashcan/d", "personal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = c.trash ? drives_->GetDriveTrashFileFullPath(ctx_, S(c.drive), c.in)
                        : drives_->GetDriveDataFileFullPath(ctx_, S(c.drive), c.in);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, c.full);
    // The path just built is taken back to its drive, so both directions must agree on the layout.
    // The `Old` case shows that a deactivated drive is still found by its path.
    auto of = drives_->GetDriveIDByFilePath(ctx_, *full);
    ASSERT_TRUE(of) << of.error().message();
    EXPECT_EQ(of->kind, c.kind);
    EXPECT_EQ(of->id, S(c.drive));
    // Splitting a path needs no `Drives` and no database; it also tells the data folder from the
    // trash.
    auto in = FullPathToDrivePath(*full);
    EXPECT_TRUE(in.parsed);
    EXPECT_EQ(in.in_data, !c.trash);
  }

  // USB paths name their drive without the database.
  auto usb = drives_->GetDriveIDByFilePath(ctx_, "/usbvolume/1234-ABCD/a/b");
  ASSERT_TRUE(usb) << usb.error().message();
  EXPECT_EQ(usb->kind, "usb");
  EXPECT_EQ(usb->id, boost::uuids::to_string(tvpath::USBVolumeUUIDToDriveID("1234-ABCD")));
  auto usb_in = FullPathToDrivePath("/usbvolume/1234-ABCD/a/b");
  EXPECT_TRUE(usb_in.parsed && usb_in.in_data);
  EXPECT_EQ(usb_in.path, "/a/b");

  EXPECT_FALSE(FullPathToDrivePath("/etc/passwd").parsed);
  EXPECT_FALSE(drives_->GetDriveIDByFilePath(ctx_, "/etc/passwd"));
  // The path has the right shape for a personal drive, but no user has that name. That is reported
  // as not found.
  auto gone = drives_->GetDriveIDByFilePath(ctx_, srv + "/homes/nobody/.data/x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), pellix::kNotFound)) << gone.error().message();
  EXPECT_FALSE(drives_->GetDriveDataFileFullPath(ctx_, S(tvorm::NewUuid()), "/a"));
}

// Drives read through the read cache are kept as built, and every change to the drive,
// made by this service or by another client of the database, shows in the next look-up.
TEST_F(DrivesFacadeTest, KeptDrivesFollowEveryChange) {
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  Drives kept(db, groups_, std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{}));
  const std::string id = S(shared_);
  // Writes through the handle that the cache was built on and does not wait afterwards, so the
  // very next look-up already has to see the change.
  auto by_this_service = [&](std::string_view sql) {
    auto r = db->Query(ctx_, sql, id);
    ASSERT_TRUE(r) << r.error().message();
  };
  // Writes outside that handle, so the change becomes known only through the channel. The wait for
  // the counter stands between the write and the next look-up.
  auto by_another_client = [&](std::string_view sql) {
    const auto before = db->Changes().changes;
    Exec(std::string(sql), id);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().changes != before; }));
  };
  // The cases run in order on one row, each starting from what the one before left. That is why
  // the deactivated drive is still expected under the name `Elsewhere`.
  struct Case {
    std::string name;
    std::function<void()> change;
    // What the look-ups give afterwards: the name, or empty for a missing drive.
    std::string active, any;
  };
  const std::vector<Case> cases = {
      {"renamed by this service", [&] { by_this_service("UPDATE shared_drives SET name = 'Renamed' WHERE id = $1::uuid"); },
       "Renamed", "Renamed"},
      {"renamed by another client",
       [&] { by_another_client("UPDATE shared_drives SET name = 'Elsewhere' WHERE id = $1::uuid"); }, "Elsewhere",
       "Elsewhere"},
      {"deactivated by another client",
       [&] { by_another_client("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1::uuid"); }, "",
       "Elsewhere"},
      {"removed by another client", [&] { by_another_client("DELETE FROM shared_drives WHERE id = $1::uuid"); }, "", ""},
  };
  // Turns a missing drive into an empty name, and reports a failure if the look-up failed for some
  // reason other than the drive not being found.
  auto name_of = [&](bool active_only) -> std::string {
    auto d = kept.GetDrive(ctx_, id, {.active_only = active_only});
    if (!d) {
      EXPECT_TRUE(pellix::Is(d.error(), kDriveNotFound)) << d.error().message();
      return "";
    }
    return d->name;
  };
  // Asks in both modes before the first change, so that a stale answer of either kind would show
  // up afterwards.
  ASSERT_EQ(name_of(true), "Projects");
  ASSERT_EQ(name_of(true), "Projects");  // kept now
  ASSERT_EQ(name_of(false), "Projects");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(name_of(true), c.active);
    EXPECT_EQ(name_of(false), c.any);
    EXPECT_EQ(name_of(false), c.any);
    // What an any-state look-up kept never answers an active-only one.
    EXPECT_EQ(name_of(true), c.active);
  }
  // A drive's encryption status is never answered from what was kept.
  auto plain = kept.GetDrive(ctx_, S(acl_), {.encryption_status = true});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->name, "Acl");
}

// The drive of a path on disk, kept between look-ups, follows every change of the drives
// and of the personal drives' users: a drive created at a folder is found at once, one
// renamed, moved or removed is no longer answered for its old folder.
TEST_F(DrivesFacadeTest, DrivesOfPathsFollowEveryChange) {
  tvpath::SetHostRoot("/");
  tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [this] { return pellix::Result<std::string>(S(pool_)); });
  struct Restore {
    ~Restore() { tvpath::SetHostRoot("/"); }
  } restore;
  auto watched = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
  ASSERT_TRUE(watched) << watched.error().message();
  auto db = *watched;
  ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().live; }));
  Drives kept(db, groups_, std::make_shared<pellix::database::ReadCache>(db, pellix::database::ReadCacheOptions{}));

  const Uuid other_pool = tvorm::NewUuid(), other_policy = tvorm::NewUuid(), added = tvorm::NewUuid();
  Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, 'q', 'personal', true, 1, $2)",
       S(other_policy), S(pool_));
  // Each pool has its own tree of drive folders, so the pool's id is part of the path.
  auto srv = [](const Uuid& pool) { return "/volume/" + S(pool) + "/.srv/.tavix-drive"; };
  auto by_this_service = [&](std::string_view sql, const std::string& arg) {
    auto r = db->Query(ctx_, sql, arg);
    ASSERT_TRUE(r) << r.error().message();
  };
  auto by_another_client = [&](std::string_view sql, const std::string& arg) {
    const auto before = db->Changes().changes;
    Exec(std::string(sql), arg);
    ASSERT_TRUE(pellix::testing::Eventually([&] { return db->Changes().changes != before; }));
  };
  // What each folder gives: the drive's id, or empty for no drive.
  auto drive_of = [&](const std::string& path) -> std::string {
    auto of = kept.GetDriveIDByFilePath(ctx_, path);
    // An empty answer stands for "no drive" alone; an error of another kind is reported as a
    // failure rather than passing as a miss.
    if (!of) {
      EXPECT_TRUE(pellix::Is(of.error(), pellix::kNotFound)) << path << ": " << of.error().message();
      return "";
    }
    return of->id;
  };
  const std::string projects = srv(pool_) + "/projects-1/.data/a.txt";
  // The same folder in the other pool, where `Projects` is expected after its pool changes.
  const std::string projects_moved = srv(other_pool) + "/projects-1/.data/a.txt";
  const std::string old = srv(pool_) + "/Old/.trashcan/a.txt";
  const std::string older = srv(pool_) + "/Older/.data/a.txt";
  const std::string alice = srv(pool_) + "/homes/alice/.data/a.txt";
  const std::string bob = srv(pool_) + "/homes/bob/.data/a.txt";
  const std::string fresh = srv(pool_) + "/Fresh/.data/a.txt";
  const std::vector<std::string> paths = {projects, projects_moved, old, older, alice, bob, fresh};

  struct Case {
    std::string name;
    std::function<void()> change;
    std::map<std::string, std::string> want;  // by path; a path left out lies in no drive
  };
  // The changes add up, so each `want` describes the complete state after that step. A personal
  // drive's id is that of the applied policy: once another policy is applied, the same `bob`
  // folder answers with the new policy's id.
  const std::vector<Case> cases = {
      {"as set up", [] {}, {{projects, S(shared_)}, {old, S(off_)}, {alice, S(personal_)}}},
      {"a shared drive renamed by another client",
       [&] { by_another_client("UPDATE shared_drives SET name = 'Older' WHERE id = $1::uuid", S(off_)); },
       {{projects, S(shared_)}, {older, S(off_)}, {alice, S(personal_)}}},
      {"a drive's pool moved by this service",
       [&] { by_this_service("UPDATE shared_drives SET storage_pool_id = $1 WHERE name = 'Projects'", S(other_pool)); },
       {{projects_moved, S(shared_)}, {older, S(off_)}, {alice, S(personal_)}}},
      {"a personal drive's user renamed by another client",
       [&] { by_another_client("UPDATE users SET username = 'bob' WHERE id = $1::uuid", S(user_)); },
       {{projects_moved, S(shared_)}, {older, S(off_)}, {bob, S(personal_)}}},
      {"another profile applied to the user by this service",
       [&] { by_this_service("UPDATE users SET applied_policy_id = $1::uuid WHERE username = 'bob'", S(other_policy)); },
       {{projects_moved, S(shared_)}, {older, S(off_)}, {bob, S(other_policy)}}},
      {"a shared drive created by this service",
       [&] {
         // The helper binds a single argument, which the new drive's id takes up, so the pool's id
         // is written into the statement itself.
         by_this_service("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id) "
                         "VALUES ($1::uuid, 1, 'shared', 'Fresh', '" + S(pool_) + "')",
                         S(added));
       },
       {{projects_moved, S(shared_)}, {older, S(off_)}, {bob, S(other_policy)}, {fresh, S(added)}}},
      {"a shared drive removed by another client",
       [&] { by_another_client("DELETE FROM shared_drives WHERE id = $1::uuid", S(off_)); },
       {{projects_moved, S(shared_)}, {bob, S(other_policy)}, {fresh, S(added)}}},
      {"the personal drive's user removed by this service",
       [&] {
         // Both policy rows stay in place. With the user gone, no username leads to the folder any
         // more, and that alone must end the match.
         by_this_service("DELETE FROM shared_drives_users_roles WHERE user_id = $1::uuid", S(user_));
         by_this_service("DELETE FROM users WHERE id = $1::uuid", S(user_));
       },
       {{projects_moved, S(shared_)}, {fresh, S(added)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    for (int round = 0; round < 2; ++round) {  // the second round is answered from what was kept
      // Asks for the full list of paths after each change, not just the one affected. This catches
      // a folder that still answers for a drive that has left it, and misses remembered from
      // before a drive arrived.
      for (const auto& path : paths) {
        auto it = c.want.find(path);
        EXPECT_EQ(drive_of(path), it == c.want.end() ? "" : it->second) << path << ", round " << round;
      }
    }
  }

  // A folder that no drive holds is asked for again: a drive another client creates
  // there is found before its change is even heard.
  const std::string later = srv(pool_) + "/Later/.data/a.txt";
  // Asked twice so that a miss, if it were kept, would be in the cache by now.
  ASSERT_EQ(drive_of(later), "");
  ASSERT_EQ(drive_of(later), "");
  const Uuid later_id = tvorm::NewUuid();
  // There is deliberately no wait here, unlike in `by_another_client`. The next look-up has to
  // find the drive by asking the database again, not by having heard of the change.
  Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id) VALUES ($1::uuid, 1, 'shared', 'Later', $2)",
       S(later_id), S(pool_));
  EXPECT_EQ(drive_of(later), S(later_id));
}

}  // namespace
}  // namespace tavix::drives
