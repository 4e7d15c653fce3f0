// Snapshots of personal and shared drives, their settings, schedule runs, the removal
// queue, per-drive summaries and their renderings.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/worm.h"

namespace tavix::model {

struct Snapshot : Basic {
  std::string name;
  std::string description;
  bool locked = false;
  [[nodiscard]] boost::json::object Object() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return Object(); }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return Object(); }
  bool operator==(const Snapshot&) const = default;
};

struct PersonalDriveSnapshot : Snapshot {
  Uuid user_id{};
  std::string username;  // not stored
  bool operator==(const PersonalDriveSnapshot&) const = default;
};
const tvorm::Table<PersonalDriveSnapshot>& PersonalDriveSnapshotTable();

inline constexpr std::string_view kSnapshotLockImmutable = "immutable";

// The retention lock of a shared-drive snapshot (the worm column).
struct SnapshotWormConfig {
  std::string lock_kind;  // "immutable", "standard" or "none"
  std::optional<WormRetention> retention;
  std::optional<Time> expires_at;
  std::optional<WormDuration> extend_by;  // request only
  std::string action;                     // request only: "add" or "extend"

  // An immutable lock with an end that has passed.
  [[nodiscard]] bool Expired(Time now) const;
  bool operator==(const SnapshotWormConfig&) const = default;
};
// An immutable lock still in force (false without a lock).
[[nodiscard]] bool IsUnexpiredImmutable(const std::optional<SnapshotWormConfig>& lock, Time now);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotWormConfig& x);
[[nodiscard]] pellix::Result<SnapshotWormConfig> ParseSnapshotWormConfig(const boost::json::value& v);

struct SharedDriveSnapshot : Snapshot {
  Uuid shared_drive_id{};
  std::string shared_drive_name;  // not stored
  std::optional<SnapshotWormConfig> worm;

  [[nodiscard]] boost::json::object SharedDrive() const;
  [[nodiscard]] bool BlocksAutoRotation(Time now) const;
  [[nodiscard]] bool BlocksForcedDelete(Time now) const { return IsUnexpiredImmutable(worm, now); }
  // The lock rendering, absent without a lock.
  [[nodiscard]] std::optional<boost::json::object> WormEmbed(Time now) const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  bool operator==(const SharedDriveSnapshot&) const = default;
};
const tvorm::Table<SharedDriveSnapshot>& SharedDriveSnapshotTable();

// A requested change of a snapshot; absent fields stay.
struct SnapshotUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> locked;
  // Column name to new value.
  [[nodiscard]] pellix::Result<boost::json::object> ToMap() const;
};

// A schedule as snapshot settings and backup tasks keep it (columns schedule_*).
struct SnapshotSchedule {
  std::int32_t interval = 0;  // minutes between runs within a day
  std::string weekdays;
  std::string monthdays;
  std::string first_run_time;
  std::string last_run_time;
  bool enable = false;

  [[nodiscard]] bool IsWeeklyBased() const { return !weekdays.empty(); }
  [[nodiscard]] pellix::Result<std::vector<int>> GetWeekdays() const { return model::GetWeekdays(weekdays); }
  [[nodiscard]] pellix::Result<Monthdays> GetMonthdays() const { return model::GetMonthdays(monthdays); }
  bool operator==(const SnapshotSchedule&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotSchedule& x);
template <typename T>
std::vector<tvorm::Column<T>> ScheduleColumns(SnapshotSchedule T::*member) {
  using S = SnapshotSchedule;
  return {tvorm::Col<T>("schedule_interval", member, &S::interval),
          tvorm::Col<T>("schedule_weekdays", member, &S::weekdays),
          tvorm::Col<T>("schedule_monthdays", member, &S::monthdays),
          tvorm::Col<T>("schedule_first_run_time", member, &S::first_run_time),
          tvorm::Col<T>("schedule_last_run_time", member, &S::last_run_time),
          tvorm::Col<T>("schedule_enable", member, &S::enable)};
}

struct SnapshotSetting : Basic {
  SnapshotSchedule schedule;
  bool paused = false;
  std::int32_t max_snapshots = 0;
  [[nodiscard]] boost::json::object Object() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return Object(); }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return Object(); }
  bool operator==(const SnapshotSetting&) const = default;
};

struct PersonalDriveSnapshotSetting : SnapshotSetting {
  Uuid user_id{};
  std::string username;  // not stored; filled by AfterFindAll
  [[nodiscard]] static pellix::Status AfterFindAll(db::Querier& q, std::span<PersonalDriveSnapshotSetting> all);
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  bool operator==(const PersonalDriveSnapshotSetting&) const = default;
};
const tvorm::Table<PersonalDriveSnapshotSetting>& PersonalDriveSnapshotSettingTable();

struct SharedDriveSnapshotSetting : SnapshotSetting {
  Uuid shared_drive_id{};
  std::string shared_drive_name;  // not stored; filled by AfterFindAll
  [[nodiscard]] static pellix::Status AfterFindAll(db::Querier& q, std::span<SharedDriveSnapshotSetting> all);
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  bool operator==(const SharedDriveSnapshotSetting&) const = default;
};
const tvorm::Table<SharedDriveSnapshotSetting>& SharedDriveSnapshotSettingTable();

// Per-drive snapshot figures.
struct SnapshotSummary {
  std::int64_t total_count = 0;
  std::int64_t locked_count = 0;
  std::int64_t max_count = 0;
  bool paused = false;
  Time last_snapshot_time = kZeroTime;
  Time next_snapshot_time = kZeroTime;
  SnapshotSchedule schedule;
  std::int64_t deletion_count = 0;
  Uuid setting_id{};
  std::int64_t coverage_size = 0;
  bool restoring_drive = false;
  bool restore_trigger_disabled = false;
  std::string pause_reason;

  [[nodiscard]] boost::json::object BriefObject() const;
  [[nodiscard]] boost::json::object BriefObjectExtended() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const { return BriefObject(); }
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
  bool operator==(const SnapshotSummary&) const = default;
};

struct PersonalDriveSnapshotSummary : SnapshotSummary {
  Uuid user_id{};
  std::string username;
  std::string user_first_name;
  std::string user_last_name;
  Uuid storage_profile_id{};
  bool storage_profile_enable = false;
  std::string storage_pool_id;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};

struct SharedDriveSnapshotSummary : SnapshotSummary {
  Uuid shared_drive_id{};
  std::string shared_drive_name;
  std::string shared_drive_status;
  std::string storage_pool_id;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};

struct SnapshotOverview {
  std::vector<PersonalDriveSnapshotSummary> personal_drives;
  std::vector<SharedDriveSnapshotSummary> shared_drives;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};

// Run states and triggers.
inline constexpr std::string_view kRunPending = "pending";
inline constexpr std::string_view kRunInProgress = "in-progress";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunPartiallySuccessful = "partially-successful";
inline constexpr std::string_view kRunCancelled = "cancelled";
inline constexpr std::string_view kRunDeleting = "deleting";
inline constexpr std::string_view kRunDeleted = "deleted";

// The common columns of a scheduled or manual run.
struct TaskRun : Basic {
  std::string trigger;  // "schedule" or "manual"
  std::string status;
  tvorm::SliceString error_codes;
  Time started_at = kZeroTime;   // NULL in the table while zero
  Time finished_at = kZeroTime;  // NULL in the table while zero
  // Times (null when zero) and status.
  [[nodiscard]] boost::json::object ScheduleOverview() const;
  bool operator==(const TaskRun&) const = default;
};
template <typename T>
std::vector<tvorm::Column<T>> TaskRunColumns() {
  return Concat(BasicColumns<T>(),
                {tvorm::Col<T>("trigger", &T::trigger), tvorm::Col<T>("status", &T::status),
                 tvorm::Col<T>("error_codes", &T::error_codes), tvorm::Col<T>("started_at", tvorm::kNullIfZero, &T::started_at),
                 tvorm::Col<T>("finished_at", tvorm::kNullIfZero, &T::finished_at)});
}

struct PersonalDriveSnapshotRun : TaskRun {
  Uuid user_id{};
  Uuid snapshot_id{};  // NULL in the table while nil
  bool operator==(const PersonalDriveSnapshotRun&) const = default;
};
const tvorm::Table<PersonalDriveSnapshotRun>& PersonalDriveSnapshotRunTable();

struct SharedDriveSnapshotRun : TaskRun {
  Uuid shared_drive_id{};
  Uuid snapshot_id{};  // NULL in the table while nil
  bool operator==(const SharedDriveSnapshotRun&) const = default;
};
const tvorm::Table<SharedDriveSnapshotRun>& SharedDriveSnapshotRunTable();

// Snapshots queued for removal: the id is the snapshot's own.
struct PersonalDriveSnapshotRemoval : Basic {
  Uuid user_id{};
  bool operator==(const PersonalDriveSnapshotRemoval&) const = default;
};
const tvorm::Table<PersonalDriveSnapshotRemoval>& PersonalDriveSnapshotRemovalTable();

struct SharedDriveSnapshotRemoval : Basic {
  Uuid shared_drive_id{};
  bool operator==(const SharedDriveSnapshotRemoval&) const = default;
};
const tvorm::Table<SharedDriveSnapshotRemoval>& SharedDriveSnapshotRemovalTable();

}  // namespace tavix::model

namespace tavix::tvorm {
template <>
struct Codec<model::SnapshotWormConfig> {
  static db::Param Encode(const model::SnapshotWormConfig& v);
  static pellix::Status Decode(const db::Field& f, model::SnapshotWormConfig& v);
};
}  // namespace tavix::tvorm
