/*
 * Encrypts or decrypts a drive by filling a second dataset with its data and swapping the two by
 * rename. StartRun registers the drive, requires it to be pre-locked and queues the work; RunSteps
 * carries it out, adding undo steps that a failed run rolls back. A run leaves its traces in
 * dataset names, so GetEncryptionPhase can find a broken-off run after a restart and RecoverDrive
 * can undo it. Pool set-up makes the datasets the runs build on, then returns drives that an
 * interrupted swap left under a temp name.
 */
#include "internal/encryption/system/zfs.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "internal/encryption/system/mediadirs_link.h"
#include "internal/encryption/system/utils.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

namespace dc = drive_config::client;
namespace pp = pellix::path;

// What owns a drive's datasets that are not the user's own.
constexpr std::string_view kServiceOwner = "tavix-drive";

// Drops the undo function of a successful step. It suits callers that reverse the step by other
// means, such as RestoreAccessToDrive, or that want its effect to stay.
pellix::Status AsStatus(pellix::Result<rollback::Fn> r) {
  if (!r) return pellix::Fail(std::move(r).error());
  return pellix::Ok();
}

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses lstat, so a link counts as present even when its target is gone. Any failure of the call
// reads as absent, not just a missing entry.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes the folder (and its parents) with exactly `mode`, whatever the umask.
pellix::Status MakeDirMode(const std::string& path, mode_t mode) {
  // MakeDirs leaves a folder that already exists as it is, so the chmod below is what gives an
  // older folder the wanted mode. It touches the last folder alone, not parents that were there
  // before.
  PX_TRY(MakeDirs(path, mode));
  if (::chmod(path.c_str(), mode) != 0) return pellix::Failf("chmod {}: {}", path, std::strerror(errno));
  return pellix::Ok();
}

// A context that ends when either of two ends.
class EitherContext {
 public:
  // The context is derived from a, so it ends with a by itself; the stop callback on b's token
  // cancels it as well. If b has already ended, the callback runs at once inside this constructor,
  // and the context starts out cancelled.
  EitherContext(const pellix::Context& a, const pellix::Context& b)
      : ctx_(pellix::WithCancel(a)), on_b_(b.token(), std::function<void()>([cancel = ctx_.second] { cancel(); })) {}
  EitherContext(const EitherContext&) = delete;
  EitherContext& operator=(const EitherContext&) = delete;
  const pellix::Context& get() const { return ctx_.first; }

 private:
  // The order of these two members matters: on_b_ copies the cancel function out of ctx_, so ctx_
  // must be built first. On destruction on_b_ goes first, and its destructor waits for a callback
  // running on another thread.
  std::pair<pellix::Context, pellix::CancelFunc> ctx_;
  std::stop_callback<std::function<void()>> on_b_;
};

// Calls its function when destroyed unless dismissed first.
class OnDrop {
 public:
  explicit OnDrop(std::function<void()> fn) : fn_(std::move(fn)) {}
  // A moved-from std::function may still hold its target, so the source is set to null explicitly.
  // Otherwise both objects could make the call when they are destroyed.
  OnDrop(OnDrop&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;
  OnDrop& operator=(OnDrop&&) = delete;
  ~OnDrop() {
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace

// Base gets its copy of the logger before logger_ moves it away, which holds because a base class
// is initialised ahead of the members. A null logger or time model is replaced by a default, while
// a null mode manager is kept and checked at each use. The clock is held by address and must
// outlive the encryptor.
ZfsEncryptor::ZfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<dc::Client> tvdc, ModeManagerPtr mode_mgr,
                           TimeModelPtr time_model, pellix::clock::Clock& clock)
    : Base(logger),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()),
      tvdc_(std::move(tvdc)),
      mode_mgr_(std::move(mode_mgr)),
      time_model_(time_model ? std::move(time_model) : std::make_shared<TimeModel>()),
      clock_(&clock),
      background_(pellix::executor::Shared("encryption")) {}

// Stopping comes first because queued and running work uses this object through a bare pointer;
// the members it needs are still alive at this point.
ZfsEncryptor::~ZfsEncryptor() { background_.Stop(); }

// --- pool set-up --------------------------------------------------------------------------

multipool::OnStoragePoolReadyFn ZfsEncryptor::OnStoragePoolReady() {
  // The hook holds a weak reference, so it neither keeps the encryptor alive nor touches one that
  // has been destroyed. This relies on the encryptor being owned by a shared_ptr, as
  // NewZfsEncryptor arranges; without such an owner the lock fails and the hook does nothing.
  std::weak_ptr<ZfsEncryptor> weak = weak_from_this();
  return [weak](const pellix::Context& ctx, const multipool::StoragePoolReadyData& data) {
    if (auto self = weak.lock()) {
      self->SetUpPool(ctx, tvpath::GetServicePathByStoragePoolID(data.id).String(), data.id);
    }
  };
}

// Creation is tried first and the path looked at only after a failure, which lets set-up and runs
// call this repeatedly. For a path that is already there, the failure is dropped and this function
// makes no further change to it.
pellix::Status ZfsEncryptor::EnsureDataset(const pellix::Context& ctx, const std::string& path, const std::string& owner,
                                           const std::string& group) {
  auto st = tvdc_->DriveCreate(ctx, path, owner, group);
  if (!st && Exists(path)) return pellix::Ok();  // made by an earlier set-up or run
  return st;
}

// Builds the pool's .encryption_drive tree, then puts back drives lost in a swap. The first failed
// step is logged and ends the whole set-up, so ReturnSwappedOutDrives runs only on a complete
// tree.
void ZfsEncryptor::SetUpPool(const pellix::Context& ctx, const std::string& srv, const std::string& pool_id) {
  const std::string& du = tvdc::helper::Get().drive_user;
  const std::string root = pp::Join({srv, kEncryptionDriveDir});
  struct Step {
    std::string path;
    bool dataset;  // else a folder of mode 0770
    std::string_view what;
  };
  // Parents stand before their children, and the steps run in this order, because each entry is
  // created inside one made earlier.
  const Step steps[] = {
      {root, true, "create .encryption_drive dataset"},
      {pp::Join({root, ".snapshot"}), false, "create .encryption_drive snapshot directory"},
      {pp::Join({root, ".snapshot", "homes"}), false, "create .encryption_drive snapshot home directory"},
      {pp::Join({root, "homes"}), true, "create .encryption_drive homes dataset"},
      {pp::Join({root, ".trashcan"}), true, "create .encryption_drive .trashcan dataset"},
      {pp::Join({root, ".trashcan", "homes"}), true, "create .encryption_drive .trashcan homes dataset, path:"},
  };
  for (const auto& step : steps) {
    auto st = step.dataset ? EnsureDataset(ctx, step.path, du, du) : MakeDirMode(step.path, 0770);
    if (!st) {
      logger_->Error("{} {}: {}", step.what, step.path, st.error());
      return;
    }
  }
  logger_->Info("create encryption related datasets and directory successfully: {}", pool_id);
  ReturnSwappedOutDrives(ctx, srv);
}

// A restart between the two renames of a swap leaves the drive's dataset under its temp
// name and nothing at the drive's own path, so the drive is in no listing and its
// recovery would never run: put each such dataset back first (the run dataset beside it
// still marks the drive's phase for the recovery).
void ZfsEncryptor::ReturnSwappedOutDrives(const pellix::Context& ctx, const std::string& srv) {
  const std::string root = pp::Join({srv, kEncryptionDriveDir});
  // Lists the folders of one directory in name order. An error ends the listing with what was
  // found so far, so a directory that is missing simply gives no names.
  auto folders = [](const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> rels;
  for (const auto& name : folders(root)) {
    // Names with a leading dot and homes are containers here, not drives; the drives below homes
    // and .trashcan/homes are gathered by the two loops that follow.
    if (!name.starts_with('.') && name != "homes") rels.push_back("/" + name);
  }
  for (const auto& user : folders(pp::Join({root, "homes"}))) rels.push_back("/homes/" + user);
  for (const auto& user : folders(pp::Join({root, ".trashcan", "homes"}))) rels.push_back("/.trashcan/homes/" + user);
  // Each entry is the drive's path inside the service folder, so "/homes/alice" stands for
  // <srv>/homes/alice. A failure for one drive is logged and the rest are still tried.
  for (const auto& rel : rels) {
    const std::string drive = pp::Join({srv, rel});
    // Something stands at the drive's own path, so the drive can be listed and RecoverDrive can
    // deal with any leftovers. Renaming onto it here would collide.
    if (Exists(drive)) continue;
    auto p = ZfsEncryptionPath::New(drive);
    if (!p) continue;
    auto temp = FindTempDrive(ctx, *p, true);
    if (!temp) {
      logger_->Error("return swapped out drive {}: {}", drive, temp.error());
      continue;
    }
    // An empty path means there is no temp dataset, so the drive is not missing because of a swap.
    if (temp->empty()) continue;
    if (auto st = tvdc_->DriveRename(ctx, *temp, drive); !st) {
      logger_->Error("return swapped out drive {}: move temp drive {} to {}: {}", drive, *temp, drive, st.error());
      continue;
    }
    logger_->Info("recovered temp drive {} to {}", *temp, drive);
  }
}

// --- pre-locks ----------------------------------------------------------------------------

pellix::Result<rollback::Fn> ZfsEncryptor::SetReadonly(const pellix::Context& ctx, const ZfsEncryptionPath& p, bool on) {
  // The setter captures the client and the path by value, so the undo function made from it stays
  // usable without this encryptor object.
  const std::string path = p.DriveDataset();
  auto set = [tvdc = tvdc_, path](const pellix::Context& c, bool value) -> pellix::Status {
    dc::Prop prop;
    prop.readonly = value;
    if (auto st = tvdc->DrivePropSet(c, path, &prop); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "set readonly {}, path: {}", value ? "on" : "off", path));
    }
    return pellix::Ok();
  };
  PX_TRY(set(ctx, on));
  // Undo steps run after the run's own context may have ended.
  return rollback::Fn([set, on] { return set(pellix::Context::Background(), !on); });
}

// The undo function from ForbidAccessToDrive is dropped, so the lock outlasts this call. It is
// lifted later through RestoreAccessToDrive, by the rollback of a failed run or by RecoverDrive.
pellix::Status ZfsEncryptor::AddEncryptionLock(const pellix::Context& ctx, const std::string& drive_path) {
  auto p = ZfsEncryptionPath::New(drive_path);
  pellix::Status st = p ? AsStatus(ForbidAccessToDrive(ctx, *p)) : pellix::Fail(p.error());
  if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "add encryption lock to {}", drive_path));
  return pellix::Ok();
}

// Applies the same access lock as AddEncryptionLock and differs in the text of its error. What
// tells the two preparations apart is whether the drive is already encrypted, which
// GetEncryptionPhase looks up.
pellix::Status ZfsEncryptor::AddDecryptionLock(const pellix::Context& ctx, const std::string& drive_path) {
  auto p = ZfsEncryptionPath::New(drive_path);
  pellix::Status st = p ? AsStatus(ForbidAccessToDrive(ctx, *p)) : pellix::Fail(p.error());
  if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "forbid access of {}", drive_path));
  return pellix::Ok();
}

// --- phases -------------------------------------------------------------------------------

pellix::Status ZfsEncryptor::CarryQuotaOver(const pellix::Context& ctx, const std::string& from, const std::string& to) {
  auto quota = tvdc_->DriveQuotaGet(ctx, from, false);
  if (!quota) return pellix::Fail(pellix::Wrapf(std::move(quota).error(), "get quota of {}", from));
  // A limit of zero or less is treated as no quota, the same as an absent record. Nothing is
  // written to the new dataset then.
  if (!*quota || (*quota)->limit <= 0) return pellix::Ok();  // the drive has no quota to carry
  if (auto st = tvdc_->DriveQuotaSet(ctx, to, std::to_string((*quota)->limit)); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "set quota of {}", to));
  }
  return pellix::Ok();
}

// Asks for a single property as a cheap probe. The answer is either true or a failure; false is
// not returned, so callers have to look at the error.
pellix::Result<bool> ZfsEncryptor::IsDataset(const pellix::Context& ctx, const std::string& path) {
  PX_TRY(tvdc_->DrivePropGet(ctx, path, {dc::WithFieldMask({"readonly"})}));
  return true;
}

// Returns the path of the drive's temp dataset, or an empty string when there is none. The
// for_recovery flag changes nothing but the wording of the errors.
pellix::Result<std::string> ZfsEncryptor::FindTempDrive(const pellix::Context& ctx, const ZfsEncryptionPath& p,
                                                        bool for_recovery) {
  auto temp = p.ExistingTempDrive();
  if (!temp) {
    if (for_recovery)
      return pellix::Fail(pellix::Errorf("get existing temp drive for {}: {}", p.DriveDataset(), temp.error().message()));
    return pellix::Fail(pellix::Errorf("failed to get existing temp drive: {}", temp.error().message()));
  }
  if (temp->umounted) {
    // An unmounted dataset's mount point belongs to root; a plain folder owned by root
    // is no dataset at all.
    if (auto ds = IsDataset(ctx, temp->path); !ds) {
      return pellix::Fail(
          pellix::Errorf("{}check temp dataset {}: {}", for_recovery ? "" : "failed to ", temp->path, ds.error().message()));
    }
  }
  return temp->path;
}

// Works out the phase from what is found on the system: leftovers of a run first, then the
// encryption and pre-lock properties. Any lookup that fails gives kUnknown, so callers must not
// read that value as "not encrypted".
Phase ZfsEncryptor::GetEncryptionPhase(const std::string& drive_path) {
  const auto ctx = pellix::Context::Background();
  auto p = ZfsEncryptionPath::New(drive_path);
  if (!p) {
    logger_->Error("failed to get existing encryption drives for {}: {}", drive_path, p.error());
    return Phase::kUnknown;
  }
  bool encrypting = false;
  bool decrypting = false;
  // Run datasets are named after the phase, for example "encrypting-123", so the prefix tells
  // which kind of run left them behind. A name with neither prefix changes nothing.
  auto mark = [&](const std::string& path) {
    const std::string name = BaseName(path);
    if (name.starts_with("encrypting")) {
      encrypting = true;
    } else if (name.starts_with("decrypting")) {
      decrypting = true;
    }
  };
  auto runs = p->ExistingEncryptionDrives();
  if (!runs) {
    logger_->Error("failed to get existing encryption drives for {}: {}", drive_path, runs.error());
    return Phase::kUnknown;
  }
  // One run dataset is enough to decide the phase; RecoverDrive goes through the whole list when
  // it deletes them.
  if (!runs->empty()) mark(runs->front().path);
  auto temp = FindTempDrive(ctx, *p, false);
  if (!temp) {
    logger_->Error("{}", temp.error());
    return Phase::kUnknown;
  }
  if (!temp->empty()) mark(*temp);
  // A run's leftovers decide alone: between the two renames of a swap the drive's own
  // dataset is missing, and the run must still be found to be undone.
  if (encrypting) return Phase::kEncrypting;
  // If traces of both kinds are present, encrypting has already won on the line above.
  if (decrypting) return Phase::kDecrypting;
  auto encrypted = p->IsDriveEncrypted(ctx, *tvdc_);
  if (!encrypted) {
    logger_->Error("failed to get encryption property for drive {}: {}", drive_path, encrypted.error());
    return Phase::kUnknown;
  }
  auto prelocked = p->IsPreLocked(ctx, *tvdc_);
  if (!prelocked) {
    logger_->Error("failed to get pre locked property for drive {}: {}", drive_path, prelocked.error());
    return Phase::kUnknown;
  }
  // Without leftovers, two yes-or-no facts decide: an encrypted drive with a pre-lock is about to
  // be decrypted, and an unencrypted one with a pre-lock is about to be encrypted.
  if (*encrypted) return *prelocked ? Phase::kDecryptPreparing : Phase::kEncrypted;
  return *prelocked ? Phase::kPreparing : Phase::kDecrypted;
}

// --- recovery -----------------------------------------------------------------------------

pellix::Status ZfsEncryptor::RecoverDrive(const pellix::Context& ctx, const std::string& drive_path, Phase phase) {
  PX_ASSIGN_OR_RETURN(auto p, ZfsEncryptionPath::New(drive_path));
  const std::string drive = p.DriveDataset();
  if (phase == Phase::kEncrypting || phase == Phase::kDecrypting) {
    if (phase == Phase::kEncrypting) {
      // An interrupted encryption may already have made cache links, while an interrupted
      // decryption may already have removed them. The first case clears the caches and the second
      // makes the links again; a link that fails is logged and does not hold up the return of the
      // data.
      if (auto st = ClearThumbnails(drive); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "clear thumbnails"));
      if (auto st = ClearStreaming(drive); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "clear streaming"));
    } else if (!p.IsTrashcanDrive()) {
      for (const auto& link : kCacheLinks) {
        if (auto st = AsStatus(link.make(p)); !st) logger_->Error("{}: {}", link.what, st.error());
      }
    }
    PX_ASSIGN_OR_RETURN(std::string temp, FindTempDrive(ctx, p, true));
    // A temp dataset means the swap had begun and the original is stored under that name.
    if (!temp.empty()) {
      // With both present, the break came after the second rename: what stands at the drive's path
      // is the new copy. It has to go before the original can be renamed back, or the rename would
      // find the name taken.
      if (Exists(drive)) {
        if (auto st = tvdc_->DriveDelete(ctx, drive, {dc::WithDeferredDeletion()}); !st) {
          return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete existing {}", drive));
        }
      }
      if (auto st = tvdc_->DriveRename(ctx, temp, drive); !st) {
        return pellix::Fail(pellix::Wrapf(std::move(st).error(), "move temp drive {} to {}", temp, drive));
      }
      logger_->Info("recovered temp drive {} to {}", temp, drive);
    }
    // From here on failures are warnings, because the original is back in place and leftovers do
    // not stop the user from working with the drive.
    auto runs = p.ExistingEncryptionDrives();
    if (!runs) {
      logger_->Warn("recover: failed to get existing encryption drives for {}: {}", drive_path, runs.error());
    } else {
      // A leftover that cannot be deleted now stays for the next recovery.
      std::vector<pellix::Error> left;
      for (const auto& run : *runs) {
        if (auto st = tvdc_->DriveDelete(ctx, run.path, {dc::WithDeferredDeletion()}); !st) {
          left.push_back(pellix::Wrapf(std::move(st).error(), "path {}", run.path));
        }
      }
      if (!left.empty()) logger_->Warn("recover: delete encryption drives of {}: {}", drive_path, pellix::Join(std::move(left)));
    }
  }
  // Access is opened last, so users cannot write to a dataset that is about to be deleted or
  // replaced.
  if (auto st = AsStatus(RestoreAccessToDrive(ctx, p)); !st) {
    return pellix::Fail(pellix::Errorf("restore access {}: {}", drive_path, st.error().message()));
  }
  return pellix::Ok();
}

// Lets a run start only from its matching pre-locked phase. Otherwise it undoes what it finds and
// still fails, even if the recovery worked, so the caller has to lock the drive again. For
// example, encrypting a drive that was not locked fails with "invalid phase: decrypted, expected:
// preparing".
pellix::Status ZfsEncryptor::CheckPhaseAndRecover(const std::string& drive_path, Phase status) {
  const Phase found = GetEncryptionPhase(drive_path);
  const Phase want = status == Phase::kEncrypting ? Phase::kPreparing : Phase::kDecryptPreparing;
  if (found == want) return pellix::Ok();
  auto err = pellix::Errorf("invalid phase: {}, expected: {}", PhaseName(found), PhaseName(want));
  if (auto st = RecoverDrive(pellix::Context::Background(), drive_path, found); !st)
    logger_->Error("recover drive {}: {}", drive_path, st.error());
  return pellix::Fail(std::move(err));
}

// --- runs ---------------------------------------------------------------------------------

pellix::Result<ProgressChannel> ZfsEncryptor::EncryptDrive(const pellix::Context& ctx, const std::string& password,
                                                           const std::string& drive_path) {
  return StartRun(ctx, Phase::kEncrypting, password, drive_path);
}

pellix::Result<ProgressChannel> ZfsEncryptor::DecryptDrive(const pellix::Context& ctx, const std::string& password,
                                                           const std::string& drive_path) {
  return StartRun(ctx, Phase::kDecrypting, password, drive_path);
}

// Does the checks in the caller's thread and the work in the background, returning a channel that
// carries the progress. An error returned here means no run was queued and the registration has
// been released again.
pellix::Result<ProgressChannel> ZfsEncryptor::StartRun(const pellix::Context& ctx, Phase status, const std::string& password,
                                                       const std::string& drive_path) {
  const bool enc = status == Phase::kEncrypting;
  // Checked ahead of the registration, so there is nothing to release on this path. A decryption
  // makes no use of the password in its steps.
  if (enc && password.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "encrypt drive: empty password"));
  // One operation per drive: the run holds the drive until it has ended, under the
  // drive's clean path (the form an unlock holds it under).
  const std::string held = pp::Clean(drive_path);
  // Registering precedes the phase check because that check may run a recovery, which must not
  // work on a drive another operation holds.
  if (mode_mgr_) PX_TRY(mode_mgr_->RegisterOp(held, enc ? kOpEncryption : kOpDecryption));
  auto fail = [&](pellix::Error err, std::string_view what) -> pellix::Result<ProgressChannel> {
    if (mode_mgr_) mode_mgr_->UnregisterOp(held);
    return pellix::Fail(pellix::Wrapf(std::move(err), "{} drive: {}", enc ? "encrypt" : "decrypt", what));
  };
  if (auto st = CheckPhaseAndRecover(drive_path, status); !st) return fail(std::move(st).error(), "check phase and recover");
  auto ch = MakeChannel<Progress>();
  // A run that the encryptor's stop drops before it began ends its channel with its
  // failure and lets the drive go (the drive stays pre-locked, which the next start's
  // recovery undoes). Armed once the run is queued: a refused start is handled here.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  // The guard travels into the queue with the task, and the flag is shared so that it can still be
  // set from here afterwards. If the task is destroyed without having run, the guard reports the
  // failure to the reader and releases the drive.
  OnDrop dropped([this, armed, held, ch, enc] {
    if (!armed->load()) return;
    Progress first;
    first.encryption = {held, std::string(StatusOf(enc ? Phase::kEncrypting : Phase::kDecrypting))};
    ProgressTracker(time_model_, first, ch)
        .Abandon(pellix::Errorf("{} drive: stopped before the run began", enc ? "encrypt" : "decrypt"));
    if (mode_mgr_) mode_mgr_->UnregisterOp(held);
  });
  auto started = background_.Go([this, ctx, status, password, drive_path, ch, dropped = std::move(dropped)](
                                    const pellix::Context& stop) mutable {
    // The run has begun, so from here EncryptDecryptDrive is responsible for ending the channel
    // and releasing the drive.
    dropped.Dismiss();
    EncryptDecryptDrive(ctx, stop, status, password, drive_path, ch);
  });
  // The refused task may already have been destroyed, but its guard was not armed and did nothing,
  // so the drive is unregistered once, by fail.
  if (!started) return fail(std::move(started).error(), "start");
  armed->store(true);
  return ch;
}

// Runs in the background and returns nothing: the outcome reaches the caller through the tracker's
// channel. Each way out both releases the drive and ends the tracker, with Exit on failure and
// SetFinish on success.
void ZfsEncryptor::EncryptDecryptDrive(const pellix::Context& ctx, const pellix::Context& stop, Phase status,
                                       const std::string& password, const std::string& drive_path, const ProgressChannel& ch) {
  const bool enc = status == Phase::kEncrypting;
  auto p = ZfsEncryptionPath::New(drive_path);
  Progress first;
  first.encryption = {p ? p->DriveDataset() : drive_path, std::string(StatusOf(status))};
  // The run's context, which the encryptor's stop also ends, bounds every wait for the
  // reader: a cancelled or stopped run never hangs on it.
  const EitherContext run_ctx(ctx, stop);
  ProgressTracker tracker(time_model_, first, ch, run_ctx.get());
  // The drive is let go after the undo steps of a failed run, and before the last record
  // of a successful one: its reader unlocks the drive next, which registers anew.
  auto release = [&] {
    if (mode_mgr_) mode_mgr_->UnregisterOp(pp::Clean(drive_path));
  };
  // A path that cannot be parsed has had nothing done to it yet, so there is nothing to roll back.
  if (!p) {
    tracker.Exit(p.error());
    release();
    return;
  }
  // The name starts with the phase, such as "encrypting-" followed by the seconds.
  // GetEncryptionPhase depends on this prefix to recognise the run after a restart.
  p->SetEncryptionDriveName(GenSnapshotName(PhaseName(status)));
  auto undo = rollback::NewCollection(
      {rollback::WithName(fmt::format("{} drive ({})", enc ? "encrypt" : "decrypt", drive_path)), rollback::WithLogger(logger_)});
  if (auto st = RunSteps(ctx, run_ctx.get(), status, password, *p, tracker, *undo); !st) {
    tracker.Exit(st.error());
    (void)undo->Rollback();  // the collection logs its own outcome
    release();
    return;
  }
  release();
  tracker.SetFinish();
}

// Two contexts bound the work: until_swap also ends when the encryptor stops and covers everything
// up to the swap, while ctx, the caller's own, covers the renames. The undo steps use a background
// context, since either of the two may be the very reason for the failure.
pellix::Status ZfsEncryptor::RunSteps(const pellix::Context& ctx, const pellix::Context& until_swap, Phase status,
                                      const std::string& password, ZfsEncryptionPath& p, ProgressTracker& tracker,
                                      rollback::Collection& undo) {
  const bool enc = status == Phase::kEncrypting;
  const auto bg = pellix::Context::Background();
  const std::string drive = p.DriveDataset();
  const std::string fresh = p.EncryptionDrivePath();
  const std::string temp = p.TempDrivePath();
  const std::string& du = tvdc::helper::Get().drive_user;

  // Added before the first step because the drive is already locked when the run begins; a failure
  // at any later point must give access back.
  undo.Append([this, p] { return AsStatus(RestoreAccessToDrive(pellix::Context::Background(), p)); });

  if (auto st = EnsureDataset(until_swap, p.EncryptionDir(), du, du); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create encryption drive root dataset"));
  }
  auto orig = tvdc_->DrivePropGet(until_swap, drive, {dc::WithFieldMask({"sync", "recordsize", "compression", "dedup", "worm"})});
  if (!orig) return pellix::Fail(pellix::Wrap(std::move(orig).error(), "get original dataset properties"));
  dc::Prop prop;
  if (*orig) {
    prop.sync = (*orig)->sync;
    prop.recordsize = (*orig)->recordsize;
    prop.compression = (*orig)->compression;
    prop.dedup = (*orig)->dedup;
    prop.worm = (*orig)->worm;
  }
  // Set outright and not carried over: the original may be read-only because of the lock, but the
  // new dataset has to accept the copy.
  prop.readonly = false;
  // ZFS fixes encryption when a dataset is created and cannot switch it on or off in place. This
  // is why the run builds a new dataset and copies the data in both directions.
  prop.encryption = enc ? dc::PropEncryption::kAes128Ccm : dc::PropEncryption::kOff;
  dc::OptionList create_opts{dc::WithProperties(prop)};
  if (enc) create_opts.push_back(dc::WithEncryptionPassword(password));
  // A personal drive belongs to the user its folder is named after, and other drives belong to the
  // service.
  const std::string owner = p.DrivePath()->IsPersonal() ? p.DrivePath()->DirName() : std::string(kServiceOwner);
  if (auto st = tvdc_->DriveCreate(until_swap, fresh, owner, du, create_opts); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create encryption drive"));
  }
  undo.Append([this, fresh]() -> pellix::Status {
    if (auto st = tvdc_->DriveDelete(pellix::Context::Background(), fresh, {dc::WithDeferredDeletion()}); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete dataset, path: {}", fresh));
    }
    return pellix::Ok();
  });
  logger_->Info("create encryption dataset: {}", fresh);
  // The new dataset takes the drive's place: it carries the drive's quota over, or the drive
  // would have none after the swap (and its figures would read as full).
  if (auto st = CarryQuotaOver(until_swap, drive, fresh); !st) return st;
  // The copy puts each entry into the new drive's data and trash roots.
  if (auto st = tvdc::helper::MakeDriveRoots(p.ServicePath(), fresh); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create encryption drive"));
  }

  if (auto st = ClearThumbnails(drive); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "clear thumbnails"));
  // A decrypted drive's links go with its caches; undone, both of a kind are made again.
  auto relink = [&](const CacheLink& main, const CacheLink& snap, std::string_view what) {
    // Encryption runs add their own undo for each link they make later, and trashcan drives are
    // left without links, as in RecoverDrive.
    if (enc || p.IsTrashcanDrive()) return;
    undo.Append([p, main, snap, what = std::string(what)]() -> pellix::Status {
      std::vector<pellix::Error> errs;
      // Both links are tried even if the first fails, and the errors are reported together, so one
      // bad link does not cost the other.
      for (const auto* link : {&main, &snap}) {
        if (auto st = AsStatus(link->make(p)); !st) errs.push_back(std::move(st).error());
      }
      if (!errs.empty()) return pellix::Fail(pellix::Wrap(pellix::Join(std::move(errs)), what));
      return pellix::Ok();
    });
  };
  // The undo is added after the clearing has succeeded. Entries 0 and 2 of the table are the
  // thumbnail pair, 1 and 3 the streaming pair.
  relink(kCacheLinks[0], kCacheLinks[2], "remove thumbnail symlink");
  if (auto st = ClearStreaming(drive); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "clear streaming"));
  relink(kCacheLinks[1], kCacheLinks[3], "remove streaming symlink");

  // The sizes have to be known before the copy so that progress has a total to be measured
  // against. They are grouped by the first two path parts: .data/Photos/2024/a.jpg counts towards
  // .data/Photos.
  auto sizes = ScanDir(
      drive, [](std::string_view rel) { return SkipCopyDir(rel); }, [](std::string_view rel) { return ParseEntry(rel); });
  if (!sizes) return pellix::Fail(pellix::Wrap(std::move(sizes).error(), "scan dir"));
  tracker.SetTotal(sizes->total);
  if (auto st = CopyDataToEncryptionDriveDir(until_swap, p, *sizes, tracker); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "copy data"));
  }
  // The last point at which a stop still ends the run cheaply, with the original untouched at its
  // own path.
  if (auto st = until_swap.Check(); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "run stopped"));

  // The swap begins, now under ctx, so the encryptor's stop does not cut in between the two
  // renames. The original moves aside first because the new dataset needs its name.
  if (auto st = tvdc_->DriveRename(ctx, drive, temp); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "move original drive {} to temp", drive));
  }
  // Added before the second rename: should that one fail, nothing stands at the drive's path and
  // this step must bring the original back. The swap's undo steps fit together only when run
  // newest first: new dataset away, original back, new dataset deleted.
  undo.Append([this, temp, drive]() -> pellix::Status {
    if (auto st = tvdc_->DriveRename(pellix::Context::Background(), temp, drive); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "move dataset {} to {}", temp, drive));
    }
    return pellix::Ok();
  });
  if (auto st = tvdc_->DriveRename(ctx, fresh, drive); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "rename dataset {} to {}", fresh, drive));
  }
  undo.Append([this, fresh, drive]() -> pellix::Status {
    if (auto st = tvdc_->DriveRename(pellix::Context::Background(), drive, fresh); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "rename dataset {} to {}", drive, fresh));
    }
    struct stat st {};
    // Only ENOENT proves that the path is free. Any other result counts as still occupied, since
    // the next undo step renames the original to this very path.
    if (::lstat(drive.c_str(), &st) == 0 || errno != ENOENT) {
      return pellix::Failf("original drive path {} still exists after rollback", drive);
    }
    return pellix::Ok();
  });

  // Each link's undo is added as soon as the link is made, so if the third fails, the first two
  // are still taken away.
  if (enc) {
    for (const auto& link : kCacheLinks) {
      auto step = link.make(p);
      if (!step) return pellix::Fail(pellix::Wrap(std::move(step).error(), std::string(link.what)));
      undo.Append(*step);
    }
  }

  // Deleting the original comes last because every undo of the swap depends on it. It runs on a
  // background context, so neither a cancel nor a stop interrupts it; if it fails, the run counts
  // as failed and is rolled back.
  if (auto st = tvdc_->DriveDelete(bg, temp, {dc::WithDeferredDeletion()}); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete temp drive {}", temp));
  }
  return pellix::Ok();
}

// Copies the drive's data and trash into the roots MakeDriveRoots has already prepared in the new
// dataset, reporting to the tracker as it goes. The first failure ends the copy.
pellix::Status ZfsEncryptor::CopyDataToEncryptionDriveDir(const pellix::Context& ctx, const ZfsEncryptionPath& p,
                                                          const ScanResult& sizes, ProgressTracker& tracker) {
  const std::string drive = p.DriveDataset();
  const std::string fresh = p.EncryptionDrivePath();
  for (std::string_view sub : {".data", ".trashcan", ".uploads"}) {
    if (sub == ".uploads") continue;
    PX_TRY(CopyEntries(ctx, RunPrivileged, pp::Join({drive, sub}), pp::Join({fresh, sub}), sub, sizes, *time_model_, tracker));
    // The .data folder itself also has an owner and an NT ACL, which are carried over here once
    // its contents are in place.
    if (sub == ".data") PX_TRY(CopyDirMeta(pp::Join({drive, ".data"}), pp::Join({fresh, ".data"})));
  }
  return pellix::Ok();
}

// Creates the encryptor under a shared_ptr, which OnStoragePoolReady needs to obtain its weak
// reference.
EncryptorPtr NewZfsEncryptor(pellix::logger::LoggerPtr logger, std::shared_ptr<dc::Client> tvdc, ModeManagerPtr mode_mgr,
                             TimeModelPtr time_model) {
  return std::make_shared<ZfsEncryptor>(std::move(logger), std::move(tvdc), std::move(mode_mgr), std::move(time_model));
}

}  // namespace tavix::encryption::system
