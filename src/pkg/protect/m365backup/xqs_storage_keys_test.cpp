// The cloud storage key layout: every key form for a known task, user and version, the
// texts of unknown entity types and services, the keys derived from item keys, and the
// refusal of components that would leave their segment.
#include "pkg/protect/m365backup/xqs_storage_keys.h"

#include <gtest/gtest.h>

namespace tavix::m365backup {
namespace {

const Uuid kTask = *tvorm::ParseUuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
constexpr std::string_view kRoot = "m365backup/tasks/0f8fad5b-d9cb-469f-a165-70867728950e/";

std::string Must(const pellix::Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

TEST(XQSKeys, EveryFormOfAUsersDrive) {
  const XQSKeyBuilder b(kTask, EntityType::kUser, "u1", M365Service::kDrive);
  const std::string svc = std::string(kRoot) + "users/u1/services/drive/";
  const std::vector<std::pair<std::string, std::string>> cases{
      {TaskRootKey(kTask), std::string(kRoot)},
      {TaskUsersPrefix(kTask), std::string(kRoot) + "users/"},
      {Must(EntityPrefix(kTask, EntityType::kUser, "u1")), std::string(kRoot) + "users/u1/"},
      {Must(b.EntityServicePrefix()), svc},
      {Must(b.DataVersionPrefix(12)), svc + "data/versions/12/"},
      {Must(b.ItemMetadataKey(12, "abc")), svc + "data/versions/12/items/abc.json"},
      {Must(b.ItemContentKey(12, "abc")), svc + "data/versions/12/contents/abc"},
      {Must(b.FolderTreeKey(12, "f1", false)), svc + "data/versions/12/tree/f1.json"},
      {Must(b.FolderTreeKey(12, "", true)), svc + "data/versions/12/tree/root.json"},
      {Must(b.SnapshotVersionsPrefix()), svc + "snapshot_versions/"},
      {Must(b.SnapshotVersionMetaKey(12)), svc + "snapshot_versions/12.json"},
      {Must(b.SnapshotVersionMetaKey(18446744073709551615ull)), svc + "snapshot_versions/18446744073709551615.json"},
      {Must(MetadataBackupStateKey(EntityType::kUser, "u1", M365Service::kMailbox)), "user|u1|mailbox.json"},
      {Must(MetadataTaskBackupStateKey(kTask, EntityType::kUser, "u1", M365Service::kDrive)),
       std::string(kRoot) + "metadata/backup-states/user|u1|drive.json"},
      {Must(MetadataEntityBackupStatesPrefix(kTask, EntityType::kUser, "u1")),
       std::string(kRoot) + "metadata/backup-states/user|u1|"},
      {TaskMetadataKey(kTask), "m365backup/metadata/tasks/0f8fad5b-d9cb-469f-a165-70867728950e.json"},
      {TaskDeletionMarkerKey(kTask), "m365backup/metadata/tasks/0f8fad5b-d9cb-469f-a165-70867728950e.deleting"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(XQSKeys, UnknownEntityTypesAndServices) {
  const XQSKeyBuilder b(kTask, static_cast<EntityType>(3), "e", static_cast<M365Service>(9));
  EXPECT_EQ(Must(b.EntityServicePrefix()), std::string(kRoot) + "unknown_3/e/services/unknown(9)/");
  EXPECT_EQ(Must(MetadataBackupStateKey(static_cast<EntityType>(3), "e", M365Service::kTeams)),
            "unknown_3|e|teams.json");
  EXPECT_EQ(Must(XQSKeyBuilder(kTask, EntityType::kUser, "u", M365Service::kSharePoint).EntityServicePrefix()),
            std::string(kRoot) + "users/u/services/sharepoint/");
}

TEST(XQSKeys, ComponentsThatWouldLeaveTheirSegmentAreRefused) {
  for (std::string_view bad : {"", "a/b", "..", "a..b", "../x", "/"}) {
    SCOPED_TRACE(bad);
    const XQSKeyBuilder b(kTask, EntityType::kUser, std::string(bad), M365Service::kDrive);
    EXPECT_FALSE(EntityPrefix(kTask, EntityType::kUser, bad));
    EXPECT_FALSE(b.EntityServicePrefix());
    EXPECT_FALSE(b.SnapshotVersionMetaKey(1));
    EXPECT_FALSE(MetadataTaskBackupStateKey(kTask, EntityType::kUser, bad, M365Service::kDrive));
    EXPECT_FALSE(MetadataEntityBackupStatesPrefix(kTask, EntityType::kUser, bad));
    const XQSKeyBuilder ok(kTask, EntityType::kUser, "u1", M365Service::kDrive);
    EXPECT_FALSE(ok.ItemMetadataKey(1, bad));
    EXPECT_FALSE(ok.ItemContentKey(1, bad));
    EXPECT_FALSE(ok.FolderTreeKey(1, bad, false));
  }
  // "|" would make one user's backup-states prefix cover another user's objects.
  auto piped = MetadataEntityBackupStatesPrefix(kTask, EntityType::kUser, "u1|x");
  ASSERT_FALSE(piped);
  EXPECT_EQ(pellix::KindOf(piped.error()), pellix::Kind::kInvalid);
}

TEST(XQSKeys, ItemIDsAndContentKeysFromItemKeys) {
  const std::string items = std::string(kRoot) + "users/u1/services/drive/data/versions/4/items/";
  const std::vector<std::pair<std::string, std::string>> ids{
      {items + "abc.json", "abc"},
      {items + ".json", ""},
      {items + "a..b.json", ""},
      {items + "abc", ""},
      {"abc.json", "abc"},
      {items + "x.json.json", "x.json"},
  };
  for (const auto& [key, want] : ids) EXPECT_EQ(ExtractItemID(key), want) << key;
  EXPECT_EQ(ContentKey(items + "abc.json"),
            std::string(kRoot) + "users/u1/services/drive/data/versions/4/contents/abc");
}

TEST(XQSKeys, UserIDsFromTheUsersListing) {
  const std::string users = TaskUsersPrefix(kTask);
  EXPECT_EQ(EntityIDOfUsersPrefix(kTask, users + "u1/"), "u1");
  EXPECT_EQ(EntityIDOfUsersPrefix(kTask, users + "../"), "");
  EXPECT_EQ(EntityIDOfUsersPrefix(kTask, users + "a/b/"), "");
  EXPECT_EQ(EntityIDOfUsersPrefix(kTask, "m365backup/tasks/other/users/u1/"), "");
}

}  // namespace
}  // namespace tavix::m365backup
