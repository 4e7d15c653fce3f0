// What the rest of the daemon holds to record file activities: a client bound to the
// service and to one source (web, system or SMB). Every operation takes the acting
// user's id (36-character text, or a uuid) and the item's absolute path on disk, resolves
// the item's drive, root, in-drive path, inode and parent inode (never following a
// final link), and queues the records. Reporting is best effort: nothing is returned;
// a failure is logged on "fileActivity" and the activity dropped. Operations run on the
// caller's thread and may be called from any number of threads.
//
// The SMB audit listener holds a client of SOURCE_SMB and calls, after the operation
// succeeded on disk:
//   a folder made            ReportCreate(user, path)
//   a file written           ReportUpload(user, path)
//   a file changed           ReportEdit(user, path)
//   a rename or move         ReportMove(user, old_path, new_path)
//   an item removed          ReportPermanentDelete(user, path, is_folder)
//   an ACL set / refused     ReportPermissionUpdated(user, path) / ReportPermissionUpdateFailed(user, path)
//   an owner changed         ReportOwnershipChanged(user, path, new_owner_user_id)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fileactivity/record.h"
#include "internal/fileactivity/service.h"
#include "pellix/context.h"
#include "pkg/tvorm/codec.h"

namespace tavix::fileactivity {

// The automatic-lock rule of a WORM drive, as its settings give it.
struct AutoLockRule {
  bool on_close = false;  // locks as soon as the file is closed
  int idle_value = 0;     // otherwise after this idle period
  std::string idle_unit;  // a unit word in the singular ("hour", "day")
};

class Client {
 public:
  Client(std::shared_ptr<Service> svc, Source source) : svc_(std::move(svc)), source_(source) {}

  [[nodiscard]] Source source() const { return source_; }

  void ReportCreate(const std::string& user_id, const std::string& path);
  void ReportUpload(const std::string& user_id, const std::string& path);
  void ReportGuestUpload(const std::string& user_id, const std::string& guest_name, const std::string& path);
  void ReportGuestFolderCreate(const std::string& user_id, const std::string& guest_name, const std::string& path);
  void ReportEdit(const std::string& user_id, const std::string& path);
  void ReportPermissionUpdated(const std::string& user_id, const std::string& path);
  void ReportPermissionUpdateFailed(const std::string& user_id, const std::string& path);
  void ReportInheritanceSet(const std::string& user_id, const std::string& path, bool enabled);
  void ReportPermissionsReplaced(const std::string& user_id, const std::string& path);
  void ReportOwnershipChanged(const std::string& user_id, const std::string& path, const std::string& new_owner_id);
  void ReportCreateShareLink(const std::string& user_id, const std::string& path);
  void ReportUpdateShareLink(const std::string& user_id, const std::string& path);
  void ReportRemoveShareLink(const std::string& user_id, const std::string& path);
  void ReportItemExpired(const std::string& path);

  // An ACL change through the web: only the first principal of the list is recorded,
  // with at most ten of its distinct entries.
  void ReportPermissionSet(const std::string& user_id, const std::string& path,
                           const std::vector<PermissionEntry>& entries);

  void ReportItemLocked(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id, const std::string& path,
                        const std::string& lock_status, std::optional<std::chrono::system_clock::time_point> until,
                        std::optional<AutoLockRule> rule = std::nullopt);
  void ReportItemRetentionExtended(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id, const std::string& path,
                                   std::optional<std::chrono::system_clock::time_point> until,
                                   std::optional<std::chrono::system_clock::time_point> previous);

  // One download record per name inside `folder`, all with one time.
  void ReportDownloads(const std::string& user_id, const std::string& folder, const std::vector<std::string>& names);
  // After the move: one record inside one drive, two across drives.
  void ReportMove(const std::string& user_id, const std::string& src, const std::string& dst);
  // After the copy: a record at the source and one at the copy.
  void ReportCopy(const std::string& user_id, const std::string& src, const std::string& dst);
  void ReportCopiedFromSnapshot(const std::string& user_id, const std::string& src_drive_id,
                                const std::string& snapshot_id, const std::string& src_path, const std::string& dst);
  void ReportSnapshotRestoreFile(const std::string& user_id, const std::string& snapshot_id, const std::string& path);
  void ReportXQSBackupRestore(const pellix::Context& ctx, const std::string& user_id, const std::string& path,
                              const std::string& task_id, const std::string& task_name,
                              std::chrono::system_clock::time_point version);
  void ReportDelete(const std::string& user_id, const std::string& path, bool is_dir);
  void ReportPermanentDelete(const std::string& user_id, const std::string& path, bool is_dir);

  void ReportTakeSnapshot(const std::string& user_id, const std::string& drive_id, const std::string& snapshot_id,
                          std::chrono::system_clock::time_point at, bool shared);
  void ReportSystemUserTakeSnapshot(const std::string& drive_id, const std::string& snapshot_id,
                                    std::chrono::system_clock::time_point at, bool shared);
  void ReportRestoreSnapshot(const std::string& user_id, const std::string& drive_id, const std::string& snapshot_id,
                             bool shared);
  void ReportLockSnapshot(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id, const std::string& snapshot_id,
                          std::chrono::system_clock::time_point at, bool shared);
  void ReportUnlockSnapshot(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id, const std::string& snapshot_id,
                            std::chrono::system_clock::time_point at, bool shared);
  void ReportLockSnapshotImmutable(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                   const std::string& snapshot_id, std::chrono::system_clock::time_point at,
                                   std::optional<std::chrono::system_clock::time_point> until);
  void ReportImmutableSnapshotRetentionExtended(const tvorm::Uuid& user_id, const tvorm::Uuid& drive_id,
                                                const std::string& snapshot_id,
                                                std::chrono::system_clock::time_point at,
                                                std::optional<std::chrono::system_clock::time_point> until);

  [[nodiscard]] pellix::Result<std::vector<FileActivity>> ListActivitiesForFile(const FileQueryOptions& o) const {
    return svc_->ListActivitiesForFile(o);
  }
  [[nodiscard]] pellix::Result<std::vector<FileActivity>> ListActivitiesForSysLog(const pellix::Context& ctx,
                                                                                  const SysLogQueryOptions& o) const {
    return svc_->ListActivitiesForSysLog(ctx, o);
  }

 private:
  [[nodiscard]] pellix::Status reportData(const std::string& user_id, const std::string& path, Action action,
                                          std::int32_t sub_action, std::string data);
  void simple(const std::string& user_id, const std::string& path, Action action, std::int32_t sub_action,
              std::string data = {});
  void reportDelete(const std::string& user_id, const std::string& path, bool is_dir, Delete_Action sub);
  void reportRestoreCreate(const pellix::Context& ctx, const std::string& user_id, const std::string& path,
                           Create_Action sub, const google::protobuf::Message& details);
  // Queues a drive-level record, or logs `failure` when its details did not encode.
  void reportDriveLevel(const std::string& user, const std::string& drive, bool shared, Action action,
                        std::optional<std::string> data, std::string_view failure);
  // A drive-level record (no path, no inodes) with its details.
  [[nodiscard]] FileActivity driveRecord(const std::string& user_id, const std::string& drive_id, bool shared,
                                         Action action, std::string data) const;
  // The record of a resolved item.
  [[nodiscard]] FileActivity itemRecord(WallTime at, const std::string& user_id, const DriveFileWithInfo& f,
                                        std::uint64_t dir_ino, Action action, std::int32_t sub,
                                        std::string data) const;

  std::shared_ptr<Service> svc_;
  Source source_;
};

}  // namespace tavix::fileactivity
