/*
 * Passes backup and restore requests to whichever service is registered at the time and reports
 * restores through a RestoreStatus. A restore goes from busy and 0 percent through rising progress
 * to either 100 and ready, or failed. Restores queue on one mutex, which Backup does not take.
 */
#include "brevane/internal/backup/backup.h"

#include <atomic>
#include <mutex>

namespace brevane::backup {

namespace {

// Passes on only percentages that rise, whatever order reports arrive in.
class Progress final : public ProgressReporter {
 public:
  explicit Progress(std::shared_ptr<RestoreStatus> status) : status_(std::move(status)) {}
  void Update(int percentage) override {
    // Values out of range are dropped, not clamped: 101 does not count as 100.
    if (percentage < 0 || percentage > 100) return;
    {
      std::lock_guard lock(mu_);
      // Repeats are dropped too, and so is a reported 0, which Restore has already published.
      if (percentage <= val_) return;
      val_ = percentage;
    }
    status_->SetRestorePercentage(percentage);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<RestoreStatus> status_;
  int val_ = 0;
};

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(pellix::logger::LoggerPtr log, std::shared_ptr<RestoreStatus> status)
      : log_(std::move(log)), status_(std::move(status)) {}

  pellix::Status Backup(const BackupRequest& request) override {
    log_->Info("start to backup");
    // The local copy keeps the service alive through the call even if SetBackupService replaces it
    // meanwhile.
    auto service = std::atomic_load(&service_);
    if (!service) {
      log_->Error("failed to create backup: {}", pellix::Error(kErrNoBackupService));
      return pellix::Fail(kErrNoBackupService);
    }
    // Filled by position, so the order must follow the members of BackupOption.
    auto st = service->Backup({request.with_full_data, request.dir, std::chrono::system_clock::now(), request.dir_fd});
    if (!st) {
      log_->Error("failed to create backup: {}", st.error());
      return st;
    }
    log_->Info("backup exported successfully");
    return pellix::Ok();
  }

  pellix::Status Restore(const RestoreRequest& request) override {
    log_->Info("start to restore");
    auto service = std::atomic_load(&service_);
    if (!service) {
      log_->Error("failed to restore: {}", pellix::Error(kErrNoBackupService));
      return pellix::Fail(kErrNoBackupService);
    }
    std::lock_guard lock(mu_);
    status_->SetRestoreBusy();
    status_->SetRestorePercentage(0);
    Progress progress(status_);
    // Points at the Progress on this stack frame, so the service must not use it once Restore has
    // returned.
    RestoreOption option{request.dir, &progress, request.dir_fd};
    auto st = service->Restore(option);
    // A partial restore is finished like a full one, yet its error is still returned to the
    // caller.
    if (st || pellix::Is(st.error(), kErrPartialRestore)) {
      service->PostRestore(option);
      status_->SetRestorePercentage(100);
      status_->SetRestoreReady();
      log_->Info("backup imported successfully");
      return st;
    }
    log_->Error("failed to restore: {}", st.error());
    status_->SetRestoreFailed(st.error());
    return st;
  }

  void SetBackupService(std::shared_ptr<Service> service) override { std::atomic_store(&service_, std::move(service)); }

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<RestoreStatus> status_;
  std::shared_ptr<Service> service_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Manager> New(pellix::logger::LoggerPtr log, std::shared_ptr<RestoreStatus> status) {
  return std::make_shared<ManagerImpl>(std::move(log), std::move(status));
}

}  // namespace brevane::backup
