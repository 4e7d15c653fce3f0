/*
 * Opens a user's backup for reading by joining two parts: the bucket in the task's repository and
 * the catalogue database in the task's folder. Both open functions first get the bucket through
 * UserBucket, then hand it to the service's own reader, and pass the result to Share, which ties
 * the task's lifetime to the reader's.
 */
#include "pkg/protect/m365backup/restoremgr/readers.h"

#include <utility>

namespace tavix::m365backup::restoremgr {

namespace od = protect::m365backup::onedrive;
namespace mb = protect::m365backup::mailbox;

namespace {

pellix::Result<repository::v2::Bucket> UserBucket(const pellix::Context& ctx, const Task& task, std::string_view user_id,
                                                  M365Service service) {
  auto* repo = task.Repo();
  // A task without a repository is reported as closed instead of being dereferenced.
  if (repo == nullptr) return pellix::Failf("get bucket failed: task {} is closed", tvorm::ToString(task.ID()));
  auto bucket = repo->GetBucket(ctx, task.GetRepoBackupBucketName(EntityType::kUser, user_id, service));
  if (!bucket) return pellix::Fail(pellix::Wrap(std::move(bucket).error(), "get bucket failed"));
  return std::move(*bucket);
}

// Keeps the task open as long as the reader lives and closes the reader at its end.
template <typename Reader>
std::shared_ptr<Reader> Share(std::unique_ptr<Reader> reader, std::shared_ptr<Task> task) {
  // The deleter owns a reference to the task, so the repository under the bucket outlives the
  // reader: Close and delete run first, and the captured reference goes afterwards. Callers may
  // therefore drop their own task pointer.
  return std::shared_ptr<Reader>(reader.release(), [task = std::move(task)](Reader* r) {
    (void)r->Close();  // the catalogue was only read
    delete r;
  });
}

}  // namespace

pellix::Result<std::shared_ptr<od::BackupReader>> OpenDriveReader(const pellix::Context& ctx, const std::shared_ptr<Task>& task,
                                                                  std::string_view user_id) {
  PX_ASSIGN_OR_RETURN(auto bucket, UserBucket(ctx, *task, user_id, M365Service::kDrive));
  auto reader = od::OpenBackupReader(task->GetBackupDatabasePath(EntityType::kUser, user_id, M365Service::kDrive),
                                     std::move(bucket), od::OpenOptions{.logger = task->Logger()});
  if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "open backup reader"));
  return Share(std::move(*reader), task);
}

pellix::Result<std::shared_ptr<mb::BackupReader>> OpenMailboxReader(const pellix::Context& ctx, const std::shared_ptr<Task>& task,
                                                                    std::string_view user_id, pellix::logger::LoggerPtr log) {
  // The same steps as for a drive, but the caller chooses the logger.
  PX_ASSIGN_OR_RETURN(auto bucket, UserBucket(ctx, *task, user_id, M365Service::kMailbox));
  auto reader = mb::OpenBackupReader(task->GetBackupDatabasePath(EntityType::kUser, user_id, M365Service::kMailbox),
                                     std::move(bucket), std::move(log));
  if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "open backup reader"));
  return Share(std::move(*reader), task);
}

}  // namespace tavix::m365backup::restoremgr
