// Encryption and decryption runs of eCryptfs drives. A run takes a rollback snapshot of
// the drive before it changes anything and registers an undo step for every step that
// creates something; a failure is reported once on the run's channel and the undo steps
// then put the drive back, newest first.
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/drivepath/drivepath.h"
#include "internal/encryption/system/ecryptfs.h"
#include "internal/encryption/system/ecryptfs_fsops.h"
#include "internal/encryption/system/utils.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
using ecryptfs::EncryptionPath;

// State of one run, shared between StartRun and the background task. If the task is dropped
// without being called, the last reference goes with it and the destructor does the clean-up that
// the run would have done.
struct EcryptfsEncryptor::Run {
  // A run dropped before it began (the encryptor stopped with the run still queued)
  // still ends its channel and lets the drive go.
  ~Run() {
    if (settled) return;
    // StartRun fills the fields one after the other, so both pointers are checked: a Run destroyed
    // half built has nothing to abandon or to release yet.
    if (tracker) tracker->Abandon(pellix::Errorf("{} drive: stopped before the run began", encrypting ? "encrypt" : "decrypt"));
    if (mode_mgr) mode_mgr->UnregisterOp(ep.DrivePath());
  }

  std::string password;
  EncryptionPath ep;
  bool encrypting = true;
  std::shared_ptr<ProgressTracker> tracker;
  // Replaced by an empty collection once a decryption has deleted its snapshot, so that nothing
  // can be rolled back from then on.
  std::shared_ptr<rollback::Collection> undo;
  // Filled by the step methods before CopyData reads it. An encryption scans the snapshot, a
  // decryption the mounted plain view.
  ScanResult scan;
  // Held by the run itself, so that the destructor can release the drive without going through the
  // encryptor.
  ModeManagerPtr mode_mgr;
  bool settled = false;  // set once the run has begun (or its start failed)
};

namespace {

// Puts the step's name in front of a failure and passes success through. A copy that fails inside
// CopyData thus reaches the reader as "copy data: copy ...".
pellix::Status Step(pellix::Status st, std::string_view what) {
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), std::string(what)));
  return st;
}

}  // namespace

// --- Start of a run --------------------------------------------------------------------

pellix::Result<ProgressChannel> EcryptfsEncryptor::EncryptDrive(const pellix::Context& ctx, const std::string& password,
                                                                const std::string& drive_path) {
  return StartRun(ctx, password, drive_path, true);
}

pellix::Result<ProgressChannel> EcryptfsEncryptor::DecryptDrive(const pellix::Context& ctx, const std::string& password,
                                                                const std::string& drive_path) {
  return StartRun(ctx, password, drive_path, false);
}

// Registers the run's operation, checks the phase (repairing a drive found between two
// states) and starts the run on a background task; its records come on the channel.
pellix::Result<ProgressChannel> EcryptfsEncryptor::StartRun(const pellix::Context& ctx, const std::string& password,
                                                            const std::string& drive_path, bool encrypting) {
  const Phase running = encrypting ? Phase::kEncrypting : Phase::kDecrypting;
  const std::string_view verb = encrypting ? "encrypt" : "decrypt";
  // Registration comes first, so the phase check and its repair never work on a drive that another
  // operation holds. A refusal returns from here directly and not through fail, which would take
  // away the other operation's registration.
  PX_TRY(mode_mgr_->RegisterOp(drive_path, encrypting ? kOpEncryption : kOpDecryption));
  // Every exit after the registration has to go through this helper until the background task has
  // taken over; otherwise the drive would stay busy.
  auto fail = [&](pellix::Error err) -> pellix::Result<ProgressChannel> {
    mode_mgr_->UnregisterOp(drive_path);
    return pellix::Fail(std::move(err));
  };
  // An encryption needs the phase "preparing", a decryption "encrypted". A drive found between two
  // states is put back here, yet the start still fails: after a repair the caller has to prepare
  // the drive again and make a new call.
  if (auto st = CheckPhase(ctx, drive_path, running); !st) {
    return fail(pellix::Wrapf(st.error(), "{} drive: check phase and recover", verb));
  }
  auto ep = EncryptionPath::New(drive_path);
  if (!ep) return fail(ep.error());
  // The name carries the direction of the run, which is how the phase of an interrupted drive is
  // recognised later. It has to be set before ep is moved into the run, because the undo steps
  // keep their own copies of ep.
  ep->SetSnapshotName(GenSnapshotName(PhaseName(running)));
  auto ch = MakeChannel<Progress>();
  auto run = std::make_shared<Run>();
  run->password = password;
  run->ep = std::move(*ep);
  run->encrypting = encrypting;
  // Sends to the reader end when the encryptor stops, whose Stop cancels this context.
  run->tracker = std::make_shared<ProgressTracker>(
      time_model_, Progress{.encryption = {drive_path, std::string(StatusOf(running))}}, ch, background_.context());
  run->undo = rollback::NewCollection(
      {rollback::WithName(fmt::format("{} drive ({})", verb, drive_path)), rollback::WithLogger(logger_)});
  run->mode_mgr = mode_mgr_;
  // The lambda owns a reference to the run. Setting settled first tells the destructor that
  // RunEncryption or RunDecryption now ends the channel and releases the drive.
  auto st = background_.Go([this, run, encrypting](const pellix::Context& c) {
    run->settled = true;
    if (encrypting) {
      RunEncryption(c, run);
    } else {
      RunDecryption(c, run);
    }
  });
  // The task was not accepted and fail releases the drive, so settled keeps the destructor from
  // releasing it a second time and from abandoning a channel that the caller never received.
  if (!st) {
    run->settled = true;
    return fail(st.error());
  }
  return ch;
}

// Closing the drive's sub-folders turns the phase from decrypted to preparing, which is the state
// StartRun demands for an encryption. Nothing is registered with the mode manager here.
pellix::Status EcryptfsEncryptor::AddEncryptionLock(const pellix::Context&, const std::string& drive_path) {
  PX_ASSIGN_OR_RETURN(auto ep, EncryptionPath::New(drive_path));
  if (auto st = ForbidAccess(ep); !st) return pellix::Fail(pellix::Wrapf(st.error(), "add encryption lock to {}", drive_path));
  return pellix::Ok();
}

// A decryption starts from an encrypted drive, so preparing it is the ordinary lock applied to
// this one drive.
pellix::Status EcryptfsEncryptor::AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) {
  return Lock(ctx, {WithLockDrives({drive_path})});
}

// --- The runs --------------------------------------------------------------------------

// A failed run lets the drive go after its undo steps; a successful one before its final
// record, since the reader may act on the drive at once (unlock it, start the next run).
void EcryptfsEncryptor::RunEncryption(const pellix::Context& ctx, std::shared_ptr<Run> run) {
  if (auto st = EncryptSteps(ctx, *run); !st) {
    // The failure goes out before the undo steps run, so a reader can see it while the drive is
    // still being put back. The registration is held until the rollback is over.
    run->tracker->Exit(st.error());
    (void)run->undo->Rollback();
    mode_mgr_->UnregisterOp(run->ep.DrivePath());
  } else {
    mode_mgr_->UnregisterOp(run->ep.DrivePath());
    run->tracker->SetFinish();
  }
}

void EcryptfsEncryptor::RunDecryption(const pellix::Context& ctx, std::shared_ptr<Run> run) {
  if (auto st = DecryptSteps(ctx, *run); !st) {
    run->tracker->Exit(st.error());
    (void)run->undo->Rollback();
    mode_mgr_->UnregisterOp(run->ep.DrivePath());
    return;
  }
  // The path is copied out because the second task captures it by value and may run after this Run
  // object is gone.
  const std::string drive = run->ep.DrivePath();
  mode_mgr_->UnregisterOp(drive);
  run->tracker->SetFinish();
  // The media mounts are dropped in a task of their own after the final record. The decryption has
  // already succeeded by then, so a failure is logged and no longer changes the result.
  auto st = background_.Go([this, drive](const pellix::Context& c) {
    if (auto um = UnmountMediaMounts(c, drive); !um) {
      logger_->Error("unmount thumbnail and streaming snapshot dir: {}", um.error());
    }
  });
  if (!st) logger_->Error("unmount thumbnail and streaming snapshot dir: {}", st.error());
}

// Moves the data by way of the snapshot: the drive is saved, emptied, and then filled again
// through the mounted plain view, which writes cipher text into .encrypted. The snapshot is both
// the copy's source and the way back, so it is deleted last.
pellix::Status EcryptfsEncryptor::EncryptSteps(const pellix::Context& ctx, Run& run) {
  const EncryptionPath& ep = run.ep;
  const std::string& d = ep.DrivePath();
  // Registered first and so undone last: access is opened again after the later undo steps have
  // put the folders back.
  run.undo->Append([this, ep]() { return RestoreAccess(ep, nullptr); });
  // The drive arrives with its sub-folders closed by AddEncryptionLock. They are opened for the
  // snapshot, which would otherwise record the forbidding modes, and closed again right after it.
  PX_TRY(Step(RestoreAccess(ep, nullptr), "restore access"));
  PX_TRY(Step(TakeSnapshot(ctx, ep, *run.undo), "take snapshot"));
  PX_TRY(Step(ForbidAccess(ep), "forbid access"));
  PX_TRY(Step(ClearThumbnails(d), "clear thumbnails"));
  PX_TRY(Step(ClearStreaming(d), "clear streaming"));
  // The snapshot is scanned, not the drive, since the drive is emptied next. The total has to be
  // known before the first copy, as progress is measured against it.
  auto scan = ScanDir(
      ep.SnapshotPath(), [](std::string_view rel) { return EncryptionPath::SkipCopyDir(rel); },
      [](std::string_view rel) { return ParseEntry(rel); });
  if (!scan) return pellix::Fail(pellix::Wrap(scan.error(), "scan dir"));
  run.scan = std::move(*scan);
  run.tracker->SetTotal(run.scan.total);
  // From here on the drive no longer holds its files; the snapshot taken above is what a rollback
  // restores them from.
  PX_TRY(Step(EmptyDrive(ep), "empty drive"));

  const std::string enc = ep.EncryptedPath();
  // The undo step is added between creating and chmodding the folder, so a failing chmod still
  // gets the folder removed.
  auto make_enc = [&]() -> pellix::Status {
    if (auto st = MakeDirs(enc, ecryptfs::kDirMode); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "create dir {}", enc));
    run.undo->Append([enc]() -> pellix::Status {
      if (auto st = ecryptfs::RemoveAll(enc); !st) return pellix::Fail(pellix::Wrapf(st.error(), "remove dir {}", enc));
      return pellix::Ok();
    });
    // The mode given at creation is cut by the process's umask, so it is set once more explicitly.
    if (auto st = ecryptfs::Chmod(enc, ecryptfs::kDirMode); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "chmod dir {}", enc));
    return pellix::Ok();
  };
  PX_TRY(Step(make_enc(), "create encrypted dir"));

  const std::string plain = ep.UnencryptedPath();
  auto make_plain = [&]() -> pellix::Status {
    if (auto st = ecryptfs::Mkdir(plain, ecryptfs::kDirMode); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "create dir {}", plain));
    // Runs after the unmount's undo step; should that have failed, the folder stays.
    run.undo->Append([this, ctx, plain]() -> pellix::Status {
      // Removing the tree while the mount is still there would delete the files behind it, not
      // just an empty mount point.
      PX_TRY(CheckUnmounted(ctx, plain));
      if (auto st = ecryptfs::RemoveAll(plain); !st)
        return pellix::Fail(pellix::Wrapf(st.error(), "remove unencrypted dir {}", plain));
      return pellix::Ok();
    });
    if (auto st = ecryptfs::Chmod(plain, ecryptfs::kDirMode); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "chmod dir {}", plain));
    // This .data lies beneath the mount point and shows when nothing is mounted there, so a locked
    // drive has a closed folder here too. The mount hides it, which is why CopyData can create a
    // .data of its own in the mounted view.
    const std::string locked = plain + "/" + std::string(ecryptfs::kDataDir);
    if (auto st = ecryptfs::Mkdir(locked, 0); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "pre-create locked .data {}", locked));
    return pellix::Ok();
  };
  PX_TRY(Step(make_plain(), "created unencrypted dir"));
  PX_TRY(Step(MountPlainView(ctx, run.password, ep, true, *run.undo), "mount to unencrypted dir"));
  PX_TRY(Step(CopyData(ctx, run, true), "copy data"));
  UnmountPlainView(ctx, ep);
  // While the snapshot exists the drive counts as encrypting. Deleting it leaves .encrypted to
  // decide, and the phase becomes encrypted.
  PX_TRY(Step(DeleteSnapshot(ctx, ep.SnapshotPath()), "remove snapshot"));
  return pellix::Ok();
}

// Works the other way round: the cipher text is mounted as a plain view, copied into .tmp folders
// beside the drive's own, and those are swapped in at the end. Until the snapshot is deleted, a
// failure leads back to an encrypted drive.
pellix::Status EcryptfsEncryptor::DecryptSteps(const pellix::Context& ctx, Run& run) {
  const EncryptionPath& ep = run.ep;
  const std::string& d = ep.DrivePath();
  PX_TRY(Step(UnmountDriveDirs(ctx, ep), "unmount drive dir"));
  // Runs after the later undo steps and leaves the drive unlocked, not locked, so it needs its own
  // copy of the password. Errors of the two media mounts are collected, so that one failing does
  // not keep the other from being tried.
  run.undo->Append([this, ctx, d, ep, password = run.password]() -> pellix::Status {
    if (auto st = UnlockMainDir(ctx, password, d); !st) return pellix::Fail(pellix::Wrap(st.error(), "unlock drive main dir"));
    if (drivepath::IsUsersTrashcanDrive(drivepath::FullPathToFilePath(d))) return pellix::Ok();
    std::vector<pellix::Error> errs;
    if (auto tb = ecryptfs::MountThumbnailDir(ctx, *tvdc_, d, ep); !tb)
      errs.push_back(pellix::Wrap(tb.error(), "mount thumbnail dir"));
    if (auto str = ecryptfs::MountStreamingDir(ctx, *tvdc_, d, ep); !str)
      errs.push_back(pellix::Wrap(str.error(), "mount streaming dir"));
    MigrateRecycleAfterUnlock(ctx, d);
    if (!errs.empty()) return pellix::Fail(pellix::Join(std::move(errs)));
    return pellix::Ok();
  });
  PX_TRY(Step(TakeSnapshot(ctx, ep, *run.undo), "take snapshot"));
  const std::string enc = ep.EncryptedPath();
  if (auto st = ecryptfs::RemoveAll(enc); !st) {
    return pellix::Fail(pellix::Wrap(pellix::Wrapf(st.error(), "remove encrypted dir {}", enc), "remove encrypted dir"));
  }
  // Undo steps run newest first, so the snapshot's content is back in the drive before the unlock
  // step registered above needs the .encrypted folder.
  run.undo->Append([this, ctx, sp = ep.SnapshotPath(), d]() { return RestoreSnapshot(ctx, sp, d); });
  PX_TRY(Step(MountPlainView(ctx, run.password, ep, false, *run.undo), "mount to unencrypted dir"));
  // File names are readable through the mounted view, so this scan has to follow the mount,
  // whereas an encryption scans before it mounts.
  auto scan = ScanDir(
      ep.UnencryptedPath(), [](std::string_view rel) { return EncryptionPath::SkipCopyDir(rel); },
      [](std::string_view rel) { return ParseEntry(rel); });
  if (!scan) return pellix::Fail(pellix::Wrap(scan.error(), "scan dir"));
  run.scan = std::move(*scan);
  run.tracker->SetTotal(run.scan.total);
  PX_TRY(Step(CopyData(ctx, run, false), "copy data"));
  // A view that cannot be unmounted has to stop the run here, while the snapshot still exists and
  // the copied folders have not replaced the drive's own.
  PX_TRY(Step(RemovePlainView(ctx, ep), "remove unencrypted dir"));
  PX_TRY(Step(PutCopiedDirs(ep), "rename drive tmp dir"));
  PX_TRY(Step(RestoreAccess(ep, run.undo.get()), "restore access"));
  // Last step that may fail the run. As long as the snapshot is there, the drive counts as
  // decrypting and can be put back.
  PX_TRY(Step(DeleteSnapshot(ctx, ep.SnapshotPath()), "remove snapshot"));
  // The way back is gone and the drive holds its plain data: the run has succeeded, and
  // undo steps now would only lock that data away.
  run.undo = rollback::NewCollection();
  // The drive is already plain at this point, so a mode that cannot be cleaned up is logged and
  // the run still ends as a success.
  if (auto st = CleanupEncryptMode(d); !st) logger_->Error("decrypt drive {}: cleanup encrypt mode: {}", d, st.error());
  return pellix::Ok();
}

// --- Run steps -------------------------------------------------------------------------

pellix::Status EcryptfsEncryptor::EmptyDrive(const EncryptionPath& ep) {
  for (const auto& dir : ep.DriveSubDirs()) {
    const std::string tmp = dir.full_path + std::string(ecryptfs::kTmpSuffix);
    if (auto st = ecryptfs::Rename(dir.full_path, tmp); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "rename {} to {}", dir.full_path, tmp));
    }
    if (auto st = ecryptfs::Mkdir(dir.full_path, 0); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "create dir {}", dir.full_path));
    // The renamed folder still has the mode that ForbidAccess gave it and has to be opened before
    // its entries can be removed.
    if (auto st = ecryptfs::Chmod(tmp, ecryptfs::kDirMode); !st) return pellix::Fail(pellix::Wrapf(st.error(), "chmod {}", tmp));
    if (auto st = ecryptfs::RemoveAll(tmp); !st) return pellix::Fail(pellix::Wrapf(st.error(), "remove dir {}", tmp));
  }
  return pellix::Ok();
}

// Builds source and destination pairs for the direction of the run, then copies them one by one.
// The destination folders are made here, so this must follow the mount of the plain view and run
// once per attempt.
pellix::Status EcryptfsEncryptor::CopyData(const pellix::Context& ctx, Run& run, bool encrypting) {
  const EncryptionPath& ep = run.ep;
  struct Pair {
    std::string src;
    std::string dst;
    std::string sub;
  };
  std::vector<Pair> pairs;
  if (encrypting) {
    // The folders are created in the mounted view with their normal modes, .uploads included,
    // although its content is not copied.
    for (const auto& d : ep.UnencryptedDirs()) {
      if (auto st = ecryptfs::Mkdir(d.full_path, d.mode); !st)
        return pellix::Fail(pellix::Wrapf(st.error(), "create dir {}", d.full_path));
    }
    for (const auto& s : ep.EncryptionSnapshotDirs())
      pairs.push_back({s.full_path, ep.CopyToUnencryptedDstFn(s.full_path), s.sub_dir});
  } else {
    // For .data the source is .unencrypted/.data and the destination .data.tmp, so the drive's own
    // closed folder stays untouched until PutCopiedDirs.
    for (const auto& d : ep.UnencryptedDirs()) {
      const std::string dst = ep.CopyToDriveDstFn(d.full_path);
      if (auto st = ecryptfs::Mkdir(dst, d.mode); !st) return pellix::Fail(pellix::Wrapf(st.error(), "create dir {}", dst));
      pairs.push_back({d.full_path, dst, d.sub_dir});
    }
  }
  for (const auto& p : pairs) {
    // Unfinished uploads are dropped in both directions; the folder itself exists by now and stays
    // empty.
    if (p.sub == ecryptfs::kUploadsDir) continue;
    PX_TRY(CopyEntries(ctx, run_command_, p.src, p.dst, p.sub, run.scan, *time_model_, *run.tracker));
    // CopyEntries handles what lies inside a folder. The metadata of .data itself, such as its NT
    // ACL, would be lost without this extra step.
    if (p.sub == ecryptfs::kDataDir) PX_TRY(CopyDirMeta(p.src, p.dst));
  }
  return pellix::Ok();
}

// The drive's folders show files of the plain view, so they are unmounted before the view itself.
// The first failure ends the loop and the run.
pellix::Status EcryptfsEncryptor::UnmountDriveDirs(const pellix::Context& ctx, const EncryptionPath& ep) {
  std::vector<std::string> points;
  for (const auto& d : ep.DriveSubDirs()) points.push_back(d.full_path);
  points.push_back(ep.UnencryptedPath());
  for (const auto& point : points) {
    if (auto st = tvdc_->DriveEcryptfsUnmount(ctx, point); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "umount {}", point));
  }
  return pellix::Ok();
}

// Each sub-folder is missing for a moment between the removal and the rename. A failure in that
// gap is covered by the snapshot, which is deleted after this step.
pellix::Status EcryptfsEncryptor::PutCopiedDirs(const EncryptionPath& ep) {
  for (const auto& d : ep.DriveSubDirs()) {
    const std::string tmp = d.full_path + std::string(ecryptfs::kTmpSuffix);
    if (auto st = ecryptfs::RemoveAll(d.full_path); !st) return pellix::Fail(pellix::Wrapf(st.error(), "remove {}", d.full_path));
    if (auto st = ecryptfs::Rename(tmp, d.full_path); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "rename {} to {}", tmp, d.full_path));
  }
  return pellix::Ok();
}

// An unset migration list means that there is no mode to clean up and counts as success. Otherwise
// just a hybrid drive is changed; a drive in another mode is left as it is.
pellix::Status EcryptfsEncryptor::CleanupEncryptMode(const std::string& drive_path) {
  auto [mode, err] = mode_mgr_->GetDriveEncryptionMode(drive_path);
  if (err) {
    if (pellix::Is(*err, kErrMigrationListNotSet)) return pellix::Ok();
    return pellix::Fail(pellix::Wrap(*err, "check mode"));
  }
  if (mode == kModeHybrid) {
    if (auto st = mode_mgr_->UnsetHybridMode(drive_path); !st) return pellix::Fail(pellix::Wrap(st.error(), "unset hybrid mode"));
  }
  return pellix::Ok();
}

}  // namespace tavix::encryption::system
