// The cloud backup engine's notifiers as the daemon wires them: each report becomes a
// notification of the manager and is sent at once. The error codes of failures come from
// the reason classifier handed in. Without a manager an adapter sends nothing. The
// adapters hold the manager weakly, like the subscribers.
#pragma once

#include <memory>

#include "internal/m365backup/restoration.h"
#include "internal/notification/manager.h"
#include "internal/xqsbackup/notifier.h"

namespace tavix::notification {

// Success and failure of an archive share one kind of notification, told apart by the error code,
// while progress has a kind of its own. The object holds just the two members below, so reports
// about different archives do not affect each other.
class XQSBackupArchiveNotifier final : public xqsbackup::ArchiveNotifier {
 public:
  // Takes both arguments by value and moves them into place. Neither is checked here: an expired
  // manager or an unset classifier is dealt with when a report comes in.
  XQSBackupArchiveNotifier(std::weak_ptr<Manager> mgr, xqsbackup::ReasonClassifier classify)
      : mgr_(std::move(mgr)), classify_(std::move(classify)) {}
  void OnCreated(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id) override;
  // err may be empty, and the report is then still sent as a failure, under a fallback code.
  void OnFailed(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                const std::optional<pellix::Error>& err) override;
  // Meant to be called repeatedly for one archive; no earlier value is remembered or compared.
  void OnProgress(const model::Uuid& archive_id, const std::string& archive_name, const std::string& user_id,
                  int progress, std::int64_t downloaded_bytes) override;

 private:
  // Locked anew for each report, so a manager destroyed between two reports silences the later
  // one, and no one has to detach the notifier first.
  std::weak_ptr<Manager> mgr_;
  // May be unset, which has the same effect as a classifier that returns an empty code.
  xqsbackup::ReasonClassifier classify_;
};

// Follows one deletion through its phases under a single deletion_id. The outcome is in the phase,
// so the error code only adds detail to a failure. The order of phases is not enforced here.
class XQSBackupDeleteNotifier final : public xqsbackup::DeleteNotifier {
 public:
  XQSBackupDeleteNotifier(std::weak_ptr<Manager> mgr, xqsbackup::ReasonClassifier classify)
      : mgr_(std::move(mgr)), classify_(std::move(classify)) {}
  // The one method of this class that consults the classifier; the others send an empty code.
  void OnFailed(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name,
                const std::optional<pellix::Error>& err) override;
  void OnIdle(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) override;
  void OnInProgress(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) override;
  void OnSuccessful(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name) override;

 private:
  // Where the four public methods meet. The strings come by value because they are moved on into
  // the notification, and the caller is the one that must keep phase and code consistent.
  void Emit(const model::Uuid& deletion_id, const model::Uuid& task_id, const std::string& task_name,
            std::string error_code, std::string phase);
  std::weak_ptr<Manager> mgr_;
  xqsbackup::ReasonClassifier classify_;
};

// Reports at two levels, whole drives and single items in them, through one kind of notification
// whose subject type says which level is meant. There is no classifier, since failures arrive with
// their reasons as texts. The end of the restoration is a separate kind.
class XQSBackupRestoreNotifier final : public xqsbackup::RestoreNotifier {
 public:
  explicit XQSBackupRestoreNotifier(std::weak_ptr<Manager> mgr) : mgr_(std::move(mgr)) {}
  // Cancelling is reported for drives only; items have no such method, nor an idle one.
  void OnDriveCancelled(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                        const xqsbackup::DriveType& drive_type, const std::string& name,
                        const std::string& version) override;
  void OnDriveFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                     const xqsbackup::DriveType& drive_type, const std::string& name, const std::string& version,
                     const std::vector<std::string>& reasons, const std::string& error_list_path) override;
  // reasons and error_list_path appear in the partial and failed reports of both levels; the other
  // reports send them empty.
  void OnDrivePartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                  const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                  const std::string& name, const std::string& version,
                                  const std::vector<std::string>& reasons, const std::string& error_list_path) override;
  void OnDriveSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                         const xqsbackup::DriveType& drive_type, const std::string& name,
                         const std::string& version) override;
  void OnIdle(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
              const xqsbackup::DriveType& drive_type, const std::string& name, const std::string& version) override;
  // A drive always reports a number here, while for items the number is optional and split over
  // OnItemInProgress and OnItemProgress.
  void OnInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                    const xqsbackup::DriveType& drive_type, const std::string& name, const std::string& version,
                    int progress) override;
  void OnItemFailed(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                    const xqsbackup::DriveType& drive_type, const xqsbackup::RestoreSubjectType& subject_type,
                    const std::string& name, const std::string& version, const std::vector<std::string>& reasons,
                    const std::string& error_list_path) override;
  void OnItemInProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                        const xqsbackup::DriveType& drive_type, const xqsbackup::RestoreSubjectType& subject_type,
                        const std::string& name, const std::string& version) override;
  void OnItemPartiallySuccessful(const model::Uuid& restore_id, const model::Uuid& task_id,
                                 const model::Uuid& drive_id, const xqsbackup::DriveType& drive_type,
                                 const xqsbackup::RestoreSubjectType& subject_type, const std::string& name,
                                 const std::string& version, const std::vector<std::string>& reasons,
                                 const std::string& error_list_path) override;
  void OnItemProgress(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                      const xqsbackup::DriveType& drive_type, const xqsbackup::RestoreSubjectType& subject_type,
                      const std::string& name, const std::string& version, int progress) override;
  void OnItemSuccessful(const model::Uuid& restore_id, const model::Uuid& task_id, const model::Uuid& drive_id,
                        const xqsbackup::DriveType& drive_type, const xqsbackup::RestoreSubjectType& subject_type,
                        const std::string& name, const std::string& version) override;
  // Takes no drive, because it closes the restoration and not one of its drives.
  void OnRestorationFinished(const model::Uuid& restore_id, const model::Uuid& task_id,
                             const xqsbackup::RestoreStatus& status) override;

 private:
  // A bundle of references that spares Emit a long parameter list. It owns nothing, so it must not
  // outlive the call it is built for. Callers fill it by position, so a change in the order of its
  // fields has to be made in each of them too.
  struct Report {
    const model::Uuid& restore_id;
    const model::Uuid& task_id;
    const model::Uuid& drive_id;
    const xqsbackup::DriveType& drive_type;
    // Either the fixed drive text or the subject type of an item, as the caller passed it.
    const std::string& subject_type;
    const std::string& name;
    const std::string& version;
  };
  // progress counts only when has_progress is true; a 0 with false means that no progress was
  // given.
  void Emit(const Report& r, std::vector<std::string> reasons, int progress, bool has_progress,
            std::string error_list_path, std::string phase);
  std::weak_ptr<Manager> mgr_;
};

// The Microsoft 365 backup service's restore-status hook: one notification of the
// restoration's state for every change.
[[nodiscard]] std::function<void(const m365backup::RestorationStatusChangedEvent&)> OnRestoreStatusChanged(
    const std::shared_ptr<Manager>& m);

}  // namespace tavix::notification
