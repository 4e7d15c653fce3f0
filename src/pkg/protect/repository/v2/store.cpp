#include "store.h"

#include <atomic>

#include <fmt/format.h>
#include <rocksdb/comparator.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/write_batch.h>
#include <rocksdb/utilities/transaction.h>

#include "keys.h"

namespace tavix::repository::v2 {
namespace {

pellix::Error FromStatus(const rocksdb::Status& s) { return pellix::Error(s.ToString()); }

// Byte order under a name of our own: the store records the comparator's name and
// refuses to open files written under another one, which guards against foreign data
// and against another format number.
class FormatComparator final : public rocksdb::Comparator {
 public:
  explicit FormatComparator(std::uint32_t format)
      : name_(fmt::format("tavix.repository.v2.format-{:#x}", format)), base_(rocksdb::BytewiseComparator()) {}
  const char* Name() const override { return name_.c_str(); }
  int Compare(const rocksdb::Slice& a, const rocksdb::Slice& b) const override { return base_->Compare(a, b); }
  void FindShortestSeparator(std::string* start, const rocksdb::Slice& limit) const override {
    base_->FindShortestSeparator(start, limit);
  }
  void FindShortSuccessor(std::string* key) const override { base_->FindShortSuccessor(key); }

 private:
  std::string name_;
  const rocksdb::Comparator* base_;
};

// The store writes no log of its own.
class SilentLogger final : public rocksdb::Logger {
 public:
  SilentLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

// The open database; transactions hold it so that it outlives them.
struct Handle {
  std::unique_ptr<rocksdb::Env> env;  // over an injected file layer; outlives db
  std::unique_ptr<FormatComparator> comparator;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db;
  rocksdb::WriteOptions write_options;
  std::atomic<bool> closed{false};
  ~Handle() {
    if (db) (void)db->Close();
    db.reset();
  }
};

pellix::Status Iterate(rocksdb::Iterator* it, std::string_view prefix, bool keys_only, const VisitFunc& visit) {
  for (it->Seek(rocksdb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
    rocksdb::Slice k = it->key();
    if (k.size() < prefix.size() || std::string_view(k.data(), prefix.size()) != prefix) break;
    std::string_view v;
    if (!keys_only) v = std::string_view(it->value().data(), it->value().size());
    if (auto st = visit(std::string_view(k.data(), k.size()), v); !st) return st;
  }
  if (!it->status().ok()) return pellix::Fail(FromStatus(it->status()));
  return pellix::Ok();
}

class SnapshotTxn final : public ReadTxn {
 public:
  explicit SnapshotTxn(std::shared_ptr<Handle> h) : h_(std::move(h)), snap_(h_->db->GetSnapshot()) {
    opts_.snapshot = snap_;
  }
  ~SnapshotTxn() override { h_->db->ReleaseSnapshot(snap_); }

  pellix::Result<std::string> Get(std::string_view key) override {
    if (h_->closed) return pellix::Fail(kErrStoreClosed);
    std::string value;
    auto s = h_->db->Get(opts_, rocksdb::Slice(key.data(), key.size()), &value);
    if (s.IsNotFound()) return pellix::Fail(kErrKeyNotFound);
    if (!s.ok()) return pellix::Fail(FromStatus(s));
    return value;
  }

  pellix::Status IteratePrefix(std::string_view prefix, bool keys_only, const VisitFunc& visit) override {
    if (h_->closed) return pellix::Fail(kErrStoreClosed);
    std::unique_ptr<rocksdb::Iterator> it(h_->db->NewIterator(opts_));
    return Iterate(it.get(), prefix, keys_only, visit);
  }

 private:
  std::shared_ptr<Handle> h_;
  const rocksdb::Snapshot* snap_;
  rocksdb::ReadOptions opts_;
};

class WriteTxn final : public Txn {
 public:
  WriteTxn(std::shared_ptr<Handle> h, bool sync) : h_(std::move(h)) {
    rocksdb::OptimisticTransactionOptions o;
    o.set_snapshot = true;
    rocksdb::WriteOptions w = h_->write_options;
    w.sync = w.sync && sync;
    txn_.reset(h_->db->BeginTransaction(w, o));
    opts_.snapshot = txn_->GetSnapshot();
  }
  ~WriteTxn() override { Discard(); }

  pellix::Result<std::string> Get(std::string_view key) override {
    if (auto st = Usable(); !st) return pellix::Fail(st.error());
    std::string value;
    auto s = txn_->GetForUpdate(opts_, rocksdb::Slice(key.data(), key.size()), &value);
    if (s.IsNotFound()) return pellix::Fail(kErrKeyNotFound);
    if (!s.ok()) return pellix::Fail(FromStatus(s));
    return value;
  }

  pellix::Status IteratePrefix(std::string_view prefix, bool keys_only, const VisitFunc& visit) override {
    if (auto st = Usable(); !st) return st;
    std::unique_ptr<rocksdb::Iterator> it(txn_->GetIterator(opts_));
    return Iterate(it.get(), prefix, keys_only, visit);
  }

  pellix::Status Set(std::string_view key, std::string_view value) override {
    if (auto st = Usable(); !st) return st;
    auto s = txn_->Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
    if (!s.ok()) return pellix::Fail(FromStatus(s));
    return pellix::Ok();
  }

  pellix::Status Delete(std::string_view key) override {
    if (auto st = Usable(); !st) return st;
    auto s = txn_->Delete(rocksdb::Slice(key.data(), key.size()));
    if (!s.ok()) return pellix::Fail(FromStatus(s));
    return pellix::Ok();
  }

  pellix::Status Commit() override {
    if (auto st = Usable(); !st) return st;
    auto s = txn_->Commit();
    Discard();
    if (s.IsBusy() || s.IsTryAgain()) return pellix::Fail(kErrTxnConflict);
    if (!s.ok()) return pellix::Fail(FromStatus(s));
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
    if (!txn_ || h_->closed) return pellix::Fail(kErrStoreClosed);
    return pellix::Ok();
  }

  std::shared_ptr<Handle> h_;
  std::unique_ptr<rocksdb::Transaction> txn_;
  rocksdb::ReadOptions opts_;
};

class RocksStore final : public Store {
 public:
  explicit RocksStore(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  ~RocksStore() override { (void)Close(); }

  pellix::Result<std::unique_ptr<ReadTxn>> NewReadTxn() override {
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
    if (!h->write_options.sync) return pellix::Ok();
    auto s = h->db->SyncWAL();
    if (s.IsNotSupported()) {
      // A file layer whose log cannot be flushed beside writes: a synced empty write
      // flushes the log up to it, and with it every commit before.
      rocksdb::WriteBatch empty;
      s = h->db->Write(h->write_options, &empty);
    }
    if (!s.ok()) return pellix::Fail(FromStatus(s));
    return pellix::Ok();
  }

  pellix::Result<bool> CollectValueLogGarbage(double discard_ratio) override {
    std::shared_ptr<Handle> h = std::atomic_load(&h_);
    if (!h || h->closed) return pellix::Fail(kErrStoreClosed);
    rocksdb::ColumnFamilyMetaData meta;
    h->db->GetColumnFamilyMetaData(h->db->DefaultColumnFamily(), &meta);
    bool due = false;
    for (const auto& blob : meta.blob_files) {
      if (blob.total_blob_bytes > 0 &&
          static_cast<double>(blob.garbage_blob_bytes) >= discard_ratio * static_cast<double>(blob.total_blob_bytes)) {
        due = true;
        break;
      }
    }
    if (!due) return false;
    rocksdb::CompactRangeOptions o;
    o.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
    o.blob_garbage_collection_age_cutoff = 1.0;
    auto s = h->db->CompactRange(o, nullptr, nullptr);
    if (!s.ok()) return pellix::Fail(FromStatus(s));
    return true;
  }

  pellix::Status Close() override {
    std::shared_ptr<Handle> h = std::atomic_exchange(&h_, std::shared_ptr<Handle>());
    if (!h) return pellix::Ok();
    h->closed = true;
    if (h.use_count() == 1) {
      auto s = h->db->Close();
      h->db.reset();
      if (!s.ok()) return pellix::Fail(FromStatus(s));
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
  if (lease == 0) return pellix::Failf("sequence {}: lease must be above 0", key);
  auto seq = std::make_unique<Sequence>(this, std::string(key), lease);
  // The first lease is taken now, so that a store that cannot be written fails here.
  {
    std::lock_guard lock(seq->mu_);
    if (auto st = seq->LeaseLocked(); !st) return pellix::Fail(st.error());
  }
  return seq;
}

pellix::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir, const StoreOptions& options) {
  auto h = std::make_shared<Handle>();
  h->comparator = std::make_unique<FormatComparator>(options.format_number);
  rocksdb::Options o;
  o.create_if_missing = true;
  o.comparator = h->comparator.get();
  o.max_background_jobs = options.background_jobs;
  o.info_log = std::make_shared<SilentLogger>();
  o.keep_log_file_num = 1;
  o.enable_blob_files = true;
  o.min_blob_size = options.value_threshold;
  o.blob_file_size = options.value_log_file_size;
  o.enable_blob_garbage_collection = true;
  o.write_buffer_size = options.memtable_size;
  o.max_write_buffer_number = options.memtables;
  o.target_file_size_base = options.base_table_size;
  o.max_bytes_for_level_base = options.base_level_size;
  o.level0_file_num_compaction_trigger = options.level0_compaction_trigger;
  o.level0_slowdown_writes_trigger = options.level0_stop_writes;
  o.level0_stop_writes_trigger = options.level0_stop_writes;
  o.avoid_flush_during_shutdown = false;
  if (options.file_system) {
    h->env = rocksdb::NewCompositeEnv(options.file_system);
    o.env = h->env.get();
  }
  h->write_options.sync = options.sync_commits;
  rocksdb::OptimisticTransactionDB* db = nullptr;
  auto s = rocksdb::OptimisticTransactionDB::Open(o, dir.string(), &db);
  if (!s.ok()) return pellix::Failf("open index store {}: {}", dir.string(), s.ToString());
  h->db.reset(db);
  return std::unique_ptr<Store>(std::make_unique<RocksStore>(std::move(h)));
}

Sequence::Sequence(Store* store, std::string key, std::uint64_t lease)
    : store_(store), key_(std::move(key)), lease_(lease) {}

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
  const std::uint64_t give_back = next_;
  auto st = store_->Update([&](Txn& txn) -> pellix::Status {
    auto v = txn.Get(key_);
    if (!v) return pellix::Fail(v.error());
    if (v->size() != 8 || ReadUint64(*v) != leased_) return pellix::Ok();  // someone leased after us
    std::string out;
    AppendUint64(out, give_back);
    return txn.Set(key_, out);
  });
  if (!st) return st;
  has_lease_ = false;
  return pellix::Ok();
}

}  // namespace tavix::repository::v2
