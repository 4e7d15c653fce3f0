/*
 * Rewrites sealed packs so that the records in them carry the wanted encryption flag, and audits
 * which flag they carry now. Start stores a first state and launches Run on a task, which seals
 * the active packs, selects those that differ, rewrites them one by one with MigratePack and then
 * checks every sealed pack again before it reports completion. Progress lives in a single record
 * of the index store, which is loaded, changed and saved at each step, while mu_ guards the
 * worker's running flag, target, encryptor and callbacks. Callbacks are copied under mu_ and
 * called after it is released.
 */
#include "migration.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "keys.h"
#include "pack.h"
#include "store.h"

namespace tavix::repository::v2 {

namespace {

using Clock = std::chrono::system_clock;

// Opens a sealed pack for the raw reads of the audits and the migration: the
// repository's compressor and no encryptor.
pellix::Result<std::unique_ptr<ReadOnlyPack>> OpenForAudit(Repository& repo, std::uint64_t id) {
  return OpenSealedReadOnlyPack(repo.pack_path(), id, repo.compressor(), nullptr);
}

// Closes the pack on every way out of a scope, early error returns included. It borrows the
// pointer, so it must be declared after the owning result: locals are destroyed in reverse order,
// and the pack is then closed before it is freed.
struct PackCloser {
  ReadOnlyPack* p;
  ~PackCloser() {
    if (p != nullptr) (void)p->Close();
  }
};

// Visits the record headers of a sealed pack in footer order until visit answers true
// (the record decides); returns whether one did. Read failures come back as
// "read chunk %x in pack %d: %w".
template <typename Visit>
pellix::Result<bool> ScanRecords(ReadOnlyPack& pack, std::uint64_t id, Visit visit) {
  const pb::PackFooter* footer = pack.GetFooter();
  // A pack without a footer counts as having no matching record, not as an error.
  if (footer == nullptr) return false;
  for (const auto& entry : footer->entries()) {
    const ChunkID cid = ChunkIDFromBytes(entry.chunk_id());
    auto raw = pack.ReadRawChunk(cid);
    if (!raw) return pellix::Fail(pellix::Wrapf(raw.error(), "read chunk {} in pack {}", ChunkIDHex(cid), id));
    if (visit(cid, raw->header)) return true;
  }
  return false;
}

// The encrypted flag of some record of any sealed pack equals `flag`: "found" at the
// first such record. Opening failures are "open pack %d: %w".
pellix::Result<bool> AnyRecordWithFlag(Repository& repo, const std::vector<std::uint64_t>& packs, bool flag) {
  for (std::uint64_t id : packs) {
    auto pack = OpenForAudit(repo, id);
    if (!pack) return pellix::Fail(pellix::Wrapf(pack.error(), "open pack {}", id));
    PackCloser closer{pack->get()};
    // A true answer may come after one record, but a false one means that every record of every
    // listed pack was read.
    auto found = ScanRecords(**pack, id, [&](const ChunkID&, const pb::ChunkHeader& h) { return h.encrypted() == flag; });
    if (!found) return pellix::Fail(found.error());
    if (*found) return true;
  }
  return false;
}

}  // namespace

std::string_view String(DiskEncryptionState s) {
  switch (s) {
    case DiskEncryptionState::kPlaintext: return "plaintext";
    case DiskEncryptionState::kEncrypted: return "encrypted";
    default: return "empty";
  }
}

// ---- the persisted state ----

double MigrationState::Progress() const {
  // Avoids a division by zero when nothing was selected. Otherwise 1 of 4 packs gives 25.
  if (total_packs == 0) return 100;
  return static_cast<double>(processed_packs) / static_cast<double>(total_packs) * 100;
}

bool MigrationState::IsComplete() const { return status == kMigrationCompleted || total_packs == 0; }

// With 4 packs, 1 done after 10 s gives 10 s per pack and 30 s left. With 2 done after 24 s it is
// 12 s per pack and 24 s left, which replaces the 30. Had the second pack taken until 40 s, the
// result of 40 would be dropped and 30 kept.
void MigrationState::UpdateEta(Time now) {
  // Nothing can be estimated before the first pack is done, and the division below needs a count
  // other than zero.
  if (processed_packs == 0 || total_packs == 0) {
    cached_eta_seconds = 0;
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at).count();
  const std::int64_t per_pack = elapsed / processed_packs;
  const std::int64_t left_ns = per_pack * (total_packs - processed_packs);
  const std::int64_t eta = left_ns / 1000000000;
  // Zero stands for "no estimate yet", so the first result is taken whatever its size.
  if (cached_eta_seconds == 0 || eta < cached_eta_seconds) cached_eta_seconds = eta;
}

pellix::Status Repository::SaveMigrationState(const MigrationState& state) const {
  const std::string json = EncodeMigrationState(state);
  return db_->Update([&](Txn& txn) { return txn.Set(MigrationStateKey(), json); });
}

// Gives no value both when the key is absent and when the stored status is empty. A record that
// cannot be decoded is an error, so callers can tell it from "never migrated".
pellix::Result<std::optional<MigrationState>> Repository::LoadMigrationState() const {
  std::optional<MigrationState> out;
  auto st = db_->View([&](ReadTxn& txn) -> pellix::Status {
    auto v = txn.Get(MigrationStateKey());
    if (!v) {
      if (pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Ok();
      return pellix::Fail(v.error());
    }
    auto state = DecodeMigrationState(*v);
    if (!state) return pellix::Fail(state.error());
    if (!state->status.empty()) out = std::move(*state);
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(st.error());
  return out;
}

pellix::Result<std::optional<MigrationState>> Repository::GetMigrationStatus() const { return LoadMigrationState(); }

// ---- sealed packs and audits ----

pellix::Result<std::vector<std::uint64_t>> EnumerateSealedPackIDs(Repository& repo) {
  std::set<std::uint64_t> active;
  std::set<std::uint64_t> sealed;
  auto st = repo.db()->View([&](ReadTxn& txn) -> pellix::Status {
    // The active ids must be complete before the second scan, which filters against them.
    PX_TRY(txn.IteratePrefix(ActivePackPrefix(), true, [&](std::string_view key, std::string_view) {
      ActivePackEntry e;
      if (key.size() > 8 && e.UnmarshalKey(key)) active.insert(e.pack_id);
      return pellix::Ok();
    }));
    return txn.IteratePrefix(std::string(1, static_cast<char>(kPrefixChunkIndex)), false,
                             [&](std::string_view, std::string_view value) {
                               pb::ChunkIndexValue v;
                               // Values that do not decode are skipped. The reference count is not
                               // looked at, so an entry with count 0 still names its pack, and an
                               // empty value names pack 0.
                               if (DecodeValue(value, v) && !active.contains(v.pack_id())) sealed.insert(v.pack_id());
                               return pellix::Ok();
                             });
  });
  if (!st) return pellix::Fail(st.error());
  return std::vector<std::uint64_t>(sealed.begin(), sealed.end());
}

// Answers true together with the error when the pack cannot be opened or read, so a caller that
// looks only at the flag still includes the pack. One differing record is enough; a pack without
// records needs nothing.
std::pair<bool, std::optional<pellix::Error>> NeedsMigration(Repository& repo, std::uint64_t pack_id, bool target_encrypted) {
  auto pack = OpenForAudit(repo, pack_id);
  if (!pack) return {true, pack.error()};
  PackCloser closer{pack->get()};
  auto differs =
      ScanRecords(**pack, pack_id, [&](const ChunkID&, const pb::ChunkHeader& h) { return h.encrypted() != target_encrypted; });
  if (!differs) return {true, differs.error()};
  return {*differs, std::nullopt};
}

// The target is not consulted: all sealed packs come back, those that already match included. The
// worker narrows the list itself in SelectPacksNeedingMigration.
pellix::Result<std::vector<std::uint64_t>> Repository::SelectPacksForMigration(bool) { return EnumerateSealedPackIDs(*this); }

// Looks at one record only, the first of the first sealed pack that has any. That makes it quick,
// but in a repository with mixed records the answer speaks for that record alone;
// AuditEncryptionStateExhaustive reads on until it finds an encrypted one.
pellix::Result<DiskEncryptionState> Repository::AuditEncryptionState() {
  auto packs = EnumerateSealedPackIDs(*this);
  if (!packs) return pellix::Fail(packs.error());
  for (std::uint64_t id : *packs) {
    auto pack = OpenForAudit(*this, id);
    if (!pack) return pellix::Fail(pellix::Wrapf(pack.error(), "open pack {}", id));
    PackCloser closer{pack->get()};
    const pb::PackFooter* footer = (*pack)->GetFooter();
    if (footer == nullptr || footer->entries().empty()) continue;
    const ChunkID cid = ChunkIDFromBytes(footer->entries(0).chunk_id());
    auto raw = (*pack)->ReadRawChunk(cid);
    if (!raw) return pellix::Fail(pellix::Wrapf(raw.error(), "read chunk {} in pack {}", ChunkIDHex(cid), id));
    return raw->header.encrypted() ? DiskEncryptionState::kEncrypted : DiskEncryptionState::kPlaintext;
  }
  return DiskEncryptionState::kEmpty;
}

// A single encrypted record makes the answer kEncrypted, so kPlaintext means that no record read
// was encrypted. Sealed packs that hold no records also give kPlaintext here, where the quick
// audit gives kEmpty.
pellix::Result<DiskEncryptionState> Repository::AuditEncryptionStateExhaustive() {
  auto packs = EnumerateSealedPackIDs(*this);
  if (!packs) return pellix::Fail(packs.error());
  if (packs->empty()) return DiskEncryptionState::kEmpty;
  auto any = AnyRecordWithFlag(*this, *packs, true);
  if (!any) return pellix::Fail(any.error());
  return *any ? DiskEncryptionState::kEncrypted : DiskEncryptionState::kPlaintext;
}

pellix::Result<bool> Repository::HasAnyEncryptedChunk() {
  auto packs = EnumerateSealedPackIDs(*this);
  if (!packs) return pellix::Fail(packs.error());
  return AnyRecordWithFlag(*this, *packs, true);
}

// ---- one pack ----

pellix::Status MigratePack(Repository& repo, const pellix::Context& ctx, std::uint64_t pack_id, bool target_encrypted,
                           const Encryptor& encryptor) {
  std::lock_guard lock(repo.write_mu());
  auto pack = OpenForAudit(repo, pack_id);
  if (!pack) return pellix::Fail(pellix::Wrapf(pack.error(), "open pack {}", pack_id));
  PackCloser closer{pack->get()};
  // The footer belongs to the open pack, so the pack has to stay open until the rewrite below has
  // returned.
  const pb::PackFooter* footer = (*pack)->GetFooter();
  if (footer == nullptr || footer->entries().empty()) return pellix::Ok();
  return RewritePackFile(repo.pack_path(), pack_id, kMigrationTmpSuffix, 0600, true, [&](ActivePack& tmp) -> pellix::Status {
    for (const auto& entry : footer->entries()) {
      // Checked before every chunk, so a cancellation does not have to wait for a large pack to
      // finish.
      if (ctx.Done()) return pellix::Fail(ctx.Err());
      const ChunkID cid = ChunkIDFromBytes(entry.chunk_id());
      auto raw = (*pack)->ReadRawChunk(cid);
      if (!raw) return pellix::Fail(pellix::Wrapf(raw.error(), "read chunk {} in pack {}", ChunkIDHex(cid), pack_id));
      std::string payload = std::move(raw->payload);
      bool encrypted = raw->header.encrypted();
      // The flag of each record decides, not that of the pack. A mixed pack, or one migrated
      // before, goes through without any payload being encrypted or decrypted twice.
      if (target_encrypted && !encrypted) {
        auto sealed = encryptor.Encrypt(payload);
        if (!sealed) {
          return pellix::Fail(
              pellix::Wrapf(pellix::Wrap(sealed.error(), "encrypt"), "transform chunk {} in pack {}", ChunkIDHex(cid), pack_id));
        }
        payload = std::move(*sealed);
        encrypted = true;
      } else if (!target_encrypted && encrypted) {
        auto plain = encryptor.Decrypt(payload);
        if (!plain) {
          return pellix::Fail(
              pellix::Wrapf(pellix::Wrap(plain.error(), "decrypt"), "transform chunk {} in pack {}", ChunkIDHex(cid), pack_id));
        }
        payload = std::move(*plain);
        encrypted = false;
      }
      // The compressed flag is passed on unchanged because the payload is never unpacked here;
      // encryption is added or removed around the bytes as they were stored.
      if (auto st = tmp.WriteChunk(cid, payload, raw->header.compressed(), encrypted); !st) {
        return pellix::Fail(pellix::Wrapf(st.error(), "write chunk {} in pack {}", ChunkIDHex(cid), pack_id));
      }
    }
    return pellix::Ok();
  });
}

// ---- the worker ----

MigrationWorker::MigrationWorker(Repository* repo, pellix::logger::LoggerPtr logger) : repo_(repo), logger_(std::move(logger)) {}

// Stop returns at once when the run has already ended by itself, so the task still has to be
// joined here before the members it uses go away.
MigrationWorker::~MigrationWorker() {
  Stop();
  tasks_.JoinAll();
}

// Keeps mu_ to the end, so two callers cannot both pass the running check. The new task takes mu_
// first and thus waits until cancel_ is set and Start is leaving.
pellix::Status MigrationWorker::Start(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor) {
  std::lock_guard lock(mu_);
  if (running_) return pellix::Fail(kErrMigrationRunning);
  if (!encryptor) return pellix::Fail(kErrMigrationNoEncryptor);
  target_encrypted_ = target_encrypted;
  encryptor_ = std::move(encryptor);
  running_ = true;
  MigrationState pre;
  pre.target_encrypted = target_encrypted;
  pre.status = std::string(kMigrationInProgress);
  pre.started_at = Clock::now();
  // Saved before the task starts, so GetStatus reports the run at once and InitializeMigration
  // finds the start time in it. If saving fails, running_ is taken back so that Start can be tried
  // again.
  if (auto st = repo_->SaveMigrationState(pre); !st) {
    running_ = false;
    return pellix::Fail(pellix::Wrap(st.error(), "save preliminary state"));
  }
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel_ = std::move(cancel);
  tasks_.Start([this, c = std::move(ctx)]() mutable {
    {
      std::lock_guard task_lock(mu_);
      // Lets Stop recognise a call made from a callback on this task, where joining would mean
      // waiting for itself.
      task_thread_ = std::this_thread::get_id();
    }
    Run(std::move(c));
  });
  logger_->Info("migration worker started: target_encrypted={}", target_encrypted);
  return pellix::Ok();
}

// Does nothing when no run is marked as running. The cancel function is copied out and the join
// done without mu_, because the task takes that mutex itself and could otherwise never finish.
void MigrationWorker::Stop() {
  pellix::CancelFunc cancel;
  bool from_task = false;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    cancel = cancel_;
    from_task = task_thread_ == std::this_thread::get_id();
  }
  logger_->Info("stopping migration worker");
  cancel();
  // Called from a callback on the migration task itself: the task ends on its own once
  // it sees the cancellation, and is joined by the next Stop or by the destructor.
  if (!from_task) tasks_.JoinAll();
  {
    std::lock_guard lock(mu_);
    // Run leaves running_ set when it ends by cancellation, so it is cleared here; without this a
    // later Start would be refused.
    running_ = false;
  }
  logger_->Info("migration worker stopped");
}

bool MigrationWorker::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

// The callback is read when the run ends, so one set during a run still takes effect. The same
// holds for the failure callback, and the progress callback is read afresh at each report.
void MigrationWorker::SetOnComplete(MigrationCompleteCallback cb) {
  std::lock_guard lock(mu_);
  on_complete_ = std::move(cb);
}

void MigrationWorker::SetOnProgress(MigrationProgressCallback cb) {
  std::lock_guard lock(mu_);
  on_progress_ = std::move(cb);
}

void MigrationWorker::SetOnFailed(MigrationFailedCallback cb) {
  std::lock_guard lock(mu_);
  on_failed_ = std::move(cb);
}

pellix::Result<std::optional<MigrationState>> MigrationWorker::GetStatus() const { return repo_->LoadMigrationState(); }

pellix::Result<std::vector<std::uint64_t>> MigrationWorker::SelectPacksNeedingMigration() {
  auto packs = EnumerateSealedPackIDs(*repo_);
  if (!packs) return pellix::Fail(packs.error());
  bool target = false;
  {
    std::lock_guard lock(mu_);
    target = target_encrypted_;
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t id : *packs) {
    auto [needs, err] = NeedsMigration(*repo_, id, target);
    if (err) {
      // An unreadable pack is kept in the list, so the trouble shows again when it is migrated or
      // verified and is not passed over.
      logger_->Warn("pack {} errored during needsMigration scan; including for migration anyway: {}", id, *err);
    }
    if (needs) out.push_back(id);
  }
  return out;
}

// Sealing comes before the selection because active packs are left out of the enumeration, and
// their chunks would be missed. A failure to seal is only logged: the packs that stay active are
// not part of this run.
pellix::Result<std::vector<std::uint64_t>> MigrationWorker::InitializeMigration() {
  auto loaded = repo_->LoadMigrationState();
  if (!loaded) return pellix::Fail(pellix::Wrap(loaded.error(), "load migration state"));
  const auto sealed = repo_->SealAllActivePacks();
  if (sealed.error) logger_->Warn("failed to seal some active packs: {}", *sealed.error);
  if (sealed.sealed > 0) logger_->Info("sealed {} active packs before migration", sealed.sealed);
  auto packs = SelectPacksNeedingMigration();
  if (!packs) return pellix::Fail(pellix::Wrap(packs.error(), "select packs"));
  MigrationState state;
  {
    std::lock_guard lock(mu_);
    state.target_encrypted = target_encrypted_;
  }
  state.status = std::string(kMigrationInProgress);
  state.total_packs = static_cast<std::int64_t>(packs->size());
  state.processed_packs = 0;
  // Takes over the start time of the stored record, normally the one Start has just saved, so the
  // estimate counts from there. The other fields start afresh.
  state.started_at = *loaded ? (*loaded)->started_at : Clock::now();
  if (auto st = repo_->SaveMigrationState(state); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "save migration state"));
  }
  return packs;
}

// Enumerates the sealed packs again instead of using the list of the run, so packs sealed in the
// meantime are checked too. This is also where packs that failed in the loop of Run come to light.
pellix::Status MigrationWorker::VerifyAllPacksAligned(const pellix::Context& ctx) {
  auto packs = EnumerateSealedPackIDs(*repo_);
  if (!packs) return pellix::Fail(pellix::Wrap(packs.error(), "enumerate sealed packs"));
  bool target = false;
  {
    std::lock_guard lock(mu_);
    target = target_encrypted_;
  }
  for (std::uint64_t id : *packs) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    auto pack = OpenForAudit(*repo_, id);
    if (!pack) return pellix::Fail(pellix::Wrapf(pack.error(), "open pack {}", id));
    PackCloser closer{pack->get()};
    std::optional<std::pair<ChunkID, bool>> mismatch;
    // The scan stops at the first record that differs, and mismatch keeps its id and flag for the
    // message.
    auto found = ScanRecords(**pack, id, [&](const ChunkID& cid, const pb::ChunkHeader& h) {
      if (h.encrypted() == target) return false;
      mismatch = std::pair(cid, h.encrypted());
      return true;
    });
    if (!found) return pellix::Fail(found.error());
    if (mismatch) {
      return pellix::Failf("pack {} chunk {} has Encrypted={}, want {}", id, ChunkIDHex(mismatch->first), mismatch->second,
                           target);
    }
  }
  return pellix::Ok();
}

// A pack that fails does not end the run; the verification at the end decides between completed
// and failed. A cancelled run returns without calling SetCompleted or SetFailed, so the stored
// state stays "inProgress" and neither final callback is called.
void MigrationWorker::Run(pellix::Context ctx) {
  auto packs = InitializeMigration();
  if (!packs) {
    logger_->Error("failed to initialize migration: {}", packs.error());
    SetFailed(packs.error().message());
    return;
  }
  if (packs->empty()) {
    logger_->Info("no packs need migration");
    SetCompleted();
    return;
  }
  logger_->Info("migration started: {} packs to process", packs->size());
  std::shared_ptr<const Encryptor> encryptor;
  bool target = false;
  {
    std::lock_guard lock(mu_);
    encryptor = encryptor_;
    target = target_encrypted_;
  }
  const std::int64_t total = static_cast<std::int64_t>(packs->size());
  std::int64_t done = 0;
  for (std::int64_t i = 1; i <= total; ++i) {
    if (ctx.Done()) {
      logger_->Info("migration cancelled: processed {}/{} packs", done, total);
      return;
    }
    const std::uint64_t id = (*packs)[static_cast<std::size_t>(i - 1)];
    // A cancellation inside a pack also arrives here as an error. The check at the top of the loop
    // then ends the run or, after the last pack, the verification does.
    if (auto st = MigratePack(*repo_, ctx, id, target, *encryptor); !st) {
      logger_->Warn("failed to migrate pack {}: {}", id, st.error());
      continue;
    }
    ++done;
    auto loaded = repo_->LoadMigrationState();
    if (loaded && *loaded) {
      MigrationState state = std::move(**loaded);
      // Stores the position in the list, not the number of successes. If the second of three packs
      // fails, the saved values are 1 and then 3, while done ends at 2.
      state.processed_packs = i;
      state.last_processed_at = Clock::now();
      state.UpdateEta();
      if (auto st = repo_->SaveMigrationState(state); !st) {
        logger_->Error("failed to persist migration progress (status={}, processed={}/{}): {}", state.status,
                       state.processed_packs, total, st.error());
      }
      // Reported even when saving failed, since the values passed come from memory.
      NotifyProgress(state);
    }
    logger_->Debug("migrated pack {} ({}/{})", id, i, total);
  }
  auto verified = VerifyAllPacksAligned(ctx);
  if (verified) {
    SetCompleted();
    logger_->Info("migration completed: processed {} packs", done);
    return;
  }
  // An error with the context cancelled is taken as the end of a stopped run, so it is not
  // recorded as a failed migration.
  if (ctx.Done()) {
    logger_->Info("migration cancelled during verification");
    return;
  }
  logger_->Error("post-migration verification failed: {}", verified.error());
  SetFailed("verification: " + verified.error().message());
}

void MigrationWorker::NotifyProgress(const MigrationState& state) {
  MigrationProgressCallback cb;
  bool target = false;
  {
    std::lock_guard lock(mu_);
    cb = on_progress_;
    target = target_encrypted_;
  }
  // Called without mu_, so the callback can use worker methods that lock it, Stop included.
  if (cb) cb(state.Progress(), state.status, target, state.cached_eta_seconds);
}

// Saves the final state before it clears running_, so a new Start is refused until the old run has
// finished writing the record. Trouble with the store is only logged, and the callback follows all
// the same.
void MigrationWorker::SetCompleted() {
  auto loaded = repo_->LoadMigrationState();
  if (!loaded) {
    logger_->Error("failed to load migration state at completion: {}", loaded.error());
  } else if (*loaded) {
    MigrationState state = std::move(**loaded);
    state.status = std::string(kMigrationCompleted);
    state.completed_at = Clock::now();
    if (auto st = repo_->SaveMigrationState(state); !st) {
      logger_->Error("failed to persist completed migration state: {}", st.error());
    }
  }
  MigrationCompleteCallback cb;
  bool target = false;
  {
    std::lock_guard lock(mu_);
    // Cleared before the callback runs, which therefore sees IsRunning() as false and can call
    // Stop without effect.
    running_ = false;
    cb = on_complete_;
    target = target_encrypted_;
  }
  if (cb) {
    logger_->Info("calling migration completion callback");
    cb(target);
  }
}

// Follows the same order as SetCompleted. The message goes both into last_error and to the
// callback, so the reason still reaches the caller when the store itself is what failed.
void MigrationWorker::SetFailed(const std::string& message) {
  auto loaded = repo_->LoadMigrationState();
  if (!loaded) {
    logger_->Error("failed to load migration state at failure: {}", loaded.error());
  } else if (*loaded) {
    MigrationState state = std::move(**loaded);
    state.status = std::string(kMigrationFailed);
    state.last_error = message;
    if (auto st = repo_->SaveMigrationState(state); !st) {
      logger_->Error("failed to persist failed migration state: {}", st.error());
    }
  }
  MigrationFailedCallback cb;
  bool target = false;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cb = on_failed_;
    target = target_encrypted_;
  }
  if (cb) {
    logger_->Info("calling migration failed callback");
    cb(target, message);
  }
}

std::unique_ptr<MigrationWorkerHandle> NewMigrationWorker(Repository* repo, pellix::logger::LoggerPtr logger) {
  return std::make_unique<MigrationWorker>(repo, std::move(logger));
}

}  // namespace tavix::repository::v2
