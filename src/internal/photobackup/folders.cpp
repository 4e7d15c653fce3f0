// Backup folders: which folder of a user's personal drive each device backs up into.
// The folder's device-id attribute is the authority; the index record is a shortcut that
// survives a rename of the folder only through the attribute.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/photobackup/internal.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/version_suffix.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::photobackup {

namespace {

// The names of the real folders (no links) directly in `dir`, in name order.
pellix::Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything that is not a folder, so a plain file at this path
  // ends here as an error and not as an empty list.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pellix::Failf("open {}: {}", dir, std::strerror(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // The close below may change errno, so the cause is saved first. The descriptor is closed by
    // hand only on this path; once fdopendir succeeds it belongs to the stream, and closedir
    // releases both.
    int err = errno;
    ::close(fd);
    return pellix::Failf("open {}: {}", dir, std::strerror(err));
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The type comes from fstatat and not from d_type, which some file systems leave unknown.
    // AT_SYMLINK_NOFOLLOW reports a link as a link, so a link to a folder fails the S_ISDIR test.
    // An entry removed since readdir returned it is skipped.
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) out.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes SearchBackupFolder pick the same folder each time
  // if two of them list one device.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a device-id value from its ids: "a" and "b" give "a,b", and an empty list gives an empty
// string, which TakeDeviceOff avoids storing by removing the attribute instead.
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

// A folder name as one path element, as the routes hand it over.
bool IsOneElement(std::string_view name) {
  // A slash would reach below the root and ".." above it. A NUL byte would end the name early in
  // the system calls, so that "a\0b" would act on "a" while the index recorded the longer name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Uses the user's own pool when one is named and looks the drive up by user name otherwise. Only
// the lookup can end in kPersonalDriveUnavailable here; its other errors keep their own kind and
// just gain the prefix.
pellix::Result<tvpath::DrivePathPtr> PhotoBackup::PersonalDrivePath(const model::User& user) {
  const std::string pool = PoolOf(user);
  if (!pool.empty()) return tvpath::NewPersonalDrivePath(pool, user.username);
  auto drive = tvpath::NewPersonalDrivePathByName(user.username);
  if (!drive) {
    const std::string prefix = fmt::format("get personal drive path of user {}", UserID(user));
    // No storage profile of the user names a pool (or the user has none): no drive to back up to.
    if (pellix::Is(drive.error(), tvpath::kErrNoStoragePool) || pellix::Is(drive.error(), pellix::kNotFound)) {
      return pellix::Fail(pellix::Wrap(drive.error(), kPersonalDriveUnavailable, prefix));
    }
    return pellix::Fail(pellix::Wrap(drive.error(), prefix));
  }
  return *drive;
}

// Backup folders are direct children of this path, which is why the methods below join it with a
// single checked name.
pellix::Result<tvpath::DriveFilePath> PhotoBackup::DriveRoot(const model::User& user) {
  PX_ASSIGN_OR_RETURN(auto drive, PersonalDrivePath(user));
  return drive->GetDataPath("");
}

// The drive path is resolved before the hook is tested, so a user without a drive gets an error
// even when no drive_locked hook is set. Without the hook a drive counts as unlocked.
pellix::Result<bool> PhotoBackup::IsDriveLocked(const model::User& user) {
  PX_ASSIGN_OR_RETURN(auto drive, PersonalDrivePath(user));
  if (!o_.drive_locked) return false;
  return o_.drive_locked(*drive);
}

// A lock state that cannot be determined is an error and not "unlocked", so callers go on only
// after a definite answer.
pellix::Status PhotoBackup::EnsureDriveUnlocked(const model::User& user) {
  auto locked = IsDriveLocked(user);
  if (!locked) return pellix::Fail(pellix::Wrapf(locked.error(), "check drive locked, user {}", UserID(user)));
  if (*locked) return pellix::Fail(kPersonalDriveIsLocked);
  return pellix::Ok();
}

// Tries the index record first and believes it only if the folder's attribute still lists the
// device. A missing or disproved record leads to the search through all folders, which writes a
// new record; this is how a folder renamed outside the service is found again.
pellix::Result<tvpath::DriveFilePath> PhotoBackup::FindBackupFolder(const pellix::Context& ctx,
                                                                   const model::User& user,
                                                                   const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto root, DriveRoot(user));
  const std::string uid = UserID(user);
  const std::string pool = PoolOf(user);
  auto name = db_.GetBackupFolder(ctx, uid, pool, device_id);
  if (name) {
    auto folder = root.NewJoinedPath(*name);
    const std::string path = folder.String();
    // Removes the stale record from both the database and the in-memory paths. A database failure
    // is only logged, because the search that follows does not depend on the record.
    auto drop = [&] {
      if (auto st = db_.UnsetBackupFolder(ctx, uid, pool, device_id); !st) {
        log_->Warn("failed to unset backup folder of device id {} of user {}: {}", device_id, uid, st.error());
      }
      backup_paths_.RemoveDeviceID(path, device_id);
    };
    // A record naming anything but one folder directly under the root is no record of ours.
    auto attr = IsOneElement(*name) ? GetAttr(path, kAttrDeviceID)
                                    : pellix::Result<std::string>(pellix::Fail(pellix::Error(
                                          pellix::Kind::kInvalid, fmt::format("invalid folder name {}", *name))));
    if (!attr) {
      // On a locked drive a failed read says nothing about the folder. Reporting the lock before
      // drop() keeps a good record from being thrown away and organizing from being switched off
      // by a search that finds nothing.
      auto locked = IsDriveLocked(user);
      if (locked && *locked) return pellix::Fail(kPersonalDriveIsLocked);
      drop();
      log_->Warn("failed to get xattr {} of file {}: {}; fallback to searching backup folder", kAttrDeviceID, path,
                 attr.error());
    } else if (ListsDevice(*attr, device_id)) {
      return folder;
    } else {
      drop();
      log_->Error("mismatched device id of backup folder {}, wanted: {}, actual: {}; fallback to searching backup folder",
                  path, device_id, *attr);
    }
  } else if (!pellix::Is(name.error(), kKeyNotFound)) {
    // Only a missing key leads on to the search. Any other database error is returned, so a
    // database failure is not mistaken for a device without a folder.
    return pellix::Fail(pellix::Wrap(name.error(), "get from db"));
  }
  return SearchBackupFolderAndDisableOrganizeIfNotFound(ctx, user, root, device_id);
}

// Wraps SearchBackupFolder and returns its result unchanged; the preference is a side effect whose
// own failures never replace that result.
pellix::Result<tvpath::DriveFilePath> PhotoBackup::SearchBackupFolderAndDisableOrganizeIfNotFound(
    const pellix::Context& ctx, const model::User& user, const tvpath::DriveFilePath& root,
    const std::string& device_id) {
  const std::string uid = UserID(user);
  auto found = SearchBackupFolder(ctx, root, uid, device_id);
  // Only a completed search without a match turns organizing off. If the root could not be listed,
  // the folder may still exist, so the preference stays as it is.
  if (!found && pellix::Is(found.error(), kFolderNotFound)) {
    auto on = db_.GetDevicePreferences(ctx, uid, PoolOf(user), device_id);
    // Written only when the preference was read and is on, so repeated lookups for a device
    // without a folder do not write to the database each time.
    if (on && *on) {
      if (auto st = db_.SetDevicePreferences(ctx, uid, PoolOf(user), device_id, false); !st) {
        log_->Error("failed to disable organize after folder not found: {}", st.error());
      }
    }
  }
  return found;
}

// Walks the folders directly under the root and returns the first, in name order, whose attribute
// lists the device. It does not descend into subfolders.
pellix::Result<tvpath::DriveFilePath> PhotoBackup::SearchBackupFolder(const pellix::Context& ctx,
                                                                     const tvpath::DriveFilePath& root,
                                                                     const std::string& user_id,
                                                                     const std::string& device_id) {
  const std::string root_path = root.String();
  PX_ASSIGN_OR_RETURN(auto names, ListFolders(root_path));
  const std::string pool = root.GetDrivePath()->GetServicePath().StoragePoolID();
  for (const auto& name : names) {
    const std::string path = pellix::path::Join({root_path, name});
    auto attr = GetAttr(path, kAttrDeviceID);
    if (!attr) {
      // Most folders of a drive need not be backup folders, so a missing attribute is passed over
      // silently. Other read errors are logged, and the search goes on with the next folder.
      if (!pellix::Is(attr.error(), pellix::kNotFound)) {
        log_->Warn("failed to get xattr {} of file {}: {}", kAttrDeviceID, path, attr.error());
      }
      continue;
    }
    if (!ListsDevice(*attr, device_id)) continue;
    // Saving is a shortcut for the next lookup. If it fails, the folder is still returned and the
    // next call finds it by searching again.
    if (auto st = db_.SetBackupFolder(ctx, user_id, pool, device_id, name); !st) {
      log_->Error("failed to save backup folder {} for device id {} of user {} to photo backup db: {}", name, device_id,
                  user_id, st.error());
    }
    backup_paths_.AddDeviceID(path, user_id, device_id);
    return root.NewJoinedPath(name);
  }
  return pellix::Fail(kFolderNotFound);
}

// Answers with the folder's name alone, not its path. The check of the last scan runs in the
// background, and failing to start it does not fail the request.
pellix::Result<std::string> PhotoBackup::GetBackupFolder(const pellix::Context& ctx, const model::User& user,
                                                         const std::string& device_id) {
  PX_TRY(EnsureDriveUnlocked(user));
  PX_ASSIGN_OR_RETURN(auto folder, FindBackupFolder(ctx, user, device_id));
  // The folder, user and device id are captured by value because the task may run after this call
  // has returned and its reference arguments are gone.
  if (auto st = Spawn("check last scan", [this, folder, user, device_id](const pellix::Context&) {
        CheckLastScan(folder, user, device_id);
      });
      !st) {
    log_->Warn("check last scan of {} not started: {}", folder.String(), st.error());
  }
  TriggerPendingReplayForUser(&user);
  return folder.BaseName();
}


// The last folder that lost the device and its former value, so that a failure can give
// the id back.
struct PhotoBackup::Taken {
  std::string path;
  // The whole former value, other devices' ids included, so that GiveBack can write it back
  // without working out what was removed.
  std::string former;
};

// Removes the device from each listed folder except `keep`, whose value is handed to `kept`
// unchanged. An empty `keep` matches no folder, since directory entries have names. Callers hold
// device_id_xattr_mu_, because each value is read, changed and written back in separate steps.
std::optional<PhotoBackup::Taken> PhotoBackup::TakeDeviceOff(const std::string& root_path,
                                                             const std::vector<std::string>& names,
                                                             const std::string& device_id, const std::string& keep,
                                                             std::string_view op,
                                                             const std::function<void(const std::string&)>& kept) {
  std::optional<Taken> taken;
  for (const auto& n : names) {
    const std::string path = pellix::path::Join({root_path, n});
    auto attr = GetAttr(path, kAttrDeviceID);
    if (!attr) {
      if (!pellix::Is(attr.error(), pellix::kNotFound)) {
        log_->Warn("{}failed to get xattr {} of file {}: {}", op == "create backup folder" ? "create backup folder: " : "",
                   kAttrDeviceID, path, attr.error());
      }
      continue;
    }
    // A `keep` folder without the attribute has already been passed over above, so `kept` is not
    // called for it and the caller's list of ids stays empty.
    if (n == keep) {
      kept(*attr);
      continue;
    }
    if (!ListsDevice(*attr, device_id)) continue;
    std::vector<std::string> rest;
    for (auto& id : SplitDeviceIDs(*attr)) {
      if (id != device_id) rest.push_back(std::move(id));
    }
    // With device "b", the value "a,b,c" becomes "a,c", while "b" alone leaves nothing and the
    // attribute is removed. Later searches then see an ordinary folder and not one with an empty
    // list.
    if (!rest.empty()) {
      if (auto st = SetAttr(path, kAttrDeviceID, JoinIDs(rest)); !st) {
        log_->Error("{}: failed to set xattr {} of file {}: {}", op, kAttrDeviceID, path, st.error());
      }
    } else if (auto st = RemoveAttr(path, kAttrDeviceID); !st) {
      log_->Error("{}: failed to remove xattr {} of file {}: {}", op, kAttrDeviceID, path, st.error());
    }
    // Recorded even if the write above failed; giving the former value back then just rewrites
    // what the folder already has.
    taken = Taken{path, *attr};
  }
  return taken;
}

// Does nothing when no folder lost the device. A failure here is only logged, since the callers
// are already returning the error that made the restore necessary.
void PhotoBackup::GiveBack(const std::optional<Taken>& taken, std::string_view op) {
  if (!taken) return;
  if (auto st = SetAttr(taken->path, kAttrDeviceID, taken->former); !st) {
    log_->Error("{}failed to restore xattr {} of file {}: {}", op, kAttrDeviceID, taken->path, st.error());
  }
}

// Moves the device to a new folder: other folders give it up, the folder is made, and the
// attribute is set, all under one lock. Failures up to that point undo the change and are
// returned. Later ones, in the index or the scan, are only logged, because the attribute already
// decides which folder is the device's.
pellix::Result<std::string> PhotoBackup::CreateBackupFolder(const pellix::Context& ctx, const model::User& user,
                                                            const std::string& device_id, const std::string& name) {
  PX_TRY(EnsureDriveUnlocked(user));
  if (!IsOneElement(name)) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid folder name {}", name)));
  }
  PX_ASSIGN_OR_RETURN(auto root, DriveRoot(user));
  const std::string root_path = root.String();
  PX_ASSIGN_OR_RETURN(auto names, ListFolders(root_path));
  std::string made;
  {
    // Covers the whole sequence from taking the device off to setting it on the new folder.
    // Without it, two requests could each read an old id list and the later write would lose the
    // other's change. It is released before the database write and the scan.
    std::lock_guard l(device_id_xattr_mu_);
    // Every folder of the root gives the device up.
    auto taken = TakeDeviceOff(root_path, names, device_id, "", "create backup folder", [](const std::string&) {});
    auto give_back = [&] { GiveBack(taken, ""); };
    const std::string asked = pellix::path::Join({root_path, name});
    // mkdir and chown both work relative to this descriptor, so they act on the same root even if
    // its path comes to name another folder in between.
    auto root_fd = pellix::fileio::OpenRoot(root_path);
    if (!root_fd) {
      give_back();
      return pellix::Failf("mkdir {}: {}", asked, root_fd.error());
    }
    // The first free name, made in one step so that a name taken meanwhile is skipped.
    pellix::Status mk = pellix::Fail(pellix::Error("no free name"));
    for (int n = 0; n < 10000; ++n) {
      std::string candidate = utils::VersionSuffixName(name, true, n);
      mk = pellix::fileio::MkdirBeneath(root_fd->get(), candidate, 0770, pellix::fileio::Links::kNone);
      if (mk) {
        made = candidate;
        break;
      }
      // Only an existing name moves on to the next candidate. Any other error, such as a full
      // disk, would meet every candidate alike, so the loop stops at once and reports it.
      if (!pellix::Is(mk.error(), pellix::fileio::kExists)) break;
    }
    if (!mk) {
      give_back();
      return pellix::Failf("mkdir {}: {}", asked, mk.error());
    }
    const std::string path = pellix::path::Join({root_path, made});
    // The owner becomes the system account with the user's name. With no such account, or if the
    // change fails, the folder keeps the owner it was made with and creation still goes on.
    if (struct passwd* pw = ::getpwnam(user.username.c_str()); pw != nullptr) {
      if (::fchownat(root_fd->get(), made.c_str(), pw->pw_uid, pw->pw_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        log_->Warn("create backup folder: chown {} to {}: {}", path, user.username, std::strerror(errno));
      }
    }
    // A folder without the device id could never be found as this device's folder, so it is
    // removed again before the former folder gets the id back. The error_code form of remove_all
    // reports through `ec` instead of throwing.
    if (auto st = SetAttr(path, kAttrDeviceID, device_id); !st) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) log_->Error("failed to remove dir {}: {}", path, ec.message());
      give_back();
      return pellix::Failf("set xattr {}: {}", path, st.error());
    }
  }
  const std::string uid = UserID(user);
  const std::string path = pellix::path::Join({root_path, made});
  if (auto st = db_.SetBackupFolder(ctx, uid, PoolOf(user), device_id, made); !st) {
    log_->Error("failed to save backup folder {} for device id {} of user {} to photo backup db: {}", made, device_id,
                uid, st.error());
  }
  backup_paths_.AddDeviceID(path, uid, device_id);
  auto folder = root.NewJoinedPath(made);
  // The request does not wait for the scan, so the name is returned even if the scan later fails.
  if (auto st = Spawn("first scan", [this, folder, user, device_id](const pellix::Context&) {
        if (auto st = ScanFileHash(folder, user, device_id, true); !st) {
          log_->Error("create backup folder: scan file hash: {}", st.error());
        }
      });
      !st) {
    log_->Error("create backup folder: scan file hash: {}", st.error());
  }
  // This can differ from the requested name when that one was taken, so the caller must use the
  // returned one.
  return made;
}

// Moves the device to a folder that already exists. Ids of other devices in the target are kept:
// with "a,b" there, device "c" makes it "a,b,c".
pellix::Status PhotoBackup::ChangeBackupFolder(const pellix::Context& ctx, const model::User& user,
                                               const std::string& device_id, const std::string& name) {
  PX_TRY(EnsureDriveUnlocked(user));
  PX_ASSIGN_OR_RETURN(auto root, DriveRoot(user));
  const std::string root_path = root.String();
  if (!IsOneElement(name)) return pellix::Fail(kFolderNotFound);
  const std::string target = pellix::path::Join({root_path, name});
  struct stat st{};
  // lstat looks at the entry itself, so a link to a folder is answered with kNotAFolder. This
  // matches ListFolders, which leaves links out.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return pellix::Fail(kFolderNotFound);
    return pellix::Failf("check folder {}: {}", target, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return pellix::Fail(kNotAFolder);
  PX_ASSIGN_OR_RETURN(auto names, ListFolders(root_path));
  {
    std::lock_guard l(device_id_xattr_mu_);
    bool already = false;
    std::vector<std::string> kept;
    // The callback receives the target's present value during the same pass that clears the other
    // folders, so the target is read under the lock too.
    auto taken = TakeDeviceOff(root_path, names, device_id, name, "change backup folder", [&](const std::string& value) {
      if (ListsDevice(value, device_id)) {
        already = true;
      } else {
        kept = SplitDeviceIDs(value);
      }
    });
    // The target already lists the device, and the pass above has cleared it from other folders.
    // Nothing is written to the target and no new scan starts.
    if (already) return pellix::Ok();
    kept.push_back(device_id);
    // The new list is written as one value. If that fails, the target keeps its old value and the
    // last folder that lost the device gets it back.
    if (auto s = SetAttr(target, kAttrDeviceID, JoinIDs(kept)); !s) {
      GiveBack(taken, "change backup folder: ");
      return pellix::Failf("set xattr {}: {}", target, s.error());
    }
  }
  const std::string uid = UserID(user);
  if (auto s = db_.SetBackupFolder(ctx, uid, PoolOf(user), device_id, name); !s) {
    log_->Error("failed to save backup folder {} for device id {} of user {} to photo backup db: {}", name, device_id,
                uid, s.error());
  }
  backup_paths_.AddDeviceID(target, uid, device_id);
  auto folder = root.NewJoinedPath(name);
  if (auto s = Spawn("first scan", [this, folder, user, device_id](const pellix::Context&) {
        if (auto r = ScanFileHash(folder, user, device_id, true); !r) {
          log_->Error("change backup folder: scan file hash: {}", r.error());
        }
      });
      !s) {
    log_->Error("change backup folder: scan file hash: {}", s.error());
  }
  return pellix::Ok();
}

// The folder is resolved anew on each call, so the scan state is looked up under the folder's
// present path and not one the caller remembers.
pellix::Result<bool> PhotoBackup::IsFirstScanReady(const pellix::Context& ctx, const model::User& user,
                                                   const std::string& device_id) {
  PX_TRY(EnsureDriveUnlocked(user));
  PX_ASSIGN_OR_RETURN(auto folder, FindBackupFolder(ctx, user, device_id));
  return scans_.FirstScanReady(folder.String());
}

}  // namespace tavix::photobackup
