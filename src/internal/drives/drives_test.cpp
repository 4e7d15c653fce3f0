#include "internal/drives/drives.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drives {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

class OneGroup final : public GroupLookup {
 public:
  Uuid user, group;
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid& u) const override {
    return u == user ? std::vector<Uuid>{group} : std::vector<Uuid>{};
  }
};

class DrivesFacadeTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    for (auto* id : {&user_, &group_, &shared_, &off_, &acl_, &personal_, &pool_}) *id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id, nfs_isolated, acl_type) VALUES "
         "($1::uuid, 1, 'shared', 'Projects', 'projects-1', $4, true, 'rbac'), "
         "($2::uuid, 1, 'shared', 'Old', '', $4, false, 'rbac'), ($3::uuid, 1, 'shared', 'Acl', '', $4, false, 'acl')",
         S(shared_), S(off_), S(acl_), S(pool_));
    Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1::uuid", S(off_));
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, 'p', 'personal', true, 1, $2)",
         S(personal_), S(pool_));
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'alice', $2::uuid)", S(user_),
         S(personal_));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(acl_), S(user_), S(model::kViewerRoleID));
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)", S(group_),
         S(off_), S(model::kViewerRoleID));
    groups_->user = user_;
    groups_->group = group_;
    drives_ = std::make_unique<Drives>(Db(), groups_);
  }
  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = Db()->Query(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }
  Uuid AddUSB(const std::string& fs_type) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, usb) VALUES ($1::uuid, -1, 'usb', $2::text, "
         "jsonb_build_object('serial', 'S', 'volume_uuid', $2::text, 'fs_type', $3::text, 'size', 1, 'rw_status', 'rw'))",
         S(id), "vol-" + fs_type, fs_type);
    return id;
  }

  const pellix::Context ctx_ = pellix::Context::Background();
  Uuid user_, group_, shared_, off_, acl_, personal_, pool_;
  std::shared_ptr<OneGroup> groups_ = std::make_shared<OneGroup>();
  std::unique_ptr<Drives> drives_;
};

TEST_F(DrivesFacadeTest, Records) {
  auto shared = drives_->GetDrive(ctx_, S(shared_));
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(shared->IsSharedDrive());
  EXPECT_EQ(shared->DirName(), "projects-1");
  EXPECT_EQ(shared->StoragePoolID(), S(pool_));
  EXPECT_TRUE(shared->SupportTrash());

  auto personal = drives_->GetDrive(ctx_, S(personal_));
  ASSERT_TRUE(personal) << personal.error().message();
  EXPECT_TRUE(personal->IsPersonalDrive());
  EXPECT_EQ(personal->name, "alice");
  EXPECT_EQ(personal->owner_id, S(user_));

  // Inactive drives are found unless only active ones are asked for.
  ASSERT_TRUE(drives_->GetDrive(ctx_, S(off_)));
  auto inactive = drives_->GetDrive(ctx_, S(off_), {.active_only = true});
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(pellix::Is(inactive.error(), kDriveNotFound));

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

  for (const std::string& user : {std::string(), S(tvorm::kNilUuid)}) {
    auto none = drives_->ListUserDrives(ctx_, user);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }

  auto by_ids = drives_->ListDrivesByIDs(ctx_, {});
  ASSERT_TRUE(by_ids);
  EXPECT_TRUE(by_ids->empty());

  auto drive_id = drives_->GetUserDriveID(ctx_, S(user_));
  ASSERT_TRUE(drive_id);
  EXPECT_EQ(*drive_id, S(personal_));
  EXPECT_TRUE(pellix::Is(drives_->GetUserDriveID(ctx_, S(tvorm::NewUuid())).error(), pellix::kNotFound));
  EXPECT_TRUE(pellix::Is(drives_->GetUserDriveID(ctx_, "nobody").error(), pellix::kNotFound));

  auto by_name = drives_->GetSharedDriveIDByName(ctx_, "Projects");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(*by_name, S(shared_));
  EXPECT_TRUE(pellix::Is(drives_->GetSharedDriveIDByName(ctx_, "x' OR '1'='1").error(), pellix::kNotFound));
  auto isolated = drives_->IsSharedDriveNFSIsolated(ctx_, "Projects");
  ASSERT_TRUE(isolated);
  EXPECT_TRUE(*isolated);

  // The facade's two checks differ only in folding on ACL-managed drives.
  const model::Permission upload[] = {model::kPermissionUploadFiles};
  auto folded = drives_->CheckUserPermission(ctx_, S(user_), S(acl_), false, upload);
  auto roles = drives_->CheckUserRBACPermission(ctx_, S(user_), S(acl_), false, upload);
  ASSERT_TRUE(folded && roles);
  EXPECT_TRUE(*folded);
  EXPECT_FALSE(*roles);
  // Group roles reach the facade's check through its group lookup.
  const model::Permission view[] = {model::kPermissionViewFiles};
  auto through_group = drives_->CheckUserPermission(ctx_, S(user_), S(off_), false, view);
  ASSERT_TRUE(through_group);
  EXPECT_TRUE(*through_group);
}

}  // namespace
}  // namespace tavix::drives
