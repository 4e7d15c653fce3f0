// Photo backup of mobile devices into their users' personal drives.
//
// Each device backs up into one folder directly under the data root of its user's
// personal drive; the folder names its devices in an extended attribute. For every
// storage pool the manager keeps an index database (".photoBackup" in the pool's service
// folder, opened on first use) of the backed-up files by checksum, so that a client can
// ask which of its files are already on the console. Uploads into backup folders are
// indexed as they land, with a durable marker written before the upload's move so that
// a crash in between is repaired when the pool is next ready.
//
//   auto m = photobackup::New({.logger = log, .db = db, .quota = quota, .pool_provisioned = ready,
//                              .drive_locked = locked, .notify = notify, .report_general_error = report});
//   store.SetFinalizeHook(m.get());
//   PX_ASSIGN_OR_RETURN(auto folder, m->CreateBackupFolder(ctx, user, "device-01", "Pixel"));
//   PX_ASSIGN_OR_RETURN(auto found, m->QueryFiles(ctx, user, "device-01", "", false, lookups));
//   m->Teardown();
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/drives/fileinfo.h"
#include "internal/fileupload/hooks.h"
#include "internal/model/user.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::photobackup {

// ---- Failures callers tell apart ----

// The device has no backup folder, or the named folder does not exist.
inline constexpr pellix::Sentinel kFolderNotFound{"folder not found", pellix::Kind::kNotFound};
// The named entry exists but is no folder (a link to a folder included).
inline constexpr pellix::Sentinel kNotAFolder{"not a folder", pellix::Kind::kInvalid};
// The caller has no personal drive on this console: no storage profile places one on a pool.
inline constexpr pellix::Sentinel kPersonalDriveUnavailable{"personal drive unavailable", pellix::Kind::kPermission};
// Drive encryption has locked the caller's personal drive.
inline constexpr pellix::Sentinel kPersonalDriveIsLocked{"personal drive is locked", pellix::Kind::kConflict};
// The pool has not room for its index database.
inline constexpr pellix::Sentinel kInsufficientStorage{"insufficient storage", pellix::Kind::kUnavailable};
// The manager has been torn down: no index database opens any more.
inline constexpr pellix::Sentinel kDBStopped{"photo backup db stopped", pellix::Kind::kUnavailable};
// The pool is not provisioned (yet, or any more).
inline constexpr pellix::Sentinel kPoolNotReady{"storage pool not ready", pellix::Kind::kUnavailable};
// A path to be hashed is no regular file.
inline constexpr pellix::Sentinel kNotAFile{"not a file", pellix::Kind::kInvalid};
// Organizing is refused while the folder's first scan runs.
inline constexpr pellix::Sentinel kInitialScanInProgress{"initial scan in progress; please try again after scan completes",
                                                     pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kOrganizeNotRunning{"organize not running", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kMediaAssetNotFound{"media-asset: not found", pellix::Kind::kNotFound};
// An operation whose implementation is not in this build.
inline constexpr pellix::Sentinel kNotImplemented{"not implemented", pellix::Kind::kInternal};

// ---- Values exchanged with the routes ----

// A device's preferences ("organizeEnabled").
struct DevicePreferences {
  bool organize_enabled = false;
  friend bool operator==(const DevicePreferences&, const DevicePreferences&) = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DevicePreferences& p);
DevicePreferences tag_invoke(const boost::json::value_to_tag<DevicePreferences>&, const boost::json::value& v);

// One lookup of QueryFiles: by checksum when `hash` is set, else by file name.
struct FileQuery {
  std::string filename;     // the name on the phone, with extension
  std::string hash;         // 16 lower-case hex digits (the index hash)
  std::int64_t mtime = 0;   // Unix seconds; 0 or less: times are not compared
  std::int64_t size = 0;    // always compared
};

// A file that answers a lookup.
struct FoundFile {
  drives::FileInfo info;
  std::string hash;      // the index hash
  std::string local_id;  // the client's id of the media, "" when the file has none
};

// One result map per lookup: in-drive path ("/<backup folder>/...") to the file.
using QueryResult = std::vector<std::map<std::string, FoundFile>>;

// What the drive files API shows of a file's photo attributes.
struct PhotoXattrs {
  std::string hash;                             // "" when unknown
  std::chrono::system_clock::time_point create_time{};  // epoch when unknown
};

// ---- Organize by date ----

enum class OrganizeRunStatus { kIdle, kInProgress, kCompleted, kFailed };
[[nodiscard]] std::string_view ToString(OrganizeRunStatus s);  // "idle", "inProgress", ...

struct OrganizeProgress {
  OrganizeRunStatus status = OrganizeRunStatus::kIdle;
  std::int64_t total_files = 0;
  std::int64_t processed_files = 0;
  std::int64_t moved_files = 0;
  std::int64_t skipped_files = 0;
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> finished_at;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const OrganizeProgress& p);

// ---- Live-photo media assets ----

inline constexpr std::string_view kAssetTypeLivePhoto = "ios_live_photo";
inline constexpr std::string_view kRoleStillPhoto = "still_photo";
inline constexpr std::string_view kRolePairedVideo = "paired_video";

// One member of an asset besides its still (a paired video).
struct AssetResource {
  std::string role;
  std::string path;  // absolute
  std::int64_t size = 0;
  friend bool operator==(const AssetResource&, const AssetResource&) = default;
};

struct Asset {
  std::string id;
  std::string type;          // "ios_live_photo"
  std::string primary_path;  // the still; "" when unknown or gone
  std::vector<AssetResource> resources;
  std::string state;         // "complete", "photo_only", "video_orphan"
};

// The asset a file belongs to, by its member attributes.
struct AssetIdentity {
  std::string asset_id;
  std::string role;
};
struct AssetMatch {
  Asset asset;
  std::string role;  // of the file looked up
};

struct StillUploadEvent {
  std::string pool_id;
  std::string asset_id;
  std::string still_path;
};
using PairedVideoUploadEvent = fileupload::PairedVideoUpload;

// ---- The manager ----

// Required: db, quota, pool_provisioned, drive_locked, notify, report_general_error (Check,
// when the manager is made); the others say what their absence means.
struct Options {
  pellix::logger::LoggerPtr logger;                // topic "photoBackup"; absent: nothing is logged
  std::shared_ptr<pellix::database::Service> db;   // the main database: owners of backup folders
  // The pools' free space, checked before an index database is opened.
  std::shared_ptr<tvdc::quota::Source> quota;
  // Whether the pool is provisioned (the pool-readiness manager's provision state).
  std::function<bool(const std::string& pool_id)> pool_provisioned;
  // Whether drive encryption has locked the drive.
  std::function<pellix::Result<bool>(const tvpath::DrivePath& drive)> drive_locked;
  // The user of an id with the applied storage profile; unset: loaded from `db`.
  std::function<pellix::Result<model::User>(const pellix::Context& ctx, const std::string& user_id)> user_lookup;
  // Capture-date tools: section "imagemeta" "path", "exiftool" "path", "ffmpeg" "ffprobePath";
  // an empty path: that tool is not run.
  std::string metaprobe_path;
  std::string exiftool_path;
  std::string ffprobe_path;
  // How long one run of those tools may take; past it the tool is killed and the file has
  // no date.
  std::chrono::milliseconds media_tool_deadline{std::chrono::seconds(30)};
  // A realtime notification to one user (event name, JSON body).
  std::function<void(const std::string& user_id, const std::string& name, const boost::json::value& body)> notify;
  // The process's analytics error report of a text.
  std::function<void(const std::string& message)> report_general_error;
  // Background tasks (indexing, scans, organizing, replay) running at once.
  std::size_t workers = 8;
  // Bytes one index transaction may gather before it is committed and a new one begun.
  std::size_t max_txn_bytes = 32 << 20;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("photobackup::Options", {PX_MEMBER(db), PX_MEMBER(quota), PX_MEMBER(pool_provisioned),
                                                           PX_MEMBER(drive_locked), PX_MEMBER(notify),
                                                           PX_MEMBER(report_general_error)});
  }
};

// Every operation is safe to call from any thread. Operations of a user take the user
// with the applied storage profile loaded; device ids are checked by the routes.
class Manager : public fileupload::FinalizeHook, public fileupload::UploadIndexer {
 public:
  ~Manager() override = default;

  // Cancels every background task, waits for them and closes the index databases; the
  // record operations fail with kDBStopped afterwards. Idempotent.
  virtual void Teardown() = 0;
  // The pool callbacks of the pool-readiness manager: a ready pool has its backup folders
  // registered, its rescans checked and the unfinished indexing of earlier runs
  // replayed; a pool that stops being ready has its scans, organizing and replay stopped
  // and its database closed.
  virtual void OnStoragePoolReady(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual void OnStoragePoolNotReady(const std::string& pool_id) = 0;

  // ---- Checksums and file attributes ----
  // Rehashes the file: index hash and creation time attributes; returns the file-info
  // value ("<hash>,<mtime>,<size>").
  [[nodiscard]] virtual pellix::Result<std::string> UpdateFileHash(const std::string& path) = 0;
  [[nodiscard]] virtual PhotoXattrs GetFilePhotoXattrs(const std::string& path) = 0;

  // ---- Backup folders ----
  [[nodiscard]] virtual pellix::Result<std::string> GetBackupFolder(const pellix::Context& ctx, const model::User& user,
                                                                    const std::string& device_id) = 0;
  // The name of the folder made: `name`, or "<name> (N)" when that was taken.
  [[nodiscard]] virtual pellix::Result<std::string> CreateBackupFolder(const pellix::Context& ctx,
                                                                       const model::User& user,
                                                                       const std::string& device_id,
                                                                       const std::string& name) = 0;
  [[nodiscard]] virtual pellix::Status ChangeBackupFolder(const pellix::Context& ctx, const model::User& user,
                                                          const std::string& device_id, const std::string& name) = 0;
  [[nodiscard]] virtual pellix::Result<bool> IsFirstScanReady(const pellix::Context& ctx, const model::User& user,
                                                              const std::string& device_id) = 0;

  // ---- Lookups ----
  // `sub_folder` is relative to the backup folder and normalised ("" for the folder itself).
  [[nodiscard]] virtual pellix::Result<QueryResult> QueryFiles(const pellix::Context& ctx, const model::User& user,
                                                               const std::string& device_id,
                                                               const std::string& sub_folder, bool recursive,
                                                               const std::vector<FileQuery>& lookups) = 0;

  // ---- Preferences ----
  [[nodiscard]] virtual pellix::Result<DevicePreferences> GetDevicePreferences(const pellix::Context& ctx,
                                                                              const model::User& user,
                                                                              const std::string& device_id) = 0;
  [[nodiscard]] virtual pellix::Status SetDevicePreferences(const pellix::Context& ctx, const model::User& user,
                                                            const std::string& device_id,
                                                            const DevicePreferences& prefs) = 0;

  // ---- Organize by date ----
  [[nodiscard]] virtual pellix::Result<OrganizeProgress> StartOrganize(const pellix::Context& ctx,
                                                                       const model::User& user,
                                                                       const std::string& device_id) = 0;
  [[nodiscard]] virtual pellix::Result<OrganizeProgress> GetOrganizeProgress(const pellix::Context& ctx,
                                                                             const model::User& user,
                                                                             const std::string& device_id) = 0;
  [[nodiscard]] virtual pellix::Status StopOrganize(const pellix::Context& ctx, const model::User& user,
                                                    const std::string& device_id) = 0;

  // ---- Live-photo media assets ----
  [[nodiscard]] virtual pellix::Status OnStillUploaded(const StillUploadEvent& event) = 0;
  [[nodiscard]] virtual std::optional<AssetIdentity> GetAssetIdentity(const std::string& path) = 0;
  [[nodiscard]] virtual std::optional<AssetMatch> LookupAssetByPath(const std::string& pool_id,
                                                                    const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Result<Asset> LookupAsset(const std::string& pool_id, const std::string& asset_id) = 0;
  [[nodiscard]] virtual pellix::Status OnStillMoved(const std::string& pool_id, const std::string& asset_id,
                                                    const std::string& old_path, const std::string& new_path) = 0;
  [[nodiscard]] virtual pellix::Status UpdateStillPrimaryPath(const std::string& pool_id, const std::string& asset_id,
                                                              const std::string& new_path) = 0;
  [[nodiscard]] virtual pellix::Status OnStillDeleted(const std::string& pool_id, const std::string& asset_id) = 0;
  [[nodiscard]] virtual pellix::Status ReconcileAssetFile(const std::string& pool_id, const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Status ReconcileAssetPool(const std::string& pool_id) = 0;
};

[[nodiscard]] std::unique_ptr<Manager> New(Options options);

}  // namespace tavix::photobackup
