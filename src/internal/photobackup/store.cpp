// The embedded store of a pool's index: the key-value engine (pkg/kvstore) with
// pessimistic transactions.
#include <shared_mutex>

#include "internal/photobackup/index.h"
#include "pkg/kvstore/kvstore.h"

namespace tavix::photobackup {

namespace {

namespace kv = pkg::kvstore::engine;

// A missing key becomes kKeyNotFound, which callers can test for with pellix::Is. Other failures
// become text led by the operation, such as "commit: " and the engine's message.
pellix::Error FromOutcome(const kv::Outcome& o, std::string_view what) {
  if (o.code == kv::Code::kNotFound) return pellix::Error(kKeyNotFound);
  return pellix::Error(fmt::format("{}: {}", what, o.message));
}

class KvTxn final : public Txn {
 public:
  // A read-write transaction (txn set) or a read-only view (snapshot set).
  KvTxn(kv::Db* db, std::unique_ptr<kv::Transaction> txn, const kv::Snapshot* snap, std::size_t max_bytes)
      : db_(db), txn_(std::move(txn)), snap_(snap), max_bytes_(max_bytes) {}
  // Rolls back what was not committed, for example after a callback failed. CommitNow clears txn_,
  // so nothing is rolled back after it.
  ~KvTxn() override {
    if (txn_) (void)txn_->Rollback();
  }

  pellix::Result<std::string> Get(std::string_view key) override {
    std::string v;
    // In a read-write transaction the read also locks the key, so no other transaction can change
    // it between this read and a write based on it. Snapshot reads take no lock.
    kv::Outcome o = txn_ ? txn_->GetForUpdate(key, &v) : db_->Get(snap_, key, &v);
    if (!o.ok()) return pellix::Fail(FromOutcome(o, "get"));
    return v;
  }

  pellix::Status Set(std::string_view key, std::string_view value) override {
    if (!txn_) return pellix::Fail(pellix::Error("set in a read-only transaction"));
    const std::size_t add = key.size() + value.size();
    // The first write is accepted whatever its size, so an entry above the limit can still be
    // stored in a transaction of its own. With a limit of 100 and 90 bytes written, 20 more are
    // refused with kTxnTooBig and the count stays at 90.
    if (bytes_ > 0 && bytes_ + add > max_bytes_) return pellix::Fail(kTxnTooBig);
    if (auto o = txn_->Put(key, value); !o.ok()) return pellix::Fail(FromOutcome(o, "set"));
    bytes_ += add;
    return pellix::Ok();
  }

  pellix::Status Delete(std::string_view key) override {
    if (!txn_) return pellix::Fail(pellix::Error("delete in a read-only transaction"));
    if (bytes_ > 0 && bytes_ + key.size() > max_bytes_) return pellix::Fail(kTxnTooBig);
    if (auto o = txn_->Delete(key); !o.ok()) return pellix::Fail(FromOutcome(o, "delete"));
    bytes_ += key.size();
    return pellix::Ok();
  }

  pellix::Status Scan(std::string_view prefix, std::string_view start,
                      const std::function<bool(std::string_view, std::string_view)>& fn) override {
    std::unique_ptr<kv::Iterator> it(txn_ ? txn_->NewIterator() : db_->NewIterator(snap_));
    // start is a full key, not a suffix, and is itself included when it exists. It must carry the
    // prefix, or the loop may end at its first key.
    std::string_view from = start.empty() ? prefix : start;
    for (it->Seek(from); it->Valid(); it->Next()) {
      std::string_view k = it->key();
      // Keys come in order, so the first one without the prefix ends the range.
      if (!k.starts_with(prefix)) break;
      if (!fn(k, it->value())) break;
    }
    // The iterator also turns invalid on a read error; the status tells that from a normal end.
    if (auto o = it->status(); !o.ok()) return pellix::Fail(FromOutcome(o, "iterate"));
    return pellix::Ok();
  }

  pellix::Status CommitNow() {
    auto o = txn_->Commit();
    // The transaction is gone even if the commit failed, so this must be the last call on the
    // object.
    txn_.reset();
    if (!o.ok()) return pellix::Fail(FromOutcome(o, "commit"));
    return pellix::Ok();
  }

 private:
  kv::Db* db_;
  std::unique_ptr<kv::Transaction> txn_;
  const kv::Snapshot* snap_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

class KvStore final : public Store {
 public:
  KvStore(std::unique_ptr<kv::Db> db, std::size_t max_bytes) : db_(std::move(db)), max_bytes_(max_bytes) {}
  ~KvStore() override { (void)Close(); }

  pellix::Status View(const std::function<pellix::Status(Txn&)>& fn) override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    // Declared before txn so that it outlives it. The callback sees the store as it was at this
    // moment, whatever is written meanwhile.
    std::unique_ptr<kv::Snapshot> snap = db_->NewSnapshot();
    KvTxn txn(db_.get(), nullptr, snap.get(), max_bytes_);
    return fn(txn);
  }

  pellix::Status Update(const std::function<pellix::Status(Txn&)>& fn) override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    KvTxn txn(db_.get(), NewTxn(), nullptr, max_bytes_);
    // On an error this returns without a commit, and the destructor of txn rolls the writes back.
    PX_TRY(fn(txn));
    return txn.CommitNow();
  }

  // Runs op for 0 to n-1 in order, in as few transactions as the size limit allows. The whole is
  // not atomic: batches already committed stay when a later op fails.
  pellix::Status UpdateEach(std::size_t n, const std::function<pellix::Status(Txn&, std::size_t)>& op) override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    auto txn = std::make_unique<KvTxn>(db_.get(), NewTxn(), nullptr, max_bytes_);
    bool pending = false;
    for (std::size_t i = 0; i < n;) {
      auto st = op(*txn, i);
      // If op 2 no longer fits, ops 0 and 1 are committed and op 2 runs again in a new
      // transaction, as i was not advanced. Writes op 2 made before the refusal are committed too,
      // so op must bear being repeated. Without pending, an op too big for an empty transaction
      // would loop forever.
      if (!st && pellix::Is(st.error(), kTxnTooBig) && pending) {
        PX_TRY(txn->CommitNow());
        txn = std::make_unique<KvTxn>(db_.get(), NewTxn(), nullptr, max_bytes_);
        pending = false;
        continue;
      }
      PX_TRY(st);
      pending = true;
      ++i;
    }
    return txn->CommitNow();
  }

  pellix::Status Sync() override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    if (auto o = db_->SyncWal(); !o.ok()) return pellix::Fail(FromOutcome(o, "sync"));
    return pellix::Ok();
  }

  pellix::Status Close() override {
    // Waits until running operations have left. A View or Update callback must therefore not call
    // Close, since it holds the shared side itself.
    std::unique_lock l(mu_);
    if (!db_) return pellix::Ok();
    auto o = db_->Close();
    // Dropped even when closing failed: later operations get kStoreClosed and a second Close
    // returns Ok.
    db_.reset();
    if (!o.ok()) return pellix::Fail(FromOutcome(o, "close"));
    return pellix::Ok();
  }

  bool IsClosed() const override {
    std::shared_lock l(mu_);
    return db_ == nullptr;
  }

 private:
  std::unique_ptr<kv::Transaction> NewTxn() {
    return db_->BeginTransaction({.lock_timeout_ms = 10000});  // ms a conflicting writer waits for a key
  }

  mutable std::shared_mutex mu_;  // shared by every operation, exclusive for Close; guards db_
  std::unique_ptr<kv::Db> db_;
  std::size_t max_bytes_;
};

}  // namespace

pellix::Result<std::shared_ptr<Store>> Store::Open(const std::string& dir, pellix::logger::LoggerPtr log,
                                                   std::size_t max_txn_bytes, const std::string& kv_module) {
  kv::Options options;
  options.concurrency = kv::Concurrency::kPessimistic;
  options.create_if_missing = true;
  // The store's own log lines, into the manager's logger.
  options.log_level = kv::LogLevel::kWarn;
  options.log = [log = std::move(log)](kv::LogLevel level, const char* line) {
    if (!log) return;
    if (level >= kv::LogLevel::kError) {
      log->Error("index store: {}", line);
    } else {
      log->Warn("index store: {}", line);
    }
  };
  options.max_open_files = 64;
  // An index is small: modest memtables (whose size the log is preallocated to) and a
  // small manifest preallocation keep an idle pool's database small on disk.
  options.write_buffer_size = 8 << 20;
  options.manifest_preallocation_size = 1 << 20;
  options.keep_log_file_num = 2;
  auto db = pkg::kvstore::Open(dir, options, kv_module);
  if (!db) return pellix::Fail(pellix::Wrapf(std::move(db).error(), "open {}", dir));
  return std::shared_ptr<Store>(std::make_shared<KvStore>(std::move(*db), max_txn_bytes));
}

}  // namespace tavix::photobackup
