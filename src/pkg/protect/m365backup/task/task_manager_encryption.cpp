// The task manager's side of task encryption: migration starts under the feature's
// single migration slot, the encryptors of a pool's open tasks, and the audits of tasks
// that are not open.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup {

namespace {
namespace v2 = repository::v2;
namespace fs = std::filesystem;

// Whether the repository directory exists; the error of any other stat failure.
pellix::Result<bool> RepoExists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A path that does not exist is a plain "no". Another errno, such as EACCES, becomes an error,
  // so an audit cannot mistake an unreadable repository for one without data.
  if (errno == ENOENT) return false;
  return pellix::Failf("stat repo path: {}", std::error_code(errno, std::generic_category()).message());
}
}  // namespace

pellix::Result<std::shared_ptr<MigrationDone>> TaskManager::TriggerEncryptionMigration(const pellix::Context& ctx,
                                                                                       std::string_view task_id,
                                                                                       bool target_encrypted) {
  auto task = OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "open task"));
  const std::string& pool_id = (*task)->Encryption().pool_id;
  if (service_) {
    // Taken after the open, which supplies the pool id, and before the start, so a start never
    // runs without the slot. If `ctx` ends during the wait the call fails, but the task stays open
    // in the registry.
    if (auto st = service_->AcquireMigrationSlot(ctx, pool_id, task_id); !st) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "acquire migration slot"));
    }
  }
  auto done = (*task)->StartEncryptionMigration(target_encrypted);
  if (!done) {
    // No migration runs that could give the slot back later, so a failed start must do it here.
    // Otherwise the next caller would wait until its own context ends.
    if (service_) service_->ReleaseMigrationSlot(pool_id, task_id);
    return pellix::Fail(pellix::Wrap(std::move(done).error(), "start encryption migration"));
  }
  logger_->Info("encryption migration started for task {}: target_encrypted={}", task_id, target_encrypted);
  return done;
}

std::vector<std::shared_ptr<Task>> TaskManager::OpenTasksOfPool(std::string_view pool_id) {
  std::vector<std::shared_ptr<Task>> tasks;
  // The lock covers just the copying. Callers then work on the shared pointers without holding
  // `mu_`, and a task closed in the meantime stays alive until their vector is gone.
  std::shared_lock lock(mu_);
  for (const auto& [id, task] : active_tasks_) {
    if (task->Encryption().pool_id == pool_id) tasks.push_back(task);
  }
  return tasks;
}

void TaskManager::InvalidateEncryptorsForPool(std::string_view pool_id) {
  for (const auto& task : OpenTasksOfPool(pool_id)) {
    task->DropEncryptor();
    logger_->Info("invalidated encryptor for task {} on pool {} (pool not-ready)", tvorm::ToString(task->ID()), pool_id);
  }
}

void TaskManager::RestoreEncryptorsForPool(std::string_view pool_id) {
  for (const auto& task : OpenTasksOfPool(pool_id)) {
    // Tasks for which RestoreEncryption answers false are passed over without a log line.
    if (task->RestoreEncryption()) {
      logger_->Info("restored encryptor for task {} on pool {} (pool ready)", tvorm::ToString(task->ID()), pool_id);
    }
  }
}

pellix::Result<bool> TaskManager::AuditTaskHasEncryptedChunks(const M365BackupTask& task) {
  PX_ASSIGN_OR_RETURN(auto dir, GetTaskPath(task.storage_pool_id, tvorm::ToString(task.id)));
  const fs::path repo_path = dir / "repository";
  PX_ASSIGN_OR_RETURN(bool exists, RepoExists(repo_path));
  // A task that has never made a repository holds no chunks, so this is an answer and not a
  // failure.
  if (!exists) return false;
  auto repo = v2::OpenRepository(repo_path, nullptr, nullptr, nullptr, logger_->WithTopic("audit=encrypted-chunks"));
  if (!repo) return pellix::Fail(pellix::Wrap(std::move(repo).error(), "open repo for audit"));
  // The result is kept, error included, so that the repository is closed on both outcomes before
  // returning.
  auto found = (*repo)->HasAnyEncryptedChunk();
  (void)(*repo)->Close();
  return found;
}

pellix::Result<ReconcileAudit> TaskManager::AuditTaskReconcileState(const M365BackupTask& task) {
  PX_ASSIGN_OR_RETURN(auto dir, GetTaskPath(task.storage_pool_id, tvorm::ToString(task.id)));
  const fs::path repo_path = dir / "repository";
  PX_ASSIGN_OR_RETURN(bool exists, RepoExists(repo_path));
  if (!exists) return ReconcileAudit{};
  auto repo = v2::OpenRepository(repo_path, nullptr, nullptr, nullptr, logger_->WithTopic("audit=reconcile-state"));
  if (!repo) return pellix::Fail(pellix::Wrap(std::move(repo).error(), "open repo for audit"));
  auto& r = **repo;
  // The lambda confines the early returns, also those hidden in PX_ASSIGN_OR_RETURN, so Close
  // below runs whichever branch answers.
  auto result = [&]() -> pellix::Result<ReconcileAudit> {
    auto state = r.GetMigrationStatus();
    if (!state) return pellix::Fail(pellix::Wrap(std::move(state).error(), "get migration status"));
    // A null state means no migration is recorded. It is treated like a completed one: the disk
    // should be uniform, and the ordinary audit is used instead of the exhaustive one.
    if (!*state || (*state)->status == v2::kMigrationCompleted) {
      PX_ASSIGN_OR_RETURN(auto disk, r.AuditEncryptionState());
      return ReconcileAudit{.migration_pending = false, .state = disk};
    }
    if ((*state)->status == v2::kMigrationFailed) {
      // A failed migration can leave packs of both kinds: every pack is examined.
      PX_ASSIGN_OR_RETURN(auto disk, r.AuditEncryptionStateExhaustive());
      return ReconcileAudit{.migration_pending = false, .state = disk};
    }
    // Any other status counts as pending. The disk is not examined then, so kEmpty is a filler and
    // says nothing about the repository's content.
    return ReconcileAudit{.migration_pending = true, .state = v2::DiskEncryptionState::kEmpty};
  }();
  (void)r.Close();
  return result;
}

}  // namespace tavix::m365backup
