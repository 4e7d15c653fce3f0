// What a drive's calendar job does when it fires: take a snapshot of the drive through its
// controller with the trigger "schedule", and once the take has ended tell the web
// clients, record a file activity and report the event of the outcome. Scheduled runs act
// as the nil user. A run that finds its drive gone removes the drive's job; a paused
// system skips the run with a warning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/snapshot.h"
#include "internal/snapshot/manager.h"
#include "internal/snapshot/schedule.h"
#include "internal/snapshot/task/tasks.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot {

inline constexpr std::string_view kScheduledDescription = "Scheduled Snapshot";
inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerManual = "manual";

// The event a finished scheduled take reports; an empty legacy name: none.
struct ScheduledTakeEvent {
  std::string legacy_name;
  std::string message;      // catalogue message
  std::string drive_label;  // data field "drive"
  std::string panel_id;     // panel field "drive"
  std::vector<model::Snapshot> snapshots;
  bool operator==(const ScheduledTakeEvent&) const = default;
};
// The retention failure is tested before the storage failures.
[[nodiscard]] ScheduledTakeEvent ScheduledTakeEventFor(bool personal, const pellix::Status& result,
                                                       const model::Snapshot& snapshot, std::string drive_label,
                                                       std::string panel_id);

// The drive a scheduled run acts on, as the run reads it.
struct ScheduledDrive {
  model::Uuid id{};           // user id or shared-drive id
  std::string name;           // user name or drive name
  std::string display_name;   // personal: the user's name as the identity service gives it
  model::Uuid panel_id{};     // personal: the applied storage profile; shared: the drive id
  model::Uuid activity_id{};  // personal: the user's personal drive; shared: the drive id
};

// Where a finished scheduled take is reported.
class ScheduledRunReporter {
 public:
  virtual ~ScheduledRunReporter() = default;
  virtual void NotifyClients(bool personal, const ScheduledDrive& drive, const model::Snapshot& snapshot,
                             const std::string& code) = 0;
  [[nodiscard]] virtual pellix::Status ReportTakeSnapshot(const model::Uuid& acting_user, const model::Uuid& drive_id,
                                                          const model::Snapshot& snapshot, bool shared) = 0;
  virtual void ReportEvent(bool personal, const ScheduledDrive& drive, const ScheduledTakeEvent& event) = 0;
};

// Starts a take of a drive: the controller's take with its completion callback.
class TakeStarter {
 public:
  virtual ~TakeStarter() = default;
  [[nodiscard]] virtual pellix::Status TakeSnapshot(bool personal, const ScheduledDrive& drive, std::string_view trigger,
                                                    const model::Snapshot& snapshot,
                                                    task::Callback done) = 0;
};

// Takes through the drive's controller from the manager.
class ControllerTakeStarter final : public TakeStarter {
 public:
  explicit ControllerTakeStarter(Manager& manager) : manager_(manager) {}
  pellix::Status TakeSnapshot(bool personal, const ScheduledDrive& drive, std::string_view trigger,
                              const model::Snapshot& snapshot, task::Callback done) override;

 private:
  Manager& manager_;
};

// Reads a personal drive's identity facts: the display name and profile (identity
// service) and the personal drive id (drive facade). Failures of each are reported
// separately because the run treats them differently.
struct PersonalFacts {
  std::function<pellix::Result<std::string>(const model::Uuid& user_id)> display_name;
  std::function<pellix::Result<model::Uuid>(const model::Uuid& user_id)> personal_drive_id;
};

class ScheduledJobs final : public ScheduleJobGetter {
 public:
  ScheduledJobs(bool personal, std::shared_ptr<pellix::database::Service> db, std::shared_ptr<TakeStarter> starter,
                std::shared_ptr<ScheduledRunReporter> reporter, std::shared_ptr<core::ScheduleManager> schedules,
                PersonalFacts facts, pellix::logger::LoggerPtr logger);

  std::function<void()> GetScheduleJobFn(const model::Uuid& drive_id) override;
  // One run, and what its job does with the failure.
  void RunAndHandle(const model::Uuid& drive_id);
  [[nodiscard]] pellix::Status Run(const model::Uuid& drive_id);
  // The completion of a take that was started; taken: the snapshot as the take stored it.
  void Completed(const ScheduledDrive& drive, const model::Snapshot& snapshot, const pellix::Status& result,
                 const std::vector<model::Snapshot>& taken = {});

 private:
  [[nodiscard]] pellix::Result<ScheduledDrive> ReadDrive(const model::Uuid& drive_id) const;

  bool personal_;
  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<TakeStarter> starter_;
  std::shared_ptr<ScheduledRunReporter> reporter_;
  std::shared_ptr<core::ScheduleManager> schedules_;
  PersonalFacts facts_;
  pellix::logger::LoggerPtr logger_;
};

}  // namespace tavix::snapshot
