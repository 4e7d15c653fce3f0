// The per-drive operation center: at most one long-running operation holds a drive at a
// time (encrypting, decrypting, unlocking or locking it, taking or restoring a snapshot
// of it, migrating its encryption mode). A pool must be started before operations can be
// registered for its drives, and a start may bar some operations on the pool.
//
//   PX_TRY(center->RegisterOp(drive_path, mode::kOpUnlock));
//   ... the operation ...; then center->UnregisterOp(drive_path) on every way out
//
// A drive is keyed by its path text exactly as passed: callers pass the drive's full
// path in one form. Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::encryption::migration::mode {

// What holds a drive.
using Operation = std::string;
inline constexpr std::string_view kOpEncryption = "encryption";
inline constexpr std::string_view kOpDecryption = "decryption";
inline constexpr std::string_view kOpUnlock = "unlock";
inline constexpr std::string_view kOpLock = "lock";
inline constexpr std::string_view kOpSnapshotTaking = "snapshotTaking";
inline constexpr std::string_view kOpSnapshotRestoring = "snapshotRestoring";
inline constexpr std::string_view kOpEncryptionMigration = "encryptionMigration";

inline constexpr pellix::Sentinel kErrOperationCenterNotStarted{"operation center not started", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrOperationProhibited{"operation prohibited", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDriveBusy{"drive is busy", pellix::Kind::kConflict};
// A drive held by a snapshot take; the error is also kErrDriveBusy.
inline constexpr pellix::Sentinel kErrTakingSnapshot{"drive is busy: taking snapshot", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDriveNotFound{"drive not found", pellix::Kind::kNotFound};

// The record of one held drive.
class Drive {
 public:
  Drive(std::string name, std::string storage_pool_id, Operation op,
        std::chrono::system_clock::time_point created_at = std::chrono::system_clock::now())
      : name_(std::move(name)), storage_pool_id_(std::move(storage_pool_id)), op_(std::move(op)), created_at_(created_at) {}
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const std::string& StoragePoolID() const { return storage_pool_id_; }
  [[nodiscard]] const Operation& GetOperation() const { return op_; }

 private:
  std::string name_;
  std::string storage_pool_id_;
  Operation op_;
  std::chrono::system_clock::time_point created_at_;
};

// How a pool is started: the operations that may not be registered on it.
struct StartConfig {
  std::set<Operation, std::less<>> prohibited;
};
using StartOption = std::function<void(StartConfig&)>;
// Bars the given operations on the pool.
[[nodiscard]] StartOption ProhibitedOperationOption(std::vector<Operation> ops);

class OperationCenter {
 public:
  virtual ~OperationCenter() = default;
  // A copy of the drive's record; kErrDriveNotFound without a hold,
  // kErrOperationCenterNotStarted when the drive's pool is not started.
  [[nodiscard]] virtual pellix::Result<Drive> GetOp(const std::string& drive_path) = 0;
  // Holds the drive for `op`. Fails, registering nothing, when the path lies under no
  // pool ("new drive: ..."), the pool is not started, `op` is barred there, or the drive
  // is held already (kErrTakingSnapshot when a take holds it, else kErrDriveBusy).
  [[nodiscard]] virtual pellix::Status RegisterOp(const std::string& drive_path, std::string_view op) = 0;
  // Starts the pool with a fresh configuration from the options (none: nothing barred).
  virtual void Start(const std::string& pool_id, const std::vector<StartOption>& options = {}) = 0;
  // Stops the pool; held drives stay held.
  virtual void Stop(const std::string& pool_id) = 0;
  // Releases the drive whatever its pool's state; nothing when it is not held.
  virtual void UnregisterOp(const std::string& drive_path) = 0;
};
using OperationCenterPtr = std::shared_ptr<OperationCenter>;

[[nodiscard]] OperationCenterPtr NewOperationCenter(pellix::logger::LoggerPtr logger);

}  // namespace tavix::encryption::migration::mode
