// Remote backup: tasks with their destination and schedule, runs with reports, cloud
// accounts with credentials encrypted at rest, restorations, peer consoles, the
// cloud-storage adoption state, and their renderings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/snapshot.h"
#include "internal/model/user.h"

namespace tavix::model {

// Remote types.
inline constexpr std::string_view kRemoteRsync = "rsync";
inline constexpr std::string_view kRemoteSMB = "smb";
inline constexpr std::string_view kRemoteKnav = "knav";
inline constexpr std::string_view kRemoteLocal = "local";
inline constexpr std::string_view kRemoteGoogleDrive = "googleDrive";
inline constexpr std::string_view kRemoteOneDrive = "oneDrive";
inline constexpr std::string_view kRemoteDropbox = "dropbox";
inline constexpr std::string_view kRemoteS3 = "s3";
inline constexpr std::string_view kRemoteWasabi = "wasabi";
inline constexpr std::string_view kRemoteB2 = "b2";
inline constexpr std::string_view kRemoteXQS = "xqs";

// A span of time written to JSON as seconds with fraction.
struct DurationSec {
  std::chrono::nanoseconds value{0};
  bool operator==(const DurationSec&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DurationSec& d);

struct RemoteBackupRemote {
  std::string type;
  std::string ip;
  std::int32_t port = 0;
  std::string username;
  std::string transport = "ssh";  // "ssh", "daemon" or "sshPath"
  std::optional<std::string> tavix_device_id;
  std::optional<std::string> oauth2_account;
  std::optional<std::string> access_key;
  std::optional<std::string> root_path;
  std::optional<Uuid> account_id;
  std::optional<std::string> encrypted_secret;  // never rendered
  std::string id;                               // not stored: the engine's remote name
  std::string tavix_device_name;                // filled by JoinData
  std::string tavix_device_model;               // filled by JoinData
  bool operator==(const RemoteBackupRemote&) const = default;
};

struct ProcessingItem {
  std::string name;
  bool operator==(const ProcessingItem&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ProcessingItem& i);

// Live progress of an active run (never stored).
struct RemoteBackupTaskRunProgress {
  std::optional<DurationSec> eta;
  double progress = 0;
  std::vector<ProcessingItem> current_items;
  bool operator==(const RemoteBackupTaskRunProgress&) const = default;
};

struct RemoteBackupTaskRun : TaskRun {
  Uuid task_id{};
  std::optional<tvorm::Json> report;                    // {"jobs": {...}, "progress", "resumes"}
  std::optional<RemoteBackupTaskRunProgress> progress;  // not stored
  bool operator==(const RemoteBackupTaskRun&) const = default;
};
const tvorm::Table<RemoteBackupTaskRun>& RemoteBackupTaskRunTable();
// The run object of answers; null for an absent run.
[[nodiscard]] boost::json::value FormatLastTaskRun(const std::optional<RemoteBackupTaskRun>& run);

struct RemoteBackupTask : Basic {
  std::string name;
  Uuid user_id{};
  RemoteBackupRemote remote;
  SnapshotSchedule schedule;
  bool keep_destination_data = false;
  tvorm::SliceString source_dirs;
  std::string destination_dir;
  bool destination_dir_conflicted = false;
  bool destination_dir_rename_required = false;
  bool destination_dir_rename_skipped = false;
  std::int32_t bw_limit = 0;
  bool verify_checksum = false;
  std::optional<Time> deleted_at;
  bool gid_orphan_repaired = false;
  bool xqs_inheritance_pending = false;
  std::optional<std::int64_t> storage_usage;  // read, never written

  // Not stored.
  User created_by;
  std::optional<RemoteBackupTaskRun> last_task_run;
  Time next_task_run_time = kZeroTime;
  std::optional<bool> restorable;
  std::optional<bool> need_reauth;
  std::string pause_reason;

  // Loads the creator, the peer console's name and model and the newest run (of a
  // deleted task: the newest deletion run, or one made up from the deletion time).
  [[nodiscard]] pellix::Status JoinData(db::Querier& q) { return JoinAll(q, std::span<RemoteBackupTask>(this, 1)); }
  // The same for a whole list, with one query per relation.
  [[nodiscard]] static pellix::Status JoinAll(db::Querier& q, std::span<RemoteBackupTask> tasks);
  [[nodiscard]] static pellix::Status AfterFindAll(db::Querier& q, std::span<RemoteBackupTask> tasks) {
    return JoinAll(q, tasks);
  }

  [[nodiscard]] bool IsDeleted() const { return deleted_at.has_value(); }
  [[nodiscard]] Time DeletedAtValue() const { return deleted_at.value_or(kZeroTime); }
  [[nodiscard]] bool DoesUserExist() const;
  [[nodiscard]] bool IsUserDeactivated() const;
  // The folder a destination health check probes: the bucket for object stores.
  [[nodiscard]] std::string RemoteDirForHealthCheck() const;
  [[nodiscard]] bool HasRecurringSchedule() const;
  [[nodiscard]] boost::json::object RemoteMap() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
};
const tvorm::Table<RemoteBackupTask>& RemoteBackupTaskTable();

using RemoteBackupTasks = std::vector<RemoteBackupTask>;
[[nodiscard]] pellix::Result<boost::json::value> TasksToBrief(const RemoteBackupTasks& tasks);
[[nodiscard]] pellix::Result<boost::json::value> TasksToDetail(const RemoteBackupTasks& tasks);

struct RemoteBackupTavixDevice {
  std::string id;
  std::string name;
  std::string model;
  bool operator==(const RemoteBackupTavixDevice&) const = default;
};
const tvorm::Table<RemoteBackupTavixDevice>& RemoteBackupTavixDeviceTable();

// Encrypts and decrypts account credentials; one is registered for the process.
class AccountCredentialCryptor {
 public:
  virtual ~AccountCredentialCryptor() = default;
  [[nodiscard]] virtual pellix::Result<std::string> Encrypt(std::string_view text) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> Decrypt(std::string_view text) = 0;
};
// Registers the process-wide cryptor (null clears it); done once at start-up.
void SetAccountCredentialCryptor(std::shared_ptr<AccountCredentialCryptor> cryptor);
inline constexpr pellix::Sentinel kCryptorNotInitialized{"credential cryptor not initialized"};

// A credential kept encrypted in its column.
struct AccountCredEncryptedStr {
  std::string text;
  bool operator==(const AccountCredEncryptedStr&) const = default;
};

struct RemoteBackupAccountTask {
  Uuid id{};
  std::string name;
  std::optional<RemoteBackupTaskRun> last_task_run;
  std::optional<bool> need_reauth;
  bool deleted = false;
  [[nodiscard]] boost::json::object FormatAccountTask() const;
};

struct RemoteBackupAccount : Basic {
  std::string account;
  Uuid user_id{};
  std::string remote_type;
  std::string remote_account;
  AccountCredEncryptedStr credential;
  std::string status = "active";
  tvorm::RawJson metadata{"{}"};
  std::vector<RemoteBackupAccountTask> tasks;  // not stored
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};
const tvorm::Table<RemoteBackupAccount>& RemoteBackupAccountTable();

struct RemoteBackupRestoration : Basic {
  Uuid task_id{};
  std::uint64_t source_version_id = 0;
  Uuid source_snapshot_id{};
  std::string scope_type;  // "items", "drives" or "task"
  tvorm::RawJson scope_json;
  std::string conflict_resolution;  // "overwrite" or "skip"
  std::optional<std::string> restore_path;
  std::string status;
  std::int64_t progress_total = 0;
  std::int64_t progress_processed = 0;
  std::int64_t progress_failed = 0;
  std::optional<std::string> error_csv_path;
  std::optional<std::string> error_log_path;
  Uuid triggered_by_user_id{};
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  bool operator==(const RemoteBackupRestoration&) const = default;
};
const tvorm::Table<RemoteBackupRestoration>& RemoteBackupRestorationTable();

struct XQSState {
  bool is_xqs_adopted = false;
  std::string migration_status;  // not stored: "none", "started", "migrated"
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  bool operator==(const XQSState&) const = default;
};
const tvorm::Table<XQSState>& XQSStateTable();

// One entry of the backup calendar: a run that happened, or a planned time.
struct RemoteBackupScheduleRun {
  std::optional<TaskRun> run;
  std::shared_ptr<const RemoteBackupTask> task;
  Time scheduled_at = kZeroTime;
  [[nodiscard]] boost::json::object ToBrief() const;
};
struct RemoteBackupScheduleOverview {
  std::vector<RemoteBackupScheduleRun> occurred_runs;
  std::vector<RemoteBackupScheduleRun> scheduled_runs;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// Destination parameters and the remote type each stands for.
struct SMBServerConfig {
  std::string name, host, user, pass;
  int port = 0;
  bool pass_obscured = false;
  std::string tavix_device_id, remote_username;
  Uuid remote_user_id{};
  bool is_shadow_user = false;
  std::string root_path;
  [[nodiscard]] std::string ServerType() const { return tavix_device_id.empty() ? "smb" : "knav"; }
};
struct OAuth2ServerConfig {
  std::string name, type, account, token;  // type: "googledrive", "onedrive", "dropbox"
  Uuid account_id{};
  [[nodiscard]] std::string ServerType() const;
};
// An object-store destination (types "s3", "wasabi", "b2"); never stored as such: it
// describes an rclone remote, which keeps no secret.
struct S3CompatibleServerConfig {
  std::string name;
  std::string type;  // "s3", "wasabi" or "b2"
  std::string access_key;
  std::string secret_key;  // filled from the account when read; empty in recreated remotes
  std::string region;      // may be empty; unused for "b2"
  std::string root_path;   // may be empty
  std::map<std::string, std::string, std::less<>> parameters;
  Uuid account_id{};  // the backup account that holds the secret; nil: none
  [[nodiscard]] std::string ServerType() const { return type; }
  bool operator==(const S3CompatibleServerConfig&) const = default;
};
struct LocalServerConfig {
  std::string name;
  Uuid user{};
  [[nodiscard]] std::string ServerType() const { return "local"; }
};

}  // namespace tavix::model

namespace tavix::tvorm {
// Written encrypted (an empty credential as NULL); read back decrypted.
template <>
struct Codec<model::AccountCredEncryptedStr> {
  static pellix::Result<db::Param> TryEncode(const model::AccountCredEncryptedStr& v);
  static pellix::Status Decode(const db::Field& f, model::AccountCredEncryptedStr& v);
};
}  // namespace tavix::tvorm
