// Hooks of the eCryptfs encryptor: the mounts made for an encrypted drive (plain view,
// sub-folder mounts, thumbnail and streaming mounts, mounted snapshots) go when the
// drive, its owner or its snapshot goes, or when the drive is deactivated. Every unmount
// goes through the configuration service; single failures never stop the others.
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/drivepath/drivepath.h"
#include "internal/encryption/system/ecryptfs.h"
#include "internal/encryption/system/mediadirs_mount.h"
#include "internal/encryption/system/utils.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/kind.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

// Whether `path` is `dir` or lies beneath it (so "homes/bob" is not under "homes/bo").
bool UnderDir(std::string_view path, std::string_view dir) {
  // The size test comes first, so path[dir.size()] is read only when path is longer than dir.
  // Equal paths count as under, and dir must come without a trailing slash, because the character
  // right after it has to be the separator.
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// An empty list means success; otherwise the collected errors become one, so a loop can go on
// after a failure and still report it at the end.
pellix::Status Combined(std::vector<pellix::Error> errs) {
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

}  // namespace

// Everything mounted from a drive of that kind and display name (not its snapshots).
pellix::Status EcryptfsEncryptor::UnmountDeletedDrive(const pellix::Context& ctx, const std::string& name, bool personal) {
  // Mounts are picked by their source, unlike in UnmountMediaMounts, so a mount is found wherever
  // its target lies. If the list itself can't be read, nothing is unmounted.
  auto mounts = tvdc_->DriveEcryptfsMountFind(ctx);
  if (!mounts) return pellix::Fail(pellix::Wrap(mounts.error(), "find mount"));
  std::vector<pellix::Error> errs;
  for (const auto& m : *mounts) {
    auto parsed = tvpath::ParseDrivePath(m.source);
    // A source that doesn't parse as a drive path is passed over without an error.
    if (!parsed || !parsed->drive) continue;
    auto& drive = *parsed->drive;
    // With personal set, only personal drives pass. Without it a drive must be shared as well as
    // not personal, so one that is neither kind is skipped both ways.
    if (personal != drive.IsPersonal() || (!personal && !drive.IsShared())) continue;
    // The whole display name must match. Snapshots carry their drive's name but are left to
    // LockDriveSnapshotMounts.
    if (drive.IsSnapshot() || drive.DriveName() != name) continue;
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, m.target); !st) {
      errs.push_back(pellix::Errorf("unmount {}: {}", m.target, st.error()));
    }
  }
  return Combined(std::move(errs));
}

// Picks mounts by target: whatever is mounted at or beneath the drive's thumbnail or streaming
// folder. Both folders are worked out before the loop, so a path that can't be mapped fails the
// call with no mount touched.
pellix::Status EcryptfsEncryptor::UnmountMediaMounts(const pellix::Context& ctx, const std::string& drive_path) {
  auto mounts = tvdc_->DriveEcryptfsMountFind(ctx);
  if (!mounts) return pellix::Fail(pellix::Wrap(mounts.error(), "find mount"));
  auto thumb = FullPathToThumbDrivePath(drive_path);
  if (!thumb) return pellix::Fail(pellix::Wrap(thumb.error(), "to thumb drive path"));
  auto streaming = FullPathToStreamingDrivePath(drive_path);
  if (!streaming) return pellix::Fail(pellix::Wrap(streaming.error(), "to streaming drive path"));
  std::vector<pellix::Error> errs;
  for (const auto& m : *mounts) {
    if (!UnderDir(m.target, *thumb) && !UnderDir(m.target, *streaming)) continue;
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, m.target); !st)
      errs.push_back(pellix::Wrapf(st.error(), "umount {}", m.target));
  }
  return Combined(std::move(errs));
}

// Locks each mounted snapshot of one drive and then releases its thumbnail and streaming mounts.
// The snapshots are found through the mount targets, so one with nothing mounted is not visited.
pellix::Status EcryptfsEncryptor::LockDriveSnapshotMounts(const pellix::Context& ctx, const drivepath::PathHelper& ph) {
  auto mounts = tvdc_->DriveEcryptfsMountFind(ctx);
  if (!mounts) return pellix::Fail(pellix::Wrap(mounts.error(), "find mount"));
  const std::string drive_full = ph.DriveFullPath();
  std::set<std::string> done;
  std::vector<pellix::Error> errs;
  for (const auto& m : *mounts) {
    auto parsed = tvpath::ParseDrivePath(m.target);
    if (!parsed || !parsed->drive || !parsed->drive->IsSnapshot()) continue;
    // For a snapshot, String() is compared with the path of the drive it belongs to, while
    // SnapshotPath() names the snapshot itself.
    if (parsed->drive->String() != drive_full) continue;
    const std::string snap = parsed->drive->SnapshotPath();
    // A snapshot can show up with several mounts, one per sub-folder for example, but is handled
    // once. It is entered before the lock is tried, so a failed snapshot isn't tried again for its
    // next mount.
    if (!done.insert(snap).second) continue;
    // The lock goes first; when it fails, the media mounts of this snapshot stay and the loop
    // moves to the next one.
    if (auto st = tvdc_->DriveEncryptionLock(ctx, snap); !st) {
      errs.push_back(pellix::Wrapf(st.error(), "lock {}", snap));
      continue;
    }
    auto snap_ph = ph.ToSnapshotPath(parsed->drive->SnapshotID());
    if (!snap_ph) {
      errs.push_back(pellix::Wrap(snap_ph.error(), "to snp path"));
      continue;
    }
    auto sp = snapshot::path::NewSnapshotPath(*snap_ph);
    if (!sp) {
      errs.push_back(pellix::Wrap(sp.error(), "new snp path"));
      continue;
    }
    const std::string tb = sp->SnapshotThumbnailDirFullPath();
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, tb); !st) {
      errs.push_back(pellix::Errorf("unmount {}: {}", tb, st.error()));
      continue;
    }
    const std::string str = sp->SnapshotStreamingDirFullPath();
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, str); !st) errs.push_back(pellix::Errorf("unmount {}: {}", str, st.error()));
  }
  return Combined(std::move(errs));
}

pellix::Status EcryptfsEncryptor::PersonalDriveDeleted(const pellix::Context& ctx, const std::string& username) {
  // Kind and name alone select the mounts, so an empty name is refused before the mount list is
  // read.
  if (username.empty()) return pellix::Failf("can't do post personal drive delete with empty username");
  if (auto st = UnmountDeletedDrive(ctx, username, true); !st) {
    logger_->Error("failed to umount personal drive, thumbnails and streaming dir, drive: {}, err: {}", username, st.error());
    return pellix::Fail(pellix::Wrap(st.error(), "umount personal drive, thumbnail and streaming dir"));
  }
  return pellix::Ok();
}

// Takes the path helper as a result, so that both callers share the handling of a failed
// construction. The kind and name serve only the log line.
pellix::Status EcryptfsEncryptor::LockDriveSnapshotMountsOf(const pellix::Context& ctx, pellix::Result<drivepath::PathHelper> ph,
                                                            std::string_view kind, const std::string& name) {
  if (!ph) {
    logger_->Error("failed to new path helper by {} {}: {}", kind, name, ph.error());
    return pellix::Fail(pellix::Wrap(ph.error(), "new path helper"));
  }
  if (auto st = LockDriveSnapshotMounts(ctx, *ph); !st) {
    logger_->Error("failed to umount drive snapshots: {}", st.error());
    return pellix::Fail(pellix::Wrap(st.error(), "umount drive snapshot"));
  }
  return pellix::Ok();
}

// Only mounted snapshots are locked here; the mounts of the live drive are not touched, in
// contrast to PersonalDriveDeleted.
pellix::Status EcryptfsEncryptor::PersonalDriveDeactivated(const pellix::Context& ctx, const std::string& username) {
  return LockDriveSnapshotMountsOf(ctx, drivepath::NewPathHelperFromMyDrive(username, "/"), "username", username);
}

UserDeleteHook EcryptfsEncryptor::PostUserDeleteFn() {
  // The closure shares ownership of the gate but holds the encryptor as a bare pointer. The closed
  // flag must therefore be tested under the lock before any member is used, and the lock is kept
  // until the hook returns, so whoever takes the mutex exclusively waits for running hooks.
  return [this, gate = hooks_](model::User user) -> pellix::Status {
    std::shared_lock lock(gate->mu);
    if (gate->closed) return pellix::Ok();
    const auto ctx = pellix::Context::Background();
    if (!user.applied_policy) {
      logger_->Error("post user delete: applied storage profile not found for user {}", tvorm::ToString(user.id));
      return pellix::Failf("applied storage profile not found");
    }
    // A user without a personal drive left no folder, mount or key behind.
    if (user.applied_policy->quota == 0 && user.applied_policy->storage_pool_id.empty()) return pellix::Ok();
    // Reached without a pool only when the quota is not 0, for example quota 10 and an empty id.
    // The drive path can't be built then, so this is an error and not a user without a drive.
    // Quota 0 with a pool id still goes on to the unmount.
    if (user.applied_policy->storage_pool_id.empty()) {
      logger_->Error("post user delete: storage pool id is empty, user {}", tvorm::ToString(user.id));
      return pellix::Failf("storage pool id is empty");
    }
    const std::string drive = tvpath::NewPersonalDrivePath(user.applied_policy->storage_pool_id, user.username)->String();
    if (auto st = UnmountMediaMounts(ctx, drive); !st) {
      logger_->Error("failed to umount thumbnails and streaming dir, drive: {}, err: {}", drive, st.error());
      return pellix::Fail(pellix::Wrap(st.error(), "umount thumbnail and streaming dir"));
    }
    return pellix::Ok();
  };
}

PersonalDriveHook EcryptfsEncryptor::PostPersonalDriveTransferFn() {
  // Only the username is used: for the mounts, a transfer is handled like a deletion of the
  // personal drive.
  return [this, gate = hooks_](const std::string& username, const std::string&, model::Policy) -> pellix::Status {
    std::shared_lock lock(gate->mu);
    if (gate->closed) return pellix::Ok();
    return PersonalDriveDeleted(pellix::Context::Background(), username);
  };
}

PersonalDriveHook EcryptfsEncryptor::PostPersonalDriveUpdateFn() {
  return [this, gate = hooks_](const std::string& username, const std::string&, model::Policy profile) -> pellix::Status {
    std::shared_lock lock(gate->mu);
    if (gate->closed) return pellix::Ok();
    const auto ctx = pellix::Context::Background();
    // The quota is tested before the enable flag, so quota 0 takes the deletion route even for an
    // enabled profile. With quota 5, an enabled profile changes nothing and a disabled one locks
    // the mounted snapshots.
    if (profile.quota == 0) return PersonalDriveDeleted(ctx, username);
    if (profile.enable) return pellix::Ok();
    return PersonalDriveDeactivated(ctx, username);
  };
}

void EcryptfsEncryptor::OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) {
  // The gate is held weakly here, because the subscriber is stored in the gate's own
  // subscriptions; a shared pointer would close a cycle and neither would be freed.
  auto subscriber = pellix::observer::subscriber::New<shareddrive::event::Event>([this, weak = std::weak_ptr<HookGate>(hooks_)](
                                                                                    const shareddrive::event::Event& ev) {
    auto gate = weak.lock();
    if (!gate) return;
    std::shared_lock lock(gate->mu);
    if (gate->closed) return;
    const auto ctx = pellix::Context::Background();
    const std::string& name = ev.shared_drive.name;
    // An event has no caller to take a status, so failures end in the log.
    if (ev.action == shareddrive::event::kDelete) {
      if (auto st = UnmountDeletedDrive(ctx, name, false); !st) {
        logger_->Error("failed to umount shared drive, thumbnails and streaming dir, drive: {}, err: {}", name, st.error());
        logger_->Error("on shared drive deleted event: {}", st.error());
      }
      return;
    }
    // Among updates only the status "deactivated" matters; other actions and states are ignored.
    if (ev.action != shareddrive::event::kUpdate || ev.shared_drive.status != "deactivated") return;
    auto st = LockDriveSnapshotMountsOf(ctx, drivepath::NewPathHelperFromSharedDrive(name, "/"), "shared drive name", name);
    if (!st) logger_->Error("on shared drive updated event: {}", st.error());
  });
  {
    // The inner scope drops the exclusive lock before Register. The callback locks the same mutex,
    // so an event delivered from within Register would otherwise block on this thread's own lock.
    std::unique_lock lock(hooks_->mu);
    hooks_->subscriptions.emplace_back(&subject, subscriber);
  }
  subject.Register(std::move(subscriber));
}

SnapshotResourceDeleteHook EcryptfsEncryptor::SnapshotResourceDeleteFn() {
  return [this, gate = hooks_](const std::string& snapshot_path) -> pellix::Status {
    std::shared_lock lock(gate->mu);
    if (gate->closed) return pellix::Ok();
    // On other file systems the hook succeeds without doing anything.
    if (pkg::storage::GetFileSystemType() != pkg::storage::kFileSystemBtrfs) return pellix::Ok();
    return Lock(pellix::Context::Background(), {WithLockSnapshots({snapshot_path})});
  };
}

pellix::Status EcryptfsEncryptor::CleanupDeletedResource(const pellix::Context& ctx, const std::string& prefix) {
  auto mounts = tvdc_->DriveEcryptfsMountFind(ctx);
  if (!mounts) return pellix::Fail(pellix::Wrap(mounts.error(), "find mount"));
  // The folder's mounts and those beneath it, never a neighbour's whose name goes on.
  std::string_view dir = prefix;
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  // Trailing slashes had to go because UnderDir looks at the character after dir: with "/p/x/"
  // both "/p/x" and "/p/x/y" would be missed, with "/p/x" both match and "/p/xy" does not.
  std::vector<pellix::Error> errs;
  for (const auto& m : *mounts) {
    if (!UnderDir(m.target, dir)) continue;
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, m.target); !st)
      errs.push_back(pellix::Errorf("unmount {}: {}", m.target, st.error()));
  }
  return Combined(std::move(errs));
}

int EcryptfsMaxFilenameLength(const tvpath::DrivePath& drive) {
  // Only a drive known to be decrypted gets 255. The other phases, including unknown after a read
  // error, get the eCryptfs limit. The phase is read from disk on each call.
  return ecryptfs::GetEncryptionPhase(drive.String()) == Phase::kDecrypted ? 255 : kEcryptfsMaxFilenameLength;
}

int EcryptfsEncryptor::MaxFilenameLength(const tvpath::DrivePath& drive) { return EcryptfsMaxFilenameLength(drive); }

int MaxFilenameLength(const tvpath::DrivePath& drive) {
  // The drive's phase counts only on Btrfs; elsewhere the path isn't looked at.
  if (pkg::storage::GetFileSystemType() == pkg::storage::kFileSystemBtrfs) return EcryptfsMaxFilenameLength(drive);
  return 255;
}

}  // namespace tavix::encryption::system
