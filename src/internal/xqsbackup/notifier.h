// What the cloud backup engine and its browse-and-restore side report while they work:
// archives of cloud snapshot items being built, the wipe of a task's cloud data, and
// restorations from cloud snapshots into local drives. The engine only knows these
// interfaces; the daemon's wiring hands it implementations that tell the web clients.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

// The kind of drive a restoration writes into ("personal", "shared", ...).
using DriveType = std::string;
// What one restore report is about: "drive" for a whole drive, else the item's kind.
using RestoreSubjectType = std::string;
// The final state of a restoration: "successful", "partiallySuccessful", "failed",
// "cancelled" (and, while it runs, "idle" and "inProgress").
using RestoreStatus = std::string;

// Maps a cloud backup failure to the reason code that notifications carry as "errorCode".
using ReasonClassifier = std::function<std::string(const pellix::Error&)>;

// Building a zip archive of cloud snapshot items for one user.
class ArchiveNotifier {
 public:
  virtual ~ArchiveNotifier() = default;
  virtual void OnCreated(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id) = 0;
  // err absent: the job failed without a cause.
  virtual void OnFailed(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                        const std::optional<pellix::Error>& err) = 0;
  // progress in percent, 100 once every entry is written.
  virtual void OnProgress(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                          int progress, std::int64_t downloaded_bytes) = 0;
};

// Wiping every cloud object of one task; the deletion id names the wipe run.
class DeleteNotifier {
 public:
  virtual ~DeleteNotifier() = default;
  virtual void OnFailed(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name,
                        const std::optional<pellix::Error>& err) = 0;
  virtual void OnIdle(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) = 0;
  virtual void OnInProgress(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) = 0;
  virtual void OnSuccessful(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) = 0;
};

// One restoration, drive by drive (not for restorations of a list of items) and item by
// item, and its end.
class RestoreNotifier {
 public:
  virtual ~RestoreNotifier() = default;
  virtual void OnDriveCancelled(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                                const DriveType& drive_type, const std::string& name, const std::string& version) = 0;
  virtual void OnDriveFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                             const DriveType& drive_type, const std::string& name, const std::string& version,
                             const std::vector<std::string>& reasons, const std::string& error_list_path) = 0;
  virtual void OnDrivePartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                          const model::Uuid& drive_id, const DriveType& drive_type,
                                          const std::string& name, const std::string& version,
                                          const std::vector<std::string>& reasons,
                                          const std::string& error_list_path) = 0;
  virtual void OnDriveSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                                 const DriveType& drive_type, const std::string& name, const std::string& version) = 0;
  virtual void OnIdle(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                      const DriveType& drive_type, const std::string& name, const std::string& version) = 0;
  virtual void OnInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                            const DriveType& drive_type, const std::string& name, const std::string& version,
                            int progress) = 0;
  virtual void OnItemFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                            const DriveType& drive_type, const RestoreSubjectType& subject_type,
                            const std::string& name, const std::string& version,
                            const std::vector<std::string>& reasons, const std::string& error_list_path) = 0;
  virtual void OnItemInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                                const DriveType& drive_type, const RestoreSubjectType& subject_type,
                                const std::string& name, const std::string& version) = 0;
  virtual void OnItemPartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                         const model::Uuid& drive_id, const DriveType& drive_type,
                                         const RestoreSubjectType& subject_type, const std::string& name,
                                         const std::string& version, const std::vector<std::string>& reasons,
                                         const std::string& error_list_path) = 0;
  virtual void OnItemProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                              const DriveType& drive_type, const RestoreSubjectType& subject_type,
                              const std::string& name, const std::string& version, int progress) = 0;
  virtual void OnItemSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                                const DriveType& drive_type, const RestoreSubjectType& subject_type,
                                const std::string& name, const std::string& version) = 0;
  virtual void OnRestorationFinished(const model::Uuid& restore_id, const model::Uuid& task_id,
                                     const RestoreStatus& status) = 0;
};

}  // namespace tavix::xqsbackup
