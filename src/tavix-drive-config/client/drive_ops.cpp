// Drives, workspaces, quotas, free space, dataset properties, snapshots, trash,
// deferred deletion, encrypted mounts, locks, bind mounts, control groups, and the
// configuration backup.
#include <unistd.h>

#include <filesystem>

#include "tavix-drive-config/client/quota_sets.h"
#include "tavix-drive-config/client/wire.h"

namespace tavix::drive_config::client {
namespace {

// path made absolute (against the working folder) and cleaned; empty when that fails.
std::string AbsoluteClean(const std::string& path) {
  // The error_code overload reports failure through ec instead of throwing, for example when the
  // working folder can no longer be determined; the caller then gets an empty string.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return {};
  // lexically_normal works on the text alone: it folds "." and ".." without touching the disk, so
  // symlinks are not resolved. It keeps a trailing slash, which the loop below strips:
  // "/volume/p1/" becomes "/volume/p1". The size check leaves the root "/" as it is.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Shows the pattern of the setters here: the options are folded into one Options value, the
// request gets its op and the matching member, and Call gives back only the status. The op and the
// member must name the same operation.
pellix::Status Client::DriveCreate(const pellix::Context& ctx, const std::string& path, const std::string& owner, const std::string& group,
                                   const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_CREATE);
  auto* m = req.mutable_drive_create();
  m->set_path(path);
  m->set_uid(owner);
  m->set_gid(group);
  // A plain field at its default is not put on the wire, so a false checksum flag and an empty
  // password below leave no trace in the request.
  m->set_with_data_checksum(o.data_checksum);
  // mutable_prop() creates the submessage merely by being called, so it must stay behind the
  // check; otherwise a create without properties would carry an empty prop.
  if (o.properties) ToWire(*o.properties, m->mutable_prop());
  m->set_with_encryption_password(o.encryption_password);
  return Call(ctx, req);
}

pellix::Status Client::DriveDelete(const pellix::Context& ctx, const std::string& path, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_DELETE);
  // Repeated mutable_ calls return the same submessage, so the second line adds to what the first
  // one set.
  req.mutable_drive_delete()->set_path(path);
  req.mutable_drive_delete()->set_with_deferred_deletion(o.deferred_deletion);
  return Call(ctx, req);
}

// Both paths go out exactly as given. In this file only DFree makes its path absolute and cleans
// it.
pellix::Status Client::DriveRename(const pellix::Context& ctx, const std::string& source, const std::string& target) {
  auto req = NewRequest(v1::OP_DRIVE_RENAME);
  req.mutable_drive_rename()->set_source(source);
  req.mutable_drive_rename()->set_target(target);
  return Call(ctx, req);
}

pellix::Status Client::DriveWorkspaceInit(const pellix::Context& ctx, const std::string& path, const std::string& user, const std::string& group) {
  auto req = NewRequest(v1::OP_DRIVE_WORKSPACE_INIT);
  auto* m = req.mutable_drive_workspace_init();
  m->set_path(path);
  m->set_user(user);
  m->set_group(group);
  return Call(ctx, req);
}

pellix::Status Client::DriveWorkspaceClose(const pellix::Context& ctx, const std::string& path) {
  auto req = NewRequest(v1::OP_DRIVE_WORKSPACE_CLOSE);
  req.mutable_drive_workspace_close()->set_path(path);
  return Call(ctx, req);
}

namespace {

// Shared by the two quota getters. Both checks are needed because a generated accessor returns a
// default message when its member is absent, and the caller would then take a quota of zeros for a
// real answer.
std::optional<QuotaInfo> QuotaOf(const v1::Reply& reply) {
  if (reply.msg_case() != v1::Reply::kDriveQuota || !reply.drive_quota().has_quota_info()) return std::nullopt;
  return FromWire(reply.drive_quota().quota_info());
}

}  // namespace

// Three outcomes reach the caller: an error, success without a value when the reply holds no
// quota, and success with the quota. Callers must test both layers before they read a field.
pellix::Result<std::optional<QuotaInfo>> Client::DriveQuotaGet(const pellix::Context& ctx, const std::string& path,
                                                                   bool with_writes_uncommitted) {
  auto req = NewRequest(v1::OP_DRIVE_QUOTA_GET);
  req.mutable_drive_quota_get()->set_path(path);
  req.mutable_drive_quota_get()->set_with_writes_uncommitted(with_writes_uncommitted);
  auto ex = Send(ctx, req);
  // The status has to be checked before the reply is dereferenced; the reply is used only after a
  // successful exchange.
  if (!ex.status) return pellix::Fail(ex.status.error());
  return QuotaOf(*ex.reply);
}

pellix::Result<std::optional<QuotaInfo>> Client::DriveQuotaGroupGet(const pellix::Context& ctx, const std::string& path, QuotaGroup group,
                                                                        bool with_writes_uncommitted) {
  auto req = NewRequest(v1::OP_DRIVE_QUOTA_GROUP_GET);
  auto* m = req.mutable_drive_quota_group_get();
  m->set_path(path);
  m->set_with_writes_uncommitted(with_writes_uncommitted);
  // The cast carries the number over unchanged, so the enumerators of QuotaGroup must keep the
  // same values as their v1 counterparts.
  m->set_group(static_cast<v1::QuotaGroup>(group));
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  return QuotaOf(*ex.reply);
}

// The limit travels as text and is interpreted by the service: "1000" sets 1000 bytes, "none"
// reads back as limit 0, and "12MB" is refused as a bad request.
pellix::Status Client::DriveQuotaSet(const pellix::Context& ctx, const std::string& path, const std::string& limit) {
  auto req = NewRequest(v1::OP_DRIVE_QUOTA_SET);
  req.mutable_drive_quota_set()->set_path(path);
  req.mutable_drive_quota_set()->set_limit(limit);
  // A failed call returns here, so TellQuotaSet runs only for a quota the service has accepted.
  PX_TRY(Call(ctx, req));
  TellQuotaSet(path);
  return pellix::Ok();
}

pellix::Result<DiskFree> Client::DFree(const pellix::Context& ctx, const std::string& path) {
  auto req = NewRequest(v1::OP_DISK_FREE);
  // The service runs in another process with its own working folder, so a relative path has to be
  // resolved on this side before it is sent.
  req.mutable_dfree()->set_mount(AbsoluteClean(path));
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  // A successful reply of another kind still counts as success and yields a default DiskFree
  // rather than an error.
  if (ex.reply->msg_case() != v1::Reply::kDfree) return DiskFree{};
  return DiskFree{ex.reply->dfree().total(), ex.reply->dfree().avail()};
}

pellix::Result<std::optional<Prop>> Client::DrivePropGet(const pellix::Context& ctx, const std::string& path, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_PROP_GET);
  req.mutable_drive_prop_get()->set_path(path);
  // The mask is sent only when an option gave one, since mutable_field_mask() alone would already
  // put an empty mask into the request. Without a mask the call also serves as a test that the
  // drive exists.
  if (o.field_mask) {
    auto* mask = req.mutable_drive_prop_get()->mutable_field_mask();
    for (const auto& p : *o.field_mask) mask->add_paths(p);
  }
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  // Success without properties is told apart from a failed call: the result is good, but the
  // optional inside is empty.
  if (ex.reply->msg_case() != v1::Reply::kDrivePropResponse || !ex.reply->drive_prop_response().has_prop()) {
    return std::optional<Prop>();
  }
  return std::optional<Prop>(FromWire(ex.reply->drive_prop_response().prop()));
}

pellix::Status Client::DrivePropSet(const pellix::Context& ctx, const std::string& path, const Prop* prop) {
  auto req = NewRequest(v1::OP_DRIVE_PROP_SET);
  req.mutable_drive_prop_set()->set_path(path);
  // A null prop sends the path alone. With a prop, only the fields that were set are meant to
  // change, so a second call with just readonly leaves an earlier compression in place.
  if (prop != nullptr) ToWire(*prop, req.mutable_drive_prop_set()->mutable_prop());
  return Call(ctx, req);
}

pellix::Status Client::DriveSnapshotTake(const pellix::Context& ctx, const std::string& path, const std::string& name, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_SNAPSHOT_TAKE);
  auto* m = req.mutable_drive_snapshot_take();
  m->set_path(path);
  m->set_name(name);
  // The destination is set only when given, which keeps "no destination" distinct from an empty
  // one.
  if (o.custom_destination) m->set_custom_destination(*o.custom_destination);
  m->set_with_write_permission(o.write_perm);
  return Call(ctx, req);
}

pellix::Status Client::DriveSnapshotDelete(const pellix::Context& ctx, const std::string& path, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_SNAPSHOT_DELETE);
  auto* m = req.mutable_drive_snapshot_delete();
  m->set_path(path);
  m->set_with_deferred_deletion(o.deferred_deletion);
  // The test is for presence, not for content: a custom name of "" is still sent, and the service
  // sees the difference from no name at all.
  if (o.custom_deferred_deletion_name) m->set_custom_deferred_deletion_name(*o.custom_deferred_deletion_name);
  return Call(ctx, req);
}

// With the deferred flag, what the restore replaces at restore_path waits in .deleted instead of
// being removed.
pellix::Status Client::DriveSnapshotRestore(const pellix::Context& ctx, const std::string& snapshot_path, const std::string& restore_path,
                                            const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_SNAPSHOT_RESTORE);
  auto* m = req.mutable_drive_snapshot_restore();
  m->set_snapshot_path(snapshot_path);
  m->set_restore_path(restore_path);
  m->set_with_deferred_deletion(o.deferred_deletion);
  m->set_with_readonly_permission(o.read_only_perm);
  return Call(ctx, req);
}

pellix::Result<std::vector<SnapshotCoverage>> Client::DriveSnapshotCoverageGet(const pellix::Context& ctx,
    const std::vector<std::string>& paths) {
  auto req = NewRequest(v1::OP_DRIVE_SNAPSHOT_COVERAGE_GET);
  auto* m = req.mutable_drive_snapshot_coverage_get();
  for (const auto& p : paths) m->add_paths(p);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  // Another kind of reply gives an empty list and no error, the same result as a reply without
  // coverages.
  if (ex.reply->msg_case() != v1::Reply::kDriveSnapshotCoverage) return std::vector<SnapshotCoverage>();
  return FromWireList<SnapshotCoverage>(ex.reply->drive_snapshot_coverage().snapshot_coverages());
}

// The caller picks the full target path inside the trash; the same path is later given to
// DriveEmptyTrash as its source.
pellix::Status Client::DriveMoveToTrash(const pellix::Context& ctx, const std::string& source, const std::string& target,
                                        const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_MOVE_TO_TRASH);
  auto* m = req.mutable_drive_move_to_trash();
  m->set_source(source);
  m->set_target(target);
  m->set_with_deferred_deletion(o.deferred_deletion);
  return Call(ctx, req);
}

pellix::Status Client::DriveEmptyTrash(const pellix::Context& ctx, const std::string& source, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_EMPTY_TRASH);
  req.mutable_drive_empty_trash()->set_source(source);
  req.mutable_drive_empty_trash()->set_with_deferred_deletion(o.deferred_deletion);
  return Call(ctx, req);
}

// The id is the name of an entry in .deleted, either chosen by the service or set through the
// custom name of a snapshot deletion. The root path tells under which workspace that folder lies.
pellix::Status Client::DriveCommitDeletion(const pellix::Context& ctx, const std::string& id, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_DELETION_COMMIT);
  req.mutable_drive_deletion_commit()->set_id(id);
  req.mutable_drive_deletion_commit()->set_root_path(o.root_path);
  return Call(ctx, req);
}

pellix::Status Client::DriveEcryptfsMount(const pellix::Context& ctx, const std::string& password, const std::string& encrypted_dir,
                                          const std::string& mount_point, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_ECRYPTFS_MOUNT);
  auto* m = req.mutable_drive_ecryptfs_mount();
  m->set_password(password);
  m->set_encrypted_dir(encrypted_dir);
  m->set_mount_point(mount_point);
  // An explicitly given type is sent even when it is the unspecified one; leaving the option out
  // sends no type. The cast relies on both enums using the same numbers.
  if (o.mount_type) m->set_mount_type(static_cast<v1::EcryptfsMountType>(*o.mount_type));
  return Call(ctx, req);
}

pellix::Status Client::DriveEcryptfsUnmount(const pellix::Context& ctx, const std::string& mount_point) {
  auto req = NewRequest(v1::OP_DRIVE_ECRYPTFS_UNMOUNT);
  req.mutable_drive_ecryptfs_unmount()->set_mount_point(mount_point);
  return Call(ctx, req);
}

// Each filter is sent only when given, so a call without options lists all mounts, bind mounts
// included.
pellix::Result<std::vector<DriveEcryptfsFileSystem>> Client::DriveEcryptfsMountFind(const pellix::Context& ctx, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_ECRYPTFS_MOUNT_FIND);
  auto* m = req.mutable_drive_ecryptfs_mount_find();
  if (o.mount_source) m->set_source(*o.mount_source);
  if (o.mount_target) m->set_target(*o.mount_target);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kDriveEcryptfsMountFind) return std::vector<DriveEcryptfsFileSystem>();
  return FromWireList<DriveEcryptfsFileSystem>(ex.reply->drive_ecryptfs_mount_find().filesystems());
}

pellix::Status Client::DriveEncryptionLock(const pellix::Context& ctx, const std::string& path) {
  auto req = NewRequest(v1::OP_DRIVE_ENCRYPTION_LOCK);
  req.mutable_drive_encryption_lock()->set_path(path);
  return Call(ctx, req);
}

pellix::Status Client::DriveEncryptionUnlock(const pellix::Context& ctx, const std::string& password, const std::string& path,
                                             const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_DRIVE_ENCRYPTION_UNLOCK);
  auto* m = req.mutable_drive_encryption_unlock();
  m->set_password(password);
  m->set_path(path);
  if (o.mount_type) m->set_mount_type(static_cast<v1::EcryptfsMountType>(*o.mount_type));
  return Call(ctx, req);
}

// There is no separate call to undo a bind: DriveEcryptfsUnmount takes its mount point as well.
pellix::Status Client::DriveBindMount(const pellix::Context& ctx, const std::string& source_dir, const std::string& mount_point) {
  auto req = NewRequest(v1::OP_DRIVE_BIND_MOUNT);
  req.mutable_drive_bind_mount()->set_source_dir(source_dir);
  req.mutable_drive_bind_mount()->set_mount_point(mount_point);
  return Call(ctx, req);
}

// A pid of 0 is the field's default and is left off the wire; the service answers it with a bad
// request.
pellix::Status Client::CgroupAttach(const pellix::Context& ctx, std::uint32_t pid, const std::string& slice, const std::string& leaf) {
  auto req = NewRequest(v1::OP_CGROUP_ATTACH);
  auto* m = req.mutable_cgroup_attach();
  m->set_pid(pid);
  m->set_slice(slice);
  m->set_leaf(leaf);
  return Call(ctx, req);
}

// The path is opened by the service, not by this process, so it must be one the service accepts;
// DriveRestore reads the same file back.
pellix::Status Client::DriveBackup(const pellix::Context& ctx, const std::string& path) {
  auto req = NewRequest(v1::OP_DRIVE_BACKUP);
  req.mutable_drive_backup()->set_path(path);
  return Call(ctx, req);
}

pellix::Status Client::DriveRestore(const pellix::Context& ctx, const std::string& path) {
  auto req = NewRequest(v1::OP_DRIVE_RESTORE);
  req.mutable_drive_restore()->set_path(path);
  return Call(ctx, req);
}

}  // namespace tavix::drive_config::client
