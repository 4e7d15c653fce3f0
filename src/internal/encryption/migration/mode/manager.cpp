#include <atomic>
#include <filesystem>
#include <mutex>

#include "internal/encryption/migration/mode/mode.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {
namespace {

enum class ListState { kSet, kUnset };

using ModeAnswer = std::pair<Mode, std::optional<pellix::Error>>;

ModeAnswer Answer(std::string_view mode) { return {Mode(mode), std::nullopt}; }
ModeAnswer Answer(std::string_view mode, pellix::Error err) { return {Mode(mode), std::move(err)}; }

std::string IDs(const IDSet& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : " ") + tvorm::ToString(id);
  return "[" + out + "]";
}
std::string IDs(const DriveIDMap& m) { return "{Personal:" + IDs(m.personal) + " Shared:" + IDs(m.shared) + "}"; }
std::string IDs(const std::map<Uuid, IDSet>& m) {
  std::string out;
  for (const auto& [drive, ids] : m) out += (out.empty() ? "" : " ") + tvorm::ToString(drive) + ":" + IDs(ids);
  return "map[" + out + "]";
}
std::string IDs(const DriveIDSnapshotIDMap& m) {
  return "{Personal:" + IDs(m.personal) + " Shared:" + IDs(m.shared) + "}";
}

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(OperationCenterPtr center, std::shared_ptr<pellix::database::Service> db, std::string list_path,
              pellix::logger::LoggerPtr logger)
      : center_(std::move(center)), db_(std::move(db)), list_path_(std::move(list_path)), logger_(std::move(logger)) {}

  // --- the operation center ---------------------------------------------------------
  pellix::Result<Drive> GetOp(const std::string& drive_path) override { return center_->GetOp(drive_path); }
  pellix::Status RegisterOp(const std::string& drive_path, std::string_view op) override {
    return center_->RegisterOp(drive_path, op);
  }
  void Start(const std::string& pool_id, const std::vector<StartOption>& options) override {
    center_->Start(pool_id, options);
  }
  void Stop(const std::string& pool_id) override { center_->Stop(pool_id); }
  void UnregisterOp(const std::string& drive_path) override { center_->UnregisterOp(drive_path); }

  // --- set-up -----------------------------------------------------------------------
  pellix::Status Init(const std::string& pool_id, const std::vector<Uuid>& personal_drive_ids,
                      const std::vector<Uuid>& shared_drive_ids,
                      const std::vector<model::PersonalDriveSnapshot>& pd_snapshots,
                      const std::map<Uuid, Uuid>& user_to_profile,
                      const std::vector<model::SharedDriveSnapshot>& sd_snapshots) override {
    std::lock_guard lock(mu_);
    auto read = ReadModeList(ListPath(pool_id));
    if (read) {
      drives_[pool_id] = std::move(read->hybrid_mode_drives);
      snapshots_[pool_id] = std::move(read->hybrid_mode_snapshots);
      states_[pool_id] = ListState::kSet;
      logger_->Info("mode list of storage pool {} already exists, no need to init one", pool_id);
      return pellix::Ok();
    }
    if (!pellix::Is(read.error(), kErrMigrationListNotSet)) {
      return pellix::Fail(pellix::Wrap(std::move(read).error(), "get mode list"));
    }
    states_[pool_id] = ListState::kUnset;
    drives_.erase(pool_id);
    snapshots_.erase(pool_id);
    logger_->Info("encryption mode list of storage pool {} not found, create one", pool_id);
    ModeList list;
    list.hybrid_mode_drives.personal.insert(personal_drive_ids.begin(), personal_drive_ids.end());
    list.hybrid_mode_drives.shared.insert(shared_drive_ids.begin(), shared_drive_ids.end());
    logger_->Info("hybrid mode drives of storage pool {}: {}", pool_id, IDs(list.hybrid_mode_drives));
    for (const auto& s : pd_snapshots) {
      auto it = user_to_profile.find(s.user_id);
      list.hybrid_mode_snapshots.personal[it == user_to_profile.end() ? Uuid{} : it->second].insert(s.id);
    }
    for (const auto& s : sd_snapshots) list.hybrid_mode_snapshots.shared[s.shared_drive_id].insert(s.id);
    logger_->Debug("hybrid mode snapshots of storage pool {}: {}", pool_id, IDs(list.hybrid_mode_snapshots));
    if (auto st = WriteModeList(ListPath(pool_id), list); !st) {
      logger_->Error("write mode list of storage pool {}: {}", pool_id, st.error());
      return pellix::Fail(pellix::Join({std::move(st).error(), pellix::Error(kErrMigrationListNotSet)}));
    }
    drives_[pool_id] = std::move(list.hybrid_mode_drives);
    snapshots_[pool_id] = std::move(list.hybrid_mode_snapshots);
    states_[pool_id] = ListState::kSet;
    logger_->Info("init mode list of storage pool {} successfully", pool_id);
    return pellix::Ok();
  }

  void OnStoragePoolRemoved(const std::string& pool_id) override {
    std::lock_guard lock(mu_);
    states_.erase(pool_id);
    drives_.erase(pool_id);
    snapshots_.erase(pool_id);
    center_->Stop(pool_id);
  }

  // --- modes ------------------------------------------------------------------------
  std::pair<std::string, std::optional<pellix::Error>> GetDriveEncryptionMode(const std::string& path) override {
    auto e = GetEntityByPath(*db_, path);
    if (!e) return Answer(kModePassphrase, std::move(e).error());
    return ModeOf(*e);
  }

  ModeAnswer GetPersonalDriveSnapshotEncryptionMode(const Uuid& drive_id, const Uuid& snapshot_id) override {
    return SnapshotMode(true, drive_id, snapshot_id);
  }
  ModeAnswer GetSharedDriveSnapshotEncryptionMode(const Uuid& drive_id, const Uuid& snapshot_id) override {
    return SnapshotMode(false, drive_id, snapshot_id);
  }

  // --- queries ----------------------------------------------------------------------
  pellix::Result<DriveIDMap> GetHybridModeDrives() override {
    std::lock_guard lock(mu_);
    DriveIDMap out;
    for (const auto& [_, m] : drives_) {
      out.personal.insert(m.personal.begin(), m.personal.end());
      out.shared.insert(m.shared.begin(), m.shared.end());
    }
    return out;
  }

  pellix::Result<DriveIDSnapshotIDMap> GetHybridModeSnapshots() override {
    std::lock_guard lock(mu_);
    DriveIDSnapshotIDMap out;
    for (const auto& [_, m] : snapshots_) {
      for (const auto& [drive, ids] : m.personal) out.personal[drive] = ids;
      for (const auto& [drive, ids] : m.shared) out.shared[drive] = ids;
    }
    return out;
  }

  pellix::Result<DriveIDMap> GetStoragePoolHybridModeDrives(const std::string& pool_id) override {
    std::lock_guard lock(mu_);
    auto it = drives_.find(pool_id);
    if (it == drives_.end()) return pellix::Fail(kErrNotInit);
    return it->second;
  }

  pellix::Result<bool> IsMigrationCompleted(const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(auto list, ReadModeList(ListPath(pool_id)));
    return list.hybrid_mode_drives.personal.empty() && list.hybrid_mode_drives.shared.empty();
  }

  // --- removing hybrid entries -------------------------------------------------------
  pellix::Status UnsetHybridMode(const std::string& path) override {
    auto e = GetEntityByPath(*db_, path);
    if (!e) return pellix::Fail(pellix::Wrap(std::move(e).error(), "get entity"));
    switch (e->type) {
      case EntityType::kPersonalDrive: return UnsetHybridModeForPersonalDrive(e->storage_pool_id, e->drive_id);
      case EntityType::kSharedDrive: return UnsetHybridModeForSharedDrive(e->storage_pool_id, e->drive_id);
      case EntityType::kPersonalDriveSnapshot:
        return UnsetHybridModeForPersonalDriveSnapshot(e->storage_pool_id, e->drive_id, e->snapshot_id);
      case EntityType::kSharedDriveSnapshot:
        return UnsetHybridModeForSharedDriveSnapshot(e->storage_pool_id, e->drive_id, e->snapshot_id);
    }
    return pellix::Fail(kErrInvalidEntity);
  }

  pellix::Status UnsetHybridModeForPersonalDrive(const std::string& pool_id, const Uuid& drive_id) override {
    return UnsetDrive(pool_id, drive_id, true);
  }
  pellix::Status UnsetHybridModeForSharedDrive(const std::string& pool_id, const Uuid& drive_id) override {
    return UnsetDrive(pool_id, drive_id, false);
  }
  pellix::Status UnsetHybridModeForPersonalDriveSnapshot(const std::string& pool_id, const Uuid& drive_id,
                                                         const Uuid& snapshot_id) override {
    return UnsetSnapshot(pool_id, drive_id, snapshot_id, true);
  }
  pellix::Status UnsetHybridModeForSharedDriveSnapshot(const std::string& pool_id, const Uuid& drive_id,
                                                       const Uuid& snapshot_id) override {
    return UnsetSnapshot(pool_id, drive_id, snapshot_id, false);
  }

  pellix::Status UnsetHybridModeForDelPersonalDrive(const Uuid& drive_id) override {
    std::lock_guard lock(mu_);
    for (auto& [pool_id, m] : drives_) {
      if (m.personal.erase(drive_id) == 0) continue;
      if (auto st = WriteLocked(pool_id); !st) {
        m.personal.insert(drive_id);
        return st;
      }
      return pellix::Ok();
    }
    return pellix::Ok();
  }

  // --- snapshot takes and restores -------------------------------------------------
  pellix::Result<ReleaseFn> RegisterTakeDriveSnapshot(const std::string& drive_path,
                                                      const std::string& snapshot_id) override {
    PX_TRY(center_->RegisterOp(drive_path, kOpSnapshotTaking));
    ReleaseFn release = Release(drive_path);
    auto fail = [&](pellix::Error err) -> pellix::Result<ReleaseFn> {
      release();
      return pellix::Fail(std::move(err));
    };
    auto [mode, err] = GetDriveEncryptionMode(drive_path);
    if (err) return fail(std::move(*err));
    if (mode == kModeHybrid) {
      auto e = GetEntityByPath(*db_, drive_path);
      if (!e) return fail(std::move(e).error());
      auto sid = tvorm::ParseUuid(snapshot_id);
      if (!sid) return fail(pellix::Wrap(std::move(sid).error(), "snapshot id"));
      std::lock_guard lock(mu_);
      auto& snaps = snapshots_[e->storage_pool_id];
      (e->Personal() ? snaps.personal : snaps.shared)[e->drive_id].insert(*sid);
      if (auto st = WriteLocked(e->storage_pool_id); !st) return fail(std::move(st).error());
    }
    return release;
  }

  pellix::Result<ReleaseFn> RegisterRestoreFromSnapshot(const std::string& drive_path,
                                                        const std::string& snapshot_id) override {
    PX_TRY(center_->RegisterOp(drive_path, kOpSnapshotRestoring));
    ReleaseFn release = Release(drive_path);
    auto fail = [&](pellix::Error err) -> pellix::Result<ReleaseFn> {
      release();
      return pellix::Fail(std::move(err));
    };
    auto [drive_mode, drive_err] = GetDriveEncryptionMode(drive_path);
    if (drive_err && !pellix::Is(*drive_err, kErrMigrationListNotSet)) return fail(std::move(*drive_err));
    auto e = GetEntityByPath(*db_, drive_path);
    if (!e) return fail(std::move(e).error());
    auto sid = tvorm::ParseUuid(snapshot_id);
    if (!sid) return fail(pellix::Wrap(std::move(sid).error(), "snapshot id"));
    auto [snap_mode, snap_err] = SnapshotMode(e->Personal(), e->drive_id, *sid);
    if (snap_err && !pellix::Is(*snap_err, kErrMigrationListNotSet)) return fail(std::move(*snap_err));
    if (snap_mode == kModeHybrid && drive_mode == kModePassphrase) return fail(kErrHybridSnapshotToPassphraseDrive);
    return release;
  }

 private:
  std::string ListPath(const std::string& pool_id) const {
    return tvpath::GetServicePathByStoragePoolID(pool_id).String() + "/" + list_path_;
  }

  // The release of a hold: it gives the hold back once, however often it is called, so a
  // second call never frees a later hold of someone else.
  ReleaseFn Release(const std::string& drive_path) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [center = center_, drive_path, done] {
      if (!done->exchange(true)) center->UnregisterOp(drive_path);
    };
  }

  ModeAnswer ModeOf(const Entity& e) {
    switch (e.type) {
      case EntityType::kPersonalDrive: return DriveMode(e.storage_pool_id, e.drive_id, true);
      case EntityType::kSharedDrive: return DriveMode(e.storage_pool_id, e.drive_id, false);
      case EntityType::kPersonalDriveSnapshot: return SnapshotMode(true, e.drive_id, e.snapshot_id);
      case EntityType::kSharedDriveSnapshot: return SnapshotMode(false, e.drive_id, e.snapshot_id);
    }
    return Answer(kModePassphrase, pellix::Error(kErrInvalidEntity));
  }

  // The answer for a pool without its lists in memory.
  ModeAnswer NotLoaded(const std::string& pool_id) const {
    auto it = states_.find(pool_id);
    if (it != states_.end() && it->second == ListState::kUnset) {
      return Answer(kModeHybrid, pellix::Error(kErrMigrationListNotSet));
    }
    return Answer(kModePassphrase, pellix::Error(kErrNotInit));
  }

  ModeAnswer DriveMode(const std::string& pool_id, const Uuid& drive_id, bool personal) {
    std::lock_guard lock(mu_);
    auto it = drives_.find(pool_id);
    if (it == drives_.end()) return NotLoaded(pool_id);
    const auto& set = personal ? it->second.personal : it->second.shared;
    return Answer(set.contains(drive_id) ? kModeHybrid : kModePassphrase);
  }

  ModeAnswer SnapshotMode(bool personal, const Uuid& drive_id, const Uuid& snapshot_id) {
    const auto ctx = pellix::Context::Background();
    auto pool = personal ? utils::GetStoragePoolIDByStorageProfileID(ctx, *db_, drive_id)
                         : utils::GetStoragePoolIDBySharedDriveID(ctx, *db_, drive_id);
    if (!pool) return Answer(kModePassphrase, std::move(pool).error());
    std::lock_guard lock(mu_);
    auto it = snapshots_.find(*pool);
    if (it == snapshots_.end()) return NotLoaded(*pool);
    const auto& by_drive = personal ? it->second.personal : it->second.shared;
    auto set = by_drive.find(drive_id);
    return Answer(set != by_drive.end() && set->second.contains(snapshot_id) ? kModeHybrid : kModePassphrase);
  }

  pellix::Status UnsetDrive(const std::string& pool_id, const Uuid& drive_id, bool personal) {
    std::lock_guard lock(mu_);
    auto it = drives_.find(pool_id);
    if (it == drives_.end()) return pellix::Fail(kErrNotInit);
    auto& set = personal ? it->second.personal : it->second.shared;
    const bool had = set.erase(drive_id) > 0;
    auto st = WriteLocked(pool_id);
    if (!st && had) set.insert(drive_id);
    return st;
  }

  pellix::Status UnsetSnapshot(const std::string& pool_id, const Uuid& drive_id, const Uuid& snapshot_id,
                               bool personal) {
    std::lock_guard lock(mu_);
    auto it = snapshots_.find(pool_id);
    if (it == snapshots_.end()) return pellix::Fail(kErrNotInit);
    auto& by_drive = personal ? it->second.personal : it->second.shared;
    auto set = by_drive.find(drive_id);
    if (set == by_drive.end()) return pellix::Ok();
    const bool had = set->second.erase(snapshot_id) > 0;  // an emptied set stays
    auto st = WriteLocked(pool_id);
    if (!st && had) set->second.insert(snapshot_id);
    return st;
  }

  // Writes the pool's in-memory lists; the caller holds mu_.
  pellix::Status WriteLocked(const std::string& pool_id) {
    ModeList list;
    if (auto d = drives_.find(pool_id); d != drives_.end()) list.hybrid_mode_drives = d->second;
    if (auto s = snapshots_.find(pool_id); s != snapshots_.end()) list.hybrid_mode_snapshots = s->second;
    return WriteModeList(ListPath(pool_id), list);
  }

  OperationCenterPtr center_;
  std::shared_ptr<pellix::database::Service> db_;
  std::string list_path_;
  pellix::logger::LoggerPtr logger_;

  std::mutex mu_;
  std::map<std::string, ListState> states_;
  std::map<std::string, DriveIDMap> drives_;
  std::map<std::string, DriveIDSnapshotIDMap> snapshots_;
};

}  // namespace

pellix::Result<ManagerPtr> New(OperationCenterPtr center, std::shared_ptr<pellix::database::Service> db,
                               std::string list_path, pellix::logger::LoggerPtr logger) {
  if (!center || !db) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "mode manager: missing collaborator"));
  const std::filesystem::path rel(list_path);
  bool escapes = rel.empty() || rel.is_absolute() || !rel.has_filename();
  for (const auto& part : rel) escapes = escapes || part == "..";
  if (escapes) {
    return pellix::Fail(pellix::Errorf("encryption.migration.listPath: {:?} is no relative file path inside the "
                                       "pool's service directory",
                                       list_path));
  }
  return ManagerPtr(std::make_shared<ManagerImpl>(std::move(center), std::move(db), rel.lexically_normal().string(),
                                                  logger ? std::move(logger) : pellix::logger::Discard()));
}

}  // namespace tavix::encryption::migration::mode
