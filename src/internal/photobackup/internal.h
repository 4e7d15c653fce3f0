// The photo backup manager's implementation, shared by the files that build its parts:
//   manager.cpp        lifetime, pool callbacks, background tasks, backup-folder registry
//   index.cpp, store.cpp, records.cpp   the pools' index databases and their records
//   attrs.cpp, hash.cpp                 attributes, checksums, the per-file hash cache
//   upload.cpp         upload indexing, device preferences, waiting for pending uploads
//   folders.cpp        backup folders of devices
//   query.cpp          file lookups
//   pending.cpp        pending-index markers, the pending set and replay after restarts
//   scan_registry.cpp  the registry of running folder scans
//   scan.cpp           folder scans and their statistics
//   creation_time.cpp  media creation times
//   organize.cpp       organizing backup folders by date
//   livephoto.cpp      live-photo media assets
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/photobackup/attrs.h"
#include "internal/photobackup/index.h"
#include "internal/photobackup/photobackup.h"
#include "pellix/context.h"
#include "pellix/executor/executor.h"
#include "pellix/thread/key_locks.h"

namespace tavix::photobackup {

// Work that would be lost at shutdown was not begun; the marker stays for the next start.
inline constexpr pellix::Sentinel kShuttingDownMarkerKept{"shutting down, marker kept"};
// A marker whose replay must wait (owner unknown, drive locked, folder not registered).
inline constexpr pellix::Sentinel kReplayDeferred{"replay deferred"};

// A signal released once; waiters wait for the release or a deadline.
class Signal {
 public:
  void Release();
  [[nodiscard]] bool Released() const;
  // True when released before `deadline` (or the context's end).
  bool WaitUntil(const pellix::Context& ctx, std::chrono::steady_clock::time_point deadline) const;
  // Waits for the release alone.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool released_ = false;
};
using SignalPtr = std::shared_ptr<Signal>;

// The registered backup folders: full path to owner and devices. A device belongs to at
// most one folder.
class BackupPaths {
 public:
  struct Match {
    std::string folder;  // as registered; "" when nothing matched
    std::string user_id;
    std::vector<std::string> devices;
  };
  void AddDeviceID(const std::string& path, const std::string& user_id, const std::string& device_id);
  void RemoveDeviceID(const std::string& path, const std::string& device_id);
  // The folder holding `path` (itself or below it, compared after lexical cleaning).
  [[nodiscard]] Match Get(const std::string& path) const;

 private:
  struct Data {
    std::string user_id;
    std::set<std::string> devices;
  };
  mutable std::mutex mu_;  // guards paths_
  std::map<std::string, Data> paths_;
};

// Uploads of each backup folder still being indexed.
class PendingSet {
 public:
  PendingSet(pellix::logger::LoggerPtr log, std::function<std::chrono::system_clock::time_point()> now);
  void Add(const std::string& folder, const std::string& upload_id);
  void Done(const std::string& upload_id);
  // The folder's change signal, released when one of its uploads leaves the set.
  [[nodiscard]] SignalPtr Changes(const std::string& folder);
  // The waiters of the folder's uploads; those pending for more than 5 minutes are evicted.
  [[nodiscard]] std::vector<SignalPtr> Snapshot(const std::string& folder);
  [[nodiscard]] bool Contains(const std::string& upload_id) const;
  std::function<void()> snapshot_hook;  // run after every Snapshot (tests)

 private:
  void DoneLocked(const std::string& upload_id);

  pellix::logger::LoggerPtr log_;
  std::function<std::chrono::system_clock::time_point()> now_;
  mutable std::mutex mu_;  // guards the maps below
  std::map<std::string, std::map<std::string, SignalPtr>> by_path_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, std::chrono::system_clock::time_point> added_;
  std::map<std::string, SignalPtr> changed_;
};

// The running folder scans, at most one per folder.
class ScanningHandler {
 public:
  struct Registered {
    pellix::Context ctx = pellix::Context::Background();
    SignalPtr finish;  // released by Finish
  };
  // Nothing when the folder has a scan already.
  [[nodiscard]] std::optional<Registered> Create(const pellix::Context& parent, const std::string& folder,
                                                 bool first_scan);
  void WaitForFirstScan(const std::string& folder);
  [[nodiscard]] bool FirstScanReady(const std::string& folder);
  // The end of the scan that `finish` belongs to: its entry (when still its own) is
  // removed with its context cancelled, and `finish` is released, also when an abort
  // removed the entry before.
  void Destroy(const std::string& folder, const SignalPtr& finish);
  // True when a first scan runs (left alone); a rescan is cancelled and false returned.
  [[nodiscard]] bool AbortIfNotFirstScan(const std::string& folder);
  // Cancels the scans under the prefix ("" for all) and waits for them to end.
  void AbortByPrefix(const std::string& prefix);

 private:
  struct Control {
    bool first_scan = false;
    pellix::Context ctx = pellix::Context::Background();
    pellix::CancelFunc cancel;
    SignalPtr finish;
  };
  std::mutex mu_;  // guards ctrl_
  std::map<std::string, Control> ctrl_;
};

class ScanStats;     // scanstats.h
struct OrganizeTask;  // organize.cpp
struct WalkEntry;     // walk.h

// A file's checksum, time and size from its file-info attribute (recomputed when stale)
// and its creation time.
struct HashedFile {
  std::string hash;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  CreateTime create_time{};  // epoch when unknown
};

class PhotoBackup final : public Manager {
 public:
  explicit PhotoBackup(Options options);
  ~PhotoBackup() override;

  // ---- Manager ----
  void Teardown() override;
  void OnStoragePoolReady(const pellix::Context& ctx, const std::string& pool_id) override;
  void OnStoragePoolNotReady(const std::string& pool_id) override;
  pellix::Result<std::string> UploadChecksum(const std::string& path) override;
  pellix::Result<std::string> UpdateFileHash(const std::string& path) override;
  PhotoXattrs GetFilePhotoXattrs(const std::string& path) override;
  bool BeforeFinalize(const fileupload::FinalizeEvent& event) override;
  void AbortFinalize(const std::string& upload_id, const std::string& final_path) override;
  void DropPendingIndex(const std::string& upload_id, const std::string& path) override;
  bool IsPhotoBackupPath(const std::string& path) override;
  void OnFileUploadAsync(const fileupload::LandedUpload& upload) override;
  pellix::Result<std::string> GetBackupFolder(const pellix::Context& ctx, const model::User& user,
                                              const std::string& device_id) override;
  pellix::Result<std::string> CreateBackupFolder(const pellix::Context& ctx, const model::User& user,
                                                 const std::string& device_id, const std::string& name) override;
  pellix::Status ChangeBackupFolder(const pellix::Context& ctx, const model::User& user, const std::string& device_id,
                                    const std::string& name) override;
  pellix::Result<bool> IsFirstScanReady(const pellix::Context& ctx, const model::User& user,
                                        const std::string& device_id) override;
  pellix::Result<QueryResult> QueryFiles(const pellix::Context& ctx, const model::User& user,
                                         const std::string& device_id, const std::string& sub_folder, bool recursive,
                                         const std::vector<FileQuery>& lookups) override;
  pellix::Result<DevicePreferences> GetDevicePreferences(const pellix::Context& ctx, const model::User& user,
                                                         const std::string& device_id) override;
  pellix::Status SetDevicePreferences(const pellix::Context& ctx, const model::User& user,
                                      const std::string& device_id, const DevicePreferences& prefs) override;
  // organize.cpp
  pellix::Result<OrganizeProgress> StartOrganize(const pellix::Context& ctx, const model::User& user,
                                                 const std::string& device_id) override;
  pellix::Result<OrganizeProgress> GetOrganizeProgress(const pellix::Context& ctx, const model::User& user,
                                                       const std::string& device_id) override;
  pellix::Status StopOrganize(const pellix::Context& ctx, const model::User& user,
                              const std::string& device_id) override;
  // livephoto.cpp
  pellix::Status OnStillUploaded(const StillUploadEvent& event) override;
  pellix::Status OnPairedVideoUploaded(const PairedVideoUploadEvent& event) override;
  std::optional<AssetIdentity> GetAssetIdentity(const std::string& path) override;
  std::optional<AssetMatch> LookupAssetByPath(const std::string& pool_id, const std::string& path) override;
  pellix::Result<Asset> LookupAsset(const std::string& pool_id, const std::string& asset_id) override;
  pellix::Status OnStillMoved(const std::string& pool_id, const std::string& asset_id, const std::string& old_path,
                              const std::string& new_path) override;
  pellix::Status UpdateStillPrimaryPath(const std::string& pool_id, const std::string& asset_id,
                                        const std::string& new_path) override;
  pellix::Status OnStillDeleted(const std::string& pool_id, const std::string& asset_id) override;
  pellix::Status ReconcileAssetFile(const std::string& pool_id, const std::string& path) override;
  pellix::Status ReconcileAssetPool(const std::string& pool_id) override;

  // ---- Shared inside the package ----

  // Runs fn on a background task counted until Teardown; fails once the manager stops.
  [[nodiscard]] pellix::Status Spawn(std::string what, std::function<void(const pellix::Context&)> fn);
  // The manager's lifetime context: done once Teardown began.
  [[nodiscard]] const pellix::Context& Lifetime() const { return lifetime_; }
  [[nodiscard]] const pellix::logger::LoggerPtr& Log() const { return log_; }
  [[nodiscard]] const Options& Opts() const { return o_; }
  [[nodiscard]] IndexDB& DB() { return db_; }
  [[nodiscard]] BackupPaths& Paths() { return backup_paths_; }
  [[nodiscard]] PendingSet& Pending() { return pending_; }
  [[nodiscard]] ScanningHandler& Scans() { return scans_; }
  [[nodiscard]] const std::string& InstanceID() const { return instance_id_; }

  // The user's id in canonical text, and the pool of the applied storage profile ("").
  [[nodiscard]] static std::string UserID(const model::User& user);
  [[nodiscard]] static std::string PoolOf(const model::User& user);

  // folders.cpp
  [[nodiscard]] pellix::Result<tvpath::DrivePathPtr> PersonalDrivePath(const model::User& user);
  [[nodiscard]] pellix::Result<tvpath::DriveFilePath> DriveRoot(const model::User& user);
  [[nodiscard]] pellix::Result<bool> IsDriveLocked(const model::User& user);
  [[nodiscard]] pellix::Status EnsureDriveUnlocked(const model::User& user);
  // The device's backup folder (record checked against the folder's attribute, else searched).
  [[nodiscard]] pellix::Result<tvpath::DriveFilePath> FindBackupFolder(const pellix::Context& ctx,
                                                                      const model::User& user,
                                                                      const std::string& device_id);
  [[nodiscard]] pellix::Result<tvpath::DriveFilePath> SearchBackupFolderAndDisableOrganizeIfNotFound(
      const pellix::Context& ctx, const model::User& user, const tvpath::DriveFilePath& root,
      const std::string& device_id);
  [[nodiscard]] pellix::Result<tvpath::DriveFilePath> SearchBackupFolder(const pellix::Context& ctx,
                                                                        const tvpath::DriveFilePath& root,
                                                                        const std::string& user_id,
                                                                        const std::string& device_id);

  // hash.cpp
  // Hashes the file (XXH64 alone), writes its file-info attribute and returns the value.
  [[nodiscard]] pellix::Result<std::string> WriteFileHash(const std::string& path);
  // Writes a capture date just read, unless the manager stopped meanwhile (the tools were
  // cut short then, and the file keeps what it had).
  [[nodiscard]] pellix::Status StoreCreateTime(const std::string& path, CreateTime t);
  [[nodiscard]] pellix::Result<HashedFile> GetOrUpdateFileHash(const std::string& path, std::int64_t mtime,
                                                               std::int64_t size, ScanStats* stats);

  // upload.cpp
  [[nodiscard]] pellix::Status IndexUploadedFile(const fileupload::LandedUpload& upload);
  // Waits (at most 10 s) for the folder's pending uploads while `still_missing` is not
  // empty, running `lookup` at once and after every change.
  [[nodiscard]] pellix::Status WaitForPendingHashes(
      const pellix::Context& ctx, const std::string& folder, const std::string& device_id,
      const std::function<pellix::Status()>& lookup, const std::function<std::size_t()>& still_missing);

  // pending.cpp
  void StartPendingReplay(const std::string& pool_id);
  void TriggerPendingReplayForUser(const model::User* user);
  void AbortPendingReplay(const std::string& pool_id);

  // scan.cpp
  [[nodiscard]] pellix::Status ScanFileHash(const tvpath::DriveFilePath& folder, const model::User& user,
                                            const std::string& device_id, bool first_scan);
  void CheckLastScan(const tvpath::DriveFilePath& folder, const model::User& user, const std::string& device_id);
  // A ready pool: registers its backup folders, then starts its replay.
  void CheckDatabase(const pellix::Context& ctx, const std::string& pool_id);

  // creation_time.cpp: the capture date of a photo or video, the epoch when unknown.
  [[nodiscard]] CreateTime MediaCreationTime(const pellix::Context& ctx, const std::string& path, ScanStats* stats);

  // organize.cpp
  [[nodiscard]] bool IsOrganizeInProgress(const std::string& folder);
  void AbortOrganizeByPrefix(const std::string& prefix);
  // One run over the folder, on its own task; then the notifier of its progress.
  void OrganizeFiles(OrganizeTask& task, const tvpath::DriveFilePath& folder, const model::User& user);
  // Moves one file of the run into its year and month folder; false when it stays.
  [[nodiscard]] bool OrganizeOne(const pellix::Context& ctx, const std::string& folder, const WalkEntry& e,
                                 const std::string& pool_id, const std::vector<BackupFolderEntry>& owners);
  void SendOrganizeNotifications(const pellix::Context& ctx, const std::string& user_id, const std::string& device_id,
                                 OrganizeTask& task);

  // livephoto.cpp
  [[nodiscard]] pellix::thread::KeyLocks::Held LockAsset(const std::string& pool_id, const std::string& asset_id);

  // The clock of the pending set and of replay (replaceable in tests).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Tests: the pool's replay state (checked, retry), and forgetting it.
  [[nodiscard]] std::pair<bool, bool> GetReplayStateForTest(const std::string& pool_id) {
    auto s = GetReplayPoolState(pool_id);
    return {s.checked, s.retry};
  }
  void ResetReplayStateForTest(const std::string& pool_id) { SetReplayPoolState(pool_id, {}); }
  // Tests: the assets that have a lock entry.
  [[nodiscard]] std::size_t AssetLockCountForTest() const { return asset_locks_.Size(); }
  // Tests: what replay runs in place of indexing a marker's file.
  std::function<pellix::Status(const fileupload::LandedUpload&)> replay_index_hook;

 private:
  friend class PhotoBackupPeer;  // tests

  // folders.cpp
  struct Taken;
  [[nodiscard]] std::optional<Taken> TakeDeviceOff(const std::string& root_path, const std::vector<std::string>& names,
                                                   const std::string& device_id, const std::string& keep,
                                                   std::string_view op,
                                                   const std::function<void(const std::string&)>& kept);
  void GiveBack(const std::optional<Taken>& taken, std::string_view op);
  // upload.cpp
  void IndexAndLog(const fileupload::LandedUpload& upload);
  [[nodiscard]] pellix::Status IndexMediaAsset(const fileupload::LandedUpload& upload);
  [[nodiscard]] pellix::Status CommitUploadHash(const fileupload::LandedUpload& upload, bool asset_failed,
                                                CreateTime create_time);
  // pending.cpp
  struct ReplayPoolState {
    bool checked = false;
    bool retry = false;
  };
  [[nodiscard]] std::vector<std::string> LoadPendingIndex(const std::string& pool_id);
  [[nodiscard]] bool ReplayPendingIndex(const std::string& pool_id);
  [[nodiscard]] pellix::Status ReplayOne(const std::string& pool_id, const PendingIndexEntry& e);
  [[nodiscard]] pellix::Status ReplayOneRecovered(const std::string& pool_id, const PendingIndexEntry& e);
  [[nodiscard]] pellix::Status ReplayFailed(const std::string& pool_id, const pellix::Error& err,
                                            PendingIndexEntry e);
  [[nodiscard]] pellix::Status ReplayPanicked(const std::string& pool_id, const std::string& what,
                                              PendingIndexEntry e);
  [[nodiscard]] pellix::Status DropPendingMarker(const std::string& pool_id, const std::string& upload_id);
  [[nodiscard]] pellix::Result<model::User> LookupUser(const std::string& user_id);
  [[nodiscard]] bool ReplayAborted(const std::string& pool_id);
  void SetReplayPoolState(const std::string& pool_id, ReplayPoolState s);
  [[nodiscard]] ReplayPoolState GetReplayPoolState(const std::string& pool_id);

  Options o_;
  pellix::logger::LoggerPtr log_;
  IndexDB db_;
  pellix::Context lifetime_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  std::atomic<bool> torn_down_{false};
  std::mutex device_id_xattr_mu_;  // serialises rewrites of device-id attributes
  BackupPaths backup_paths_;
  PendingSet pending_;
  ScanningHandler scans_;
  std::string instance_id_;

  // organize.cpp
  std::mutex organize_task_mu_;  // guards organize_tasks_
  std::map<std::string, std::shared_ptr<OrganizeTask>> organize_tasks_;
  // livephoto.cpp
  pellix::thread::KeyLocks asset_locks_;  // one per live-photo asset being changed

  // pending.cpp
  std::mutex replay_mu_;  // guards the three maps below
  std::set<std::string> replaying_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> replay_abort_;
  std::map<std::string, ReplayPoolState> replay_pools_;

  // Last: stopped and joined before anything above goes away.
  std::unique_ptr<pellix::executor::Pool> pool_;
  std::unique_ptr<pellix::executor::TaskGroup> tasks_;
};

}  // namespace tavix::photobackup
