// The framework's side of the console backup: refuses without a service, serialises
// restores and reports restore progress in the readiness status.
#pragma once

#include <memory>
#include <string>

#include "brevane/pkg/backup/backup.h"
#include "pellix/logger/logger.h"

namespace brevane::backup {

inline constexpr pellix::Sentinel kErrNoBackupService{"no backup service"};

// The console's backup request.
struct BackupRequest {
  std::string dir;
  bool with_full_data = false;
  int dir_fd = -1;  // the folder, opened beneath the exchange root
};

// The console's restore request.
struct RestoreRequest {
  std::string dir;
  int dir_fd = -1;  // the folder, opened beneath the exchange root
};

// Where restore progress shows (the readiness status).
class RestoreStatus {
 public:
  virtual ~RestoreStatus() = default;
  virtual void SetRestoreBusy() = 0;
  virtual void SetRestorePercentage(int percentage) = 0;
  virtual void SetRestoreReady() = 0;
  // The restore failed: the status goes back to what it was before SetRestoreBusy, and
  // the failure is kept.
  virtual void SetRestoreFailed(const pellix::Error& err) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual pellix::Status Backup(const BackupRequest& request) = 0;
  // kErrPartialRestore: part of the data came back and the post-processing ran.
  [[nodiscard]] virtual pellix::Status Restore(const RestoreRequest& request) = 0;
  virtual void SetBackupService(std::shared_ptr<Service> service) = 0;
};

std::shared_ptr<Manager> New(pellix::logger::LoggerPtr log, std::shared_ptr<RestoreStatus> status);

}  // namespace brevane::backup
