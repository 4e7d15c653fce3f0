// Lock, unlock, the lock checks, the cache-clearing hooks and the operations that have no
// work on ZFS pools.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/encryption/system/lockrules.h"
#include "internal/encryption/system/mediadirs_link.h"
#include "internal/encryption/system/zfs.h"
#include "internal/model/user.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/path/path.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

namespace pp = pellix::path;

inline constexpr pellix::Sentinel kNotSupported{"not supported", pellix::Kind::kInvalid};

bool NamesSnapshot(const std::string& path) {
  auto parsed = tvpath::ParseDrivePath(path);
  return parsed && parsed->drive->IsSnapshot();
}

}  // namespace

// --- lock checks and the operations without work here ------------------------------------

pellix::Result<bool> ZfsEncryptor::CheckDriveDataFolderLocked(const std::string& data_path) {
  return rules::ZfsDriveDataFolderLocked(data_path);
}

pellix::Result<bool> ZfsEncryptor::CheckIfResourceDriveLocked(const std::string& path, const std::vector<CheckOption>& opts) {
  CheckConfig cfg = ApplyCheckOptions(opts);
  if (cfg.clock == nullptr) cfg.clock = clock_;
  return rules::ZfsResourceDriveLocked(path, cfg);
}

pellix::Result<bool> ZfsEncryptor::CheckIfResourceDriveLockedV2(const tvpath::DrivePath& drive) {
  return rules::ZfsResourceDriveLockedV2(drive, CheckConfig{.stat = nullptr, .clock = clock_});
}

pellix::Status ZfsEncryptor::CleanupDeletedResource(const pellix::Context&, const std::string&) { return pellix::Ok(); }

pellix::Status ZfsEncryptor::EnsureEncryptedSystemDir(const pellix::Context&, const std::string&, const std::string&,
                                                      const std::string&) {
  return pellix::Fail(kNotSupported);
}

pellix::Status ZfsEncryptor::LockEncryptedSystemDir(const pellix::Context&, const std::string&) {
  return pellix::Fail(kNotSupported);
}

SnapshotResourceDeleteHook ZfsEncryptor::SnapshotResourceDeleteFn() {
  return [](const std::string&) { return pellix::Ok(); };
}

// --- lock ---------------------------------------------------------------------------------

pellix::Status ZfsEncryptor::LockDrive(const pellix::Context& ctx, const std::string& path) {
  if (auto st = tvdc_->DriveEncryptionLock(ctx, path); !st)
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "lock drive"));
  return pellix::Ok();
}

pellix::Status ZfsEncryptor::Lock(const pellix::Context& ctx, const std::vector<LockOption>& opts) {
  return LockEach(
      opts, [this](const std::string& pool) { return GetStoragePoolEncryptedDrivePaths({pool}); },
      [&](const std::string& path) { return LockDrive(ctx, path); },
      NamesSnapshot);
}

// --- unlock -------------------------------------------------------------------------------

pellix::Status ZfsEncryptor::UnlockDriveMainDir(const pellix::Context& ctx, const std::string& password,
                                                const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto parsed, tvpath::ParseDrivePath(path));
  const auto& drive = parsed.drive;
  const std::string target = drive->IsSnapshot() ? drive->String() : path;
  if (auto st = tvdc_->DriveEncryptionUnlock(ctx, password, target); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "unlock drive {}", target));
  }
  if (drive->IsSnapshot() && !rules::IsSnapshotReady(pp::Join({drive->SnapshotPath(), ".data"}), *clock_)) {
    return pellix::Failf("unlock drive snapshot: {}: not ready", path);
  }
  return pellix::Ok();
}

pellix::Status ZfsEncryptor::UnlockDrive(const pellix::Context& ctx, const std::string& password, const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto p, ZfsEncryptionPath::New(path));
  // The unlock holds the live drive against a run or a migration of it. Before the
  // pool's operation center has started (the pool's own unlock at start-up) nothing can
  // hold a drive, and the unlock goes on without a hold.
  const std::string live = p.DrivePath()->IsSnapshot() ? p.DrivePath()->String() : p.DriveDataset();
  bool held = false;
  if (mode_mgr_) {
    auto reg = mode_mgr_->RegisterOp(live, kOpUnlock);
    if (!reg && pellix::KindOf(reg.error()) != pellix::Kind::kUnavailable) return reg;
    held = reg.has_value();
    if (!held) logger_->Info("unlock {} without holding the drive: {}", path, reg.error());
  }
  auto st = [&]() -> pellix::Status {
    if (auto s = UnlockDriveMainDir(ctx, password, path); !s) {
      return pellix::Fail(pellix::Wrap(std::move(s).error(), "unlock drive main dir"));
    }
    if (p.IsTrashcanDrive()) return pellix::Ok();
    for (const auto& link : CacheLinksOf(p)) {
      if (auto step = link.make(p); !step) return pellix::Failf("{}: {}", link.what, step.error().message());
    }
    MigrateRecycleAfterUnlock(ctx, path);
    return pellix::Ok();
  }();
  if (held) mode_mgr_->UnregisterOp(live);
  return st;
}

pellix::Status ZfsEncryptor::Unlock(const pellix::Context& ctx, const std::string& password,
                                    const std::vector<UnlockOption>& opts) {
  UnlockConfig cfg;
  for (const auto& opt : opts) {
    if (opt) opt(cfg);
  }
  struct CloseOnReturn {
    UnlockProgressChannel ch;
    ~CloseOnReturn() {
      if (ch) ch->Close();
    }
  } closer{cfg.progress};
  std::vector<std::string> drives;
  if (cfg.storage_pool_id) {
    auto encs = GetStoragePoolEncryptions(*cfg.storage_pool_id);
    if (!encs) return pellix::Fail(pellix::Wrap(std::move(encs).error(), "get storage pool encrypted drive paths"));
    for (const auto& e : *encs) {
      if (e.status == StatusOf(Phase::kEncrypted)) drives.push_back(e.drive_path);
    }
  } else {
    drives = cfg.drive_paths;
  }
  UnlockProgress progress{static_cast<std::int64_t>(drives.size()), 0};
  auto send = [&] {
    // The reader must drain the channel; one that has gone away ends only the reports.
    if (cfg.progress) (void)cfg.progress->Push(ctx, progress);
  };
  send();
  logger_->Debug("drives to be unlocked: [{}]", fmt::join(drives, " "));
  std::vector<pellix::Error> drive_errs;
  for (const auto& d : drives) {
    if (auto st = UnlockDrive(ctx, password, d); !st) {
      drive_errs.push_back(pellix::Wrapf(std::move(st).error(), "unlock drive: {}", d));
      continue;
    }
    ++progress.unlocked;
    send();
  }
  std::vector<pellix::Error> snapshot_errs;
  for (const auto& s : cfg.snapshot_paths) {
    if (auto st = UnlockDrive(ctx, password, s); !st) {
      snapshot_errs.push_back(pellix::Wrapf(std::move(st).error(), "unlock snapshot {}", s));
    }
  }
  if (!drives.empty() && drive_errs.size() == drives.size()) {
    return pellix::Fail(pellix::Wrap(pellix::Join(std::move(drive_errs)), "unlock drives err"));
  }
  if (!drive_errs.empty() || !snapshot_errs.empty()) {
    for (auto& e : snapshot_errs) drive_errs.push_back(std::move(e));
    logger_->Warn("unlock drives and snapshots err: {}", pellix::Join(std::move(drive_errs)));
  }
  return pellix::Ok();
}

// --- hooks --------------------------------------------------------------------------------

pellix::Status ZfsEncryptor::ClearThumbnailAndStreaming(const std::string& drive_path) {
  std::vector<pellix::Error> errs;
  if (auto st = ClearThumbnails(drive_path); !st) errs.push_back(pellix::Wrap(std::move(st).error(), "clear thumbnail"));
  if (auto st = ClearStreaming(drive_path); !st) errs.push_back(pellix::Wrap(std::move(st).error(), "clear streaming"));
  if (!errs.empty()) return pellix::Fail(pellix::Join(std::move(errs)));
  return pellix::Ok();
}

pellix::Status ZfsEncryptor::ClearPersonalDrive(const std::string& username, const std::string& pool_id, std::string_view what) {
  const std::string drive = tvpath::NewPersonalDrivePath(pool_id, username)->String();
  if (auto st = ClearThumbnailAndStreaming(drive); !st) {
    logger_->Error("failed to clear on {}, drive: {}, err: {}", what, drive, st.error());
    return st;
  }
  return pellix::Ok();
}

UserDeleteHook ZfsEncryptor::PostUserDeleteFn() {
  std::weak_ptr<ZfsEncryptor> weak = weak_from_this();
  return [weak](model::User user) -> pellix::Status {
    auto self = weak.lock();
    if (!self) return pellix::Ok();
    if (!user.applied_policy) {
      self->logger_->Error("post user delete: applied storage profile not found for user {}", tvorm::ToString(user.id));
      return pellix::Failf("applied storage profile not found");
    }
    // A user without a personal drive left no folder, mount or key behind.
    if (user.applied_policy->quota == 0 && user.applied_policy->storage_pool_id.empty()) return pellix::Ok();
    if (user.applied_policy->storage_pool_id.empty()) {
      self->logger_->Error("post user delete: storage pool id is empty, user {}", tvorm::ToString(user.id));
      return pellix::Failf("storage pool id is empty");
    }
    return self->ClearPersonalDrive(user.username, user.applied_policy->storage_pool_id, "user delete");
  };
}

PersonalDriveHook ZfsEncryptor::PostPersonalDriveTransferFn() {
  std::weak_ptr<ZfsEncryptor> weak = weak_from_this();
  return [weak](const std::string& username, const std::string& pool_id, model::Policy) -> pellix::Status {
    auto self = weak.lock();
    if (!self) return pellix::Ok();
    return self->ClearPersonalDrive(username, pool_id, "personal drive transfer");
  };
}

PersonalDriveHook ZfsEncryptor::PostPersonalDriveUpdateFn() {
  std::weak_ptr<ZfsEncryptor> weak = weak_from_this();
  return [weak](const std::string& username, const std::string& pool_id, model::Policy profile) -> pellix::Status {
    auto self = weak.lock();
    if (!self || profile.quota != 0) return pellix::Ok();  // a quota of 0 removes the personal drive
    return self->ClearPersonalDrive(username, pool_id, "personal drive delete");
  };
}

void ZfsEncryptor::OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) {
  std::weak_ptr<ZfsEncryptor> weak = weak_from_this();
  auto sub = pellix::observer::subscriber::New<shareddrive::event::Event>([weak](const shareddrive::event::Event& ev) {
    auto self = weak.lock();
    if (!self || ev.action != shareddrive::event::kDelete) return;
    const auto& sd = ev.shared_drive;
    const std::string& name = sd.on_disk_name.empty() ? sd.name : sd.on_disk_name;
    const std::string drive = tvpath::NewSharedDrivePath(sd.storage_pool_id, name)->String();
    if (auto st = self->ClearThumbnailAndStreaming(drive); !st) {
      self->logger_->Error("failed to clear on shared drive delete, drive: {}, err: {}", drive, st.error());
    }
  });
  subscriptions_.push_back(sub);
  subject.Register(std::move(sub));
}

}  // namespace tavix::encryption::system
