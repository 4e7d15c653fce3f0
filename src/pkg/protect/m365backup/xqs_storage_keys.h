// The backup feature's key space in cloud storage, every key under "m365backup/": the
// roots of a task, an entity and an entity-service, a version's data (item records,
// contents, folder trees), the snapshot version records, the backup-state and task
// metadata objects and the task deletion marker, with the keys derived from item keys.
//
// Components that come from outside (entity ids, item and folder ids) are refused when
// they could leave their place in the key: empty, containing "/" or "..".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup {

inline constexpr std::string_view kXQSKeyRoot = "m365backup/";
inline constexpr std::string_view kXQSTaskMetadataPrefix = "m365backup/metadata/tasks/";

// "m365backup/tasks/<task>/": all of a task but its task metadata object.
[[nodiscard]] std::string TaskRootKey(const Uuid& task_id);
// "m365backup/tasks/<task>/users/": the listing of a task's users.
[[nodiscard]] std::string TaskUsersPrefix(const Uuid& task_id);
// "<task root><entity kind plural>/<entity id>/".
[[nodiscard]] pellix::Result<std::string> EntityPrefix(const Uuid& task_id, EntityType entity_type,
                                                       std::string_view entity_id);

// The keys of one entity-service of a task.
class XQSKeyBuilder {
 public:
  XQSKeyBuilder(const Uuid& task_id, EntityType entity_type, std::string entity_id, M365Service service)
      : task_id_(task_id), entity_type_(entity_type), entity_id_(std::move(entity_id)), service_(service) {}

  // "<entity root>services/<service>/".
  [[nodiscard]] pellix::Result<std::string> EntityServicePrefix() const;
  // "<entity-service root>data/versions/<version>/".
  [[nodiscard]] pellix::Result<std::string> DataVersionPrefix(std::uint64_t version) const;
  // "<version data root>items/<item>.json".
  [[nodiscard]] pellix::Result<std::string> ItemMetadataKey(std::uint64_t version, std::string_view item_id) const;
  // "<version data root>contents/<item>".
  [[nodiscard]] pellix::Result<std::string> ItemContentKey(std::uint64_t version, std::string_view item_id) const;
  // "<version data root>tree/<folder>.json", "tree/root.json" for the drive's root folder.
  [[nodiscard]] pellix::Result<std::string> FolderTreeKey(std::uint64_t version, std::string_view folder_id,
                                                          bool is_root) const;
  // "<entity-service root>snapshot_versions/".
  [[nodiscard]] pellix::Result<std::string> SnapshotVersionsPrefix() const;
  // "<entity-service root>snapshot_versions/<version>.json".
  [[nodiscard]] pellix::Result<std::string> SnapshotVersionMetaKey(std::uint64_t version) const;

 private:
  Uuid task_id_;
  EntityType entity_type_;
  std::string entity_id_;
  M365Service service_;
};

// "<entity kind singular>|<entity id>|<service>.json".
[[nodiscard]] pellix::Result<std::string> MetadataBackupStateKey(EntityType entity_type, std::string_view entity_id,
                                                                 M365Service service);
// "m365backup/tasks/<task>/metadata/backup-states/" + MetadataBackupStateKey.
[[nodiscard]] pellix::Result<std::string> MetadataTaskBackupStateKey(const Uuid& task_id, EntityType entity_type,
                                                                     std::string_view entity_id, M365Service service);
// "m365backup/tasks/<task>/metadata/backup-states/<entity kind singular>|<entity id>|".
[[nodiscard]] pellix::Result<std::string> MetadataEntityBackupStatesPrefix(const Uuid& task_id,
                                                                           EntityType entity_type,
                                                                           std::string_view entity_id);
// "m365backup/metadata/tasks/<task>.json" and its ".deleting" marker.
[[nodiscard]] std::string TaskMetadataKey(const Uuid& task_id);
[[nodiscard]] std::string TaskDeletionMarkerKey(const Uuid& task_id);

// The item id of an item metadata key, or empty when the key is none.
[[nodiscard]] std::string ExtractItemID(std::string_view key);
// The content key of an item metadata key: its first "/items/" becomes "/contents/" and a
// final ".json" goes.
[[nodiscard]] std::string ContentKey(std::string_view item_key);
// The entity id in a common prefix of the users listing ("<users prefix><id>/"), or empty.
[[nodiscard]] std::string EntityIDOfUsersPrefix(const Uuid& task_id, std::string_view common_prefix);

}  // namespace tavix::m365backup
