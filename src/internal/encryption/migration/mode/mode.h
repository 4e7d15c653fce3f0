// The encryption mode registry: which encrypted drives, and which of their snapshots,
// are still in the older "hybrid" mode on each storage pool; everything else is in
// "passphrase" mode. Each pool keeps its record in a mode list file below its service
// directory (the configured relative path), loaded into memory when the pool is set up
// (Init) and rewritten, whole and by rename, on every change.
//
// The registry carries the per-drive operation center (opcenter.h) and offers its
// operations as its own; it also brackets snapshot takes and restores: a take of a hybrid
// drive records the new snapshot as hybrid, and a hybrid snapshot is never restored onto
// a drive that is already in passphrase mode.
//
//   auto mgr = mode::New(mode::NewOperationCenter(log), db, ".encryption/mode_list.json", log);
//   PX_TRY(mgr->Init(pool, personal_ids, shared_ids, pd_snapshots, user_profiles, sd_snapshots));
//   mgr->Start(pool);
//   PX_ASSIGN_OR_RETURN(auto release, mgr->RegisterTakeDriveSnapshot(drive_path, snapshot_id));
//   ... take ...; release();
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/encryption/migration/mode/opcenter.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/model/snapshot.h"
#include "internal/snapshot/task/tasks.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::encryption::migration::mode {

using model::Uuid;

using Mode = std::string;
inline constexpr std::string_view kModeHybrid = "hybrid";
inline constexpr std::string_view kModePassphrase = "passphrase";

// A pool without a loaded list: none exists (or it cannot be read as one), or creating one
// failed. Drives of such a pool answer "hybrid" together with this error.
inline constexpr const pellix::Sentinel& kErrMigrationListNotSet = system::kErrMigrationListNotSet;
// A pool that was never set up (or was removed); its drives answer "passphrase".
inline constexpr pellix::Sentinel kErrNotInit{"not init yet", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrInvalidEntity{"invalid entity", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidDrive{"invalid drive", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrHybridSnapshotToPassphraseDrive{
    "can't restore hybrid mode snapshot to passphrase drive", pellix::Kind::kConflict};

using IDSet = std::set<Uuid>;

struct DriveIDMap {
  IDSet personal;
  IDSet shared;
  bool operator==(const DriveIDMap&) const = default;
};

struct DriveIDSnapshotIDMap {
  std::map<Uuid, IDSet> personal;
  std::map<Uuid, IDSet> shared;
  bool operator==(const DriveIDSnapshotIDMap&) const = default;
};

// The content of one pool's mode list file.
struct ModeList {
  DriveIDMap hybrid_mode_drives;
  DriveIDSnapshotIDMap hybrid_mode_snapshots;
  bool operator==(const ModeList&) const = default;
};

// The file's text: one JSON object, keys sorted, all four sets written, one closing newline.
[[nodiscard]] std::string EncodeModeList(const ModeList& list);
// kErrMigrationListNotSet for text that is no mode list (not JSON, no "HybridModeDrives",
// an id that is no UUID). A missing snapshots part or a null set reads as empty.
[[nodiscard]] pellix::Result<ModeList> DecodeModeList(std::string_view text);
// Reads the list at `path`: kErrMigrationListNotSet when the file is missing or is no mode
// list; other failures to read it are returned as they are.
[[nodiscard]] pellix::Result<ModeList> ReadModeList(const std::string& path);
// Replaces the file at `path` through a temporary file in its folder (created, 0700, when
// missing); the file is 0600. A failed write leaves the previous file as it was.
[[nodiscard]] pellix::Status WriteModeList(const std::string& path, const ModeList& list);

// What a drive path resolves to.
enum class EntityType { kPersonalDrive, kSharedDrive, kPersonalDriveSnapshot, kSharedDriveSnapshot };
struct Entity {
  EntityType type = EntityType::kPersonalDrive;
  std::string storage_pool_id;
  Uuid drive_id{};
  Uuid snapshot_id{};  // nil for a live drive
  [[nodiscard]] bool Personal() const {
    return type == EntityType::kPersonalDrive || type == EntityType::kPersonalDriveSnapshot;
  }
};
// A drive's path helper -> its entity: the pool whose service directory holds the drive,
// the drive id (a personal drive or system trash by its storage profile, a shared drive by
// its id) and, inside a snapshot, the snapshot id. Other locations: kErrInvalidDrive.
[[nodiscard]] pellix::Result<Entity> NewEntity(pellix::database::Service& db, const drivepath::PathHelper& helper);
// The same from a path on disk, live or inside a snapshot.
[[nodiscard]] pellix::Result<Entity> GetEntityByPath(pellix::database::Service& db, const std::string& path);

// The part the snapshot subsystem sees.
class SnapshotOperationCenter : public snapshot::task::OperationCenter {};

class Manager : public system::ModeManager, public SnapshotOperationCenter {
 public:
  using ReleaseFn = snapshot::task::ReleaseFn;

  // "hybrid" or "passphrase" for a drive or snapshot path. While the pool's list is not
  // loaded: "hybrid" with kErrMigrationListNotSet; a pool never set up: "passphrase" with
  // kErrNotInit; a path that does not resolve: "passphrase" with that failure.
  std::pair<std::string, std::optional<pellix::Error>> GetDriveEncryptionMode(const std::string& path) override = 0;
  [[nodiscard]] virtual pellix::Result<DriveIDMap> GetHybridModeDrives() = 0;
  [[nodiscard]] virtual pellix::Result<DriveIDSnapshotIDMap> GetHybridModeSnapshots() = 0;
  [[nodiscard]] virtual std::pair<Mode, std::optional<pellix::Error>> GetPersonalDriveSnapshotEncryptionMode(
      const Uuid& drive_id, const Uuid& snapshot_id) = 0;
  [[nodiscard]] virtual std::pair<Mode, std::optional<pellix::Error>> GetSharedDriveSnapshotEncryptionMode(
      const Uuid& drive_id, const Uuid& snapshot_id) = 0;
  [[nodiscard]] virtual pellix::Result<DriveIDMap> GetStoragePoolHybridModeDrives(const std::string& pool_id) = 0;
  // Loads the pool's list, or, when it has none (or an unreadable one), creates it with
  // the given drives and snapshots as hybrid. A failed creation joins its write error
  // with kErrMigrationListNotSet.
  [[nodiscard]] virtual pellix::Status Init(const std::string& pool_id, const std::vector<Uuid>& personal_drive_ids,
                                            const std::vector<Uuid>& shared_drive_ids,
                                            const std::vector<model::PersonalDriveSnapshot>& pd_snapshots,
                                            const std::map<Uuid, Uuid>& user_to_profile,
                                            const std::vector<model::SharedDriveSnapshot>& sd_snapshots) = 0;
  // Whether the pool's list file has no hybrid drive left (read from the file).
  [[nodiscard]] virtual pellix::Result<bool> IsMigrationCompleted(const std::string& pool_id) = 0;
  // Forgets the pool (its file stays) and stops it in the operation center.
  virtual void OnStoragePoolRemoved(const std::string& pool_id) = 0;

  // The operation center's operations, unchanged.
  [[nodiscard]] virtual pellix::Result<Drive> GetOp(const std::string& drive_path) = 0;
  virtual void Start(const std::string& pool_id, const std::vector<StartOption>& options = {}) = 0;
  virtual void Stop(const std::string& pool_id) = 0;

  [[nodiscard]] virtual pellix::Status UnsetHybridModeForDelPersonalDrive(const Uuid& drive_id) = 0;
  [[nodiscard]] virtual pellix::Status UnsetHybridModeForPersonalDrive(const std::string& pool_id,
                                                                       const Uuid& drive_id) = 0;
  [[nodiscard]] virtual pellix::Status UnsetHybridModeForPersonalDriveSnapshot(const std::string& pool_id,
                                                                               const Uuid& drive_id,
                                                                               const Uuid& snapshot_id) = 0;
  [[nodiscard]] virtual pellix::Status UnsetHybridModeForSharedDrive(const std::string& pool_id,
                                                                     const Uuid& drive_id) = 0;
  [[nodiscard]] virtual pellix::Status UnsetHybridModeForSharedDriveSnapshot(const std::string& pool_id,
                                                                             const Uuid& drive_id,
                                                                             const Uuid& snapshot_id) = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

// `list_path` is relative to each pool's service directory and must not be empty or leave
// that directory.
[[nodiscard]] pellix::Result<ManagerPtr> New(OperationCenterPtr center, std::shared_ptr<pellix::database::Service> db,
                                             std::string list_path, pellix::logger::LoggerPtr logger);

}  // namespace tavix::encryption::migration::mode
