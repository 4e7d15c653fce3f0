#include "pkg/protect/m365backup/model.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/protect/repository/v2/pack.h"

namespace tavix::m365backup {

const pellix::Sentinel& kErrStoragePoolIsLocked = repository::v2::kErrStoragePoolLocked;

// ---- Enumerations --------------------------------------------------------------------

std::string String(EntityType t) {
  if (t == EntityType::kUser) return "user";
  return fmt::format("unknown_{}", static_cast<std::int64_t>(t));
}

std::string Plural(EntityType t) {
  if (t == EntityType::kUser) return "users";
  return fmt::format("unknown_{}", static_cast<std::int64_t>(t));
}

std::string String(M365Service s) {
  switch (s) {
    case M365Service::kDrive: return "drive";
    case M365Service::kMailbox: return "mailbox";
    case M365Service::kSharePoint: return "sharepoint";
    case M365Service::kTeams: return "teams";
  }
  return fmt::format("unknown({})", static_cast<std::int64_t>(s));
}

bool IsPathSafeUserID(std::string_view user_id) {
  return user_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string_view ServiceKey(M365Service s) {
  switch (s) {
    case M365Service::kDrive: return "onedrive";
    case M365Service::kMailbox: return "exchange";
    default: return "";
  }
}

EntityType EntityTypeOf(M365Service s) {
  return std::find(kSupportedServices.begin(), kSupportedServices.end(), s) != kSupportedServices.end()
             ? EntityType::kUser
             : EntityType{0};
}

std::string_view String(Status s) {
  switch (s) {
    case Status::kIdle: return "idle";
    case Status::kInProgress:
    case Status::kWaitingResume: return "in-progress";
    case Status::kSucceeded: return "succeeded";
    case Status::kFailed: return "failed";
  }
  return "unknown";
}

std::string_view String(RestoreAction a) {
  switch (a) {
    case RestoreAction::kOneDriveItems: return "onedrive-items";
    case RestoreAction::kMailboxFolder: return "mailbox-folder";
    case RestoreAction::kMailboxMessages: return "mailbox-messages";
  }
  return "unknown";
}

std::string_view String(RestorationStatus s) {
  switch (s) {
    case RestorationStatus::kIdle: return "idle";
    case RestorationStatus::kInProgress: return "in-progress";
    case RestorationStatus::kSucceeded: return "succeeded";
    case RestorationStatus::kFailed: return "failed";
    case RestorationStatus::kCancelled: return "cancelled";
    case RestorationStatus::kPartiallySuccessful: return "partially-successful";
  }
  return "unknown";
}

std::vector<M365Service> M365Services::ToSlice() const {
  std::vector<M365Service> out;
  out.reserve(items.size());
  for (auto v : items) out.push_back(static_cast<M365Service>(v));
  return out;
}

// ---- Records -------------------------------------------------------------------------

namespace {

void StampCreate(Time& created, Time& updated) {
  const Time now = tvorm::Now();
  if (tvorm::IsZero(created)) created = now;
  if (tvorm::IsZero(updated)) updated = now;
}

}  // namespace

pellix::Result<std::unique_ptr<Credential>> M365Application::GetCredential() const { return ParseCredential(credentials); }

pellix::Status M365Application::SetCredential(const Credential& credential) {
  PX_ASSIGN_OR_RETURN(credentials, credential.Marshal());
  return pellix::Ok();
}

pellix::Result<AuthProviderSpec> M365Application::CreateAuthProvider() const {
  PX_ASSIGN_OR_RETURN(auto cred, GetCredential());
  return cred->ToAuthProvider(tenant_id, application_id);
}

BackupErrorCode M365Application::LegacyAuthError() const {
  for (M365Service s : kSupportedServices) {
    auto it = service_auth_status.entries.find(std::string(ServiceKey(s)));
    if (it != service_auth_status.entries.end() && it->second == kAuthFailed) return kErrCodeUnauthorized;
  }
  return {};
}

std::map<std::string, std::string> M365Application::ServiceAuthStatusMap() const {
  std::map<std::string, std::string> out;
  for (M365Service s : kSupportedServices) {
    const std::string key(ServiceKey(s));
    auto it = service_auth_status.entries.find(key);
    out[key] = it != service_auth_status.entries.end() ? it->second : std::string(kAuthUninitialized);
  }
  return out;
}

pellix::Status M365Application::BeforeCreate() {
  StampCreate(created_at, updated_at);
  return pellix::Ok();
}
void M365Application::BeforeSave() { updated_at = tvorm::Now(); }

const tvorm::Table<M365Application>& M365ApplicationTable() {
  using R = M365Application;
  static const tvorm::Table<R> t("m365_applications",
                                 {
                                     tvorm::Col<R>("application_id", tvorm::kPrimaryKey, &R::application_id),
                                     tvorm::Col<R>("tenant_id", &R::tenant_id),
                                     tvorm::Col<R>("tenant_name", &R::tenant_name),
                                     tvorm::Col<R>("application_object_id", &R::application_object_id),
                                     tvorm::Col<R>("credentials", &R::credentials),
                                     tvorm::Col<R>("users_delta_link", &R::users_delta_link),
                                     tvorm::Col<R>("service_auth_status", &R::service_auth_status),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", &R::updated_at),
                                 });
  return t;
}

pellix::Result<NextTrigger> NextTriggerTimeOf(const M365BackupTask& task, Time now) {
  if (!task.schedule) return NextTrigger{};
  Time base{};
  if (task.last_trigger_time && *task.last_trigger_time <= now) {
    base = *task.last_trigger_time;
  } else {
    // A tenth of the window's interval (of a day without a window), at most 15 minutes.
    const std::chrono::microseconds span = task.schedule->time_window
                                               ? std::chrono::microseconds(task.schedule->time_window->interval.Duration())
                                               : std::chrono::microseconds(std::chrono::hours(24));
    const auto margin = std::min<std::chrono::microseconds>(span / 10, std::chrono::minutes(15));
    base = now - margin;
  }
  PX_ASSIGN_OR_RETURN(Time next, CalculateNextTrigger(*task.schedule, base));
  return NextTrigger{next, true};
}

std::optional<Time> M365BackupTask::NextTriggerTime(Time now) const {
  auto next = NextTriggerTimeOf(*this, now);
  if (!next || !next->has) return std::nullopt;
  return next->time;
}

std::optional<Time> M365BackupTask::NextTriggerTime() const { return NextTriggerTime(tvorm::Now()); }

pellix::Status M365BackupTask::BeforeCreate() {
  StampCreate(created_at, updated_at);
  return pellix::Ok();
}
void M365BackupTask::BeforeSave() { updated_at = tvorm::Now(); }

const tvorm::Table<M365BackupTask>& M365BackupTaskTable() {
  using R = M365BackupTask;
  static const tvorm::Table<R> t(
      "m365_backup_tasks",
      {
          tvorm::Col<R>("id", tvorm::kPrimaryKey | tvorm::kDbDefault, &R::id),
          tvorm::Col<R>("name", &R::name),
          tvorm::Col<R>("tenant_id", &R::tenant_id),
          tvorm::Col<R>("storage_pool_id", &R::storage_pool_id),
          tvorm::Col<R>("services", &R::services),
          tvorm::Col<R>("schedule", &R::schedule),
          tvorm::Col<R>("last_trigger_time", &R::last_trigger_time),
          tvorm::Col<R>("retention_policy", &R::retention_policy),
          tvorm::Col<R>("immutability_enabled", &R::immutability_enabled),
          tvorm::Col<R>("auto_enable_new_users", &R::auto_enable_new_users),
          tvorm::Col<R>("cloud_backup_enabled", &R::cloud_backup_enabled),
          tvorm::Col<R>("cloud_sync_at", &R::cloud_sync_at),
          tvorm::Col<R>("cloud_backup_status", &R::cloud_backup_status),
          tvorm::Col<R>("cloud_backup_trigger_priority", &R::cloud_backup_trigger_priority),
          tvorm::Col<R>("cloud_backup_trigger_time", &R::cloud_backup_trigger_time),
          tvorm::Col<R>("encryption_enabled", &R::encryption_enabled),
          tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
          tvorm::Col<R>("updated_at", &R::updated_at),
          tvorm::Col<R>("created_by_user_id", &R::created_by_user_id),
          tvorm::Col<R>("local_deleted_at", &R::local_deleted_at),
          tvorm::Col<R>("xqs_data_deleting_at", &R::xqs_data_deleting_at),
      });
  return t;
}

void User::BeforeSave() { updated_at = tvorm::Now(); }

const tvorm::Table<User>& UserTable() {
  using R = User;
  static const tvorm::Table<R> t("m365_users",
                                 {
                                     tvorm::Col<R>("tenant_id", tvorm::kPrimaryKey, &R::tenant_id),
                                     tvorm::Col<R>("user_id", tvorm::kPrimaryKey, &R::user_id),
                                     tvorm::Col<R>("user_principal_name", &R::user_principal_name),
                                     tvorm::Col<R>("display_name", &R::display_name),
                                     tvorm::Col<R>("user_type", &R::user_type),
                                     tvorm::Col<R>("deleted", &R::deleted),
                                     tvorm::Col<R>("synced_at", &R::synced_at),
                                     tvorm::Col<R>("created_at", tvorm::kDbDefault | tvorm::kNoUpdate, &R::created_at),
                                     tvorm::Col<R>("updated_at", tvorm::kDbDefault, &R::updated_at),
                                     tvorm::Col<R>("change_version", &R::change_version),
                                 });
  return t;
}

VolumeBackupState BackupState::ToVolumeBackupState() const {
  return VolumeBackupState{
      .entity_type = entity_type,
      .entity_id = entity_id,
      .service = service,
      .enabled = enabled,
      .data_deleting = data_deleting,
      .status = status,
      .last_backup_time = last_backup_time,
      .last_error = last_error,
      .item_count = item_count,
      .error_count = error_count,
      .latest_version = latest_version,
      .total_size = total_size,
      .updated_at = updated_at,
  };
}

void BackupState::BeforeSave() { updated_at = tvorm::Now(); }

const tvorm::Table<BackupState>& BackupStateTable() {
  using R = BackupState;
  static const tvorm::Table<R> t("m365_task_service_backup_states",
                                 {
                                     tvorm::Col<R>("id", tvorm::kDbDefault | tvorm::kNoUpdate, &R::id),
                                     tvorm::Col<R>("task_id", tvorm::kPrimaryKey, &R::task_id),
                                     tvorm::Col<R>("entity_type", tvorm::kPrimaryKey, &R::entity_type),
                                     tvorm::Col<R>("entity_id", tvorm::kPrimaryKey, &R::entity_id),
                                     tvorm::Col<R>("service", tvorm::kPrimaryKey, &R::service),
                                     tvorm::Col<R>("enabled", &R::enabled),
                                     tvorm::Col<R>("data_deleting", &R::data_deleting),
                                     tvorm::Col<R>("status", &R::status),
                                     tvorm::Col<R>("last_backup_time", &R::last_backup_time),
                                     tvorm::Col<R>("last_error", &R::last_error),
                                     tvorm::Col<R>("trigger_priority", &R::trigger_priority),
                                     tvorm::Col<R>("trigger_time", &R::trigger_time),
                                     tvorm::Col<R>("item_count", &R::item_count),
                                     tvorm::Col<R>("error_count", &R::error_count),
                                     tvorm::Col<R>("latest_version", &R::latest_version),
                                     tvorm::Col<R>("total_size", &R::total_size),
                                     tvorm::Col<R>("error_file_path", &R::error_file_path),
                                     tvorm::Col<R>("updated_at", tvorm::kDbDefault, &R::updated_at),
                                 });
  return t;
}

void CloudBackupState::BeforeSave() { updated_at = tvorm::Now(); }

const tvorm::Table<CloudBackupState>& CloudBackupStateTable() {
  using R = CloudBackupState;
  static const tvorm::Table<R> t("m365_task_service_cloud_backup_states",
                                 {
                                     tvorm::Col<R>("task_id", tvorm::kPrimaryKey, &R::task_id),
                                     tvorm::Col<R>("entity_type", tvorm::kPrimaryKey, &R::entity_type),
                                     tvorm::Col<R>("entity_id", tvorm::kPrimaryKey, &R::entity_id),
                                     tvorm::Col<R>("service", tvorm::kPrimaryKey, &R::service),
                                     tvorm::Col<R>("status", &R::status),
                                     tvorm::Col<R>("last_error", &R::last_error),
                                     tvorm::Col<R>("trigger_priority", &R::trigger_priority),
                                     tvorm::Col<R>("trigger_time", &R::trigger_time),
                                     tvorm::Col<R>("item_count", &R::item_count),
                                     tvorm::Col<R>("total_item_count", &R::total_item_count),
                                     tvorm::Col<R>("updated_at", tvorm::kDbDefault, &R::updated_at),
                                     tvorm::Col<R>("storage_usage", &R::storage_usage),
                                     tvorm::Col<R>("data_deleting_at", &R::data_deleting_at),
                                     tvorm::Col<R>("local_version", tvorm::kQueryOnly, &R::local_version),
                                 });
  return t;
}

const tvorm::Table<Snapshot>& SnapshotTable() {
  using R = Snapshot;
  static const tvorm::Table<R> t("m365_snapshots",
                                 {
                                     tvorm::Col<R>("serial_id", tvorm::kPrimaryKey | tvorm::kDbDefault, &R::serial_id),
                                     tvorm::Col<R>("id", tvorm::kDbDefault | tvorm::kNoUpdate, &R::id),
                                     tvorm::Col<R>("backup_state_id", &R::backup_state_id),
                                     tvorm::Col<R>("version", &R::version),
                                     tvorm::Col<R>("created_at", &R::created_at),
                                 });
  return t;
}

namespace {
template <typename R>
std::vector<tvorm::Column<R>> ProtectionLockColumns() {
  return {
      tvorm::Col<R>("id", tvorm::kPrimaryKey | tvorm::kDbDefault, &R::id),
      tvorm::Col<R>("task_id", &R::task_id),
      tvorm::Col<R>("time", &R::time),
      tvorm::Col<R>("created_at", tvorm::kDbDefault | tvorm::kNoUpdate, &R::created_at),
  };
}

template <typename R>
std::vector<tvorm::Column<R>> RestorationColumns() {
  return {
      tvorm::Col<R>("id", tvorm::kPrimaryKey, &R::id),
      tvorm::Col<R>("task_id", &R::task_id),
      tvorm::Col<R>("source_user_id", &R::source_user_id),
      tvorm::Col<R>("target_user_id", &R::target_user_id),
      tvorm::Col<R>("service", &R::service),
      tvorm::Col<R>("action", &R::action),
      tvorm::Col<R>("version", &R::version),
      tvorm::Col<R>("items", &R::items),
      tvorm::Col<R>("conflict_resolution", &R::conflict_resolution),
      tvorm::Col<R>("restore_path", &R::restore_path),
      tvorm::Col<R>("restore_permissions", &R::restore_permissions),
      tvorm::Col<R>("error", &R::error),
      tvorm::Col<R>("status", &R::status),
      tvorm::Col<R>("total_items", &R::progress, &RestorationProgress::total_items),
      tvorm::Col<R>("processed_items", &R::progress, &RestorationProgress::processed_items),
      tvorm::Col<R>("failed_items", &R::progress, &RestorationProgress::failed_items),
      tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
      tvorm::Col<R>("started_at", &R::started_at),
      tvorm::Col<R>("completed_at", &R::completed_at),
  };
}
}  // namespace

const tvorm::Table<ProtectionLock>& ProtectionLockTable() {
  static const tvorm::Table<ProtectionLock> t("m365_task_protection_locks", ProtectionLockColumns<ProtectionLock>());
  return t;
}

const tvorm::Table<ProtectionLockWithCount>& ProtectionLockWithCountTable() {
  using R = ProtectionLockWithCount;
  static const tvorm::Table<R> t("m365_task_protection_locks", [] {
    auto cols = ProtectionLockColumns<R>();
    cols.push_back(tvorm::Col<R>("protected_user_count", tvorm::kQueryOnly, &R::protected_user_count));
    return cols;
  }());
  return t;
}

pellix::Status Restoration::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

const tvorm::Table<Restoration>& RestorationTable() {
  static const tvorm::Table<Restoration> t("m365_restorations", RestorationColumns<Restoration>());
  return t;
}

const tvorm::Table<RestorationWithUsers>& RestorationWithUsersTable() {
  using R = RestorationWithUsers;
  static const tvorm::Table<R> t("m365_restorations", [] {
    auto cols = RestorationColumns<R>();
    cols.push_back(tvorm::Col<R>("source_user_principal_name", tvorm::kQueryOnly, &R::source_user_principal_name));
    cols.push_back(tvorm::Col<R>("source_display_name", tvorm::kQueryOnly, &R::source_display_name));
    cols.push_back(tvorm::Col<R>("target_user_principal_name", tvorm::kQueryOnly, &R::target_user_principal_name));
    cols.push_back(tvorm::Col<R>("target_display_name", tvorm::kQueryOnly, &R::target_display_name));
    return cols;
  }());
  return t;
}

pellix::Status CloudPendingRestore::BeforeCreate() {
  if (tvorm::IsZero(created_at)) created_at = tvorm::Now();
  return pellix::Ok();
}

const tvorm::Table<CloudPendingRestore>& CloudPendingRestoreTable() {
  using R = CloudPendingRestore;
  static const tvorm::Table<R> t("m365_cloud_pending_restores",
                                 {
                                     tvorm::Col<R>("task_id", tvorm::kPrimaryKey, &R::task_id),
                                     tvorm::Col<R>("user_id", tvorm::kPrimaryKey, &R::user_id),
                                     tvorm::Col<R>("target_version", tvorm::kPrimaryKey, &R::target_version),
                                     tvorm::Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
                                 });
  return t;
}

// ---- Values set up once --------------------------------------------------------------

namespace {
std::mutex workaround_mu;
std::map<std::string, std::string, std::less<>> workaround_tenants;  // guarded by workaround_mu
}  // namespace

void SetWorkaroundTenants(std::map<std::string, std::string> tenants) {
  std::lock_guard lock(workaround_mu);
  workaround_tenants.clear();
  for (auto& [k, v] : tenants) workaround_tenants.emplace(k, std::move(v));
}

std::optional<std::string> WorkaroundApplicationID(std::string_view tenant_id) {
  std::lock_guard lock(workaround_mu);
  auto it = workaround_tenants.find(tenant_id);
  if (it == workaround_tenants.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavix::m365backup

namespace tavix::tvorm {

db::Param Codec<m365backup::M365Services>::Encode(const m365backup::M365Services& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(v.items[i]);
  }
  out += '}';
  return db::Param(out);
}

pellix::Status Codec<m365backup::M365Services>::Decode(const db::Field& f, m365backup::M365Services& v) {
  v.items.clear();
  if (f.IsNull()) return pellix::Ok();
  std::string_view s = f.Text();
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return pellix::Fail(detail::DecodeError(f, "not an integer array"));
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    const auto comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    std::int32_t n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (ec != std::errc() || end != item.data() + item.size()) {
      return pellix::Fail(detail::DecodeError(f, "not an integer array"));
    }
    v.items.push_back(n);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return pellix::Ok();
}

db::Param Codec<m365backup::JSONStringSlice>::Encode(const m365backup::JSONStringSlice& v) {
  if (v.items.empty()) return db::Param(std::string("[]"));
  return db::Param(boost::json::serialize(boost::json::value_from(v.items)));
}

pellix::Status Codec<m365backup::JSONStringSlice>::Decode(const db::Field& f, m365backup::JSONStringSlice& v) {
  v.items.clear();
  if (f.IsNull()) return pellix::Ok();
  boost::system::error_code ec;
  auto parsed = ParseJson(f.Text(), ec);
  if (ec || !parsed.is_array()) return pellix::Failf("failed to scan JSONStringSlice: unsupported type");
  for (const auto& item : parsed.get_array()) {
    if (!item.is_string()) return pellix::Failf("failed to scan JSONStringSlice: unsupported type");
    v.items.emplace_back(item.get_string());
  }
  return pellix::Ok();
}

db::Param Codec<m365backup::ServiceAuthStatus>::Encode(const m365backup::ServiceAuthStatus& v) {
  boost::json::object o;
  for (const auto& [k, s] : v.entries) o[k] = s;
  return db::Param(boost::json::serialize(o));
}

pellix::Status Codec<m365backup::ServiceAuthStatus>::Decode(const db::Field& f, m365backup::ServiceAuthStatus& v) {
  v.entries.clear();
  if (f.IsNull()) return pellix::Ok();
  boost::system::error_code ec;
  auto parsed = ParseJson(f.Text(), ec);
  if (ec || !parsed.is_object()) return pellix::Fail(detail::DecodeError(f, "not a JSON object"));
  for (const auto& [k, s] : parsed.get_object()) {
    if (!s.is_string()) return pellix::Fail(detail::DecodeError(f, "status is not a text"));
    v.entries.emplace(std::string(k), std::string(s.get_string()));
  }
  return pellix::Ok();
}

template <typename T>
db::Param WireJsonCodec<T>::Encode(const T& v) {
  return db::Param(boost::json::serialize(boost::json::value_from(v)));
}

template <typename T>
pellix::Status WireJsonCodec<T>::Decode(const db::Field& f, T& v) {
  boost::system::error_code ec;
  auto parsed = ParseJson(f.Text(), ec);
  if (ec) return pellix::Fail(detail::DecodeError(f, "invalid JSON: " + ec.message()));
  auto got = brevane::jsonwire::Decode<T>(parsed);
  if (!got) return pellix::Fail(pellix::Wrapf(got.error(), "column {}", f.name()));
  v = std::move(*got);
  return pellix::Ok();
}

template struct WireJsonCodec<m365backup::Schedule>;
template struct WireJsonCodec<m365backup::RetentionPolicy>;

}  // namespace tavix::tvorm
