// The storage-pool hooks of shared drives and the recovery of found drive folders.
#include "internal/shareddrive/pool_hooks.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {

namespace fs = std::filesystem;
namespace tvdcc = drive_config::client;

// Returns the folder names that no known drive owns, sorted and without duplicates. With entries
// ".tmp", "homes", "Team" and "Old" and the known name "Team", only "Old" is left. Names are
// compared exactly, so "team" would not cancel "Team".
std::set<std::string> GetRecoveryMap(const std::vector<std::string>& known, const std::vector<std::string>& entries) {
  std::set<std::string> out;
  for (const auto& name : entries) {
    if (name.starts_with(".") || name == "homes") continue;
    out.insert(name);
  }
  for (const auto& name : known) out.erase(name);
  return out;
}

pellix::Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing directory is an empty list and not a failure, so a pool without a drive folder
  // simply has nothing to recover.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return pellix::Failf("list {}: {}", dir, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The entry itself, never what a link points at.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return pellix::Failf("stat {}: {}", it->path().string(), ec.message());
    if (fs::is_directory(st)) out.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done. This check tells a listing cut short from a complete one.
  if (ec) return pellix::Failf("list {}: {}", dir, ec.message());
  return out;
}

// Reads the WORM mode back from the dataset, so that a found folder is registered with the mode it
// already has. Other storage kinds, a failed lookup, no properties and an unlisted mode all give
// nullopt, and the folder is then recovered as a plain share.
std::optional<model::WormDriveConfig> RecoverWormConfig(const Env& env, const std::string& pool_id,
                                                        const std::string& dir_name) {
  if (!env.tvdc || env.storage_kind != "ZFS") return std::nullopt;
  const std::string path = tvpath::NewSharedDrivePath(pool_id, dir_name)->String();
  auto prop = env.tvdc->DrivePropGet(pellix::Context::Background(), path, {tvdcc::WithFieldMask({"worm"})});
  if (!prop) {
    if (env.log) env.log->Warn("recover worm mode for [{}]: {}, recovering as plain share", dir_name, prop.error());
    return std::nullopt;
  }
  if (!*prop) return std::nullopt;
  switch ((*prop)->worm) {
    case tvdcc::PropWorm::kEnterprise:
      return model::WormDriveConfig{.mode = "enterprise"};
    case tvdcc::PropWorm::kCompliance:
      return model::WormDriveConfig{.mode = "compliance"};
    default:
      return std::nullopt;
  }
}

pellix::Result<model::SharedDrive> RecoverUnderFreeName(const pellix::logger::Logger& log, Manager& mgr,
                                                        const CreateOptions& options) {
  // For a folder "Team" the names tried are "Team_1", "Team_2" and so on up to kRecoverySuffixes,
  // while the folder itself stays "Team".
  for (int suffix = 1; suffix <= kRecoverySuffixes; ++suffix) {
    CreateOptions o = options;
    o.name = fmt::format("{}_{}", options.name, suffix);
    o.on_disk_name = options.name;  // the drive keeps its folder
    auto made = mgr.Create(pellix::Context::Background(), o);
    if (made) return made;
    // Only a name conflict is worth another suffix; any other error goes back to the caller at
    // once.
    if (!pellix::Is(made.error(), kErrNameConflict)) return made;
    log.Debug("shared drive name [{}] is taken too, trying the next suffix", o.name);
  }
  // The error keeps kErrNameConflict as its kind, so a caller can still recognise it with
  // pellix::Is after the last attempt.
  return pellix::Fail(pellix::Error(kErrNameConflict, fmt::format("{}: no free name for [{}] after {} attempts",
                                                                  kErrNameConflict.text(), options.name,
                                                                  kRecoverySuffixes)));
}

// The comma expressions check env and more before they are moved from. After that the parameters
// must not be used, so the logger is read from env_, which requires env_ to be declared before
// log_ in the class.
PoolHooks::PoolHooks(Env env, std::shared_ptr<DefaultDrive> default_drive, PoolCollaborators more)
    : env_((pellix::MustHave(env.Check()), std::move(env))),
      log_(env_.log ? env_.log : pellix::logger::Discard()),
      default_drive_(std::move(default_drive)),
      more_((pellix::MustHave(more.Check()), std::move(more))) {}

// Goes through the pool's drives and puts back the folder or dataset, the quota and the SMB share
// of each. Most failures are logged and the pass goes on; only a creation that fails for a reason
// other than an existing drive ends it with an error, leaving the drives after it untouched.
pellix::Status PoolHooks::EnsureSharedDrives(const pellix::Context& ctx, const std::string& pool_id, bool storage_found) {
  auto drives = env_.mgr->GetSharedDrives(ctx, {.include_nfs_isolated = true});
  if (!drives) {
    log_->Error("ensure shared drives: get shared drives err: {}", drives.error());
    return pellix::Ok();
  }
  for (const auto& d : *drives) {
    if (IsUnassignedDefaultDrive(d)) {
      // The default drive is given to this pool only when storage_found is false. Either way the
      // pass skips it, because d is the record as read before the assignment.
      if (!storage_found && default_drive_) default_drive_->AssignToStoragePool(ctx, d, pool_id);
      continue;
    }
    if (d.storage_pool_id != pool_id) continue;
    const tvpath::DrivePathPtr drive_path = tvpath::NewSharedDrivePath(pool_id, d.DirName());
    const std::string path = drive_path->String();
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as existing and is caught below. A
    // stat that fails counts as not existing, and the pass carries on to the creation.
    const fs::file_status st = fs::symlink_status(path, ec);
    const bool existed = fs::exists(st);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      log_->Warn("ensure shared drives: stat drive ({}) err: {}", d.name, ec.message());
    }
    // Something else put in the drive folder's place (a link, a file) gets neither quota
    // nor share: they would apply wherever it leads.
    if (existed && !fs::is_directory(st)) {
      log_->Error("ensure shared drives: drive ({}) folder {} is not a folder, left alone", d.name, path);
      continue;
    }
    tvdcc::OptionList opts;
    if (auto prop = DatasetProp(env_.storage_kind, model::DefaultSharedDriveProp())) {
      opts.push_back(tvdcc::WithProperties(*prop));
    }
    bool created = false;
    // Creation is asked for even when the folder is there, so a conflict is the usual answer for a
    // healthy drive. It is recognised either by the words "already exists" or by a message equal
    // to the status text of 409.
    if (auto st = env_.tvdc->DriveCreate(ctx, path, env_.drive_user, env_.drive_user, opts); !st) {
      // The configuration service answers an existing drive with its conflict status.
      const std::string& text = st.error().message();
      if (text.find("already exists") == std::string::npos && text != tvdcc::StatusText(409)) {
        log_->Warn("ensure shared drives: create drive ({}) err: {}", d.name, st.error());
        return pellix::Fail(st.error());
      }
      log_->Debug("ensure shared drives: drive ({}) already exists, skipping creation", d.name);
    } else {
      created = true;
      // A dataset made again needs its data and trash folders, as a new drive does.
      if (auto roots = tvdc::helper::MakeDriveRoots(drive_path->GetServicePath().String(), path); !roots) {
        log_->Warn("ensure shared drives: make drive ({}) roots err: {}", d.name, roots.error());
      }
    }
    // Both conditions are needed: the service may make the drive although a folder was already in
    // its place, and that does not count as recreated.
    const bool recreated = created && !existed;
    // Quota and share are applied to drives that already existed as well, so settings lost while
    // the drive stayed in place come back too.
    if (auto st = env_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(d.quota)); !st) {
      log_->Error("ensure shared drives: set shared drive ({}) quota err: {}", d.name, st.error());
    }
    if (auto st = env_.mgr->UpdateSharedDriveSambaConfig(ctx, nullptr, d); !st) {
      log_->Error("ensure shared drives: update shared drive ({}) samba config err: {}", d.name, st.error());
    }
    if (recreated && more_.project_recreated) {
      if (auto st = more_.project_recreated(d.id); !st) {
        log_->Warn("ensure shared drives: project recreated drive ({}) err: {}, continuing", d.name, st.error());
      }
    }
  }
  log_->Info("ensured shared drives successfully");
  return pellix::Ok();
}

// Registers folders on the pool that no record accounts for as shared drives. Each folder is
// handled on its own: one that cannot be adopted is logged and the next is tried.
void PoolHooks::EnsureSharedDriveConsistency(const pellix::Context& ctx, const std::string& pool_id) {
  // The folders of drives, and those of creations not yet whole or undone (a creation cut
  // short whose undo failed keeps its folder until it is undone: it is no found drive).
  auto known = [&]() -> pellix::Result<std::vector<std::string>> {
    // The connection is held only inside this lambda, so it is out of scope before the drives are
    // created below.
    PX_ASSIGN_OR_RETURN(auto conn, env_.db->Acquire(ctx));
    return tvorm::Pluck<std::string>(
        conn, "SELECT CASE WHEN on_disk_name <> '' THEN on_disk_name ELSE name END FROM shared_drives "
              "WHERE storage_pool_id = $1 UNION ALL SELECT dir_name FROM shared_drive_creations WHERE storage_pool_id = $1",
        pool_id);
  }();
  // Going on without the list would make every folder on the pool look like a found drive.
  if (!known) {
    log_->Error("got shared drives from db err: {}", known.error());
    return;
  }
  const std::string service_dir = tvpath::GetServicePathByStoragePoolID(pool_id).String();
  auto entries = ListFolders(service_dir);
  if (!entries) {
    log_->Error("scanned shared drives on disks err: {}", entries.error());
    return;
  }
  // Asked once, so all folders recovered in this pass get the same setting; without the callback
  // it is false.
  const bool advanced_acl = env_.advanced_acl && env_.advanced_acl();
  for (const auto& name : GetRecoveryMap(*known, *entries)) {
    // A folder whose name is not one safe folder name would be adopted under another
    // folder's name.
    if (!pellix::path::IsSafeSegment(name)) {
      log_->Error("recovered shared drive [{}] err: not a usable folder name", name);
      continue;
    }
    CreateOptions o;
    o.name = name;
    o.storage_pool_id = pool_id;
    o.worm = RecoverWormConfig(env_, pool_id, name);
    o.advanced_acl = advanced_acl;
    auto made = env_.mgr->Create(ctx, o);
    // The folder's own name is tried first, and only a conflict leads to a suffixed one. A folder
    // "Team" whose name is held elsewhere becomes, for example, the drive "Team_1".
    if (!made && pellix::Is(made.error(), kErrNameConflict)) {
      made = RecoverUnderFreeName(*log_, *env_.mgr, o);
      if (!made) {
        log_->Error("recovered shared drive [{}] err: {}", name, made.error());
        continue;
      }
      log_->Warn("recovered shared drive [{}] as [{}]: a drive named [{}] already exists on this console", name,
                 made->name, name);
    }
    if (!made) {
      log_->Error("recovered shared drive [{}] err: {}", name, made.error());
      continue;
    }
    log_->Info("recovered shared drive [{}] successfully", name);
    // Called only after the drive exists and only when a WORM mode was read back. It gets the
    // created record, whose name may carry a suffix.
    if (o.worm && more_.worm_settings_reset) more_.worm_settings_reset(*made);
  }
}

void PoolHooks::EnsureSharedDriveSambaConfig(const pellix::Context& ctx, const std::string& pool_id) {
  // NFS-isolated drives are not asked for here, unlike in EnsureSharedDrives: isolation takes
  // their SMB share away.
  auto drives = env_.mgr->GetSharedDrives(ctx, {});
  if (!drives) {
    log_->Error("ensure shared drive samba config: get active shared drives err: {}", drives.error());
    return;
  }
  for (const auto& d : *drives) {
    if (d.storage_pool_id != pool_id) continue;
    if (auto st = env_.mgr->UpdateSharedDriveSambaConfig(ctx, nullptr, d); !st) {
      log_->Warn("ensure shared drive samba config: update samba config for drive ({}) err: {}", d.name, st.error());
    }
  }
  log_->Info("ensured shared drives' samba config successfully");
}

void PoolHooks::ResumeWormOnStoragePoolReady(const pellix::Context& ctx, const std::string& pool_id) {
  if (!more_.quiescer) return;
  // Isolated drives are included, since a WORM drive has to be resumed whether or not it has an
  // SMB share.
  auto drives = env_.mgr->GetSharedDrives(ctx, {.include_nfs_isolated = true});
  if (!drives) {
    log_->Warn("resume worm drives on pool ready: get shared drives err: {}", drives.error());
    return;
  }
  for (const auto& d : *drives) {
    if (d.storage_pool_id == pool_id && d.worm) more_.quiescer->Resume(tvorm::ToString(d.id));
  }
}

void PoolHooks::ProjectDefaultSharedDrive(const pellix::Context&, const std::string& pool_id) {
  if (!default_drive_) return;
  // The projection is taken before project_drive is looked at, and a failed projection is only
  // logged: nothing here hands it back for another try.
  auto [id, taken] = default_drive_->TakeProjection(pool_id);
  if (!taken || !more_.project_drive) return;
  if (auto st = more_.project_drive(id); !st) {
    log_->Warn("project default shared drive ({}) err: {}", tvorm::ToString(id), st.error());
  }
}

void PoolHooks::DeleteSharedDrivesOnStoragePoolRemoved(const pellix::Context&, const std::string& pool_id) {
  // The drives go first, and share links are then deleted only for the ids this returns. With no
  // ids the link callback is not called at all.
  auto ids = DeleteWormAwareDrivesForPool(*log_, *env_.mgr, more_.quiescer, pool_id);
  if (ids.empty() || !more_.delete_share_links) return;
  if (auto st = more_.delete_share_links(ids); !st) {
    log_->Error("on storage pool removed: failed to delete file sharing: {}", st.error());
  }
}

}  // namespace tavix::shareddrive
