// What binds shared drives to the life of their storage pools: the provisioning hooks
// (datasets, quotas and shares made whole, drive folders found on disk without a record
// adopted as drives, descriptions rewritten), the pool-ready callbacks (retention sweeps
// resumed, the default drive projected once) and the pool-removed callback (the pool's
// drives and their share links deleted).
//
//   auto hooks = std::make_shared<PoolHooks>(env, default_drive, collaborators);
//   pools->AddOnProvisioningCallback({... hooks->EnsureSharedDrives(ctx, detail) ...});
//
// A found folder is adopted under its own name, or under "<name>_<n>" when a drive of
// that name exists elsewhere; links and names that are not one safe folder name are
// never adopted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "internal/shareddrive/default_drive.h"
#include "internal/shareddrive/shareddrive.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::shareddrive {

// The names of the found folders to adopt: the entries' names without those beginning
// with "." and "homes", less the known folder names (exact comparison).
[[nodiscard]] std::set<std::string> GetRecoveryMap(const std::vector<std::string>& known,
                                                   const std::vector<std::string>& entries);

// The names of the real folders directly in dir (links, files and other entries left
// out); a dir that does not exist has none.
[[nodiscard]] pellix::Result<std::vector<std::string>> ListFolders(const std::string& dir);

// The retention mode a found dataset carries: "enterprise" or "compliance" on a ZFS
// console, none on Btrfs, without a client or when the properties cannot be read.
[[nodiscard]] std::optional<model::WormDriveConfig> RecoverWormConfig(const Env& env, const std::string& pool_id,
                                                                      const std::string& dir_name);

// Creates the drive under "<name>_1", "<name>_2", ... up to "<name>_100", its folder name
// staying the given name; kErrNameConflict when every one is taken.
[[nodiscard]] pellix::Result<model::SharedDrive> RecoverUnderFreeName(const pellix::logger::Logger& log, Manager& mgr,
                                                                      const CreateOptions& options);
inline constexpr int kRecoverySuffixes = 100;

// Collaborators that may be absent; each does nothing when null.
struct PoolCollaborators {
  std::shared_ptr<WormQuiescer> quiescer;
  // Projects a drive's roles into access lists: a recreated drive and the default drive.
  std::function<pellix::Status(const model::Uuid& drive_id)> project_recreated;
  std::function<pellix::Status(const model::Uuid& drive_id)> project_drive;
  // Reports that an adopted drive's retention settings were reset and asks for its
  // reconciliation.
  std::function<void(const model::SharedDrive& drive)> worm_settings_reset;
  // Deletes the share links of the drives (ids as text).
  std::function<pellix::Status(const std::vector<std::string>& drive_ids)> delete_share_links;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("shareddrive::PoolCollaborators",
                                  {PX_MEMBER(quiescer), PX_MEMBER(project_recreated), PX_MEMBER(project_drive),
                                   PX_MEMBER(worm_settings_reset), PX_MEMBER(delete_share_links)});
  }
};

class PoolHooks {
 public:
  PoolHooks(Env env, std::shared_ptr<DefaultDrive> default_drive, PoolCollaborators more);

  // Provisioning: every drive of the pool gets its dataset, quota and share; the default
  // drive left without a pool gets this pool unless it holds found storage. A failure to
  // create a dataset fails the provisioning.
  [[nodiscard]] pellix::Status EnsureSharedDrives(const pellix::Context& ctx, const std::string& pool_id,
                                                  bool storage_found);
  // Provisioning: folders of the pool's service folder that no drive claims become drives.
  void EnsureSharedDriveConsistency(const pellix::Context& ctx, const std::string& pool_id);
  // Provisioning: the shares of the pool's drives are rewritten one by one.
  void EnsureSharedDriveSambaConfig(const pellix::Context& ctx, const std::string& pool_id);

  // Pool ready: drives with retention on the pool are let go on.
  void ResumeWormOnStoragePoolReady(const pellix::Context& ctx, const std::string& pool_id);
  // Pool ready: the default drive given this pool is projected, once.
  void ProjectDefaultSharedDrive(const pellix::Context& ctx, const std::string& pool_id);
  // Pool removed: its drives go, and their share links.
  void DeleteSharedDrivesOnStoragePoolRemoved(const pellix::Context& ctx, const std::string& pool_id);

  DefaultDrive& default_drive() { return *default_drive_; }

 private:
  Env env_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<DefaultDrive> default_drive_;
  PoolCollaborators more_;
};

}  // namespace tavix::shareddrive
