// Records of the Microsoft 365 backup feature in the main database (the tenant's
// application, tasks, tenant users, per-user service backup and cloud-copy states,
// snapshots, protection locks, restorations, pending cloud restores), the enumerations
// their columns carry, their table mappings, and the values the feature sets up once:
// its sentinel errors, the tenants whose existing application is reused, the cancel
// update of a queued backup and the column lists of the pool upserts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pellix/error.h"
#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/retention.h"
#include "pkg/protect/m365backup/schedule.h"
#include "pkg/tvorm/table.h"

namespace tavix::m365backup {

using Uuid = tvorm::Uuid;

// ---- Enumerations --------------------------------------------------------------------

enum class EntityType : std::int64_t { kUser = 1 };
// "user" / "users"; other values "unknown_<n>".
[[nodiscard]] std::string String(EntityType t);
[[nodiscard]] std::string Plural(EntityType t);

enum class M365Service : std::int64_t { kDrive = 1, kMailbox = 2, kSharePoint = 3, kTeams = 4 };
// "drive", "mailbox", "sharepoint", "teams"; other values "unknown(<n>)".
[[nodiscard]] std::string String(M365Service s);
// The name in an application's stored authorisation status: "onedrive", "exchange", else empty.
[[nodiscard]] std::string_view ServiceKey(M365Service s);
// kUser for the user services (drive, mailbox), else 0.
[[nodiscard]] EntityType EntityTypeOf(M365Service s);
// Whether a user id can name its files and buckets ("<id>-drive.db", "/users/<id>/drive")
// without leading elsewhere: no "/" and no NUL.
[[nodiscard]] bool IsPathSafeUserID(std::string_view user_id);
// The services every loop of the feature over services runs over, in this order.
inline constexpr std::array<M365Service, 2> kSupportedServices{M365Service::kDrive, M365Service::kMailbox};

enum class Status : std::int64_t { kIdle = 1, kInProgress = 2, kSucceeded = 3, kFailed = 4, kWaitingResume = 6 };
// "idle", "in-progress" (also for waiting to resume), "succeeded", "failed"; else "unknown".
[[nodiscard]] std::string_view String(Status s);

enum class RestoreAction : std::int64_t { kOneDriveItems = 1, kMailboxFolder = 2, kMailboxMessages = 3 };
[[nodiscard]] std::string_view String(RestoreAction a);

enum class RestorationStatus : std::int64_t {
  kIdle = 1,
  kInProgress = 2,
  kSucceeded = 3,
  kFailed = 4,
  kCancelled = 5,
  kPartiallySuccessful = 6,
};
[[nodiscard]] std::string_view String(RestorationStatus s);

template <typename T>
struct IsM365Enum : std::false_type {};
template <>
struct IsM365Enum<EntityType> : std::true_type {};
template <>
struct IsM365Enum<M365Service> : std::true_type {};
template <>
struct IsM365Enum<Status> : std::true_type {};
template <>
struct IsM365Enum<RestoreAction> : std::true_type {};
template <>
struct IsM365Enum<RestorationStatus> : std::true_type {};

inline constexpr std::string_view kAuthSucceeded = "succeeded";
inline constexpr std::string_view kAuthFailed = "failed";
inline constexpr std::string_view kAuthUninitialized = "uninitialized";

// Trigger priorities of queued work.
inline constexpr std::int32_t kPriorityScheduled = 1;
inline constexpr std::int32_t kPriorityManual = 10;
inline constexpr std::int32_t kPriorityResume = 100;

// The services of a task, kept in an integer[] column ({1,2}).
struct M365Services {
  std::vector<std::int32_t> items;
  [[nodiscard]] std::vector<M365Service> ToSlice() const;
  bool operator==(const M365Services&) const = default;
};

// A list of texts kept in a text column as a JSON array ("[]" when empty).
struct JSONStringSlice {
  std::vector<std::string> items;
  bool operator==(const JSONStringSlice&) const = default;
};

// Service key to authorisation status, kept as a jsonb object.
struct ServiceAuthStatus {
  std::map<std::string, std::string> entries;
  bool operator==(const ServiceAuthStatus&) const = default;
};

// The key of one user's backup of one service inside a task.
struct BackupID {
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  bool operator==(const BackupID&) const = default;
  auto operator<=>(const BackupID&) const = default;
};

// ---- Sentinel errors -----------------------------------------------------------------

inline constexpr pellix::Sentinel kErrInvalidCloudTaskID{"invalid cloudTaskId", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrCloudTaskBeingDeleted{"cloud task is being deleted", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrImportedTaskAlreadyExists{"imported task already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrNoApplicationForTenant{"no M365 application registered for tenant",
                                                         pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrMultipleApplicationsNotAllowed{"multiple applications not allowed",
                                                                 pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrTaskNotFound{"task not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrUserNotFound{"user not found", pellix::Kind::kNotFound};
// The chunk repository's own error value, so a test against either matches.
extern const pellix::Sentinel& kErrStoragePoolIsLocked;

// ---- Records -------------------------------------------------------------------------

struct M365Application {
  std::string application_id;
  std::string tenant_id;
  std::string tenant_name;
  std::string application_object_id;
  std::string credentials;  // the sealed envelope; never logged
  std::string users_delta_link;
  ServiceAuthStatus service_auth_status;
  Time created_at = tvorm::kZeroTime;
  Time updated_at = tvorm::kZeroTime;

  [[nodiscard]] pellix::Result<std::unique_ptr<Credential>> GetCredential() const;
  [[nodiscard]] pellix::Status SetCredential(const Credential& credential);
  [[nodiscard]] pellix::Result<AuthProviderSpec> CreateAuthProvider() const;
  // "unauthorized" when a supported service's status is "failed", else empty.
  [[nodiscard]] BackupErrorCode LegacyAuthError() const;
  // Each supported service's key to its status, "uninitialized" when it has none.
  [[nodiscard]] std::map<std::string, std::string> ServiceAuthStatusMap() const;

  pellix::Status BeforeCreate();
  void BeforeSave();
  bool operator==(const M365Application&) const = default;
};
const tvorm::Table<M365Application>& M365ApplicationTable();

struct M365BackupTask {
  Uuid id{};
  std::string name;
  std::string tenant_id;
  std::string storage_pool_id;
  M365Services services;
  std::optional<Schedule> schedule;  // absent: never triggered by the scheduler
  std::optional<Time> last_trigger_time;
  std::optional<RetentionPolicy> retention_policy;
  bool immutability_enabled = false;
  bool auto_enable_new_users = false;
  bool cloud_backup_enabled = false;
  std::optional<Time> cloud_sync_at;
  Status cloud_backup_status = Status::kIdle;
  std::int32_t cloud_backup_trigger_priority = 0;
  std::optional<Time> cloud_backup_trigger_time;
  bool encryption_enabled = false;
  Time created_at = tvorm::kZeroTime;
  Time updated_at = tvorm::kZeroTime;
  std::optional<Uuid> created_by_user_id;
  std::optional<Time> local_deleted_at;
  std::optional<Time> xqs_data_deleting_at;

  // The next scheduled trigger at `now`, or nothing (also when the schedule's rules fail).
  [[nodiscard]] std::optional<Time> NextTriggerTime(Time now) const;
  [[nodiscard]] std::optional<Time> NextTriggerTime() const;

  pellix::Status BeforeCreate();
  void BeforeSave();
  bool operator==(const M365BackupTask&) const = default;
};
const tvorm::Table<M365BackupTask>& M365BackupTaskTable();

struct NextTrigger {
  Time time{};
  bool has = false;
};
// The task's next trigger with the error of its schedule's rules (the scheduler's form).
[[nodiscard]] pellix::Result<NextTrigger> NextTriggerTimeOf(const M365BackupTask& task, Time now);

struct User {
  std::string tenant_id;
  std::string user_id;
  std::string user_principal_name;
  std::string display_name;
  std::string user_type;  // "Guest" marks guest accounts
  bool deleted = false;
  std::optional<Time> synced_at;
  Time created_at = tvorm::kZeroTime;
  Time updated_at = tvorm::kZeroTime;
  std::int64_t change_version = 0;  // 0: the database draws the next number

  void BeforeSave();
  bool operator==(const User&) const = default;
};
const tvorm::Table<User>& UserTable();

// The pool copy of a backup state.
struct VolumeBackupState {
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  bool enabled = false;
  bool data_deleting = false;
  Status status = Status::kIdle;
  std::optional<Time> last_backup_time;
  BackupErrorCode last_error;
  std::int64_t item_count = 0;
  std::int64_t error_count = 0;
  std::uint64_t latest_version = 0;
  std::int64_t total_size = 0;
  Time updated_at = tvorm::kZeroTime;
  bool operator==(const VolumeBackupState&) const = default;
};

struct BackupState {
  Uuid id{};
  Uuid task_id{};
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  bool enabled = false;
  bool data_deleting = false;
  Status status = Status::kIdle;
  std::optional<Time> last_backup_time;
  BackupErrorCode last_error;
  std::int32_t trigger_priority = 0;
  std::optional<Time> trigger_time;
  std::int64_t item_count = 0;
  std::int64_t error_count = 0;
  std::uint64_t latest_version = 0;
  std::int64_t total_size = 0;
  std::string error_file_path;
  Time updated_at = tvorm::kZeroTime;

  [[nodiscard]] BackupID GetBackupID() const { return {entity_type, entity_id, service}; }
  [[nodiscard]] bool Triggered() const { return trigger_priority != 0; }
  [[nodiscard]] VolumeBackupState ToVolumeBackupState() const;

  void BeforeSave();
  bool operator==(const BackupState&) const = default;
};
const tvorm::Table<BackupState>& BackupStateTable();

struct CloudBackupState {
  Uuid task_id{};
  EntityType entity_type = EntityType::kUser;
  std::string entity_id;
  M365Service service = M365Service::kDrive;
  Status status = Status::kIdle;
  BackupErrorCode last_error;
  std::int32_t trigger_priority = 0;
  std::optional<Time> trigger_time;
  std::int64_t item_count = 0;
  std::int64_t total_item_count = 0;
  Time updated_at = tvorm::kZeroTime;
  std::optional<std::int64_t> storage_usage;  // absent: not measured yet
  std::optional<Time> data_deleting_at;
  std::uint64_t local_version = 0;  // read only: the joined state's latest_version

  [[nodiscard]] BackupID GetBackupID() const { return {entity_type, entity_id, service}; }
  void BeforeSave();
  bool operator==(const CloudBackupState&) const = default;
};
const tvorm::Table<CloudBackupState>& CloudBackupStateTable();

struct Snapshot {
  std::int64_t serial_id = 0;
  Uuid id{};
  Uuid backup_state_id{};
  std::uint64_t version = 0;
  Time created_at = tvorm::kZeroTime;
  bool operator==(const Snapshot&) const = default;
};
const tvorm::Table<Snapshot>& SnapshotTable();

struct ProtectionLock {
  Uuid id{};
  Uuid task_id{};
  Time time = tvorm::kZeroTime;
  Time created_at = tvorm::kZeroTime;
  bool operator==(const ProtectionLock&) const = default;
};
const tvorm::Table<ProtectionLock>& ProtectionLockTable();

struct ProtectionLockWithCount : ProtectionLock {
  std::int32_t protected_user_count = 0;
  bool operator==(const ProtectionLockWithCount&) const = default;
};
const tvorm::Table<ProtectionLockWithCount>& ProtectionLockWithCountTable();

struct RestorationProgress {
  std::int32_t total_items = 0;
  std::int32_t processed_items = 0;
  std::int32_t failed_items = 0;
  bool operator==(const RestorationProgress&) const = default;
};

struct Restoration {
  std::string id;
  Uuid task_id{};
  std::string source_user_id;
  std::string target_user_id;
  M365Service service = M365Service::kDrive;
  RestoreAction action = RestoreAction::kOneDriveItems;
  std::uint64_t version = 0;
  JSONStringSlice items;
  std::string conflict_resolution;
  std::string restore_path;
  bool restore_permissions = false;
  std::string error;
  RestorationStatus status = RestorationStatus::kIdle;
  RestorationProgress progress;
  Time created_at = tvorm::kZeroTime;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;

  pellix::Status BeforeCreate();
  bool operator==(const Restoration&) const = default;
};
const tvorm::Table<Restoration>& RestorationTable();

struct RestorationWithUsers : Restoration {
  std::string source_user_principal_name;
  std::string source_display_name;
  std::string target_user_principal_name;
  std::string target_display_name;
  bool operator==(const RestorationWithUsers&) const = default;
};
const tvorm::Table<RestorationWithUsers>& RestorationWithUsersTable();

struct CloudPendingRestore {
  Uuid task_id{};
  std::string user_id;
  std::uint64_t target_version = 0;
  Time created_at = tvorm::kZeroTime;
  pellix::Status BeforeCreate();
  bool operator==(const CloudPendingRestore&) const = default;
};
const tvorm::Table<CloudPendingRestore>& CloudPendingRestoreTable();

// ---- Values set up once --------------------------------------------------------------

// Tenants whose existing application is reused instead of registering a new one
// (tenant id to application id); a setting of the installation, set once at start.
void SetWorkaroundTenants(std::map<std::string, std::string> tenants);
[[nodiscard]] std::optional<std::string> WorkaroundApplicationID(std::string_view tenant_id);

// The update that takes a queued user backup off the queue: priority 0, a state waiting to
// resume goes back to idle, every other status stays. Its $1 and $2 are kWaitingResume and kIdle.
inline constexpr std::string_view kCancelQueuedBackupSet =
    "trigger_priority = 0, status = CASE WHEN status = $1 THEN $2 ELSE status END, updated_at = now()";

// The columns a conflicting pool upsert updates from the row it proposed.
inline constexpr std::array<std::string_view, 15> kVolumeTaskUpsertColumns{
    "name",           "tenant_id",           "storage_pool_id",      "services",
    "schedule",       "last_trigger_time",   "retention_policy",     "immutability_enabled",
    "auto_enable_new_users", "cloud_backup_enabled", "cloud_sync_at", "cloud_backup_status",
    "encryption_enabled", "updated_at",      "created_by_user_id"};
inline constexpr std::array<std::string_view, 10> kVolumeBackupStateUpsertColumns{
    "enabled",    "data_deleting", "status",         "last_backup_time", "last_error",
    "item_count", "error_count",   "latest_version", "total_size",       "updated_at"};

}  // namespace tavix::m365backup

namespace tavix::tvorm {

template <typename T>
struct Codec<T, std::enable_if_t<m365backup::IsM365Enum<T>::value>> {
  static db::Param Encode(T v) { return db::Param(static_cast<long long>(v)); }
  static pellix::Status Decode(const db::Field& f, T& v) {
    std::int64_t n = 0;
    PX_TRY(Codec<std::int64_t>::Decode(f, n));
    v = static_cast<T>(n);
    return pellix::Ok();
  }
};
template <>
struct Codec<m365backup::M365Services> {
  static db::Param Encode(const m365backup::M365Services& v);
  static pellix::Status Decode(const db::Field& f, m365backup::M365Services& v);
};
template <>
struct Codec<m365backup::JSONStringSlice> {
  static db::Param Encode(const m365backup::JSONStringSlice& v);
  static pellix::Status Decode(const db::Field& f, m365backup::JSONStringSlice& v);
};
template <>
struct Codec<m365backup::ServiceAuthStatus> {
  static db::Param Encode(const m365backup::ServiceAuthStatus& v);
  static pellix::Status Decode(const db::Field& f, m365backup::ServiceAuthStatus& v);
};
template <>
struct Codec<m365backup::BackupErrorCode> {
  static db::Param Encode(const m365backup::BackupErrorCode& v) { return db::Param(v.String()); }
  static pellix::Status Decode(const db::Field& f, m365backup::BackupErrorCode& v) {
    v = m365backup::BackupErrorCode(std::string(f.Text()));
    return pellix::Ok();
  }
};
// A value kept in a jsonb column in its JSON wire form (Schedule, RetentionPolicy).
template <typename T>
struct WireJsonCodec {
  static db::Param Encode(const T& v);
  static pellix::Status Decode(const db::Field& f, T& v);
};
template <>
struct Codec<m365backup::Schedule> : WireJsonCodec<m365backup::Schedule> {};
template <>
struct Codec<m365backup::RetentionPolicy> : WireJsonCodec<m365backup::RetentionPolicy> {};

}  // namespace tavix::tvorm
