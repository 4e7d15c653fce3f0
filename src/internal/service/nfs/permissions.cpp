// The scheduled repair of the files NFS clients wrote into exported drives.
#include <mutex>

#include "internal/service/nfs/nfs.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::service::nfs {

// Takes the names of drives that have at least one NFS rule and are not isolated, resolves each to
// its data folder and runs the chmod repair there; DISTINCT keeps a drive with several clients
// from being walked twice.
void EnsurePermissions(const pellix::Context& ctx, const PermissionRepairDeps& d) {
  static std::mutex running;
  auto log = d.log ? d.log : pellix::logger::Discard();
  if (auto st = d.Check(); !st) {
    log->Error("ensure permissions: {}", st.error());
    return;
  }
  // The mutex is shared by every caller in the process, and a run that finds it taken gives up at
  // once instead of queueing a second walk over the same files.
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) {
    log->Warn("ensure permissions already running, skipping");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  auto names = d.db->Query(ctx,
                           "SELECT DISTINCT d.name FROM shared_drives d JOIN nfs_shared_drive_rules r ON r.shared_drive_id = d.id "
                           "WHERE NOT d.nfs_isolated ORDER BY d.name");
  if (!names) {
    log->Error("failed to get shared drive names with nfs settings: {}", names.error());
    return;
  }
  for (const auto& row : *names) {
    // Cancellation ends the loop between drives; a drive that fails is only logged, so the ones
    // after it still get their repair.
    if (ctx.Done()) break;
    const std::string name(row[0].Text());
    auto root = d.data_root ? d.data_root(name) : [&]() -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto path, tvpath::NewSharedDrivePathByName(name));
      return path->GetDataPath("").String();
    }();
    if (!root) {
      log->Error("failed to ensure permissions for shared drive: get drive path failed ({}): {}", name, root.error());
      continue;
    }
    if (auto st = workarounds::CheckNFSPermissionAndChmodAll(ctx, *root, d.limit, d.repair); !st) {
      log->Error("failed to ensure permissions for shared drive ({}): {}", name, st.error());
    }
  }
  log->Debug("permissions for shared drives ensured in {}ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace tavix::service::nfs
