// The encryption operations of an open task: migration starts and reversals, the
// completion channel, the audits of the data on disk and the encryptor's switches.
#include <fmt/format.h>

#include "pkg/protect/m365backup/task/open_task.h"

namespace tavix::m365backup {

namespace {
namespace v2 = repository::v2;
const pellix::Sentinel kErrRepoNotInitialized{"repository not initialized", pellix::Kind::kUnavailable};
}  // namespace

std::shared_ptr<MigrationDone> Task::CurrentMigrationDone() {
  std::lock_guard lock(migration_done_mu_);
  return migration_done_;
}

std::shared_ptr<MigrationDone> Task::CreateMigrationDone() {
  std::lock_guard lock(migration_done_mu_);
  migration_done_ = std::make_shared<MigrationDone>();  // the old one stays open for its holders
  return migration_done_;
}

void Task::SendMigrationDone(pellix::Status value) {
  std::lock_guard lock(migration_done_mu_);
  if (migration_done_) (void)migration_done_->TrySend(std::move(value));
}

void Task::CloseMigrationDone() {
  std::lock_guard lock(migration_done_mu_);
  if (migration_done_) migration_done_->Close();
  migration_done_.reset();
}

void Task::UpdateEncryptionState(bool target_encrypted, std::shared_ptr<const v2::Encryptor> encryptor) {
  if (target_encrypted) {
    encryption_.Switch(encryptor, true);
    repo_->SetEncryptor(std::move(encryptor));
    logger_->Info("encryption enabled for new writes");
  } else {
    encryption_.Switch(nullptr, false);
    repo_->SetEncryptor(nullptr);
    logger_->Info("encryption disabled for new writes");
  }
}

pellix::Result<std::shared_ptr<MigrationDone>> Task::StartEncryptionMigration(bool target_encrypted) {
  std::lock_guard lock(migration_mu_);
  if (!repo_ || repo_closed_) return pellix::Fail(kErrRepoNotInitialized);
  auto& keys = encryption_.key_provider;
  if (!keys) return pellix::Failf("storage encryption manager not available");
  if (!keys->IsStoragePoolUnlocked(encryption_.pool_id)) return pellix::Fail(kErrStoragePoolIsLocked);

  if (repo_->IsMigrationRunning()) {
    auto state = repo_->GetMigrationStatus();
    if (!state) return pellix::Fail(pellix::Wrap(std::move(state).error(), "get migration status"));
    if (*state && (*state)->target_encrypted == target_encrypted) {
      logger_->Info("migration already running in target direction (encrypted={})", target_encrypted);
      if (auto current = CurrentMigrationDone()) return current;
    }
    if (*state) {
      logger_->Info("reversing migration direction: {} -> {}", (*state)->target_encrypted, target_encrypted);
    } else {
      logger_->Info("stopping pending migration to start new migration (encrypted={})", target_encrypted);
    }
    SendMigrationDone(pellix::Fail(kErrMigrationReversed));
    repo_->StopEncryptionMigration();
  }

  auto done = CreateMigrationDone();
  // The worker reads and writes encrypted packs in both directions, so it always gets
  // the pool's key.
  auto key = keys->GetMasterKey(encryption_.pool_id);
  if (!key) return pellix::Fail(pellix::Wrap(std::move(key).error(), "get master key"));
  auto enc = v2::NewEncryptorWithKey(*key);
  if (!enc) return pellix::Fail(pellix::Wrap(std::move(enc).error(), "create encryptor"));
  std::shared_ptr<const v2::Encryptor> encryptor = std::move(*enc);

  UpdateEncryptionState(target_encrypted, encryptor);
  if (auto st = repo_->StartEncryptionMigration(target_encrypted, encryptor); !st) {
    logger_->Warn("migration failed to start but encryption state was already updated: {}", st.error().message());
    return pellix::Fail(std::move(st).error());
  }
  return done;
}

pellix::Result<std::optional<v2::MigrationState>> Task::GetMigrationStatus() {
  if (!repo_) return pellix::Fail(kErrRepoNotInitialized);
  return repo_->GetMigrationStatus();
}

bool Task::IsMigrationRunning() { return repo_ && repo_->IsMigrationRunning(); }

pellix::Result<bool> Task::HasEncryptedChunksOnDisk() {
  if (!repo_) return pellix::Fail(kErrRepoNotInitialized);
  return repo_->HasAnyEncryptedChunk();
}

pellix::Result<v2::DiskEncryptionState> Task::EncryptionDiskState() {
  if (!repo_) return pellix::Fail(kErrRepoNotInitialized);
  return repo_->AuditEncryptionState();
}

pellix::Result<v2::DiskEncryptionState> Task::EncryptionDiskStateExhaustive() {
  if (!repo_) return pellix::Fail(kErrRepoNotInitialized);
  return repo_->AuditEncryptionStateExhaustive();
}

std::optional<MigrationStateResponse> Task::GetMigrationStateForAPI() {
  auto state = GetMigrationStatus();
  if (!state || !*state) return std::nullopt;
  return ToMigrationStateResponse(**state);
}

void Task::DisableEncryption() {
  // Also a task whose encryptor was dropped while its pool was not ready: its flag and the
  // repository's refusing encryptor go too.
  if (!encryption_.GetEncryptor() && !encryption_.Enabled()) return;
  encryption_.Switch(nullptr, false);
  if (repo_) repo_->SetEncryptor(nullptr);
  logger_->Info("encryption disabled for this task instance");
}

void Task::DropEncryptor() {
  if (!encryption_.GetEncryptor()) return;
  encryption_.SetEncryptor(nullptr);
  // The flag stays: nothing written from now on may be plaintext.
  if (repo_) repo_->SetEncryptor(encryption_.Enabled() ? v2::NewLockedEncryptor() : nullptr);
  logger_->Info("encryptor dropped for this task instance until its pool is ready again");
}

bool Task::RestoreEncryption() {
  std::lock_guard lock(migration_mu_);
  if (!repo_ || repo_closed_ || repo_->IsMigrationRunning()) return false;
  if (encryption_.GetEncryptor()) return false;
  auto& keys = encryption_.key_provider;
  if (!keys || !keys->IsStoragePoolUnlocked(encryption_.pool_id)) return false;
  auto record = get_task_();
  if (!record || !record->encryption_enabled) return false;
  auto key = keys->GetMasterKey(encryption_.pool_id);
  if (!key) {
    logger_->Warn("restore encryptor: get master key: {}", key.error().message());
    return false;
  }
  auto enc = v2::NewEncryptorWithKey(*key);
  if (!enc) {
    logger_->Warn("restore encryptor: create encryptor: {}", enc.error().message());
    return false;
  }
  std::shared_ptr<const v2::Encryptor> encryptor = std::move(*enc);
  encryption_.Switch(encryptor, true);
  repo_->SetEncryptor(std::move(encryptor));
  logger_->Info("encryption restored for this task instance");
  return true;
}

}  // namespace tavix::m365backup
