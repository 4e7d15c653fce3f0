/*
 * Implements what the drive encryptors share, on top of two questions left to the derived class:
 * which phase a drive is in, and how to undo an interrupted run. The queries list drive paths,
 * read each drive's phase and translate it into a status, so no result is cached between calls.
 * Recover walks the same listing and hands the unfinished drives to RecoverDrive. The option
 * factories build closures that fill a config, which LockEach and ApplyCheckOptions run in the
 * order given. The recycle manager is the one member here that changes after construction, and a
 * mutex guards it.
 */
#include "internal/encryption/system/base.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/encryption/system/utils.h"
#include "internal/model/shared_drive.h"
#include "internal/recycle/recycle.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"

namespace tavix::encryption::system {

// Keeps all seven phases apart for the log, whereas StatusOf merges the preparing phases into the
// running ones.
std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::kUnknown: return "unknown";
    case Phase::kPreparing: return "preparing";
    case Phase::kEncrypting: return "encrypting";
    case Phase::kEncrypted: return "encrypted";
    case Phase::kDecryptPreparing: return "decrypt-preparing";
    case Phase::kDecrypting: return "decrypting";
    case Phase::kDecrypted: return "decrypted";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new phase is not handled above.
  return "";
}

// Folds seven phases into five statuses: kPreparing already counts as encrypting and
// kDecryptPreparing as decrypting.
std::string_view StatusOf(Phase p) {
  switch (p) {
    case Phase::kUnknown: return model::kEncryptionUnknown;
    case Phase::kPreparing:
    case Phase::kEncrypting: return model::kEncryptionEncrypting;
    case Phase::kEncrypted: return model::kEncryptionEncrypted;
    case Phase::kDecryptPreparing:
    case Phase::kDecrypting: return model::kEncryptionDecrypting;
    case Phase::kDecrypted: return model::kEncryptionUnencrypted;
  }
  return "";
}

LockOption WithLockStoragePoolDrives(std::string pool_id) {
  // The closure owns the id and copies it into the config, so one option can be applied several
  // times. Once set, the pool id makes LockEach ignore paths named by other options.
  return [pool_id = std::move(pool_id)](LockConfig& c) { c.storage_pool_id = pool_id; };
}
LockOption WithLockDrives(std::vector<std::string> paths) {
  // Assigns, so a later option of this kind replaces the earlier paths; the snapshot option below
  // appends and therefore adds up.
  return [paths = std::move(paths)](LockConfig& c) { c.drive_paths = paths; };
}
LockOption WithLockSnapshots(std::vector<std::string> paths) {
  return
      [paths = std::move(paths)](LockConfig& c) { c.snapshot_paths.insert(c.snapshot_paths.end(), paths.begin(), paths.end()); };
}

UnlockOption WithUnlockStoragePoolDrives(std::string pool_id) {
  return [pool_id = std::move(pool_id)](UnlockConfig& c) { c.storage_pool_id = pool_id; };
}
UnlockOption WithUnlockDrives(std::vector<std::string> paths) {
  return [paths = std::move(paths)](UnlockConfig& c) { c.drive_paths = paths; };
}
UnlockOption WithUnlockSnapshots(std::vector<std::string> paths) {
  return [paths = std::move(paths)](UnlockConfig& c) {
    c.snapshot_paths.insert(c.snapshot_paths.end(), paths.begin(), paths.end());
  };
}
UnlockOption WithUnlockProgress(UnlockProgressChannel ch) {
  return [ch = std::move(ch)](UnlockConfig& c) { c.progress = ch; };
}

CheckOption WithCheckStat(StatFn fn) {
  return [fn = std::move(fn)](CheckConfig& c) { c.stat = fn; };
}

CheckOption WithCheckClock(pellix::clock::Clock& clock) {
  // Holds only the address, so the clock must outlive the option and each config it was applied
  // to.
  return [&clock](CheckConfig& c) { c.clock = &clock; };
}

CheckConfig ApplyCheckOptions(const std::vector<CheckOption>& opts) {
  CheckConfig cfg;
  for (const auto& opt : opts) {
    // An empty std::function would throw when called, so it is skipped and the config keeps its
    // defaults.
    if (opt) opt(cfg);
  }
  return cfg;
}

pellix::Error CopyError(const std::string& src, const std::string& dst, const std::string& output, const pellix::Error& cause) {
  // The paths and the output go into the message and also into a CopyFailure detail, so a caller
  // can read them without parsing text.
  return pellix::WithDetail(pellix::Wrapf(cause, "copy {} to {}: {}, err", src, dst, output),
                            CopyFailure{.src_path = src, .dst_path = dst, .output = output});
}

// --- The shared base ------------------------------------------------------------------

namespace {

constexpr int kMaxFilenameLength = 255;
constexpr std::string_view kRecycleReasonUnlock = "UnlockDrive";

// The status a drive has once the run interrupted in `phase` is undone.
std::string_view RecoveredStatus(Phase phase) {
  // An undone run ends where it started, not where it was heading: kDecrypting gives encrypted
  // here, while StatusOf gives decrypting.
  switch (phase) {
    case Phase::kDecrypting:
    case Phase::kDecryptPreparing: return model::kEncryptionEncrypted;
    case Phase::kEncrypting:
    case Phase::kPreparing: return model::kEncryptionUnencrypted;
    default: return StatusOf(phase);
  }
}

pellix::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing, and a path that does
  // not exist is no error, so clearing an absent cache succeeds.
  std::filesystem::remove_all(path, ec);  // a link is removed, never followed
  if (ec) return pellix::Failf("remove {}: {}", path, ec.message());
  return pellix::Ok();
}

// Removes the cache folder of the drive and that of its snapshot root.
pellix::Status ClearCache(const std::string& drive_path,
                          pellix::Result<std::string> (*cache_path)(const std::string& full_path)) {
  // For a drive <srv>/Team the thumbnail folders are <srv>/.thumbnails/Team and
  // <srv>/.thumbnails/.snapshot/Team. The live one goes first, and a failure there leaves the
  // snapshot one in place.
  PX_ASSIGN_OR_RETURN(auto live, cache_path(drive_path));
  PX_TRY(RemoveTree(live));
  PX_ASSIGN_OR_RETURN(auto root, snapshot::path::DrivePathToRootSnapshotDrivePath(drive_path));
  PX_ASSIGN_OR_RETURN(auto snapshots, cache_path(root));
  return RemoveTree(snapshots);
}

}  // namespace

// A null logger is replaced by a discarding one, so the methods use logger_base_ without a check.
Base::Base(pellix::logger::LoggerPtr logger, std::string snapshot_dir)
    : logger_base_(logger ? std::move(logger) : pellix::logger::Discard()), snapshot_dir_(std::move(snapshot_dir)) {}

// Gives one entry per path in the order received, with the phase read through the derived class. A
// drive in an unknown phase is still listed.
std::vector<Encryption> Base::EncryptionsOf(const std::vector<std::string>& drive_paths) {
  std::vector<Encryption> out;
  out.reserve(drive_paths.size());
  for (const auto& path : drive_paths) {
    out.push_back({.drive_path = path, .status = std::string(StatusOf(GetEncryptionPhase(path)))});
  }
  return out;
}

pellix::Result<std::vector<Encryption>> Base::GetEncryptions() {
  auto paths = GetAllStoragePoolDrivePaths();
  if (!paths) return pellix::Fail(pellix::Wrap(paths.error(), "get encryptions: get all drive paths"));
  return EncryptionsOf(*paths);
}

pellix::Result<std::vector<Encryption>> Base::GetStoragePoolEncryptions(const std::string& pool_id) {
  auto paths = GetStoragePoolDrivePaths(pool_id);
  if (!paths) return pellix::Fail(pellix::Wrap(paths.error(), "get encryptions: get storage pool drive paths"));
  return EncryptionsOf(*paths);
}

// Results follow the order of pool_ids, then that of each listing. The first pool that cannot be
// listed fails the whole call, and its error is passed on without the pool's name.
pellix::Result<std::vector<std::string>> Base::GetStoragePoolEncryptedDrivePaths(const std::vector<std::string>& pool_ids) {
  std::vector<std::string> out;
  for (const auto& pool : pool_ids) {
    PX_ASSIGN_OR_RETURN(auto paths, GetStoragePoolDrivePaths(pool));
    for (auto& path : paths) {
      // Only kEncrypted has this status, so drives still being encrypted or decrypted are left
      // out.
      if (StatusOf(GetEncryptionPhase(path)) == model::kEncryptionEncrypted) out.push_back(std::move(path));
    }
  }
  return out;
}

pellix::Result<std::vector<std::string>> Base::GetEncryptedStoragePoolIDs() {
  auto srvs = tvpath::AllServicePaths();
  if (!srvs) return pellix::Fail(pellix::Wrap(srvs.error(), "get all service paths"));
  std::vector<std::string> out;
  for (const auto& srv : *srvs) {
    std::string pool = srv.StoragePoolID();
    auto encrypted = GetStoragePoolEncryptedDrivePaths({pool});
    if (!encrypted) {
      // Adds the pool id that the inner error lacks; pool is moved from only after this last use.
      return pellix::Fail(pellix::Wrapf(encrypted.error(), "get storage pool {} encrypted drive paths", pool));
    }
    // One encrypted drive is enough for the pool to count.
    if (!encrypted->empty()) out.push_back(std::move(pool));
  }
  return out;
}

pellix::Result<std::map<std::string, std::string>> Base::Recover(const pellix::Context& ctx, const std::string& pool_id) {
  auto paths = GetStoragePoolDrivePaths(pool_id);
  if (!paths) return pellix::Fail(pellix::Wrap(paths.error(), "recover: get all drive paths"));
  std::map<std::string, std::string> out;
  for (const auto& path : *paths) {
    const Phase phase = GetEncryptionPhase(path);
    const std::string status(StatusOf(phase));
    // Stored before any attempt, so a drive that is skipped or fails to roll back keeps the status
    // of its current phase.
    out[path] = status;
    // An unknown phase does not tell which run to undo, so the drive is left as it is.
    if (phase == Phase::kUnknown) {
      logger_base_->Warn("unknow encryption phase: {}", path);
      continue;
    }
    if (phase == Phase::kEncrypted || phase == Phase::kDecrypted) continue;
    logger_base_->Info("drive {} need to be recovered, current status: {}", path, status);
    // A failure does not end the loop or the call: the other drives still get their turn, and the
    // caller sees the failure only as an unfinished status such as encrypting.
    if (auto st = RecoverDrive(ctx, path, phase); !st) {
      logger_base_->Warn("recover drive {} from phase {}: {}", path, PhaseName(phase), st.error());
      continue;
    }
    out[path] = std::string(RecoveredStatus(phase));
    logger_base_->Info("drive {} recovered to status {}", path, out[path]);
  }
  return out;
}

void Base::SetRecycleMgr(std::shared_ptr<recycle::Manager> mgr) {
  std::lock_guard lock(mu_);
  recycle_mgr_ = std::move(mgr);
}

// Returns a copy of the shared pointer, which keeps the manager alive for the caller even if
// SetRecycleMgr replaces it meanwhile.
std::shared_ptr<recycle::Manager> Base::RecycleMgr() const {
  std::lock_guard lock(mu_);
  return recycle_mgr_;
}

int Base::MaxFilenameLength(const tvpath::DrivePath&) { return kMaxFilenameLength; }

multipool::OnStoragePoolReadyFn Base::OnStoragePoolReady() {
  // Captures the logger and the folder name by value and not this, so the callback may outlive the
  // encryptor.
  return [logger = logger_base_, dir = snapshot_dir_](const pellix::Context&, const multipool::StoragePoolReadyData& data) {
    // The folder name comes from the configuration; it stays inside the service directory.
    const std::string rel = pellix::path::Clean(pellix::path::Join({"/", dir})).substr(1);
    // Cleaning below "/" drops leading ".." parts: "../../../escaped" becomes "/escaped" and then
    // "escaped". An empty name becomes "/" and then nothing, so no folder is made.
    if (rel.empty()) return;
    const std::string srv = tvpath::GetServicePathByStoragePoolID(data.id).String();
    // The service directory has to exist already. If it cannot be opened, the error is logged and
    // nothing is created.
    auto root = pellix::fileio::OpenRoot(srv);
    if (!root) {
      logger->Error("create encryption snapshot dir of storage pool {} err: {}", data.id, root.error());
      return;
    }
    if (auto made = pellix::fileio::MkdirAllBeneath(root->get(), rel, 0700); !made) {
      logger->Error("create encryption snapshot dir of storage pool {} err: {}", data.id, made.error());
    }
  };
}

void Base::MigrateRecycleAfterUnlock(const pellix::Context& ctx, const std::string& drive_path) {
  // Works on its own copy, so mu_ is not held during the migration and SetRecycleMgr need not wait
  // for it.
  auto mgr = RecycleMgr();
  if (!mgr) return;
  if (auto st = mgr->MigrateByPath(ctx, drive_path, kRecycleReasonUnlock); !st) {
    logger_base_->Warn("samba recycle migrate after unlock ({}): {}", drive_path, st.error());
  }
}

pellix::Status Base::ClearThumbnails(const std::string& drive_path) { return ClearCache(drive_path, FullPathToThumbDrivePath); }

pellix::Status Base::ClearStreaming(const std::string& drive_path) {
  return ClearCache(drive_path, FullPathToStreamingDrivePath);
}

pellix::Status Base::LockEach(
    const std::vector<LockOption>& opts,
    const std::function<pellix::Result<std::vector<std::string>>(const std::string& pool_id)>& list_pool,
    const std::function<pellix::Status(const std::string& path)>& lock_one,
    const std::function<bool(const std::string& path)>& is_snapshot) {
  LockConfig cfg;
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  std::vector<std::string> paths;
  // A named pool takes precedence: the drive and snapshot paths in the config are then not used.
  if (cfg.storage_pool_id) {
    auto drives = list_pool(*cfg.storage_pool_id);
    if (!drives) return pellix::Fail(pellix::Wrap(std::move(drives).error(), "get storage pool drive paths"));
    paths = std::move(*drives);
  } else {
    paths = cfg.drive_paths;
    paths.insert(paths.end(), cfg.snapshot_paths.begin(), cfg.snapshot_paths.end());
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: {b, a, b} becomes
  // {a, b}.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<pellix::Error> drive_errs;
  std::vector<pellix::Error> snapshot_errs;
  for (const auto& path : paths) {
    // Tries every path even after a failure, so one drive that cannot be locked does not keep the
    // rest open.
    auto st = lock_one(path);
    if (st) continue;
    if (is_snapshot(path)) {
      snapshot_errs.push_back(pellix::Wrapf(std::move(st).error(), "lock snapshot {}", path));
    } else {
      drive_errs.push_back(pellix::Wrapf(std::move(st).error(), "lock drive {}", path));
    }
  }
  // With one failed drive and two failed snapshots the error joins all three, the drive first.
  // With the snapshots alone the lock still succeeds.
  if (!drive_errs.empty()) {
    for (auto& e : snapshot_errs) drive_errs.push_back(std::move(e));
    return pellix::Fail(pellix::Join(std::move(drive_errs)));
  }
  if (!snapshot_errs.empty()) logger_base_->Warn("lock snapshot err: {}", pellix::Join(std::move(snapshot_errs)));
  return pellix::Ok();
}

}  // namespace tavix::encryption::system
