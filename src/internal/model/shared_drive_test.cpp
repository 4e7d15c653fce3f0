#include "internal/model/shared_drive.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {
namespace {

TEST(SharedDrive, BriefAndNames) {
  SharedDrive d;
  d.name = "Team";
  d.quota = 5;
  auto brief = d.ToBrief()->as_object();
  EXPECT_FALSE(brief.contains("quota"));
  EXPECT_FALSE(brief.contains("usage"));
  d.usage = 7;
  brief = d.ToBrief()->as_object();
  EXPECT_EQ(brief.at("quota").as_int64(), 5);
  EXPECT_EQ(brief.at("usage").as_int64(), 7);
  EXPECT_EQ(d.DirName(), "Team");
  d.on_disk_name = "team-1";
  EXPECT_EQ(d.DirName(), "team-1");
  EXPECT_TRUE(d.IsActive());
  d.status = "deactivated";
  EXPECT_TRUE(d.IsDeactivated());
}

TEST(SharedDrive, PlainJsonForm) {
  SharedDrive d;
  d.name = "Team";
  d.quota = -1;
  auto o = d.ToJson();
  ASSERT_TRUE(o);
  EXPECT_EQ(boost::json::serialize(o->at("sharedDriveSettings")), R"({"Quota":-1,"StoragePoolID":""})");
  EXPECT_TRUE(o->at("usb").is_object());
  for (const char* absent : {"nfsIsolated", "rbacProjectedAt", "worm", "usage", "members", "groups",
                             "sambaRecycleStatus", "remoteBackupTasks", "encryptionStatus", "encryptionMigrating",
                             "on_disk_name", "acl_type"}) {
    EXPECT_FALSE(o->contains(absent)) << absent;
  }
  d.members = std::vector<Member>{{User{}, "editor"}};
  EXPECT_EQ(d.ToJson()->at("members").as_array()[0].as_object().at("role").as_string(), "editor");
}

TEST(SharedDrive, Detail) {
  SharedDrive d;
  d.remote_backup_tasks.push_back(RemoteBackupTask{});
  auto missing = d.ToDetail();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing encryption info");

  d.encryption_status = "unencrypted";
  auto o = d.ToDetail()->as_object();
  EXPECT_EQ(o.at("security").as_string(), "none");
  EXPECT_EQ(o.at("members").as_array().size(), 0u);
  EXPECT_EQ(o.at("remoteBackupTasks").as_array().size(), 1u);
  for (const char* absent : {"type", "worm", "usb", "deactivated_at", "deduplicationEverEnabled", "rbacProjectedAt",
                             "groups", "quota"}) {
    EXPECT_FALSE(o.contains(absent)) << absent;
  }
  d.nfs_isolated = true;
  d.members = std::vector<Member>{};
  d.encryption_status = "decrypting";
  o = d.ToDetail()->as_object();
  EXPECT_EQ(o.at("remoteBackupTasks").as_array().size(), 0u);
  EXPECT_EQ(o.at("members").as_array().size(), 0u);
  EXPECT_EQ(o.at("security").as_string(), "encryption");
}

TEST(DriveProp, ValidationAndConversion) {
  DriveProp bad{.data_sync = "disabled", .record_size = "512K", .compression_level = "fast", .deduplication = "on"};
  auto st = bad.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown record size value: 512K\nunknown compression level value: fast");
  EXPECT_TRUE(DriveProp{}.Validate());
  EXPECT_TRUE((DriveProp{"standard", "16M", "high", "off"}.Validate()));

  EXPECT_EQ(DrivePropToPB(DriveProp{.record_size = "612K"}), (DrivePropValues{.recordsize = 11}));
  EXPECT_FALSE(DrivePropToPB(DriveProp{}));
  EXPECT_EQ(DrivePropToPB(DriveProp{"disabled", "512", "default", "on"}), (DrivePropValues{3, 1, 2, 2}));
  EXPECT_EQ(NewDrivePropFromPB({.compression = 8}).compression_level, "");  // a zstd level
  EXPECT_EQ(NewDrivePropFromPB({.sync = 2}).data_sync, "");                 // sync always
  EXPECT_EQ(NewDrivePropFromPB({3, 16, 3, 1}), (DriveProp{"disabled", "16M", "high", "off"}));
  EXPECT_EQ(DrivePropToPB(DefaultSharedDriveProp()), (DrivePropValues{.compression = 2}));
  EXPECT_EQ(DrivePropFields(), (std::vector<std::string>{"sync", "recordsize", "compression", "dedup"}));
}

class SharedDriveDbTest : public modeltest::MigratedTest {};

TEST_F(SharedDriveDbTest, MembersGroupsAndPersonalDrives) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  SharedDrive d;
  d.name = "Team";
  d.usb = DriveUSBInfo{.serial = "S1", .size = 1ull << 40};
  d.worm = WormDriveConfig{.mode = "enterprise"};
  ASSERT_TRUE(tvorm::Insert(*tx, SharedDriveTable(), d));
  User ann;
  ann.username = "ann";
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), ann));
  SharedDrivesUsersRoles grant{.shared_drive_id = d.id, .user_id = ann.id, .role_id = kEditorRoleID};
  ASSERT_TRUE(tvorm::Insert(*tx, SharedDrivesUsersRolesTable(), grant));
  GroupsDrivesRoles group{.group_id = kManagerGroupID, .drive_id = d.id, .role_id = kViewerRoleID};
  ASSERT_TRUE(tvorm::Insert(*tx, GroupsDrivesRolesTable(), group));

  auto got = tvorm::First(*tx, SharedDriveTable(), "WHERE id = $1", d.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->usb, d.usb);
  EXPECT_EQ(got->worm, d.worm);
  ASSERT_TRUE(got->FillMembers(*tx));
  ASSERT_TRUE(got->FillGroups(*tx));
  got->encryption_status = "unencrypted";
  auto o = got->ToDetail()->as_object();
  EXPECT_EQ(boost::json::serialize(o.at("members")),
            R"([{"id":")" + tvorm::ToString(ann.id) + R"(","role":"editor","username":"ann"}])");
  EXPECT_EQ(boost::json::serialize(o.at("groups")),
            R"([{"id":")" + tvorm::ToString(kManagerGroupID) + R"(","role":"viewer"}])");

  Policy p = GenUserPolicy("ann", 3);
  ASSERT_TRUE(tvorm::Insert(*tx, PolicyTable(), p));
  auto rows = tx->Query(
      "SELECT p.id AS storage_profile_id, p.name AS storage_profile_name, p.quota AS storage_profile_quota, "
      "u.id AS user_id, u.status AS user_status, 12 AS usage "
      "FROM policies p LEFT JOIN users u ON u.applied_policy_id = p.id WHERE p.id = $1",
      tvorm::ToString(p.id));
  ASSERT_TRUE(rows) << rows.error().message();
  auto drives = ScanPersonalDrives(*rows);
  ASSERT_TRUE(drives) << drives.error().message();
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].storage_profile.quota, 3);
  EXPECT_EQ((*drives)[0].usage, 12);
  auto pd = (*drives)[0].ToDetail()->as_object();
  EXPECT_EQ(boost::json::serialize(pd.at("user")), R"({"id":"","status":"","firstName":"","lastName":""})");
  EXPECT_EQ(pd.at("storageProfile").as_object().at("name").as_string(), "ann");
}

}  // namespace
}  // namespace tavix::model
