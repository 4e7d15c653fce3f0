/*
 * Manages the encryption passwords of storage pools and the work that hangs on them: locking and
 * unlocking drives, encrypting or decrypting them in batches, and removing a password once nothing
 * needs it. Requests pass through PoolManager, which checks the pool, takes one manager-wide busy
 * flag and hands long work to a background task that often carries the flag with it. The sets of
 * unlocked and locking pools are shared with the key access object through callbacks. The paths
 * that remove a password, by request, after a batch or after a drive deletion, meet in
 * CheckAndDeletePasswordIfPossible. Stop must end feed calls and tasks before the members they use
 * are destroyed.
 */
#include "internal/encryption/storage/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <mutex>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "internal/encryption/storage/device_key.h"
#include "internal/encryption/storage/errors.h"
#include "internal/model/shared_drive.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/queue/bounded.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::storage {
namespace {

// A set of pool ids shared between threads.
class PoolSet {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mu_);
    // Adding an id that is already present, or removing one that is not, changes nothing, so
    // callers do not test membership first.
    ids_.insert(id);
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }
  bool Contains(std::string_view id) const {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }

 private:
  // Mutable because Contains is const and still has to lock.
  mutable std::mutex mu_;
  // The transparent comparator lets Contains look up a string_view directly; with the default one
  // the lookup would need a std::string built for each call.
  std::set<std::string, std::less<>> ids_;
};

// Calls coming in from outside (a feed's publisher thread) that the manager's Stop must
// wait for: once stopped no call enters, and StopAndWait returns when none is left.
class CallGuard {
 public:
  // Proof that a call has entered, handed out by Enter with the count already raised. Its
  // destructor lowers the count, so a caller must keep it alive for as long as it touches what the
  // guard protects.
  class Entry {
   public:
    explicit Entry(CallGuard& g) : g_(&g) {}
    // Takes over the duty to leave. The source is set to null, so when Enter moves a temporary
    // into its optional, the temporary's destructor does not lower the count a second time.
    Entry(Entry&& other) noexcept : g_(std::exchange(other.g_, nullptr)) {}
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (g_ != nullptr) g_->Leave();
    }

   private:
    CallGuard* g_;
  };

  std::optional<Entry> Enter() {
    // The stopped check and the count change share one lock. A call is therefore either counted
    // before StopAndWait sets the flag, and waited for, or refused.
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    ++in_flight_;
    return Entry(*this);
  }
  void StopAndWait() {
    // Must not be called from inside an entered call, because that call's own count would keep the
    // wait from ending. A second call is harmless: the flag stays set and the wait returns once
    // the count is zero.
    std::unique_lock lock(mu_);
    stopped_ = true;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  void Leave() {
    std::lock_guard lock(mu_);
    // Notified while the lock is held, so the waiter cannot go on until this method has released
    // the mutex.
    if (--in_flight_ == 0) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  bool stopped_ = false;
  int in_flight_ = 0;
};

// The manager's busy flag, held until the hold is dropped (possibly by a background task).
class BusyHold {
 public:
  explicit BusyHold(std::atomic<bool>& flag) : flag_(&flag) {}
  // The moved-from hold is left with null and clears nothing. Without that, returning a hold from
  // TakeBusy or SharedChecks would free the flag while the new owner still relies on it.
  BusyHold(BusyHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  BusyHold& operator=(BusyHold&&) = delete;
  ~BusyHold() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

// The compare-and-exchange lets exactly one caller turn the flag from false to true. Others get
// nothing at once; there is no waiting and no queue, so each caller decides whether to fail, skip
// or retry.
std::optional<BusyHold> TakeBusy(std::atomic<bool>& flag) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
  return BusyHold(flag);
}

// Marks the end of the time limit in PopWithin, so FinishDelete can tell a wait that ran out from
// a queue that closed with an error.
const pellix::Sentinel kErrWaitExpired{"wait expired", pellix::Kind::kUnavailable};

bool IsSnapshot(const drivepath::PathHelper& path) { return path.IsMyDriveSnapshot() || path.IsSharedDriveSnapshot(); }

// A plain copy of a secret that is wiped when its owner goes.
struct SecretText {
  std::string text;
  explicit SecretText(std::string s) : text(std::move(s)) {}
  // Deleting the copy operations also leaves the type without a move, so one object holds the text
  // and wipes it. Tasks that need it longer than the call share it through a shared_ptr.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { WipeString(text); }
};

// The Manager behind New. Public methods validate and start work, while the private Finish, Post
// and Run methods carry it on in background tasks. A method that takes the busy flag must not call
// another one that takes it too, since the second attempt would be refused.
class PoolManager final : public Manager {
 public:
  // The initialisers depend on the order in which the members are declared: deps_ comes before
  // everything that reads it, the token issuer and password manager before access_, which receives
  // references to them, and tasks_ before waits_, which is built on its context.
  PoolManager(const Settings& settings, Deps deps, std::unique_ptr<TokenIssuer> tokens,
              std::unique_ptr<PasswordManager> passwords)
      : deps_(std::move(deps)),
        log_(deps_.log ? deps_.log : pellix::logger::Discard()),
        cache_enable_(settings.cache_enable),
        m365_wait_(settings.m365_wait_timeout > std::chrono::nanoseconds::zero() ? settings.m365_wait_timeout
                                                                                 : Settings::kDefaultM365WaitTimeout),
        tokens_(std::move(tokens)),
        passwords_(std::move(passwords)),
        access_(*passwords_, *tokens_,
                PoolStates{
                    .is_locking = [this](std::string_view p) { return locking_.Contains(p); },
                    .is_unlocked = [this](std::string_view p) { return unlocked_.Contains(p); },
                    .has_pending_encrypted_data = [this](const pellix::Context& ctx, std::string_view p) -> pellix::Result<bool> {
                      // The handler is looked up on each call, so one set after construction is
                      // taken into account. While none is set, the pool counts as having no
                      // pending backup data.
                      auto m365 = M365();
                      if (!m365) return false;
                      return m365->HasPendingEncryptedData(ctx, std::string(p));
                    },
                    .check_and_delete_password =
                        [this](const pellix::Context& ctx, std::string_view p, std::int64_t revision) {
                          // Only the status is passed on. Key access does not learn from it
                          // whether the password was removed or had to stay.
                          return CheckAndDeletePasswordIfPossible(ctx, std::string(p), revision).second;
                        }},
                log_, KeyAccessRuntime{.pool = deps_.executor}),
        tasks_(deps_.executor != nullptr ? *deps_.executor : pellix::executor::Shared("encryption")),
        waits_(deps_.wait_executor != nullptr ? *deps_.wait_executor : pellix::executor::Shared("encryption-waits"),
               tasks_.context()) {}

  ~PoolManager() override { Stop(); }

  void Stop() override {
    // Runs for an explicit stop and again from the destructor. The second run finds no
    // subscriptions left and a guard that already refuses calls.
    std::vector<Subscription> subscriptions;
    {
      // The list is swapped out under the lock but unregistered after it is released, because a
      // feed call in progress may need the same mutex when it asks for the M365 handler.
      std::lock_guard lock(collab_mu_);
      subscriptions.swap(subscriptions_);
    }
    for (auto& [subject, subscriber] : subscriptions) subject->Unregister(subscriber);
    // A feed call that already runs may be in its retry: cancelling ends that, and no
    // member it uses goes before it returns.
    tasks_.Cancel();
    feed_calls_->StopAndWait();
    // The wait group was built on the context of tasks_, so the cancellation above has already
    // reached its tasks. Both groups are stopped before access_, which tasks such as an unlock
    // still call.
    waits_.Stop();
    tasks_.Stop();
    access_.Stop();
  }

  // ---- Start-up and shutdown ----

  void Init() override {
    // Only marks pools as unlocked in memory; no drive is touched here. PoolReady later confirms
    // the mark or takes it back, depending on the pool's password and migration state.
    if (!cache_enable_) {
      log_->Info("cache store not allowed or need migration");
    } else {
      CacheLoad load = passwords_->LoadCacheFromSystem();
      // A sealed cache is told apart from other load errors only for the log. In both cases no id
      // is marked, so those pools start without the unlocked state.
      if (!load.status && pellix::Is(load.status.error(), kErrSavedCacheSealed)) {
        log_->Warn("saved password cache discarded: it does not open with this device's key; its storage pools stay locked");
      } else if (!load.status) {
        log_->Warn("unable to load all cache from system: {}", load.status.error());
      } else {
        for (const auto& id : load.pool_ids) unlocked_.Add(id);
        if (!load.pool_ids.empty()) {
          log_->Info("storage pool cache loaded, temporarily set to unlocked, pools: {}", fmt::join(load.pool_ids, ", "));
        }
      }
    }
    log_->Info("init storage encryption manager successfully");
  }

  void OnShutdown() override {
    // The hold lasts to the end of the method, so no operation that takes the flag can change a
    // password while the cache is being stored. If one is already running, nothing is stored.
    auto busy = TakeBusy(busy_);
    if (!busy) {
      log_->Warn("mgr is busy, skip OnShutdown");
      return;
    }
    if (!cache_enable_) {
      log_->Info("cache store not allowed, skip OnShutdown");
      return;
    }
    if (auto st = passwords_->StoreCacheToSystem(); !st) {
      log_->Warn("store cache to system err: {}, skip OnShutdown", st.error());
      return;
    }
    log_->Info("cache stored to system");
  }

  void SetM365EncryptionHandler(std::shared_ptr<M365EncryptionHandler> handler) override {
    // The handler may be replaced at any time. Work in progress holds its own shared_ptr copy from
    // M365(), so the old handler lives until that work ends.
    std::lock_guard lock(collab_mu_);
    m365_ = std::move(handler);
  }
  void SetRsyncUidMigrator(std::shared_ptr<RsyncUidMigrator> migrator) override {
    std::lock_guard lock(collab_mu_);
    rsync_ = std::move(migrator);
  }

  // ---- Authorisation ----

  pellix::Result<std::string> AuthByPassword(const std::string& pool_id, const std::string& password) override {
    // The authorisation calls go straight to access_, without the busy flag. It sees the lock
    // state through the PoolStates callbacks given to it in the constructor.
    return access_.AuthByPassword(pool_id, password);
  }
  pellix::Result<std::string> AuthByEncryptionKey(const std::string& pool_id, const std::string& key) override {
    return access_.AuthByEncryptionKey(pool_id, key);
  }
  pellix::Status VerifyAuth(const std::string& pool_id, const std::string& token) override {
    return access_.VerifyAuth(pool_id, token);
  }
  pellix::Result<std::string> GetEncryptionKey(const std::string& pool_id) override { return access_.GetEncryptionKey(pool_id); }
  pellix::Result<SecretBytes> GetMasterKey(const std::string& pool_id) override { return access_.GetMasterKey(pool_id); }
  void TryDeleteEncryptionKey(const std::string& pool_id) override { access_.TryDeleteEncryptionKey(pool_id); }

  // ---- Passwords ----

  pellix::Status SetupPassword(const pellix::Context& ctx, const std::string& pool_id, const std::string& password) override {
    // The hold lives until the method returns, so the check for protected drives and the writing
    // of the password cannot interleave with another operation that takes the flag.
    PX_ASSIGN_OR_RETURN(BusyHold busy, SharedChecks(pool_id));
    PX_ASSIGN_OR_RETURN(const bool protected_drives, HasProtectedDrives(ctx, pool_id));
    // Refused before anything is written, so the pool stays without a password.
    if (protected_drives) return pellix::Fail(kErrProtectedDrives);
    PX_TRY(passwords_->SetupPassword(pool_id, password));
    // A pool with a password that is missing from this set is reported as locked. Without this
    // line a pool would read as locked right after its password was first set.
    unlocked_.Add(pool_id);
    log_->Info("setup password of storage pool {} successfully", pool_id);
    return pellix::Ok();
  }

  pellix::Result<bool> IsPasswordSet(const pellix::Context&, const std::string& pool_id) override {
    // An unprovisioned pool is an error here rather than a plain false, so callers can tell no
    // password from cannot tell.
    if (!Provisioned(pool_id)) return pellix::Fail(kErrStoragePoolNotReady);
    auto revision = passwords_->GetPasswordRevision(pool_id);
    if (revision) return true;
    // Only the not-set error means that there is no password. Any other read error is returned,
    // since answering false would present a pool with an unreadable password as one without.
    if (pellix::Is(revision.error(), kErrPasswordNotSet)) return false;
    return pellix::Fail(revision.error());
  }

  pellix::Result<std::vector<PoolPasswordInfo>> GetAllPasswordInfo(const pellix::Context&) override {
    auto ids = deps_.pools->AllPoolIDs();
    if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "get all service paths"));
    std::vector<PoolPasswordInfo> out;
    for (const auto& id : *ids) {
      // Pools that are not provisioned are left out instead of failing the call. For the others a
      // real read error ends the whole listing, so a returned list has no silent gaps.
      if (!Provisioned(id)) continue;
      auto revision = passwords_->GetPasswordRevision(id);
      if (!revision && !pellix::Is(revision.error(), kErrPasswordNotSet)) {
        return pellix::Fail(pellix::Wrapf(revision.error(), "get password revision of storage pool {}", id));
      }
      out.push_back({.storage_pool_id = id, .set = revision.has_value()});
    }
    return out;
  }

  // Changes the password in the background: all drives are decrypted with the old one, the
  // password is replaced, and the drives are encrypted again. An Ok status only says that the
  // decryption started; FinishUpdate tells the outcome through a notice.
  pellix::Status UpdatePassword(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                                const std::string& new_password) override {
    PX_ASSIGN_OR_RETURN(BusyHold busy, SharedChecks(pool_id));
    PX_ASSIGN_OR_RETURN(std::string old_text, passwords_->GetPassword(pool_id));
    // Both passwords are shared with the finishing task, which needs the new one to encrypt again
    // and the old one to restore drives if the change fails. They are wiped when the last holder
    // lets go, even if the task never gets to run its body.
    auto old_password = std::make_shared<SecretText>(std::move(old_text));
    auto new_pw = std::make_shared<SecretText>(new_password);
    return StartThenFinish(ctx, pool_id, old_password->text,
                           [this, busy = std::move(busy), user, pool_id, old_password, new_pw](
                               const pellix::Context& task_ctx, const DecryptionStart& started) {
                             FinishUpdate(task_ctx, user, pool_id, old_password->text, new_pw->text, started);
                           });
  }

  // Starts the removal; FinishDelete completes it once every drive, and any M365 data still in
  // work, has been decrypted. The busy flag moves into that task and stays taken until it ends.
  pellix::Status DeletePassword(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id) override {
    PX_ASSIGN_OR_RETURN(BusyHold busy, SharedChecks(pool_id));
    // Read before any decryption starts and handed to the final check. If the password has been
    // changed by then, the revisions differ and the newer password is kept.
    auto revision = passwords_->GetPasswordRevision(pool_id);
    if (!revision) return pellix::Fail(pellix::Wrap(revision.error(), "get password revision failed"));
    std::shared_ptr<pellix::queue::Bounded<pellix::Status>> m365_done;
    if (auto m365 = M365()) {
      // Asked before the drives are decrypted. When the handler is already done, m365_done stays
      // null and FinishDelete skips the wait; otherwise the queue will deliver the outcome.
      auto disabled = m365->DisableEncryptionForPool(ctx, pool_id);
      if (!disabled) return pellix::Fail(pellix::Wrap(disabled.error(), "disable M365 encryption"));
      if (disabled->in_progress) {
        log_->Info("M365 decryption in progress for storage pool {}, password will be deleted after completion", pool_id);
        m365_done = disabled->done;
      }
    }
    if (!deps_.drive_tasks) return pellix::Fail(kErrNoDriveTasks());
    // Unencrypted drives that still carry an error count as a reason to keep the password in the
    // final check. Clearing the errors first keeps old ones from blocking this removal.
    PX_TRY(deps_.drive_tasks->ClearAllDriveErrors(ctx));
    PX_ASSIGN_OR_RETURN(std::string password_text, passwords_->GetPassword(pool_id));
    // A local copy is enough here, unlike in UpdatePassword: the start runs before this method
    // returns, and the finishing task does not need the password.
    SecretText password(std::move(password_text));
    return StartThenFinish(ctx, pool_id, password.text,
                           [this, busy = std::move(busy), user, pool_id, rev = *revision, m365_done](
                               const pellix::Context& task_ctx, const DecryptionStart& started) {
                             FinishDelete(task_ctx, user, pool_id, rev, m365_done, started);
                           });
  }

  // ---- Lock state ----

  pellix::Status UnlockStoragePool(const model::TavosUser& user, const std::string& pool_id) override {
    // The hold moves into the task, so the manager stays busy until RunUnlock has returned. On
    // each early return it is dropped with the local optional.
    auto busy = TakeBusy(busy_);
    if (!busy) return pellix::Fail(kErrSystemBusy);
    if (!Provisioned(pool_id)) return pellix::Fail(kErrStoragePoolNotReady);
    // Read before the task is queued, so a missing password is reported to the caller and not only
    // in the log.
    PX_ASSIGN_OR_RETURN(std::string password_text, passwords_->GetPassword(pool_id));
    auto password = std::make_shared<SecretText>(std::move(password_text));
    return Go([this, hold = std::move(*busy), user, pool_id, password](const pellix::Context& ctx) {
      RunUnlock(ctx, user, pool_id, password->text);
    });
  }

  bool IsStoragePoolUnlocked(const std::string& pool_id) override {
    if (!Provisioned(pool_id)) return false;
    auto revision = passwords_->GetPasswordRevision(pool_id);
    // A pool without a password has nothing to lock and counts as unlocked. Other read errors fall
    // through to the set, which then decides alone.
    if (!revision && pellix::Is(revision.error(), kErrPasswordNotSet)) return true;
    return unlocked_.Contains(pool_id);
  }

  pellix::Result<std::vector<PoolLockInfo>> GetAllLockInfo(const pellix::Context& ctx) override {
    auto ids = deps_.pools->AllPoolIDs();
    if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "get all service paths"));
    std::vector<PoolLockInfo> out;
    for (const auto& id : *ids) {
      if (!Provisioned(id)) continue;
      auto set = IsPasswordSet(ctx, id);
      if (!set) return pellix::Fail(pellix::Wrapf(set.error(), "check password set for pool {}", id));
      // A pool is locked only if it has a password and is absent from the unlocked set. With no
      // password set it is reported as not locked, whatever the set holds, in line with
      // IsStoragePoolUnlocked.
      out.push_back({.storage_pool_id = id, .locked = *set && !unlocked_.Contains(id)});
    }
    return out;
  }

  // Locks the drives of one pool synchronously while holding the busy flag. PoolReady calls it
  // repeatedly, so a manager that is busy at that moment is simply tried again.
  pellix::Status LockStoragePoolDrives(const std::string& pool_id) override {
    auto busy = TakeBusy(busy_);
    if (!busy) return pellix::Fail(kErrSystemBusy);
    auto revision = passwords_->GetPasswordRevision(pool_id);
    if (!revision) {
      if (pellix::Is(revision.error(), kErrPasswordNotSet)) {
        // Nothing is locked and the unlocked set stays as it is, so a pool without a password
        // gives success and does not make PoolReady retry.
        log_->Info("password not set, no need to lock drives");
        return pellix::Ok();
      }
      log_->Error("failed to get password revision: {}", revision.error());
      return pellix::Fail(pellix::Wrap(revision.error(), "get password revision"));
    }
    const std::vector<drivepath::PathHelper> drives = EncryptedDrives(pool_id);
    // Samba is switched off for the drives before the lock and on again after it, also when the
    // lock failed; otherwise a failed lock would leave the shares disabled.
    SwitchSamba(drives, false);
    auto locked = deps_.encryptor->Lock(baseCtx(), {system::WithLockStoragePoolDrives(pool_id)});
    // The pool loses its unlocked mark even if the lock failed, because some of its drives may be
    // locked already. It then takes a new unlock to bring back a known state.
    unlocked_.Remove(pool_id);
    SwitchSamba(drives, true);
    if (!locked) {
      log_->Error("failed to lock encrypted drives of storage pool {}: {}", pool_id, locked.error());
      return locked;
    }
    return pellix::Ok();
  }

  std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const std::string& drive_id) override {
    // Without a task manager there is no error list, which the empty path expresses; this call has
    // no error to return.
    if (!deps_.drive_tasks) return "";
    return deps_.drive_tasks->GetDriveEncryptionErrListPath(pool_id, drive_id);
  }

  // ---- Drives on access ----

  pellix::Status LockDrive(const pellix::Context& ctx, const drivepath::PathHelper& path) override {
    const std::string full = path.DriveFullPath();
    // Snapshots and drives are addressed through different encryptor options, so the kind of path
    // picks the option. The pool's unlocked mark is not touched, as only this one resource is
    // locked.
    if (IsSnapshot(path)) return deps_.encryptor->Lock(ctx, {system::WithLockSnapshots({full})});
    return deps_.encryptor->Lock(ctx, {system::WithLockDrives({full})});
  }

  pellix::Status CheckAndUnlockDrive(const pellix::Context& ctx, const drivepath::PathHelper& path) override {
    const std::string full = path.DriveFullPath();
    auto pool = deps_.pools->PoolOfPath(full);
    if (!pool) return pellix::Fail(pellix::Wrap(pool.error(), "parse service path"));
    if (!Provisioned(*pool)) return pellix::Fail(kErrStoragePoolNotReady);
    // The drive's own state is asked first, so one that is already open succeeds without needing
    // the pool's password. Only a locked drive goes on to the pool check.
    auto locked = deps_.encryptor->CheckIfResourceDriveLocked(full);
    if (!locked) return pellix::Fail(pellix::Wrap(locked.error(), "check drive locked"));
    if (!*locked) return pellix::Ok();
    // A locked drive may be opened on access only while its pool counts as unlocked. In a locked
    // pool the caller gets an error, and an explicit pool unlock has to come first.
    if (!IsStoragePoolUnlocked(*pool)) return pellix::Fail(kErrStorageLocked);
    PX_ASSIGN_OR_RETURN(std::string password_text, passwords_->GetPassword(*pool));
    SecretText password(std::move(password_text));
    auto option = IsSnapshot(path) ? system::WithUnlockSnapshots({full}) : system::WithUnlockDrives({full});
    if (auto st = deps_.encryptor->Unlock(ctx, password.text, {option}); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "unlock"));
    }
    // A snapshot's failed unlock is only logged by the encryptor: what counts is the drive.
    return WaitForMount(ctx, full, [&] { return deps_.encryptor->CheckIfResourceDriveLocked(full); });
  }

  pellix::Status CheckAndUnlockDriveV2(const pellix::Context& ctx, const tvpath::DrivePath& drive) override {
    // Same sequence as CheckAndUnlockDrive, but the pool comes from the typed path and needs no
    // parsing, and an empty snapshot id tells a drive from a snapshot.
    const std::string pool = drive.GetServicePath().StoragePoolID();
    if (!Provisioned(pool)) return pellix::Fail(kErrStoragePoolNotReady);
    auto locked = deps_.encryptor->CheckIfResourceDriveLockedV2(drive);
    if (!locked) return pellix::Fail(pellix::Wrap(locked.error(), "check drive locked failed"));
    if (!*locked) return pellix::Ok();
    if (!IsStoragePoolUnlocked(pool)) return pellix::Fail(kErrStorageLocked);
    auto password_text = passwords_->GetPassword(pool);
    if (!password_text) return pellix::Fail(pellix::Wrap(password_text.error(), "get password failed"));
    SecretText password(std::move(*password_text));
    auto option = drive.SnapshotID().empty() ? system::WithUnlockDrives({drive.String()})
                                             : system::WithUnlockSnapshots({drive.SnapshotPath()});
    if (auto st = deps_.encryptor->Unlock(ctx, password.text, {option}); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "unlock failed"));
    }
    return WaitForMount(ctx, drive.String(), [&] { return deps_.encryptor->CheckIfResourceDriveLockedV2(drive); });
  }

  // The mount shows up a moment after the unlock returns; give it about ten seconds. A
  // drive that still reads locked then would show callers its empty cover.
  pellix::Status WaitForMount(const pellix::Context& ctx, const std::string& drive,
                              const std::function<pellix::Result<bool>()>& locked) {
    for (int i = 0; i < kMountChecks; ++i) {
      // The state is read before the first sleep, so a mount that is already there costs no delay.
      // A read error ends the wait at once. The total time is kMountChecks times mount_poll: with
      // a poll of 100 ms it is 100 x 0.1 s, or 10 s.
      auto still = locked();
      if (!still) return pellix::Fail(pellix::Wrap(still.error(), "check drive locked after unlock failed"));
      if (!*still) return pellix::Ok();
      // The sleep is cut short when the caller's context ends, and that reason is returned instead
      // of the still-locked error.
      if (!ctx.SleepFor(deps_.mount_poll)) return pellix::Fail(ctx.Err());
    }
    log_->Warn("drive {} still reads locked after its unlock", drive);
    return pellix::Fail(kErrDriveStillLocked);
  }

  // ---- Queries ----

  pellix::Result<model::StorageEncryption> GetStorageEncryption(const pellix::Context& ctx, bool flush_usage) override {
    if (!deps_.drive_tasks) return pellix::Fail(kErrNoDriveTasks());
    if (!deps_.drives) return pellix::Fail(kErrNoDrives());
    PX_ASSIGN_OR_RETURN(const DriveEncryptionRecords records, deps_.drive_tasks->GetDriveEncryptions(ctx));
    model::StorageEncryption out;

    auto personal = deps_.drives->PersonalDrives(ctx, flush_usage);
    if (!personal) return pellix::Fail(pellix::Wrap(personal.error(), "get personal drives err"));
    // The map points into the listing, which is not resized while the map is in use. The pointers
    // are not const because the identity merge below may fill in the user.
    std::map<std::string, model::PersonalDrive*> by_profile;
    for (auto& d : *personal) by_profile[tvorm::ToString(d.storage_profile.id)] = &d;
    for (const auto& r : records.personal) {
      if (Untouched(r.status, r.error)) continue;
      auto it = by_profile.find(r.policy_id);
      if (it == by_profile.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "personal drive not found"));
      model::PersonalDrive& d = *it->second;
      // Done only for drives that have a user id. A failed merge is ignored: the entry is then
      // listed with the user data at hand.
      if (!d.user.id.is_nil()) (void)deps_.drives->MergeIdentity(ctx, d.user);
      out.personal.push_back({.status = r.status,
                              .error = r.error,
                              .storage_profile = d.storage_profile,
                              .user = d.user,
                              .storage_usage = d.usage,
                              .snapshot = d.snapshot_summary});
    }

    auto shared = deps_.drives->SharedDrives(ctx, flush_usage);
    if (!shared) return pellix::Fail(pellix::Wrap(shared.error(), "get shared drives err"));
    std::map<std::string, const model::SharedDrive*> by_id;
    for (const auto& d : *shared) by_id[tvorm::ToString(d.id)] = &d;
    // The same join for shared drives. A drive without a known usage is reported with 0.
    for (const auto& r : records.shared) {
      if (Untouched(r.status, r.error)) continue;
      auto it = by_id.find(r.shared_drive_id);
      if (it == by_id.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "shared drive not found"));
      const model::SharedDrive& d = *it->second;
      out.shared.push_back({.status = r.status,
                            .error = r.error,
                            .shared_drive = d,
                            .storage_usage = d.usage.value_or(0),
                            .snapshot = d.snapshot_summary});
    }
    return out;
  }

  pellix::Result<model::StorageEncryptionQueryResult> QueryStorageEncryption(
      const pellix::Context& ctx, const std::map<std::string, drivepath::PathHelper>& paths) override {
    // The lookup key of each web path: a user name, a (pool, trash name) pair, a shared-drive name.
    std::map<std::string, std::string> users, shared_names;
    std::map<std::string, std::pair<std::string, std::string>> trash;
    // All paths are sorted by kind before anything is read, so one unsupported path fails the
    // query early instead of giving a partial answer.
    for (const auto& [url, helper] : paths) {
      if (helper.IsMyDrive()) {
        users[url] = helper.Username();
      } else if (helper.IsSystemTrash()) {
        PX_ASSIGN_OR_RETURN(std::string pool, deps_.pools->PoolOfPath(helper.DriveFullPath()));
        trash[url] = {std::move(pool), helper.SystemTrashName()};
      } else if (helper.IsSharedDrive()) {
        shared_names[url] = helper.SharedDriveName();
      } else {
        return pellix::Fail(kErrInvalidQueryPath);
      }
    }
    PX_ASSIGN_OR_RETURN(const model::StorageEncryption all, GetStorageEncryption(ctx, false));
    std::map<std::string, const model::PersonalDriveStorageEncryption*> by_user;
    std::map<std::pair<std::string, std::string>, const model::PersonalDriveStorageEncryption*> by_profile;
    for (const auto& e : all.personal) {
      // Drives with a user name are found by that name. The ones without are keyed by pool and
      // profile name, which is the form a trash path can supply.
      if (!e.user.username.empty()) {
        by_user[e.user.username] = &e;
      } else {
        by_profile[{e.storage_profile.storage_pool_id, e.storage_profile.name}] = &e;
      }
    }
    std::map<std::string, const model::SharedDriveStorageEncryption*> by_name;
    for (const auto& e : all.shared) by_name[e.shared_drive.name] = &e;

    model::StorageEncryptionQueryResult out;
    for (const auto& [url, name] : users) {
      auto it = by_user.find(name);
      // Each requested path gets an entry. An empty optional says that no listed record matched,
      // as for an unencrypted drive without an error, which GetStorageEncryption leaves out.
      // Matches are copied, since the pointers refer to the local listing.
      out.personal[url] = it == by_user.end() ? std::nullopt : std::optional(*it->second);
    }
    for (const auto& [url, key] : trash) {
      auto it = by_profile.find(key);
      // A second try with an empty pool id finds records whose profile carries no pool. For the
      // key (pool, name), an entry stored under ("", name) is used only when the exact pair is
      // missing.
      if (it == by_profile.end()) it = by_profile.find({"", key.second});
      out.personal[url] = it == by_profile.end() ? std::nullopt : std::optional(*it->second);
    }
    for (const auto& [url, name] : shared_names) {
      auto it = by_name.find(name);
      out.shared[url] = it == by_name.end() ? std::nullopt : std::optional(*it->second);
    }
    return out;
  }

  // ---- Drive requests ----

  pellix::Status EncryptDrives(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                               const std::vector<std::string>& profile_ids,
                               const std::vector<std::string>& shared_drive_ids) override {
    return StartBatch(ctx, user, pool_id, profile_ids, shared_drive_ids, true);
  }

  pellix::Status DecryptDrives(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                               const std::vector<std::string>& profile_ids,
                               const std::vector<std::string>& shared_drive_ids) override {
    return StartBatch(ctx, user, pool_id, profile_ids, shared_drive_ids, false);
  }

  pellix::Status ClearDriveEncryptionErrors(const pellix::Context& ctx, const model::TavosUser& user,
                                            const std::string& pool_id, const std::vector<std::string>& profile_ids,
                                            const std::vector<std::string>& shared_drive_ids) override {
    {
      auto busy = TakeBusy(busy_);
      if (!busy) return pellix::Fail(kErrSystemBusy);
      if (!deps_.drive_tasks) return pellix::Fail(kErrNoDriveTasks());
      // A failure here returns before the follow-up is queued, so the password check runs only
      // after the errors are really cleared.
      PX_TRY(deps_.drive_tasks->ClearDriveErrors(ctx, profile_ids, shared_drive_ids));
    }
    // The flag is clear again before the follow-up starts, which takes it on its own: the
    // password of a pool whose last reason to stay encrypted was an error can go.
    (void)Go([this, user, pool_id](const pellix::Context& task_ctx) { PostClearDriveEncryptionErrors(task_ctx, pool_id, user); });
    // The errors are cleared by now, so the result is Ok even if the follow-up could not be
    // queued; Started logs that case.
    return pellix::Ok();
  }

  // Subscribes to drive deletions, each of which may remove the last reason to keep a pool's
  // password. The subscriber holds its own reference to the guard, so it can ask whether it may
  // enter even after the manager is gone.
  void OnSharedDriveDeleted(pellix::observer::subject::Observable<shareddrive::event::Event>& subject) override {
    auto subscriber = pellix::observer::subscriber::New<shareddrive::event::Event>([this, calls = feed_calls_](
                                                                                       const shareddrive::event::Event& e) {
      if (e.action != shareddrive::event::kDelete) return;
      // Once stopped the manager may be gone: the guard is all this may touch then.
      auto entered = calls->Enter();
      if (!entered) return;
      // Runs on the publisher's thread and can block it for as long as the retries last. The guard
      // entry is held all that time, which is what Stop waits for.
      if (auto st = OnSharedDriveDeletedOnce(e.shared_drive); !st) {
        log_->Error("execute post function of delete shared drive: {} failed: {}", tvorm::ToString(e.shared_drive.id), st.error());
      }
    });
    subject.Register(subscriber);
    std::lock_guard lock(collab_mu_);
    // The subject is remembered next to the subscriber because Stop needs both to unregister. It
    // is a plain pointer and must stay valid until then.
    subscriptions_.emplace_back(&subject, std::move(subscriber));
  }

  // ---- Pool life and drive removal ----

  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override {
    return [this](const pellix::Context& ctx, const multipool::StoragePoolReadyData& data) { PoolReady(ctx, data.id); };
  }

  multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override {
    return [this](const pellix::Context&, const multipool::StoragePoolNotReadyData& data) {
      // The cached password and the unlocked mark go together. A pool left marked as unlocked
      // without a cached password would pass the lock check and then fail when its password is
      // read.
      passwords_->ClearCache(data.id);
      unlocked_.Remove(data.id);
      log_->Info("storage pool {} is not ready now, set state to locked", data.id);
    };
  }

  multipool::OnStoragePoolRemovedFn OnStoragePoolRemoved() override {
    return [this](const pellix::Context&, const multipool::StoragePoolNotReadyData& data) {
      auto busy = TakeBusy(busy_);
      if (!busy) return;
      passwords_->ClearCache(data.id);
      unlocked_.Remove(data.id);
      log_->Info("handle storage pool {} removed event successfully", data.id);
    };
  }

  std::function<pellix::Status(const std::string&, const model::Policy&, bool, const pellix::Error*)>
  OnPersonalDriveRemoved() override {
    return [this](const std::string&, const model::Policy& profile, bool removed_user,
                  const pellix::Error* deletion_error) -> pellix::Status {
      // Only the successful removal of a drive whose user stays leads to a password check; a
      // failed removal, or one that came with the user's own, ends here with success.
      if (deletion_error != nullptr || removed_user) return pellix::Ok();
      const std::string& pool_id = profile.storage_pool_id;
      auto revision = passwords_->GetPasswordRevision(pool_id);
      if (!revision) {
        if (pellix::Is(revision.error(), kErrPasswordNotSet)) return pellix::Ok();
        return pellix::Fail(pellix::Wrapf(revision.error(), "get password revision of pool {} failed", pool_id));
      }
      // The retry runs inside the callback, so the caller may be held for the whole back-off.
      return RetryPasswordRemoval(pool_id, *revision);
    };
  }

  // ---- Migration starts ----

  void SetMigrations(std::shared_ptr<Migrations> migrations) override {
    std::lock_guard lock(collab_mu_);
    migrations_ = std::move(migrations);
  }

  pellix::Status StartDriveMigration() override {
    auto migrations = MigrationsSeam();
    if (!migrations) return pellix::Fail(kErrNoMigrations());
    // The pools are listed before the task starts, so a listing error reaches the caller. Later
    // failures of single pools are only logged.
    auto pools = deps_.encryptor->GetEncryptedStoragePoolIDs();
    if (!pools) return pellix::Fail(pellix::Wrap(pools.error(), "get encrypted storage pool IDs"));
    return Go([this, migrations, pools = std::move(*pools)](const pellix::Context& ctx) {
      for (const auto& pool_id : pools) {
        // Checked between pools, so a stop does not begin another one. The task shares ownership
        // of the migrations object, which therefore survives a call to SetMigrations.
        if (ctx.Done()) return;
        MigratePool(ctx, *migrations, pool_id);
      }
    });
  }

  // Unlike StartDriveMigration this runs to its end before returning, so the caller gets the real
  // outcome. The busy flag is held only while the password is read, not during the migration.
  pellix::Status StartDriveSnapshotMigration(const drivepath::PathHelper& snapshot) override {
    auto migrations = MigrationsSeam();
    if (!migrations) return pellix::Fail(kErrNoMigrations());
    const std::string full = snapshot.DriveFullPath();
    auto pool = deps_.pools->PoolOfPath(full);
    if (!pool) return pellix::Fail(pellix::Wrap(pool.error(), "parse service path"));
    if (!pool->empty()) PX_TRY(deps_.pools->CheckPoolNotStorageFound(*pool));
    PX_ASSIGN_OR_RETURN(std::string password_text, PasswordUnderBusy(*pool));
    SecretText password(std::move(password_text));
    if (!IsStoragePoolUnlocked(*pool)) return pellix::Fail(pellix::Wrap(kErrStorageLocked, "migration"));
    if (auto st = migrations->MigrateSnapshot(baseCtx(), password.text, snapshot); !st) {
      log_->Error("failed to migrate drive snapshot: {}: {}", full, st.error());
      return st;
    }
    log_->Info("snapshot {} migration is completed", full);
    return pellix::Ok();
  }

  pellix::Result<std::chrono::nanoseconds> GetEstimationTime(const pellix::Context& ctx,
                                                             const std::vector<std::string>& profile_ids,
                                                             const std::vector<std::string>& shared_drive_ids) override {
    if (!deps_.drives) return pellix::Fail(kErrNoDrives());
    // Adds up the estimates of the requested drives. Each one is truncated before the sum, and an
    // id given twice counts twice. An unknown id fails the call instead of being left out of the
    // total.
    std::chrono::nanoseconds total{0};
    auto personal = deps_.drives->PersonalDrives(ctx, false);
    if (!personal) return pellix::Fail(pellix::Wrap(personal.error(), "get personal drives err"));
    std::map<std::string, std::int64_t> profile_usage;
    for (const auto& d : *personal) profile_usage[tvorm::ToString(d.storage_profile.id)] = d.usage;
    for (const auto& id : profile_ids) {
      auto it = profile_usage.find(id);
      if (it == profile_usage.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "personal drive not found"));
      total += Estimate(it->second);
    }
    auto shared = deps_.drives->SharedDrives(ctx, false);
    if (!shared) return pellix::Fail(pellix::Wrap(shared.error(), "get shared drives err"));
    std::map<std::string, std::int64_t> drive_usage;
    for (const auto& d : *shared) drive_usage[tvorm::ToString(d.id)] = d.usage.value_or(0);
    for (const auto& id : shared_drive_ids) {
      auto it = drive_usage.find(id);
      if (it == drive_usage.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "shared drive not found"));
      total += Estimate(it->second);
    }
    return total;
  }

 private:
  static constexpr int kMountChecks = 100;
  // Counts retries, not attempts: with 10 retries an operation runs at most 11 times.
  static constexpr int kMaxRetries = 10;
  static constexpr std::chrono::minutes kRetryBudget{15};
  static constexpr std::string_view kActionEncrypt = "encrypt";
  static constexpr std::string_view kActionDecrypt = "decrypt";
  static constexpr double kSecondsPerGiB = 30;

  // A drive's share of an estimate: whole seconds, truncated.
  static std::chrono::seconds Estimate(std::int64_t usage_bytes) {
    // The shift gives the bytes of one GiB. For example, 1.5 GiB x 30 gives 45 s, while 50 MiB
    // gives about 1.46 and becomes 1 s. Very small drives add 0.
    return std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(usage_bytes) / (1LL << 30) * kSecondsPerGiB));
  }
  // A plain drive whose record carries no error is left out of the listings.
  static bool Untouched(const std::string& status, const model::EncryptionError& error) {
    // Both conditions are needed: an unencrypted drive with an error stays listed, since its error
    // still has to be seen and cleared.
    return status == model::kEncryptionUnencrypted && error.IsEmpty();
  }
  static pellix::Error kErrNoDrives() { return pellix::Error(pellix::Kind::kUnavailable, "drive listings are not available"); }

  static pellix::Error kErrNoMigrations() { return pellix::Error(pellix::Kind::kUnavailable, "migration is not available"); }

  static pellix::Error kErrNoDriveTasks() {
    return pellix::Error(pellix::Kind::kUnavailable, "drive encryption tasks are not available");
  }

  const pellix::Context& baseCtx() const { return tasks_.context(); }

  std::shared_ptr<M365EncryptionHandler> M365() const {
    // Returns a shared_ptr copy, so callers use the handler after the lock is released. Holding
    // the mutex through a handler call would block the setters and Stop.
    std::lock_guard lock(collab_mu_);
    return m365_;
  }
  std::shared_ptr<RsyncUidMigrator> Rsync() const {
    std::lock_guard lock(collab_mu_);
    return rsync_;
  }
  std::shared_ptr<Migrations> MigrationsSeam() const {
    std::lock_guard lock(collab_mu_);
    return migrations_;
  }

  bool Provisioned(const std::string& pool_id) const {
    return deps_.pools->GetProvisionState(pool_id) == multipool::ProvisionState::kProvisioned;
  }

  // The checks before a set-up, change or removal; the busy flag is held on success.
  pellix::Result<BusyHold> SharedChecks(const std::string& pool_id) {
    // Checked before the flag is taken, so a pool refused here never makes the manager busy. An
    // empty id skips the check and is left to the provisioning test.
    if (!pool_id.empty()) PX_TRY(deps_.pools->CheckPoolNotStorageFound(pool_id));
    auto busy = TakeBusy(busy_);
    if (!busy) return pellix::Fail(kErrSystemBusy);
    if (!Provisioned(pool_id)) return pellix::Fail(kErrStoragePoolNotReady);
    // Moves the hold out of the local optional, which then has nothing to clear. On the failure
    // above, the hold still sits in the optional, and the early return frees the flag.
    return std::move(*busy);
  }

  pellix::Result<bool> HasProtectedDrives(const pellix::Context& ctx, const std::string& pool_id) {
    if (deps_.drive_tasks) {
      auto has = deps_.drive_tasks->HasProtectedDrives(ctx, pool_id);
      if (!has) return pellix::Fail(pellix::Wrap(has.error(), "check protected drives err"));
      return *has;
    }
    // Without the task manager the disk answers: any drive not plainly unencrypted counts.
    auto encryptions = deps_.encryptor->GetStoragePoolEncryptions(pool_id);
    if (!encryptions) return pellix::Fail(pellix::Wrap(encryptions.error(), "check protected drives err"));
    for (const auto& e : *encryptions) {
      if (e.status != model::kEncryptionUnencrypted) return true;
    }
    return false;
  }

  pellix::Result<DecryptionStart> StartDecryption(const pellix::Context& ctx, const std::string& pool_id,
                                                  const std::string& password) {
    if (!deps_.drive_tasks) return pellix::Fail(kErrNoDriveTasks());
    return deps_.drive_tasks->DecryptAllDrives(ctx, pool_id, password);
  }

  // Waits for the decryption of a change or removal (`op`); false when the manager stopped
  // or some drive failed, which `notify` tells the owner.
  bool AllDecrypted(const pellix::Context& ctx, std::string_view op, const std::string& pool_id, const DecryptionStart& started,
                    const std::function<void(const pellix::Status&)>& notify) {
    // No result means that the wait ended early, so nothing is notified. Partial failure is
    // notified as well as logged: with 2 failed and 3 succeeded the log says 2 of 5.
    auto result = started.result(ctx);
    if (!result) return false;
    if (!result->failed.empty()) {
      log_->Error("{}: failed to decrypt all drives of storage pool {}: {} of {} drives have failed", op, pool_id,
                  result->failed.size(), result->failed.size() + result->succeeded.size());
      notify(pellix::Fail(kErrPartialDecryption));
      return false;
    }
    log_->Info("{}: all drives of storage pool {} have been decrypted successfully", op, pool_id);
    return true;
  }

  // Queues `finish` on a background task, then calls `start` and hands what it started
  // over to the task. The task is queued first: when the pool refuses it nothing has
  // begun, and whatever is started always has a task observing it. `before_handoff` runs
  // once the start succeeded, before the task may go on.
  template <typename T>
  pellix::Status StartThenFinish(const std::function<pellix::Result<T>()>& start,
                                 std::move_only_function<void(const pellix::Context&, T&)> finish,
                                 const std::function<void()>& before_handoff = {}) {
    // Room for one value is enough, because the start is pushed at most once.
    auto handoff = std::make_shared<pellix::queue::Bounded<T>>(1);
    PX_TRY(GoWait([handoff, finish = std::move(finish)](const pellix::Context& task_ctx) mutable {
      // The task blocks here until the start succeeds, fails or the manager stops. If it returns
      // without a value, the finishing function is destroyed with the task, and a busy hold
      // captured in it is released.
      auto started = handoff->Pop(task_ctx);
      if (!started) return;  // stopped, or the start failed (told to the caller)
      finish(task_ctx, *started);
    }));
    auto started = start();
    if (!started) {
      // Closing the queue wakes the waiting task, which ends without calling finish. Without this
      // it would keep its thread and a captured busy hold until the manager stops.
      handoff->Close();
      return pellix::Fail(std::move(started).error());
    }
    // Runs before the push because the task may continue on another thread as soon as the value is
    // there. StartBatch relies on this to free the busy flag before its own follow-up tries to
    // take it.
    if (before_handoff) before_handoff();
    (void)handoff->TryPush(std::move(*started));
    return pellix::Ok();
  }

  pellix::Status StartThenFinish(const pellix::Context& ctx, const std::string& pool_id, const std::string& password,
                                 std::move_only_function<void(const pellix::Context&, DecryptionStart&)> finish) {
    // The arguments are captured by reference, which holds because the start is called before
    // StartThenFinish returns.
    return StartThenFinish<DecryptionStart>([&] { return StartDecryption(ctx, pool_id, password); }, std::move(finish));
  }

  // An encryption or decryption request: checked and handed to the task manager under the
  // busy flag, its outcome reported by a background task once the batch is done.
  pellix::Status StartBatch(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                            const std::vector<std::string>& profile_ids, const std::vector<std::string>& shared_drive_ids,
                            bool encrypt) {
    PX_ASSIGN_OR_RETURN(BusyHold busy, SharedChecks(pool_id));
    PX_ASSIGN_OR_RETURN(std::string password_text, passwords_->GetPassword(pool_id));
    SecretText password(std::move(password_text));
    if (!deps_.drive_tasks) return pellix::Fail(kErrNoDriveTasks());
    // Kept in an optional so that the hook below can release the flag at a chosen moment. If the
    // start fails, the hook does not run and the flag is freed when this method returns.
    std::optional<BusyHold> hold(std::move(busy));
    return StartThenFinish<BatchWait>(
        [&]() -> pellix::Result<BatchWait> {
          return encrypt ? deps_.drive_tasks->EncryptDrives(ctx, pool_id, password.text, profile_ids, shared_drive_ids)
                         : deps_.drive_tasks->DecryptDrives(ctx, pool_id, password.text, profile_ids, shared_drive_ids);
        },
        [this, user, pool_id, encrypt](const pellix::Context& task_ctx, BatchWait& wait) {
          // The wait runs without the busy flag, so other requests can be accepted while the
          // drives are processed. No result means that the wait ended early, and then no report is
          // sent.
          auto result = wait(task_ctx);
          if (!result) return;
          if (encrypt) {
            SendBatchReports(task_ctx, user, pool_id, std::string(kActionEncrypt), *result);
          } else {
            PostDecrypt(task_ctx, pool_id, *result, user);
          }
        },
        // The flag covers the hand-over of the batch only, and is clear before the batch's
        // own follow-up may look at it.
        [&hold] { hold.reset(); });
  }

  void SendBatchReports(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                        const std::string& action, const BatchResult& result) {
    // The notice carries only the two counts, whereas the drive events name the drives. The event
    // sink is optional, the notices are not.
    deps_.notices->EncryptionCompleted(user, pool_id, action, static_cast<std::int64_t>(result.succeeded.size()),
                                       static_cast<std::int64_t>(result.failed.size()));
    if (!deps_.drive_events) return;
    deps_.drive_events->Completed(ctx, user, action, result.succeeded);
    deps_.drive_events->Failed(ctx, user, action, result.failed);
  }

  // After a decryption batch: the pool's password goes when nothing encrypted is left,
  // and that removal's own reports replace the batch's.
  void PostDecrypt(const pellix::Context& ctx, const std::string& pool_id, const BatchResult& result,
                   const model::TavosUser& user) {
    const std::string action(kActionDecrypt);
    auto busy = TakeBusy(busy_);
    // Another operation has the flag, so the password check is skipped and the batch is reported
    // in the ordinary way. The batch itself is finished and its outcome must not get lost.
    if (!busy) {
      SendBatchReports(ctx, user, pool_id, action, result);
      return;
    }
    auto revision = RevisionForRemovalCheck(pool_id);
    if (!revision) {
      SendBatchReports(ctx, user, pool_id, action, result);
      return;
    }
    auto [tried, st] = CheckAndTriggerPasswordDelete(ctx, pool_id, *revision, user);
    if (!st) log_->Error("failed to check and delete password of storage pool {}: {}", pool_id, st.error());
    // When the removal was tried, successfully or not, its own notice has gone out already and the
    // batch report would be a second message. When nothing was tried, the batch report is the only
    // one the user gets.
    if (!tried) SendBatchReports(ctx, user, pool_id, action, result);
  }

  void PostClearDriveEncryptionErrors(const pellix::Context& ctx, const std::string& pool_id, const model::TavosUser& user) {
    // There is no batch behind this call, so when the flag is taken it ends without a report.
    auto busy = TakeBusy(busy_);
    if (!busy) return;
    auto revision = RevisionForRemovalCheck(pool_id);
    if (!revision) return;
    auto [tried, st] = CheckAndTriggerPasswordDelete(ctx, pool_id, *revision, user);
    if (!st) log_->Error("failed to check and delete password of storage pool {}: {}", pool_id, st.error());
  }

  // The pool's password revision for a removal check; nothing (logged unless the pool has
  // no password) when it cannot be read.
  std::optional<std::int64_t> RevisionForRemovalCheck(const std::string& pool_id) {
    auto revision = passwords_->GetPasswordRevision(pool_id);
    if (revision) return *revision;
    if (!pellix::Is(revision.error(), kErrPasswordNotSet)) {
      log_->Error("failed to get password revision for pool {}: {}", pool_id, revision.error());
    }
    return std::nullopt;
  }

  // The removal check after a decryption or an error clearing, with its reports: the flag
  // tells that the password was removed or its removal was tried.
  std::pair<bool, pellix::Status> CheckAndTriggerPasswordDelete(const pellix::Context& ctx, const std::string& pool_id,
                                                               std::int64_t expected, const model::TavosUser& user) {
    // Three outcomes matter here. A failed check gives false with an error and no notice; a failed
    // removal gives true with the error, and the user is told; a check that finds a reason to keep
    // the password gives false with Ok.
    auto [deleted, st] = CheckAndDeletePasswordIfPossible(ctx, pool_id, expected);
    if (!st) {
      if (deleted) deps_.notices->AllResourcesDecrypted(user, pool_id, st);
      return {deleted, st};
    }
    if (!deleted) return {false, pellix::Ok()};
    deps_.notices->AllResourcesDecrypted(user, pool_id, pellix::Ok());
    Report(ctx, PoolEvent::kAllDrivesDecrypted, user, pool_id);
    return {true, pellix::Ok()};
  }

  pellix::Status OnSharedDriveDeletedOnce(const model::SharedDrive& drive) {
    const std::string& pool_id = drive.storage_pool_id;
    auto revision = passwords_->GetPasswordRevision(pool_id);
    if (!revision) {
      if (pellix::Is(revision.error(), kErrPasswordNotSet)) return pellix::Ok();
      return pellix::Fail(pellix::Wrapf(revision.error(), "get password revision of pool {} failed", pool_id));
    }
    if (!tvorm::IsZero(drive.deactivated_at)) {
      const auto deactivated =
          std::chrono::duration_cast<std::chrono::seconds>(drive.deactivated_at.time_since_epoch()).count();
      // The revision is compared with seconds since the epoch. A password as new as the
      // deactivation, or newer, was set after this drive went out of use, so the deletion is no
      // reason to remove it. With a deactivation at 1000, revision 1000 is skipped and 999 goes
      // on.
      if (*revision >= deactivated) {
        log_->Info("password revision {} >= drive deactivation time {} for pool {}, skip delete trigger", *revision, deactivated,
                   pool_id);
        return pellix::Ok();
      }
    }
    return RetryPasswordRemoval(pool_id, *revision);
  }

  // The automatic password removal after a drive deletion, retried with back-off.
  pellix::Status RetryPasswordRemoval(const std::string& pool_id, std::int64_t revision) {
    auto st = RetryWithBackoff(baseCtx(), [&] {
      // Keeping the password is also a success: the checked method answers Ok when encrypted data
      // remains, which ends the retries. Only real errors are tried again, each time against the
      // same revision, so a newer password is not removed.
      return CheckAndDeletePasswordIfPossible(pellix::Context::Background(), pool_id, revision).second;
    });
    if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "check and delete pool {} password failed", pool_id));
    return pellix::Ok();
  }

  pellix::clock::Clock& RetryClock() const { return deps_.clock != nullptr ? *deps_.clock : pellix::clock::System(); }

  // Calls `attempt` until it succeeds: first wait 0.5 s, each further one 1.5 times the
  // last (±50 %), none over 60 s, at most ten retries, and none started once 15 minutes
  // have passed since the first attempt, or once ctx or the manager ends.
  pellix::Status RetryWithBackoff(const pellix::Context& ctx, const std::function<pellix::Status()>& attempt) {
    pellix::clock::Clock& clock = RetryClock();
    pellix::clock::Backoff backoff({.initial = std::chrono::milliseconds(500),
                                    .max = std::chrono::seconds(60),
                                    .multiplier = 1.5,
                                    .jitter = 0.5},
                                   clock);
    const auto start = clock.Now();
    // Before jitter the waits are 0.5 s, 0.75 s, 1.125 s and so on, so ten of them add up to about
    // 57 s. The time budget therefore matters mainly when the attempts themselves are slow. Every
    // exit returns the status of the last attempt.
    for (int retries = 0;; ++retries) {
      auto st = attempt();
      if (st || retries >= kMaxRetries) return st;
      auto wait = backoff.Next();
      if (!wait || !SleepUnlessStopped(clock, ctx, *wait)) return st;
      // Tested after the sleep and before the next attempt. An attempt that is already running is
      // not cut off by the budget.
      if (clock.Now() - start >= kRetryBudget) return st;
    }
  }

  // Sleeps until d has passed; false once ctx or the manager ended first.
  bool SleepUnlessStopped(pellix::clock::Clock& clock, const pellix::Context& ctx, pellix::clock::Duration d) {
    if (baseCtx().Done()) return false;
    // Joins two ends into one context: the child ends with ctx, and the stop callback below
    // cancels it when the manager stops. If the stop comes before the callback is registered, the
    // callback runs at once, so no stop is missed.
    auto [either, cancel] = pellix::WithCancel(ctx);
    std::stop_callback on_stop(baseCtx().token(), [&cancel] { cancel(); });
    // The base context is read once more, so a stop that arrives just as the sleep ends does not
    // let another attempt begin.
    return clock.Sleep(either, d) && !baseCtx().Done();
  }

  void PoolReady(const pellix::Context& ctx, const std::string& pool_id) {
    auto set = IsPasswordSet(ctx, pool_id);
    if (!set) {
      log_->Error("failed to check password set: {}", set.error());
      return;
    }
    if (!*set) {
      // Init may have marked the pool from the saved cache; without a password that mark has no
      // meaning and is removed.
      unlocked_.Remove(pool_id);
      log_->Info("storage pool {}'s password is not set, skip ready event handle", pool_id);
      return;
    }
    if (!MustLockAtReady(pool_id)) {
      // Marked before the master key step, because access_ reads this set through its callback.
      unlocked_.Add(pool_id);
      log_->Info("storage pool {} is unlocked", pool_id);
      access_.EnsureMasterKeyExists(ctx, pool_id);
      return;
    }
    // While the pool is in this set, key access sees it as locking. It is added before the first
    // attempt so that the state covers the retries and the waits between them too.
    locking_.Add(pool_id);
    auto locked = RetryWithBackoff(ctx, [&] { return LockStoragePoolDrives(pool_id); });
    // Whatever the lock's outcome, the pool leaves the locking set: left in it, every
    // authorisation would answer busy until the pool is ready again. A pool whose lock
    // did not succeed is still treated as locked, so an administrator's unlock mounts it.
    locking_.Remove(pool_id);
    passwords_->ClearCache(pool_id);
    unlocked_.Remove(pool_id);
    if (!locked) {
      log_->Error("failed to lock storage pool {} at pool ready: {}", pool_id, locked.error());
      deps_.notices->StoragePoolLocked(pool_id);
      return;
    }
    log_->Info("storage pool {} has been locked successfully", pool_id);
    deps_.notices->StoragePoolLocked(pool_id);
    // The notice goes out whether or not the lock worked, while this event is reported only for a
    // real lock. Its user is empty because a pool becoming ready is not a user's request.
    Report(ctx, PoolEvent::kEncryptedDrivesLocked, model::TavosUser{}, pool_id);
  }

  // A pool with a password starts locked unless its password is cached and its drives
  // need no mode migration.
  bool MustLockAtReady(const std::string& pool_id) {
    {
      auto password = passwords_->GetPassword(pool_id);
      if (!password) return true;
      // Only the presence of a cached password matters here, so the copy is wiped straight away.
      WipeString(*password);
    }
    auto migrations = MigrationsSeam();
    // Without a migrations object there is nothing to wait for, and the cached password is enough
    // to start unlocked.
    if (!migrations) return false;
    auto completed = migrations->IsMigrationCompleted(pool_id);
    if (!completed) {
      // Drives that cannot be told migrated are kept from use until an unlock.
      log_->Warn("failed to check the mode migration of storage pool {}: {}", pool_id, completed.error());
      return true;
    }
    if (!*completed) {
      log_->Info("encrypted drive(s) need migration, lock storage pool {}", pool_id);
      return true;
    }
    return false;
  }

  // The pool's cached password, read under the busy flag (held only for the read).
  pellix::Result<std::string> PasswordUnderBusy(const std::string& pool_id) {
    auto busy = TakeBusy(busy_);
    if (!busy) return pellix::Fail(kErrSystemBusy);
    return passwords_->GetPassword(pool_id);
  }

  void MigratePool(const pellix::Context& ctx, Migrations& migrations, const std::string& pool_id) {
    if (!Provisioned(pool_id)) {
      log_->Warn("storage pool {} not ready, skip migration", pool_id);
      return;
    }
    // An optional, because SecretText can be neither copied nor moved: it is built in place inside
    // the block that holds the flag and outlives that block.
    std::optional<SecretText> password;
    {
      auto busy = TakeBusy(busy_);
      // A busy manager makes this pool's migration be skipped, not waited for; the loop in
      // StartDriveMigration goes on with the next pool.
      if (!busy) {
        log_->Error("failed to set busy while migrating storage pool {}", pool_id);
        return;
      }
      auto text = passwords_->GetPassword(pool_id);
      if (!text) {
        log_->Warn("failed to get password of storage pool {}, err: {}", pool_id, text.error());
        return;
      }
      password.emplace(std::move(*text));
    }
    // Checked after the password was read, since the flag is free again by now. The migration
    // itself runs without the flag, so other operations are not refused for its whole length.
    if (!IsStoragePoolUnlocked(pool_id)) {
      log_->Error("unable to migrate drives of locked storage pool {}", pool_id);
      return;
    }
    log_->Info("start to migrate drives in storage pool {}", pool_id);
    if (auto st = migrations.MigrateAllDrives(ctx, pool_id, password->text); !st) {
      log_->Error("failed to migrate all drives of storage pool {}: {}", pool_id, st.error());
      return;
    }
    log_->Info("drive migrations of storage pool {} is completed", pool_id);
  }

  pellix::Status Go(pellix::executor::Task task) { return Started(tasks_.Go(std::move(task))); }
  // A task that waits for a started batch (and what follows it): on a pool of its own, as
  // the batch's drive runs take workers of the shared one.
  pellix::Status GoWait(pellix::executor::Task task) { return Started(waits_.Go(std::move(task))); }
  pellix::Status Started(pellix::Status started) {
    // Logged here for all callers, because some drop the returned status and would otherwise leave
    // no trace of a refused task.
    if (!started) log_->Error("encryption background task not started: {}", started.error());
    return started;
  }

  // Waits for a decryption of a change; nothing when the manager stopped first.
  std::optional<BatchResult> Decrypted(const pellix::Context& ctx, const std::string& pool_id, const DecryptionStart& started) {
    auto result = started.result(ctx);
    if (!result) return std::nullopt;
    // Unlike AllDecrypted, a partial failure still returns the result: FinishUpdate needs the
    // drives that did succeed in order to encrypt them again.
    if (!result->failed.empty()) {
      log_->Error("update password: failed to decrypt all drives of storage pool {}: {} of {} drives have failed", pool_id,
                  result->failed.size(), result->failed.size() + result->succeeded.size());
    } else {
      log_->Info("update password: all drives of storage pool {} have been decrypted successfully", pool_id);
    }
    return result;
  }

  // Encrypts the drives of a change again and waits for the outcome: how many could not
  // be encrypted (all of them when the batch does not start); nothing once stopped.
  std::optional<std::int64_t> EncryptAgain(const pellix::Context& ctx, const std::string& pool_id, const std::string& password,
                                           const std::vector<std::string>& profiles, const std::vector<std::string>& shared) {
    const auto all = static_cast<std::int64_t>(profiles.size() + shared.size());
    // With no drives there is nothing to start, and 0 failures lets the caller report success.
    if (all == 0) return 0;
    auto wait = deps_.drive_tasks->EncryptDrives(baseCtx(), pool_id, password, profiles, shared);
    if (!wait) {
      log_->Error("failed to re-encrypt affected drives while updating the password of storage pool {}: {}", pool_id,
                  wait.error());
      // A batch that does not start leaves all of its drives unencrypted: with 3 profiles and 2
      // shared drives the answer is 5.
      return all;
    }
    auto result = (*wait)(ctx);
    if (!result) return std::nullopt;
    return static_cast<std::int64_t>(result->failed.size());
  }

  // A change that did not go through: the drives it decrypted are encrypted again with the
  // unchanged password before the owner is told why, and how many could be.
  void RestoreDecrypted(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                        const std::string& old_password, const DecryptionStart& started, const std::vector<BatchDrive>& decrypted,
                        const pellix::Status& why) {
    const std::set<std::string> personal(started.personal_profiles.begin(), started.personal_profiles.end());
    std::vector<std::string> profiles, shared;
    // The batch result does not say which kind a drive is, so its id is looked up among the
    // personal profiles of the start. An id not found there is taken to be a shared drive.
    for (const auto& d : decrypted) (personal.contains(d.id) ? profiles : shared).push_back(d.id);
    auto failed = EncryptAgain(ctx, pool_id, old_password, profiles, shared);
    if (!failed) return;
    const auto all = static_cast<std::int64_t>(profiles.size() + shared.size());
    if (*failed == 0) {
      log_->Info("{} decrypted drives of storage pool {} have been encrypted again with the unchanged password", all, pool_id);
    } else {
      log_->Error("{} of {} decrypted drives of storage pool {} could not be encrypted again with the unchanged password",
                  *failed, all, pool_id);
    }
    // The counts always add up to the drives that had been decrypted: with 5 decrypted and 1
    // failure, 4 are restored and 1 is not. The reason passed on is the one that stopped the
    // change, not the outcome of the restore.
    deps_.notices->KeyUpdated(user, pool_id, why, {.restored = all - *failed, .not_restored = *failed});
  }

  // Runs once the decryption has started, still under the busy hold of its closure. The stored
  // password is replaced only after every drive is decrypted; replacing it earlier would leave
  // drives that only the old password opens.
  void FinishUpdate(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                    const std::string& old_password, const std::string& new_password, const DecryptionStart& started) {
    auto decrypted = Decrypted(ctx, pool_id, started);
    if (!decrypted) return;
    if (!decrypted->failed.empty()) {
      RestoreDecrypted(ctx, user, pool_id, old_password, started, decrypted->succeeded, pellix::Fail(kErrPartialDecryption));
      return;
    }
    if (auto st = passwords_->UpdatePassword(pool_id, old_password, new_password); !st) {
      log_->Error("failed to update password of storage pool {}: {}", pool_id, st.error());
      RestoreDecrypted(ctx, user, pool_id, old_password, started, decrypted->succeeded, st);
      return;
    }
    // The drives are encrypted again with the new password, so the cache must hold it:
    // an unlock with the old one would fail on every drive.
    if (auto st = passwords_->VerifyPassword(pool_id, new_password); !st) {
      // Only a warning, since the password has been changed by now and going back would not match
      // what is stored. The drives are still encrypted with the new one, which is passed on
      // directly.
      log_->Warn("new password of storage pool {} not cached: {}", pool_id, st.error());
    }
    log_->Info("password of storage pool {} has been updated successfully", pool_id);
    // The owner hears of the change once its drives are encrypted again, and how many were not.
    auto failed = EncryptAgain(ctx, pool_id, new_password, started.personal_profiles, started.shared_drives);
    if (!failed) return;
    if (*failed == 0) {
      log_->Info("affected drives of storage pool {} have been encrypted with new password successfully", pool_id);
    } else {
      log_->Error("{} affected drives of storage pool {} could not be encrypted with the new password", *failed, pool_id);
    }
    // The change itself succeeded, so the status is Ok even when some drives could not be
    // encrypted again; their number travels in the failed field.
    deps_.notices->KeyUpdated(user, pool_id, pellix::Ok(), {.failed = *failed});
    Report(ctx, PoolEvent::kKeyUpdated, user, pool_id);
  }

  void FinishDelete(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id, std::int64_t revision,
                    const std::shared_ptr<pellix::queue::Bounded<pellix::Status>>& m365_done, const DecryptionStart& started) {
    if (!AllDecrypted(ctx, "delete password", pool_id, started,
                      [&](const pellix::Status& st) { deps_.notices->AllResourcesDecrypted(user, pool_id, st); })) {
      return;
    }
    if (m365_done) {
      log_->Info("waiting for M365 decryption migrations to complete for storage pool {}", pool_id);
      auto got = PopWithin(ctx, *m365_done, m365_wait_);
      // Tested first, because a stop also makes the pop fail. Without this check a stop would be
      // logged below as an aborted deletion.
      if (!got && ctx.Done()) return;
      if (!got && pellix::Is(got.error(), kErrWaitExpired)) {
        // The busy flag goes with this task; the backup's own end of its decryption asks
        // for the removal again.
        log_->Warn("M365 decryption of storage pool {} not completed in time, password deletion left to its completion",
                   pool_id);
        return;
      }
      // A queue that closes without an outcome leaves the backup's data unaccounted for.
      pellix::Status st = got ? std::move(*got) : pellix::Fail(std::move(got).error());
      // Any outcome other than success keeps the password, as data encrypted with it may remain in
      // the backup. The drives stay decrypted, and no notice is sent from here.
      if (!st) {
        log_->Info("aborting password deletion for storage pool {}: {}", pool_id, st.error());
        return;
      }
      log_->Info("M365 decryption migrations completed for storage pool {}", pool_id);
    }
    // Decrypting everything is not yet a licence to delete: the check looks at the drives again
    // and compares the revision taken when the removal was requested, so drives encrypted
    // meanwhile or a changed password keep it in place.
    auto [deleted, st] = CheckAndDeletePasswordIfPossible(baseCtx(), pool_id, revision);
    if (!st) {
      log_->Error("failed to check and delete password of storage pool {}: {}", pool_id, st.error());
      deps_.notices->AllResourcesDecrypted(user, pool_id, st);
      return;
    }
    if (!deleted) {
      log_->Info("password of storage pool {} not deleted: encrypted resources still exist (encryption may have been re-enabled)",
                 pool_id);
      return;
    }
    log_->Info("password of storage pool {} has been removed successfully", pool_id);
    deps_.notices->AllResourcesDecrypted(user, pool_id, pellix::Ok());
    Report(ctx, PoolEvent::kAllDrivesDecrypted, user, pool_id);
  }

  // Pops the queue's value within `limit` of the retry clock; kErrWaitExpired once it has
  // passed, the queue's error when it closes, nothing-but-ctx's-end when ctx ends.
  template <typename T>
  pellix::Result<T> PopWithin(const pellix::Context& ctx, pellix::queue::Bounded<T>& queue, std::chrono::nanoseconds limit) {
    auto [wait_ctx, cancel] = pellix::WithCancel(ctx);
    std::atomic<bool> expired{false};
    // The timer thread sleeps on the same child context that the pop waits on. Whichever finishes
    // first cancels the other: the timer ends the pop at the limit, and a returned pop ends the
    // timer's sleep.
    std::jthread timer([&, c = wait_ctx] {
      if (RetryClock().Sleep(c, std::chrono::duration_cast<pellix::clock::Duration>(limit))) {
        // Set before the cancel, so that a pop woken by the timer finds the mark already in place
        // when it is read below.
        expired = true;
        cancel();
      }
    });
    auto got = queue.Pop(wait_ctx);
    cancel();
    // Joined before the flag is read, as the thread refers to the locals of this method and may
    // still be writing to it.
    timer.join();
    // A value wins over the limit: if it was popped just as the time ran out, it is returned and
    // not lost.
    if (got) return std::move(*got);
    // An end of the outer context is kept apart from the limit, since FinishDelete treats a stop
    // and a late backup differently.
    if (expired && !ctx.Done()) return pellix::Fail(kErrWaitExpired);
    return pellix::Fail(std::move(got).error());
  }

  // Removes the pool's password when nothing encrypted is left on it and its revision is
  // still `expected`. The flag tells that every check passed and the removal was tried.
  std::pair<bool, pellix::Status> CheckAndDeletePasswordIfPossible(const pellix::Context& ctx, const std::string& pool_id,
                                                                   std::int64_t expected) {
    // The checks run from cheap to costly and stop at the first that fails. They answer false with
    // an error when the state cannot be read and false with Ok when the password has to stay, so
    // an unclear state never leads to a deletion.
    if (!Provisioned(pool_id)) return {false, pellix::Fail(kErrStoragePoolNotReady)};
    auto current = passwords_->GetPasswordRevision(pool_id);
    if (!current) {
      if (pellix::Is(current.error(), kErrPasswordNotSet)) return {false, pellix::Ok()};
      return {false, pellix::Fail(pellix::Wrap(current.error(), "get password revision failed"))};
    }
    // Guards against a late trigger: between the event and this call the password may have been
    // replaced, and the event says nothing about the new one.
    if (*current != expected) {
      log_->Info("password revision changed ({} -> {}) for storage pool {}, skip delete trigger", expected, *current, pool_id);
      return {false, pellix::Ok()};
    }
    if (!deps_.drive_tasks) return {false, pellix::Fail(kErrNoDriveTasks())};
    auto protected_drives = deps_.drive_tasks->HasProtectedDrives(ctx, pool_id);
    if (!protected_drives) return {false, pellix::Fail(pellix::Wrap(protected_drives.error(), "check protected drives failed"))};
    auto with_err = deps_.drive_tasks->HasUnencryptedWithErrDrives(ctx, pool_id);
    if (!with_err) {
      return {false, pellix::Fail(pellix::Wrap(with_err.error(), "check unencrypted with err drives failed"))};
    }
    bool pending = false;
    if (auto m365 = M365()) {
      auto has = m365->HasPendingEncryptedData(ctx, pool_id);
      if (!has) return {false, pellix::Fail(pellix::Wrap(has.error(), "check M365 pending encrypted data failed"))};
      pending = *has;
    }
    // Any one of the three is enough to keep the password: drives still protected, unencrypted
    // drives with an error on record, or backup data not yet decrypted.
    if (*protected_drives || *with_err || pending) return {false, pellix::Ok()};
    if (auto st = passwords_->DeletePassword(pool_id); !st) {
      return {true, pellix::Fail(pellix::Wrap(st.error(), "delete password failed"))};
    }
    // The pool still reads as unlocked, because IsStoragePoolUnlocked answers true for a pool
    // without a password. Clearing the mark keeps it from carrying over to a password set later.
    unlocked_.Remove(pool_id);
    log_->Info("password of storage pool {} has been removed successfully at password delete trigger", pool_id);
    return {true, pellix::Ok()};
  }

  void Report(const pellix::Context& ctx, PoolEvent event, const model::TavosUser& user, const std::string& pool_id) {
    if (deps_.events) deps_.events->Report(ctx, event, user, pool_id);
  }

  // The body of an unlock, run in the background with the busy flag held by its closure. It always
  // ends with a completion notice, sent after the reader has been joined, so no progress report
  // can follow it.
  void RunUnlock(const pellix::Context& ctx, const model::TavosUser& user, const std::string& pool_id,
                 const std::string& password) {
    auto progress = system::MakeChannel<system::UnlockProgress>();
    // Every report is passed on before the completion is: the reader is joined first.
    std::jthread reader([this, progress, pool_id] {
      // The pop waits on a context that does not end, so only the closing of the channel ends this
      // loop.
      while (auto p = progress->Pop(pellix::Context::Background())) {
        deps_.notices->UnlockProgress(pool_id, p->total, p->unlocked);
      }
    });
    auto st = deps_.encryptor->Unlock(ctx, password,
                                      {system::WithUnlockStoragePoolDrives(pool_id), system::WithUnlockProgress(progress)});
    progress->Close();  // the encryptor closes it too; a reader must never wait forever
    if (!st) {
      log_->Error("failed to unlock all encrypted drives of storage pool {}: {}", pool_id, st.error());
      // Joined before the notice, as on the success path. The pool is not marked as unlocked, even
      // if some of its drives did open.
      reader.join();
      deps_.notices->UnlockCompleted(pool_id, false);
      return;
    }
    // Set before the follow-up steps, since the key access called next reads this set through its
    // callback.
    unlocked_.Add(pool_id);
    log_->Info("all encrypted drives of storage pool {} have been unlocked successfully", pool_id);
    access_.EnsureMasterKeyExists(baseCtx(), pool_id);
    if (auto m365 = M365()) m365->ResumePendingMigrationsForPool(pool_id);
    ResumeRsyncUidMigration(pool_id);
    reader.join();
    deps_.notices->UnlockCompleted(pool_id, true);
    Report(ctx, PoolEvent::kEncryptedDrivesUnlocked, user, pool_id);
  }

  void ResumeRsyncUidMigration(const std::string& pool_id) {
    auto rsync = Rsync();
    // Nothing to do while no migrator is set. Otherwise the task holds its own reference, so
    // replacing the migrator does not pull it away from a running migration.
    if (!rsync) return;
    (void)Go([rsync, pool_id](const pellix::Context& ctx) { rsync->RunUidMigrationOnce(ctx, pool_id); });
  }

  // The encrypted drives of the pool as path helpers; what cannot be read is logged and left out.
  std::vector<drivepath::PathHelper> EncryptedDrives(const std::string& pool_id) {
    std::vector<drivepath::PathHelper> out;
    auto paths = deps_.encryptor->GetStoragePoolEncryptedDrivePaths({pool_id});
    if (!paths) {
      log_->Error("failed to get encrypted drive paths: {}", paths.error());
      // An empty list rather than an error: the caller uses it only for switching Samba, and the
      // lock addresses the pool by its id.
      return out;
    }
    for (const auto& p : *paths) {
      auto helper = drivepath::NewPathHelperFromFullPath(p);
      if (!helper) {
        log_->Error("failed to get path helper from drive path ({}): {}", p, helper.error());
        continue;
      }
      out.push_back(std::move(*helper));
    }
    return out;
  }

  void SwitchSamba(const std::vector<drivepath::PathHelper>& drives, bool enabled) {
    if (!deps_.samba) return;
    for (const auto& d : drives) {
      // Paths that are neither a personal nor a shared drive have no switch here and are passed
      // over.
      if (d.IsMyDrive()) {
        deps_.samba->SetPersonalDrive(d.Username(), enabled);
      } else if (d.IsSharedDrive()) {
        deps_.samba->SetSharedDrive(d.SharedDriveName(), enabled);
      }
    }
  }

  Deps deps_;
  pellix::logger::LoggerPtr log_;
  const bool cache_enable_;
  const std::chrono::nanoseconds m365_wait_;
  // One flag for all pools: an operation on one pool makes requests that need the flag fail for
  // every other pool too. It is set only through TakeBusy and cleared only by a BusyHold.
  std::atomic<bool> busy_{false};
  // Held in memory only. Init fills it from the cache, while PoolReady, RunUnlock, SetupPassword
  // and the lock and removal paths keep it current. Membership alone does not decide the lock
  // state, since a pool without a password counts as unlocked.
  PoolSet unlocked_;
  PoolSet locking_;
  // Guards the three replaceable collaborators and the subscription list. It is held just long
  // enough to copy or change them, never during a call into one of them.
  mutable std::mutex collab_mu_;
  std::shared_ptr<M365EncryptionHandler> m365_;
  std::shared_ptr<RsyncUidMigrator> rsync_;
  std::shared_ptr<Migrations> migrations_;
  // The shared-drive feeds subscribed to (their subjects outlive the manager).
  using Subscription = std::pair<pellix::observer::subject::Observable<shareddrive::event::Event>*,
                                 pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>>;
  std::vector<Subscription> subscriptions_;
  std::unique_ptr<TokenIssuer> tokens_;
  std::unique_ptr<PasswordManager> passwords_;
  KeyAccess access_;
  // The shared-drive feed's calls in progress; shared with the subscriber, which may
  // outlive the manager.
  std::shared_ptr<CallGuard> feed_calls_ = std::make_shared<CallGuard>();
  // Last: stopped before the members their tasks use; the batch waits end with tasks_.
  pellix::executor::TaskGroup tasks_;
  // Declared after tasks_, whose context it is built on, and so destroyed before it.
  pellix::executor::TaskGroup waits_;
};

// Answers the manager's pool questions: readiness comes from the multipool manager, while pool ids
// and the pool of a path are worked out from service paths.
class MultipoolPools final : public Pools {
 public:
  explicit MultipoolPools(std::shared_ptr<const multipool::Manager> m) : m_(std::move(m)) {}
  multipool::ProvisionState GetProvisionState(const std::string& pool_id) const override {
    return m_->GetProvisionState(pool_id);
  }
  pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) const override {
    return m_->CheckPoolNotStorageFound(pool_id);
  }
  pellix::Result<std::vector<std::string>> AllPoolIDs() const override {
    PX_ASSIGN_OR_RETURN(const auto paths, tvpath::AllServicePaths());
    std::vector<std::string> ids;
    ids.reserve(paths.size());
    for (const auto& p : paths) ids.push_back(p.StoragePoolID());
    return ids;
  }
  pellix::Result<std::string> PoolOfPath(std::string_view full_path) const override {
    PX_ASSIGN_OR_RETURN(const auto parsed, tvpath::ParseServicePath(full_path));
    // Only the service path part of the parsed result is needed; the rest of the pair is dropped.
    // A path that does not parse gives an error and not an empty id.
    return parsed.first.StoragePoolID();
  }

 private:
  std::shared_ptr<const multipool::Manager> m_;
};

}  // namespace

std::shared_ptr<Pools> NewMultipoolPools(std::shared_ptr<const multipool::Manager> readiness) {
  return std::make_shared<MultipoolPools>(std::move(readiness));
}

// Builds the manager in steps that can each fail, so the constructor itself has no error to
// report. The dependencies are checked before anything is created.
pellix::Result<std::unique_ptr<Manager>> New(const Settings& settings, Deps deps) {
  auto log = deps.log ? deps.log : pellix::logger::Discard();
  PX_TRY(deps.Check());
  auto tokens = TokenIssuer::New(settings.token);
  if (!tokens) {
    log->Error("failed to create encryption auth service: {}", tokens.error());
    return pellix::Fail(tokens.error());
  }
  PasswordManagerOptions options;
  if (deps.service_dir) options.service_dir = deps.service_dir;
  // The key file is passed on only when caching is enabled, under the same setting that makes Init
  // and OnShutdown skip the saved cache.
  if (settings.cache_enable) options.device_key_file = settings.device_key_file;
  auto passwords = NewPasswordManager(settings.password_dir, settings.kvstore_dir, std::move(options));
  if (!passwords) {
    log->Error("failed to create encryption password manager: {}", passwords.error());
    return pellix::Fail(passwords.error());
  }
  // The dependencies are moved only here, after their last use above.
  return std::unique_ptr<Manager>(
      std::make_unique<PoolManager>(settings, std::move(deps), std::move(*tokens), std::move(*passwords)));
}

}  // namespace tavix::encryption::storage
