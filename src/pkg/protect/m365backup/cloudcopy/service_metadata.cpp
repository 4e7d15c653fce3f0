/*
 * Writes the metadata objects of a cloud copy to object storage: one object for the task and one
 * for each backup state it covers. TaskMetadataPass claims waiting tasks one at a time and hands
 * each to ProcessTaskMetadataSync, which asks UploadsToXQS, runs SyncTaskMetadata and records the
 * outcome in the store. SyncBackupState writes the object of a single state that its caller passes
 * in, under a key built the same way. Claims live in the store, and ctx ends the work.
 */
#include <boost/json/value_from.hpp>

#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudcopy/service_impl.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::cloudcopy {

pellix::Status CloudBackupServiceImpl::SyncBackupState(const pellix::Context& ctx, const M365BackupTask& task,
                                                       const CloudBackupState& cloud_state,
                                                       const BackupState& state) {
  // The caller's state is const and may already be ahead of the copy, so the version is replaced
  // in a private copy. With latest_version 15 locally and local_version 12 in the cloud state, the
  // object is built with 12.
  BackupState adjusted = state;
  adjusted.latest_version = cloud_state.local_version;  // the version the copy is about
  std::optional<User> user;
  if (state.entity_type == EntityType::kUser) {
    auto got = opts_.store->GetUser(ctx, task.tenant_id, state.entity_id);
    if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "get user for backup-state metadata"));
    user = std::move(*got);
  }
  PX_ASSIGN_OR_RETURN(std::string key, MetadataTaskBackupStateKey(task.id, state.entity_type, state.entity_id,
                                                                  state.service));
  // The body is given a null user for entities that are not users. The pointers refer to locals
  // that live until the return.
  const auto body = cloudmeta::BuildStateBody(user ? &*user : nullptr, &cloud_state, adjusted);
  return cloudmeta::SyncMetadataObject(ctx, *opts_.storage, key, boost::json::value_from(body));
}

// All three reads come before the first write, so a failed read leaves the stored objects
// untouched. Writes stop at the first failure, and objects written before it stay in place.
pellix::Status CloudBackupServiceImpl::SyncTaskMetadata(const pellix::Context& ctx, const Uuid& task_id) {
  auto task = opts_.store->GetTask(tvorm::ToString(task_id));
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get task"));
  auto app = opts_.store->GetTenantApplication(task->tenant_id);
  if (!app) return pellix::Fail(pellix::Wrap(std::move(app).error(), "get tenant application"));
  auto disabled = opts_.store->ListDisabledBackupStatesWithEntities(ctx, task->id);
  if (!disabled) return pellix::Fail(pellix::Wrap(std::move(disabled).error(), "list disabled backup states with entities"));

  if (auto st = cloudmeta::SyncMetadataObject(ctx, *opts_.storage, TaskMetadataKey(task->id),
                                              boost::json::value_from(cloudmeta::BuildTaskBody(*task, *app)));
      !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "sync task-config"));
  }
  for (const auto& state : disabled->states) {
    // The pointers below point into the maps of disabled, so those maps must not change during the
    // loop. An entity missing from them is no error: its pointer stays null and the body is built
    // without it.
    const User* user = nullptr;
    if (state.entity_type == EntityType::kUser) {
      if (auto it = disabled->users.find(state.entity_id); it != disabled->users.end()) user = &it->second;
    }
    const CloudBackupState* cloud_state = nullptr;
    if (auto it = disabled->cloud_states.find(state.GetBackupID()); it != disabled->cloud_states.end()) {
      cloud_state = &it->second;
    }
    auto key = MetadataTaskBackupStateKey(task->id, state.entity_type, state.entity_id, state.service);
    if (!key) return pellix::Fail(pellix::Wrap(std::move(key).error(), "sync backup-state"));
    auto body = cloudmeta::BuildStateBody(user, cloud_state, state);
    pellix::Status st;
    // The branch follows the status BuildStateBody worked out, not the raw state. A state with no
    // backup yet goes through SyncNoBackupState, which also needs the key builder of the entity
    // and takes the body itself rather than its JSON.
    if (body.xqs_backup_status.status == cloudmeta::kXQSNoBackupYet) {
      const XQSKeyBuilder keys(task->id, state.entity_type, state.entity_id, state.service);
      st = cloudmeta::SyncNoBackupState(ctx, *opts_.storage, *key, keys, std::move(body));
    } else {
      st = cloudmeta::SyncMetadataObject(ctx, *opts_.storage, *key, boost::json::value_from(body));
    }
    if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "sync backup-state {}", *key));
  }
  return pellix::Ok();
}

// Finding no record is the normal end of a pass. Another store error also ends it, logged unless
// ctx is done, and what still waits is left to a later pass.
void CloudBackupServiceImpl::TaskMetadataPass(const pellix::Context& ctx) {
  while (!ctx.Done()) {
    auto task = opts_.store->FetchAndClaimTaskCloudBackup(ctx);
    if (!task) {
      if (!pellix::Is(task.error(), tvorm::kRecordNotFound) && !ctx.Done()) {
        log_->Error("fetch task cloud backup failed: {}", task.error());
      }
      return;
    }
    ProcessTaskMetadataSync(ctx, *task);
    // The hook runs after each claimed task whatever its outcome, including a disabled, failed or
    // interrupted one.
    if (opts_.on_task_metadata_ended) opts_.on_task_metadata_ended(task->id);
  }
}

void CloudBackupServiceImpl::ProcessTaskMetadataSync(const pellix::Context& ctx, const M365BackupTask& task) {
  const std::string id = tvorm::ToString(task.id);
  auto uploads = UploadsToXQS(ctx, task);
  // Two tests are needed because the first tells whether the lookup worked and the second what it
  // answered. A task that does not upload is completed as a success with nothing written, so its
  // claim does not stay open. A failed lookup falls through and counts as a failed sync.
  if (uploads && !*uploads) {
    if (auto st = opts_.store->CompleteTaskCloudBackup(ctx, id, true); !st) {
      log_->Error("task cloud backup: complete (disabled) failed: taskID={}: {}", id, st.error());
    }
    return;
  }
  pellix::Status result = uploads ? SyncTaskMetadata(ctx, task.id) : pellix::Status(pellix::Fail(uploads.error()));
  if (!result) {
    // A failure during shutdown is not recorded, so the task is not marked failed merely because
    // the service stopped. A sync that succeeded is still completed below, even if ctx has ended
    // since.
    if (ctx.Done()) {
      log_->Info("task cloud backup interrupted by shutdown: taskID={}", id);
      return;
    }
    log_->Error("task cloud backup sync failed: taskID={}: {}", id, result.error());
  }
  const bool success = result.has_value();
  if (auto st = opts_.store->CompleteTaskCloudBackup(ctx, id, success); !st) {
    log_->Error("task cloud backup: complete failed: taskID={} success={}: {}", id, success, st.error());
  }
}

}  // namespace tavix::m365backup::cloudcopy
