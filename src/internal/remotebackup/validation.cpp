/*
 * Decides whether a backup may write to a destination drive, tells whether folders lie on
 * NFS-isolated shared drives, and repairs the group of folders below a root. The checks are free
 * functions over small interfaces; the adapter classes near the end implement these over the drive
 * service, the encryption lock check and the WORM store, and factories hand them out as shared
 * pointers. Expected refusals come back as fixed kErr values, while most other failures are passed
 * on or wrapped with context. The group repair stands apart: it collects errors as it walks and
 * returns them beside the count of changed folders.
 */
#include "internal/remotebackup/validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <algorithm>

#include "internal/drives/drives.h"
#include "internal/encryption/system/lockcheck.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/worm/store.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;

// The closing slash is part of the match, so a folder such as "shared2/x" is not taken for a
// shared drive.
constexpr std::string_view kSharedPrefix = "shared/";

// Takes the number instead of reading errno itself, so a caller can save errno before another call
// overwrites it.
std::string ErrnoText(int err) { return std::system_category().message(err); }

// The flag of the shared drive found by one column; no row is false.
pellix::Result<bool> ReadNFSIsolated(const Context& ctx, pellix::database::Service& db, std::string_view condition,
                                     const std::string& value) {
  // The condition becomes part of the SQL text, so it must be fixed text from this file that
  // refers to $1; the value itself travels only as the bound parameter.
  const std::string sql = "SELECT nfs_isolated FROM shared_drives WHERE " + std::string(condition) + " LIMIT 1";
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, sql, value));
  if (!row) return false;
  return (*row)[0].Bool();
}

}  // namespace

// Checks in the order lookup, status, path on disk, encryption lock, and stops at the first
// refusal. On success it returns the drive together with its data folder.
pellix::Result<std::pair<BackupDrive, std::string>> ValidateDriveForBackup(const Context& ctx, BackupDriveLookup& drives,
                                                                           DriveLockCheck& locks, const std::string& drive_id) {
  auto found = drives.GetDrive(ctx, drive_id);
  if (!found) {
    // Relies on the lookup reporting an unknown id as kNotFound, which drivesLookup below takes
    // care of. Any other lookup error stays a plain failure and is not shown as a missing
    // destination.
    if (pellix::Is(found.error(), pellix::kNotFound)) return pellix::Fail(kErrDstNotFound);
    return pellix::Fail(pellix::Wrap(found.error(), "failed to get drive"));
  }
  BackupDrive drive = std::move(*found);
  // A USB drive is refused only in these two states, whereas personal and shared drives must be
  // exactly "active". A drive of another type passes both status tests.
  if (drive.type == "usb" && (drive.status == "ejected" || drive.status == "ejecting")) {
    return pellix::Fail(kErrDstDriveEjected);
  }
  if ((drive.type == "personal" || drive.type == "shared") && drive.status != "active") {
    return pellix::Fail(kErrDstDriveDeactivated);
  }
  // Copied out before the drive is moved into the result, so both halves of the returned pair are
  // whole.
  std::string data_dir = drive.data_dir;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    const int err = errno;
    // A drive that is known but whose folder is gone is reported just like an unknown drive. Other
    // stat errors, such as a denied permission, keep their own text.
    if (err == ENOENT || err == ENOTDIR) return pellix::Fail(kErrDstNotFound);
    return pellix::Fail(pellix::Errorf("check drive path: stat {}: {}", data_dir, ErrnoText(err)));
  }
  // The lock is not asked about for USB drives. For the rest, a check that fails refuses the
  // destination too, because it cannot be told whether the drive is locked.
  if (drive.type != "usb") {
    auto locked = locks.IsLocked(data_dir);
    if (!locked) return pellix::Fail(pellix::Wrap(locked.error(), "check drive encryption lock"));
    if (*locked) return pellix::Fail(kErrDstDriveLocked);
  }
  return std::make_pair(std::move(drive), std::move(data_dir));
}

Status ValidateDestinationDriveStatus(const Context& ctx, BackupDriveLookup& drives, DriveLockCheck& locks,
                                      std::string_view destination_dir, const model::Uuid& user_id) {
  const std::string id = FirstPathSegment(destination_dir);
  // No drive named means nothing to check, so an empty segment passes here instead of failing as
  // not found.
  if (id.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto checked, ValidateDriveForBackup(ctx, drives, locks, id));
  const BackupDrive& drive = checked.first;
  // Ownership matters only for personal drives. The ids are compared as text, so owner_id must be
  // written in the same form that tvorm::ToString gives.
  if (drive.type == "personal" && drive.owner_id != tvorm::ToString(user_id)) {
    return pellix::Fail(Error(kErrAccessDenied, std::string(kErrAccessDenied.text()) + ": user does not own this personal drive"));
  }
  return pellix::Ok();
}

Status ValidateLocalWormDestination(const Context& ctx, WormConfigLookup& worm, std::string_view destination_dir,
                                    bool keep_destination_data) {
  // A task that keeps the destination data passes before any lookup is made, even on a WORM drive.
  if (keep_destination_data) return pellix::Ok();
  const std::string id = FirstPathSegment(destination_dir);
  if (id.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto info, worm.WormInfoByDriveID(ctx, {id}));
  // Being in the map is enough to refuse; the mode stored there is not looked at.
  if (info.contains(id)) return pellix::Fail(kErrWormOverwriteNotAllowed);
  return pellix::Ok();
}

Status ValidateRemoteWormDestination(const Context& ctx, DriveStateProber& prober, std::string_view device_id,
                                     std::string_view sso_id, std::string_view drive_name, bool keep_destination_data,
                                     const pellix::logger::LoggerPtr& log) {
  // The probe needs the device, the SSO id and the drive name; if one is empty there is nothing to
  // ask and the check passes.
  if (keep_destination_data || device_id.empty() || sso_id.empty() || drive_name.empty()) return pellix::Ok();
  auto states = prober.GetRemoteDriveStates(ctx, device_id, sso_id, {std::string(drive_name)}, {std::string(kDriveStateWorm)});
  // Unlike the local check, a failed probe does not stop the task: it is logged when a logger is
  // given, and the result is Ok. Only a clear answer that the drive is WORM refuses.
  if (!states) {
    if (log) {
      log->Warn("worm dst probe failed for device {} drive \"{}\", proceeding: {}", device_id, drive_name, states.error());
    }
    return pellix::Ok();
  }
  auto it = states->find(std::string(drive_name));
  // A drive that the peer's answer leaves out counts as not WORM.
  if (it != states->end() && it->second.worm) return pellix::Fail(kErrWormOverwriteNotAllowed);
  return pellix::Ok();
}

pellix::Result<bool> IsSourceDirsNFSIsolated(const Context& ctx, pellix::database::Service& db,
                                             const std::vector<std::string>& source_dirs) {
  // Cuts the share name out of each path and stops at the first isolated one. For example
  // "/shared/media/2024" loses its slash, then the prefix, and "media" is looked up. Folders
  // outside "shared/" are skipped without a query, and an empty list gives false.
  for (std::string_view dir : source_dirs) {
    if (dir.starts_with('/')) dir.remove_prefix(1);
    if (!dir.starts_with(kSharedPrefix)) continue;
    dir.remove_prefix(kSharedPrefix.size());
    // Without a further slash find returns npos, and substr then takes the whole rest, so
    // "shared/media" also gives "media".
    const std::string name(dir.substr(0, dir.find('/')));
    PX_ASSIGN_OR_RETURN(bool isolated, ReadNFSIsolated(ctx, db, "name = $1", name));
    if (isolated) return true;
  }
  return false;
}

pellix::Result<bool> IsDestinationDirNFSIsolated(const Context& ctx, pellix::database::Service& db,
                                                 std::string_view destination_dir, std::string_view remote_type) {
  // Only rsync and local destinations are looked up; other remote types answer false without
  // touching the database.
  if (remote_type != model::kRemoteRsync && remote_type != model::kRemoteLocal) return false;
  const std::string id = FirstPathSegment(destination_dir);
  if (id.empty()) return false;
  // Shared drive ids are UUIDs: any other text names no shared drive.
  if (!tvorm::ParseUuid(id)) return false;
  // The id is known to parse as a UUID by now, so the cast in the statement is not handed
  // arbitrary text that would turn a plain "no" into a query error.
  return ReadNFSIsolated(ctx, db, "id = $1::uuid", id);
}

namespace {

// Gathers the outcome of one repair run: the number of folders really changed and each error met.
// It holds the context by reference, so it must not outlive the call that made it.
struct GidRepair {
  const Context& ctx;
  std::uint32_t gid;
  std::int64_t changed = 0;
  std::vector<Error> errors;

  // The folder `name` in the opened folder `dir` (an empty name: dir itself), shown as `shown`.
  void Folder(int dir, const std::string& name, const struct stat& st, std::string_view shown) {
    // Folders that already have the group are neither touched nor counted, so a second run over a
    // repaired tree reports 0.
    if (static_cast<std::uint32_t>(st.st_gid) == gid) return;
    int rc = 0;
    do {
      // An owner of -1 leaves the user as it is. With AT_SYMLINK_NOFOLLOW, an entry replaced by a
      // link after the walk read it has the link itself changed, not its target. An interrupted
      // call is tried again.
      rc = name.empty() ? ::fchown(dir, static_cast<uid_t>(-1), static_cast<gid_t>(gid))
                        : ::fchownat(dir, name.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // The error is kept and the walk goes on, so one refused folder does not leave the others
      // unrepaired.
      errors.push_back(pellix::Errorf("chown {}: {}", shown, ErrnoText(errno)));
    } else {
      ++changed;
    }
  }
};

}  // namespace

// Count and error can both be set: if five folders have the wrong group and one refuses the
// change, the result is 4 with an error naming that folder. A context already cancelled gives 0
// and its error.
std::pair<std::int64_t, std::optional<Error>> RepairGidOrphanedDirs(const Context& ctx, const std::string& root,
                                                                    std::uint32_t gid) {
  GidRepair repair{.ctx = ctx, .gid = gid};
  if (ctx.Done()) return {0, ctx.Err()};
  // The root itself must be a folder, not a link to one; below it the walk goes by
  // descriptors and follows no link, so nothing outside it is ever changed.
  pellix::fileio::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    // A root that is missing, a link or not a folder is nothing to repair, hence 0 and no error.
    // Either ELOOP or ENOTDIR may stand for a link, so both are listed.
    if (err == ENOENT || err == ELOOP || err == ENOTDIR) return {0, std::nullopt};
    return {0, pellix::Errorf("open {}: {}", root, ErrnoText(err))};
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return {0, pellix::Errorf("stat {}: {}", root, ErrnoText(errno))};
  repair.Folder(dir.get(), "", st, root);
  // Used only for the paths in error messages: root "/data" and entry "a/b" are shown as
  // "/data/a/b", and a root already ending in a slash gets no second one.
  const std::string base = root.ends_with('/') ? root : root + "/";
  auto walked = pellix::fileio::WalkAt(dir.get(), [&](const pellix::fileio::WalkEntry& e) {
    // Looked at for each entry, so a long walk ends soon after cancellation. Folders changed up to
    // then stay changed and are still counted.
    if (ctx.Done()) {
      repair.errors.push_back(ctx.Err());
      return pellix::fileio::WalkAction::kStop;
    }
    if (!S_ISDIR(e.st.st_mode)) return pellix::fileio::WalkAction::kContinue;
    repair.Folder(e.dir, std::string(e.name), e.st, base + std::string(e.rel));
    return pellix::fileio::WalkAction::kContinue;
  });
  // A failure of the walk itself joins the errors of single folders, so neither hides the other.
  if (!walked) repair.errors.push_back(pellix::Wrapf(std::move(walked).error(), "walk {}", root));
  if (repair.errors.empty()) return {repair.changed, std::nullopt};
  return {repair.changed, pellix::Join(std::move(repair.errors))};
}

namespace {

// Adapts the drive service to the narrow lookup the checks use. Its main duty is the error
// mapping: kDriveNotFound becomes kNotFound, which ValidateDriveForBackup turns into
// kErrDstNotFound.
class drivesLookup final : public BackupDriveLookup {
 public:
  explicit drivesLookup(std::shared_ptr<const drives::Drives> d) : drives_(std::move(d)) {}
  pellix::Result<BackupDrive> GetDrive(const Context& ctx, const std::string& id) override {
    auto d = drives_->GetDrive(ctx, id);
    if (!d) {
      if (pellix::Is(d.error(), drives::kDriveNotFound)) return pellix::Fail(pellix::Wrap(Error(pellix::kNotFound), id));
      return pellix::Fail(d.error());
    }
    BackupDrive out{.id = d->id, .type = d->type, .status = d->status, .owner_id = d->owner_id, .data_dir = {}};
    out.data_dir = d->DrivePath()->GetDataPath("").String();
    return out;
  }

 private:
  std::shared_ptr<const drives::Drives> drives_;
};

class encryptionLockCheck final : public DriveLockCheck {
 public:
  pellix::Result<bool> IsLocked(const std::string& path) override {
    return encryption::system::CheckIfResourceDriveLocked(path);
  }
};

class wormStoreLookup final : public WormConfigLookup {
 public:
  explicit wormStoreLookup(std::shared_ptr<worm::Store> s) : store_(std::move(s)) {}
  pellix::Result<std::map<std::string, std::string>> WormInfoByDriveID(const Context& ctx,
                                                                       const std::vector<std::string>& ids) override {
    PX_ASSIGN_OR_RETURN(auto configs, store_->DriveConfigsByID(ctx, ids));
    std::map<std::string, std::string> out;
    // Keeps just the mode of each configuration. Ids the store does not return stay absent from
    // the map, and absence is what the overwrite check reads as "not WORM".
    for (auto& [id, cfg] : configs) out.emplace(id, cfg.mode);
    return out;
  }

 private:
  std::shared_ptr<worm::Store> store_;
};

class driveChecker final : public DestinationDriveChecker {
 public:
  explicit driveChecker(DriveCheckerOptions o) : o_(std::move(o)) {}
  Status ValidateDestinationDriveStatus(const Context& ctx, std::string_view dir, const Uuid& user_id) override {
    // The namespace is needed: inside the class the bare name would find this method, which hides
    // the free function of the same name. The pointers are dereferenced untested, so they must be
    // set at construction.
    return remotebackup::ValidateDestinationDriveStatus(ctx, *o_.drives, *o_.locks, dir, user_id);
  }
  Status ValidateLocalWormDestination(const Context& ctx, std::string_view dir, bool keep) override {
    return remotebackup::ValidateLocalWormDestination(ctx, *o_.worm, dir, keep);
  }

 private:
  DriveCheckerOptions o_;
};

class peerWormProber final : public PeerWormProber {
 public:
  explicit peerWormProber(PeerWormProberOptions o) : o_(std::move(o)) {
    // With a logger put in here, the later calls never pass a null one.
    if (!o_.log) o_.log = pellix::logger::Discard();
  }
  pellix::Result<std::string> LookupSsoID(const Context& ctx, const Uuid& user_id) override {
    return o_.lookup_sso_id(ctx, user_id);
  }
  Status ValidateRemoteWormDestination(const Context& ctx, std::string_view device_id, std::string_view sso_id,
                                       std::string_view drive_name, bool keep) override {
    return remotebackup::ValidateRemoteWormDestination(ctx, *o_.prober, device_id, sso_id, drive_name, keep, o_.log);
  }

 private:
  PeerWormProberOptions o_;
};

}  // namespace

std::shared_ptr<PeerWormProber> NewPeerWormProber(PeerWormProberOptions options) {
  // The options are checked before they are moved into the prober, whose methods use the members
  // without testing them again.
  pellix::MustHave(options.Check());
  return std::make_shared<peerWormProber>(std::move(options));
}

std::shared_ptr<BackupDriveLookup> DrivesLookup(std::shared_ptr<const drives::Drives> drives) {
  return std::make_shared<drivesLookup>(std::move(drives));
}
std::shared_ptr<DriveLockCheck> EncryptionLockCheck() { return std::make_shared<encryptionLockCheck>(); }
std::shared_ptr<WormConfigLookup> WormStoreLookup(std::shared_ptr<worm::Store> store) {
  return std::make_shared<wormStoreLookup>(std::move(store));
}
std::shared_ptr<DestinationDriveChecker> NewDriveChecker(DriveCheckerOptions options) {
  // Runs first, while the options are still whole; after the move the checker is their only
  // holder.
  pellix::MustHave(options.Check());
  return std::make_shared<driveChecker>(std::move(options));
}

}  // namespace tavix::remotebackup
