/*
 * Implements the index store on the embedded engine: snapshot readers, optimistic read-write
 * transactions, the store that creates them, and counters built on those transactions. The open
 * database sits in one shared handle; store operations load that handle, check its closed flag and
 * pass it to the transactions they create, so the last holder ends the database. Engine outcomes
 * leave as pellix errors, with a missing key, a conflict and a closed store mapped to their
 * sentinels. A sequence reserves a block of numbers through an ordinary update, then serves them
 * from memory.
 */
#include "store.h"

#include <atomic>

#include <fmt/format.h>

#include "keys.h"
#include "pkg/kvstore/kvstore.h"

namespace tavix::repository::v2 {
namespace {

namespace kv = pkg::kvstore::engine;

// Keeps only the message and drops the outcome's code, so callers test for codes such as kNotFound
// or kBusy before converting.
pellix::Error FromOutcome(const kv::Outcome& o) { return pellix::Error(o.message); }

// The open database; transactions hold it so that it outlives them.
struct Handle {
  std::unique_ptr<kv::Db> db;
  bool sync = true;  // commits are synced
  std::atomic<bool> closed{false};
  ~Handle() {
    // Reached when the last holder lets go, possibly a transaction that outlived the store, so
    // there is no caller to receive the result. After KvStore::Close has reset db, this does
    // nothing.
    if (db) (void)db->Close();
    db.reset();
  }
};

pellix::Status Iterate(kv::Iterator* it, std::string_view prefix, bool keys_only, const VisitFunc& visit) {
  // Keys sharing a prefix are adjacent in byte order: Seek lands on the first key at or after
  // prefix, and the first key that does not match ends the walk. An empty prefix matches every
  // key.
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    std::string_view k = it->key();
    if (k.size() < prefix.size() || k.substr(0, prefix.size()) != prefix) break;
    std::string_view v;
    if (!keys_only) v = it->value();
    if (auto st = visit(k, v); !st) return st;
  }
  // Valid() also turns false when the engine hits an error; without this check a failed read would
  // look like the end of the range.
  if (auto o = it->status(); !o.ok()) return pellix::Fail(FromOutcome(o));
  return pellix::Ok();
}

class SnapshotTxn final : public ReadTxn {
 public:
  // Reads h_, not h, because h has already been moved from when snap_ is initialized.
  explicit SnapshotTxn(std::shared_ptr<Handle> h) : h_(std::move(h)), snap_(h_->db->NewSnapshot()) {}

  pellix::Result<std::string> Get(std::string_view key) override {
    if (h_->closed) return pellix::Fail(kErrStoreClosed);
    std::string value;
    auto o = h_->db->Get(snap_.get(), key, &value);
    if (o.code == kv::Code::kNotFound) return pellix::Fail(kErrKeyNotFound);
    if (!o.ok()) return pellix::Fail(FromOutcome(o));
    return value;
  }

  pellix::Status IteratePrefix(std::string_view prefix, bool keys_only, const VisitFunc& visit) override {
    if (h_->closed) return pellix::Fail(kErrStoreClosed);
    std::unique_ptr<kv::Iterator> it = h_->db->NewIterator(snap_.get());
    return Iterate(it.get(), prefix, keys_only, visit);
  }

 private:
  // Declared before the snapshot on purpose: members are destroyed in reverse order, so the
  // snapshot is released while the handle still keeps the database. WriteTxn orders its members
  // the same way.
  std::shared_ptr<Handle> h_;
  std::unique_ptr<kv::Snapshot> snap_;
};

class WriteTxn final : public Txn {
 public:
  WriteTxn(std::shared_ptr<Handle> h, bool sync) : h_(std::move(h)) {
    // A commit is synced only when both the store's setting and this transaction ask for it. The
    // snapshot fixes the point from which conflicts are judged at the transaction's start, not at
    // its first read.
    txn_ = h_->db->BeginTransaction({.sync = h_->sync && sync, .set_snapshot = true});
  }
  ~WriteTxn() override { Discard(); }

  pellix::Result<std::string> Get(std::string_view key) override {
    if (auto st = Usable(); !st) return pellix::Fail(st.error());
    std::string value;
    // GetForUpdate, unlike a plain read, registers the key for the conflict check at commit.
    // Sequence relies on this to keep two leases from starting at the same mark.
    auto o = txn_->GetForUpdate(key, &value);
    if (o.code == kv::Code::kNotFound) return pellix::Fail(kErrKeyNotFound);
    if (!o.ok()) return pellix::Fail(FromOutcome(o));
    return value;
  }

  pellix::Status IteratePrefix(std::string_view prefix, bool keys_only, const VisitFunc& visit) override {
    if (auto st = Usable(); !st) return st;
    // Keys visited here are not registered for the conflict check; a caller that depends on one
    // staying unchanged must also read it through Get.
    std::unique_ptr<kv::Iterator> it = txn_->NewIterator();
    return Iterate(it.get(), prefix, keys_only, visit);
  }

  pellix::Status Set(std::string_view key, std::string_view value) override {
    if (auto st = Usable(); !st) return st;
    if (auto o = txn_->Put(key, value); !o.ok()) return pellix::Fail(FromOutcome(o));
    return pellix::Ok();
  }

  pellix::Status Delete(std::string_view key) override {
    if (auto st = Usable(); !st) return st;
    if (auto o = txn_->Delete(key); !o.ok()) return pellix::Fail(FromOutcome(o));
    return pellix::Ok();
  }

  pellix::Status Commit() override {
    if (auto st = Usable(); !st) return st;
    auto o = txn_->Commit();
    // The outcome is already saved in o, so the engine transaction can go. Even a failed commit
    // finishes this object, and a retry needs a new transaction.
    Discard();
    if (o.code == kv::Code::kBusy || o.code == kv::Code::kTryAgain) return pellix::Fail(kErrTxnConflict);
    if (!o.ok()) return pellix::Fail(FromOutcome(o));
    return pellix::Ok();
  }

  void Discard() override {
    if (txn_) {
      (void)txn_->Rollback();
      txn_.reset();
    }
  }

 private:
  pellix::Status Usable() const {
    // A finished transaction and a closed store give the same error.
    if (!txn_ || h_->closed) return pellix::Fail(kErrStoreClosed);
    return pellix::Ok();
  }

  std::shared_ptr<Handle> h_;
  std::unique_ptr<kv::Transaction> txn_;
};

class KvStore final : public Store {
 public:
  explicit KvStore(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  ~KvStore() override { (void)Close(); }

  pellix::Result<std::unique_ptr<ReadTxn>> NewReadTxn() override {
    // The local copy keeps the handle alive for this call even if Close empties h_ meanwhile.
    std::shared_ptr<Handle> h = std::atomic_load(&h_);
    if (!h || h->closed) return pellix::Fail(kErrStoreClosed);
    return std::unique_ptr<ReadTxn>(std::make_unique<SnapshotTxn>(std::move(h)));
  }

  pellix::Result<std::unique_ptr<Txn>> NewTxn() override {
    std::shared_ptr<Handle> h = std::atomic_load(&h_);
    if (!h || h->closed) return pellix::Fail(kErrStoreClosed);
    return std::unique_ptr<Txn>(std::make_unique<WriteTxn>(std::move(h), true));
  }

  pellix::Result<std::unique_ptr<Txn>> NewUnsyncedTxn() override {
    std::shared_ptr<Handle> h = std::atomic_load(&h_);
    if (!h || h->closed) return pellix::Fail(kErrStoreClosed);
    return std::unique_ptr<Txn>(std::make_unique<WriteTxn>(std::move(h), false));
  }

  pellix::Status SyncCommits() override {
    std::shared_ptr<Handle> h = std::atomic_load(&h_);
    if (!h || h->closed) return pellix::Fail(kErrStoreClosed);
    if (!h->sync) return pellix::Ok();
    auto o = h->db->SyncWal();
    if (o.code == kv::Code::kNotSupported) {
      // A file layer whose log cannot be flushed beside writes: a synced empty write
      // flushes the log up to it, and with it every commit before.
      o = h->db->WriteEmpty(h->sync);
    }
    if (!o.ok()) return pellix::Fail(FromOutcome(o));
    return pellix::Ok();
  }

  pellix::Result<bool> CollectValueLogGarbage(double discard_ratio) override {
    std::shared_ptr<Handle> h = std::atomic_load(&h_);
    if (!h || h->closed) return pellix::Fail(kErrStoreClosed);
    bool due = false;
    for (const kv::BlobFile& blob : h->db->BlobFiles()) {
      // Empty files are skipped, since 0 >= ratio * 0 would count them as due. With a ratio of
      // 0.5, a file of 100 bytes qualifies from 50 garbage bytes on. One such file is enough,
      // because the compaction covers the whole database.
      if (blob.total_bytes > 0 &&
          static_cast<double>(blob.garbage_bytes) >= discard_ratio * static_cast<double>(blob.total_bytes)) {
        due = true;
        break;
      }
    }
    if (!due) return false;
    if (auto o = h->db->CompactAllCollectingBlobs(); !o.ok()) return pellix::Fail(FromOutcome(o));
    return true;
  }

  pellix::Status Close() override {
    // The exchange hands the handle to a single caller; later or concurrent calls find null and
    // return Ok.
    std::shared_ptr<Handle> h = std::atomic_exchange(&h_, std::shared_ptr<Handle>());
    if (!h) return pellix::Ok();
    h->closed = true;
    // With no other holder, the database closes here and its error can be reported. Otherwise the
    // flag set above makes open transactions refuse further calls, and the handle's destructor
    // closes the database once the last one is gone.
    if (h.use_count() == 1) {
      auto o = h->db->Close();
      h->db.reset();
      if (!o.ok()) return pellix::Fail(FromOutcome(o));
    }
    return pellix::Ok();
  }

 private:
  std::shared_ptr<Handle> h_;
};

}  // namespace

pellix::Status Store::View(const std::function<pellix::Status(ReadTxn&)>& fn) {
  auto txn = NewReadTxn();
  if (!txn) return pellix::Fail(txn.error());
  return fn(**txn);
}

namespace {

// Runs fn in the transaction and commits it when fn succeeds; fn's error discards it.
pellix::Status RunAndCommit(pellix::Result<std::unique_ptr<Txn>> txn, const std::function<pellix::Status(Txn&)>& fn) {
  if (!txn) return pellix::Fail(txn.error());
  if (auto st = fn(**txn); !st) {
    (*txn)->Discard();
    return st;
  }
  return (*txn)->Commit();
}

}  // namespace

pellix::Status Store::UpdateUnsynced(const std::function<pellix::Status(Txn&)>& fn) {
  return RunAndCommit(NewUnsyncedTxn(), fn);
}

pellix::Status Store::Update(const std::function<pellix::Status(Txn&)>& fn) { return RunAndCommit(NewTxn(), fn); }

pellix::Result<std::unique_ptr<Sequence>> Store::GetSequence(std::string_view key, std::uint64_t lease) {
  // A lease of 0 would leave the stored mark unmoved while Next still counted upwards, so two
  // sequences could hand out the same numbers.
  if (lease == 0) return pellix::Failf("sequence {}: lease must be above 0", key);
  auto seq = std::make_unique<Sequence>(this, std::string(key), lease);
  // The first lease is taken now, so that a store that cannot be written fails here.
  {
    // Nobody else has the sequence yet; the lock keeps LeaseLocked's rule that mu_ is held.
    std::lock_guard lock(seq->mu_);
    if (auto st = seq->LeaseLocked(); !st) return pellix::Fail(st.error());
  }
  return seq;
}

pellix::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir, const StoreOptions& options) {
  kv::Options o;
  // Optimistic transactions find conflicts at commit instead of waiting on locks, hence the busy
  // and try-again mapping in WriteTxn::Commit.
  o.concurrency = kv::Concurrency::kOptimistic;
  o.create_if_missing = true;
  // Byte order under a name of our own: the store records the comparator's name and
  // refuses to open files written under another one, which guards against foreign data
  // and against another format number.
  o.comparator_name = fmt::format("tavix.repository.v2.format-{:#x}", options.format_number);
  o.max_background_jobs = options.background_jobs;
  // The store writes no log of its own.
  o.log_level = kv::LogLevel::kHeader;
  o.keep_log_file_num = 1;
  o.blobs = kv::Options::Blobs{
      .min_size = options.value_threshold, .file_size = options.value_log_file_size, .garbage_collection = true};
  o.write_buffer_size = options.memtable_size;
  o.max_write_buffer_number = options.memtables;
  o.target_file_size_base = options.base_table_size;
  o.max_bytes_for_level_base = options.base_level_size;
  o.level0_file_num_compaction_trigger = options.level0_compaction_trigger;
  // Slowdown and stop share one threshold, so there is no range of file counts in which writes are
  // only slowed.
  o.level0_slowdown_writes_trigger = options.level0_stop_writes;
  o.level0_stop_writes_trigger = options.level0_stop_writes;
  o.avoid_flush_during_shutdown = false;
  o.file_system = options.file_system;
  auto db = pkg::kvstore::Open(dir.string(), o, options.kv_module);
  if (!db) return pellix::Fail(pellix::Wrapf(std::move(db).error(), "open index store {}", dir.string()));
  auto h = std::make_shared<Handle>();
  h->db = std::move(*db);
  h->sync = options.sync_commits;
  return std::unique_ptr<Store>(std::make_unique<KvStore>(std::move(h)));
}

// The store pointer is not owned: the store must outlive the sequence.
Sequence::Sequence(Store* store, std::string key, std::uint64_t lease)
    : store_(store), key_(std::move(key)), lease_(lease) {}

// Call with mu_ held. With 10 stored and a lease of 10, it stores 20 and serves 10 to 19. If two
// sequences on one key race, one commit fails with kErrTxnConflict, which reaches the caller
// without a retry.
pellix::Status Sequence::LeaseLocked() {
  std::uint64_t mark = 0;
  auto st = store_->Update([&](Txn& txn) -> pellix::Status {
    auto v = txn.Get(key_);
    if (v) {
      if (v->size() != 8) return pellix::Failf("counter {} holds {} bytes, want 8", key_, v->size());
      mark = ReadUint64(*v);
    } else if (!pellix::Is(v.error(), kErrKeyNotFound)) {
      return pellix::Fail(v.error());
    }
    std::string out;
    AppendUint64(out, mark + lease_);
    return txn.Set(key_, out);
  });
  if (!st) return st;
  // Memory changes only after the commit succeeded, so a failed lease leaves the previous state
  // and hands out no unreserved number.
  next_ = mark;
  leased_ = mark + lease_;
  has_lease_ = true;
  return pellix::Ok();
}

pellix::Result<std::uint64_t> Sequence::Next() {
  std::lock_guard lock(mu_);
  if (!has_lease_ || next_ == leased_) {
    if (auto st = LeaseLocked(); !st) return pellix::Fail(st.error());
  }
  return next_++;
}

pellix::Status Sequence::Release() {
  std::lock_guard lock(mu_);
  if (!has_lease_) return pellix::Ok();
  // For a lease ending at 20 with 12 as the next number, 12 is written back and the following
  // lease starts there.
  const std::uint64_t give_back = next_;
  auto st = store_->Update([&](Txn& txn) -> pellix::Status {
    auto v = txn.Get(key_);
    if (!v) return pellix::Fail(v.error());
    if (v->size() != 8 || ReadUint64(*v) != leased_) return pellix::Ok();  // someone leased after us
    std::string out;
    AppendUint64(out, give_back);
    return txn.Set(key_, out);
  });
  // On failure the lease is kept, so Next can go on using it and Release can be called again. On
  // success, even when another lease had moved the mark, the next call to Next takes a fresh
  // lease.
  if (!st) return st;
  has_lease_ = false;
  return pellix::Ok();
}

}  // namespace tavix::repository::v2
