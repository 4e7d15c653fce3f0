#include "pkg/protect/m365backup/xqs_storage_keys.h"

#include <fmt/format.h>

namespace tavix::m365backup {

namespace {

// A component from outside stays one segment of the key.
pellix::Result<std::string_view> Segment(std::string_view what, std::string_view value) {
  if (value.empty() || value.find('/') != std::string_view::npos || value.find("..") != std::string_view::npos) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid {} {:?} in a cloud storage key", what, value)));
  }
  return value;
}

// The backup-state names put "|" between the entity id and the service, so an id holding
// one would read as another entity.
pellix::Result<std::string_view> EntitySegment(std::string_view value) {
  PX_ASSIGN_OR_RETURN(auto v, Segment("entity id", value));
  if (v.find('|') != std::string_view::npos) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid entity id {:?} in a cloud storage key", value)));
  }
  return v;
}

constexpr std::string_view kJson = ".json";

std::string BackupStatesPrefix(const Uuid& task_id) { return TaskRootKey(task_id) + "metadata/backup-states/"; }

}  // namespace

std::string TaskRootKey(const Uuid& task_id) { return fmt::format("{}tasks/{}/", kXQSKeyRoot, tvorm::ToString(task_id)); }

std::string TaskUsersPrefix(const Uuid& task_id) { return TaskRootKey(task_id) + Plural(EntityType::kUser) + "/"; }

pellix::Result<std::string> EntityPrefix(const Uuid& task_id, EntityType entity_type, std::string_view entity_id) {
  PX_ASSIGN_OR_RETURN(auto id, EntitySegment(entity_id));
  return fmt::format("{}{}/{}/", TaskRootKey(task_id), Plural(entity_type), id);
}

pellix::Result<std::string> XQSKeyBuilder::EntityServicePrefix() const {
  PX_ASSIGN_OR_RETURN(auto root, EntityPrefix(task_id_, entity_type_, entity_id_));
  return fmt::format("{}services/{}/", root, String(service_));
}

pellix::Result<std::string> XQSKeyBuilder::DataVersionPrefix(std::uint64_t version) const {
  PX_ASSIGN_OR_RETURN(auto root, EntityServicePrefix());
  return fmt::format("{}data/versions/{}/", root, version);
}

pellix::Result<std::string> XQSKeyBuilder::ItemMetadataKey(std::uint64_t version, std::string_view item_id) const {
  PX_ASSIGN_OR_RETURN(auto id, Segment("item id", item_id));
  PX_ASSIGN_OR_RETURN(auto root, DataVersionPrefix(version));
  return fmt::format("{}items/{}{}", root, id, kJson);
}

pellix::Result<std::string> XQSKeyBuilder::ItemContentKey(std::uint64_t version, std::string_view item_id) const {
  PX_ASSIGN_OR_RETURN(auto id, Segment("item id", item_id));
  PX_ASSIGN_OR_RETURN(auto root, DataVersionPrefix(version));
  return fmt::format("{}contents/{}", root, id);
}

pellix::Result<std::string> XQSKeyBuilder::FolderTreeKey(std::uint64_t version, std::string_view folder_id,
                                                         bool is_root) const {
  PX_ASSIGN_OR_RETURN(auto root, DataVersionPrefix(version));
  if (is_root) return root + "tree/root.json";
  PX_ASSIGN_OR_RETURN(auto id, Segment("folder id", folder_id));
  return fmt::format("{}tree/{}{}", root, id, kJson);
}

pellix::Result<std::string> XQSKeyBuilder::SnapshotVersionsPrefix() const {
  PX_ASSIGN_OR_RETURN(auto root, EntityServicePrefix());
  return root + "snapshot_versions/";
}

pellix::Result<std::string> XQSKeyBuilder::SnapshotVersionMetaKey(std::uint64_t version) const {
  PX_ASSIGN_OR_RETURN(auto prefix, SnapshotVersionsPrefix());
  return fmt::format("{}{}{}", prefix, version, kJson);
}

pellix::Result<std::string> MetadataBackupStateKey(EntityType entity_type, std::string_view entity_id,
                                                   M365Service service) {
  PX_ASSIGN_OR_RETURN(auto id, EntitySegment(entity_id));
  return fmt::format("{}|{}|{}{}", String(entity_type), id, String(service), kJson);
}

pellix::Result<std::string> MetadataTaskBackupStateKey(const Uuid& task_id, EntityType entity_type,
                                                       std::string_view entity_id, M365Service service) {
  PX_ASSIGN_OR_RETURN(auto last, MetadataBackupStateKey(entity_type, entity_id, service));
  return BackupStatesPrefix(task_id) + last;
}

pellix::Result<std::string> MetadataEntityBackupStatesPrefix(const Uuid& task_id, EntityType entity_type,
                                                             std::string_view entity_id) {
  PX_ASSIGN_OR_RETURN(auto id, EntitySegment(entity_id));
  return fmt::format("{}{}|{}|", BackupStatesPrefix(task_id), String(entity_type), id);
}

std::string TaskMetadataKey(const Uuid& task_id) {
  return fmt::format("{}{}{}", kXQSTaskMetadataPrefix, tvorm::ToString(task_id), kJson);
}

std::string TaskDeletionMarkerKey(const Uuid& task_id) {
  return fmt::format("{}{}.deleting", kXQSTaskMetadataPrefix, tvorm::ToString(task_id));
}

std::string ExtractItemID(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (last.size() <= kJson.size() || !last.ends_with(kJson)) return {};
  const std::string_view id = last.substr(0, last.size() - kJson.size());
  if (id.find("..") != std::string_view::npos || id.find('/') != std::string_view::npos) return {};
  return std::string(id);
}

std::string ContentKey(std::string_view item_key) {
  std::string out(item_key);
  if (auto at = out.find("/items/"); at != std::string::npos) out.replace(at, 7, "/contents/");
  if (out.ends_with(kJson)) out.resize(out.size() - kJson.size());
  return out;
}

std::string EntityIDOfUsersPrefix(const Uuid& task_id, std::string_view common_prefix) {
  const std::string users = TaskUsersPrefix(task_id);
  if (!common_prefix.starts_with(users)) return {};
  std::string_view rest = common_prefix.substr(users.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (!Segment("entity id", rest)) return {};
  return std::string(rest);
}

}  // namespace tavix::m365backup
