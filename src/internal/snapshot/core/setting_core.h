// The snapshot setting of a drive: storing a new one (a lowered maximum deletes at once
// the snapshots that no longer fit), removing it with all of the drive's snapshots, and
// keeping the drive's scheduled job in step, each schedule change handing back the step
// that re-applies the schedule still stored.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/snapshot/core/core.h"
#include "internal/snapshot/core/drive_core.h"

namespace tavix::snapshot::core {

inline constexpr pellix::Sentinel kErrTotalSnapshotLimit{"total snapshot limit reached", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrImmutableLockShortened{"immutable lock cannot be unlocked, downgraded, or shortened",
                                                         pellix::Kind::kConflict};

class SettingCore final : public SnapshotSettingUpsertCore,
                          public SnapshotSettingDeleteCore,
                          public std::enable_shared_from_this<SettingCore> {
 public:
  // setting: the setting to store (upserts only).
  SettingCore(Deps deps, bool personal, model::Uuid drive_id, std::optional<drivepath::PathHelper> ph,
              std::optional<model::SnapshotSetting> setting, std::shared_ptr<ScheduleManager> schedules,
              std::function<void()> job);

  std::string DriveName() const override;
  std::vector<model::Snapshot> Snapshots() const override { return snapshots_; }
  pellix::Status UpsertDBSnapshotSettingWithRetention() override;
  pellix::Result<RollbackFn> UpsertSnapshotSchedule() override;
  pellix::Status DeleteDBSnapshotSettingWithRetention() override;
  pellix::Result<RollbackFn> DeleteSnapshotSchedule() override;

 private:
  [[nodiscard]] RollbackFn ReapplyStored() const;
  void DeleteResourcesLater();

  Deps deps_;
  bool personal_;
  model::Uuid drive_id_;
  std::optional<drivepath::PathHelper> ph_;
  std::optional<model::SnapshotSetting> setting_;
  std::shared_ptr<ScheduleManager> schedules_;
  std::function<void()> job_;
  std::vector<model::Snapshot> snapshots_;
};

}  // namespace tavix::snapshot::core
