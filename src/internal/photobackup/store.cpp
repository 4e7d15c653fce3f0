// The embedded store of a pool's index: RocksDB with pessimistic transactions.
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <cstdarg>
#include <cstdio>
#include <shared_mutex>

#include "internal/photobackup/index.h"

namespace tavix::photobackup {

namespace {

// The store's own log lines, into the manager's logger.
class LogSink final : public rocksdb::Logger {
 public:
  explicit LogSink(pellix::logger::LoggerPtr log) : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL), log_(std::move(log)) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (!log_ || level < GetInfoLogLevel()) return;
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (level >= rocksdb::InfoLogLevel::ERROR_LEVEL) {
      log_->Error("index store: {}", buf);
    } else {
      log_->Warn("index store: {}", buf);
    }
  }

 private:
  pellix::logger::LoggerPtr log_;
};

pellix::Error FromStatus(const rocksdb::Status& s, std::string_view what) {
  if (s.IsNotFound()) return pellix::Error(kKeyNotFound);
  return pellix::Error(fmt::format("{}: {}", what, s.ToString()));
}

class RocksTxn final : public Txn {
 public:
  // A read-write transaction (txn set) or a read-only view (snapshot set).
  RocksTxn(rocksdb::TransactionDB* db, std::unique_ptr<rocksdb::Transaction> txn, const rocksdb::Snapshot* snap,
           std::size_t max_bytes)
      : db_(db), txn_(std::move(txn)), snap_(snap), max_bytes_(max_bytes) {}
  ~RocksTxn() override {
    if (txn_) (void)txn_->Rollback();
  }

  pellix::Result<std::string> Get(std::string_view key) override {
    std::string v;
    rocksdb::Status s;
    if (txn_) {
      s = txn_->GetForUpdate(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &v);
    } else {
      rocksdb::ReadOptions ro;
      ro.snapshot = snap_;
      s = db_->Get(ro, rocksdb::Slice(key.data(), key.size()), &v);
    }
    if (!s.ok()) return pellix::Fail(FromStatus(s, "get"));
    return v;
  }

  pellix::Status Set(std::string_view key, std::string_view value) override {
    if (!txn_) return pellix::Fail(pellix::Error("set in a read-only transaction"));
    const std::size_t add = key.size() + value.size();
    if (bytes_ > 0 && bytes_ + add > max_bytes_) return pellix::Fail(kTxnTooBig);
    auto s = txn_->Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
    if (!s.ok()) return pellix::Fail(FromStatus(s, "set"));
    bytes_ += add;
    return pellix::Ok();
  }

  pellix::Status Delete(std::string_view key) override {
    if (!txn_) return pellix::Fail(pellix::Error("delete in a read-only transaction"));
    if (bytes_ > 0 && bytes_ + key.size() > max_bytes_) return pellix::Fail(kTxnTooBig);
    auto s = txn_->Delete(rocksdb::Slice(key.data(), key.size()));
    if (!s.ok()) return pellix::Fail(FromStatus(s, "delete"));
    bytes_ += key.size();
    return pellix::Ok();
  }

  pellix::Status Scan(std::string_view prefix, std::string_view start,
                      const std::function<bool(std::string_view, std::string_view)>& fn) override {
    rocksdb::ReadOptions ro;
    ro.snapshot = snap_;
    std::unique_ptr<rocksdb::Iterator> it(txn_ ? txn_->GetIterator(ro) : db_->NewIterator(ro));
    std::string_view from = start.empty() ? prefix : start;
    for (it->Seek(rocksdb::Slice(from.data(), from.size())); it->Valid(); it->Next()) {
      std::string_view k(it->key().data(), it->key().size());
      if (!k.starts_with(prefix)) break;
      if (!fn(k, std::string_view(it->value().data(), it->value().size()))) break;
    }
    if (!it->status().ok()) return pellix::Fail(FromStatus(it->status(), "iterate"));
    return pellix::Ok();
  }

  pellix::Status CommitNow() {
    auto s = txn_->Commit();
    txn_.reset();
    if (!s.ok()) return pellix::Fail(FromStatus(s, "commit"));
    return pellix::Ok();
  }

 private:
  rocksdb::TransactionDB* db_;
  std::unique_ptr<rocksdb::Transaction> txn_;
  const rocksdb::Snapshot* snap_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

class RocksStore final : public Store {
 public:
  RocksStore(std::unique_ptr<rocksdb::TransactionDB> db, std::size_t max_bytes)
      : db_(std::move(db)), max_bytes_(max_bytes) {}
  ~RocksStore() override { (void)Close(); }

  pellix::Status View(const std::function<pellix::Status(Txn&)>& fn) override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    const rocksdb::Snapshot* snap = db_->GetSnapshot();
    pellix::Status st;
    {
      RocksTxn txn(db_.get(), nullptr, snap, max_bytes_);
      st = fn(txn);
    }
    db_->ReleaseSnapshot(snap);
    return st;
  }

  pellix::Status Update(const std::function<pellix::Status(Txn&)>& fn) override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    RocksTxn txn(db_.get(), NewTxn(), nullptr, max_bytes_);
    PX_TRY(fn(txn));
    return txn.CommitNow();
  }

  pellix::Status UpdateEach(std::size_t n, const std::function<pellix::Status(Txn&, std::size_t)>& op) override {
    std::shared_lock l(mu_);
    if (!db_) return pellix::Fail(kStoreClosed);
    auto txn = std::make_unique<RocksTxn>(db_.get(), NewTxn(), nullptr, max_bytes_);
    bool pending = false;
    for (std::size_t i = 0; i < n;) {
      auto st = op(*txn, i);
      if (!st && pellix::Is(st.error(), kTxnTooBig) && pending) {
        PX_TRY(txn->CommitNow());
        txn = std::make_unique<RocksTxn>(db_.get(), NewTxn(), nullptr, max_bytes_);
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
    auto s = db_->SyncWAL();
    if (!s.ok()) return pellix::Fail(FromStatus(s, "sync"));
    return pellix::Ok();
  }

  pellix::Status Close() override {
    std::unique_lock l(mu_);
    if (!db_) return pellix::Ok();
    auto s = db_->Close();
    db_.reset();
    if (!s.ok()) return pellix::Fail(FromStatus(s, "close"));
    return pellix::Ok();
  }

  bool IsClosed() const override {
    std::shared_lock l(mu_);
    return db_ == nullptr;
  }

 private:
  std::unique_ptr<rocksdb::Transaction> NewTxn() {
    rocksdb::TransactionOptions to;
    to.lock_timeout = 10000;  // ms a conflicting writer waits for a key
    return std::unique_ptr<rocksdb::Transaction>(db_->BeginTransaction(rocksdb::WriteOptions(), to));
  }

  mutable std::shared_mutex mu_;  // shared by every operation, exclusive for Close; guards db_
  std::unique_ptr<rocksdb::TransactionDB> db_;
  std::size_t max_bytes_;
};

}  // namespace

pellix::Result<std::shared_ptr<Store>> Store::Open(const std::string& dir, pellix::logger::LoggerPtr log,
                                                   std::size_t max_txn_bytes) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<LogSink>(std::move(log));
  options.max_open_files = 64;
  // An index is small: modest memtables (whose size the log is preallocated to) and a
  // small manifest preallocation keep an idle pool's database small on disk.
  options.write_buffer_size = 8 << 20;
  options.manifest_preallocation_size = 1 << 20;
  options.keep_log_file_num = 2;
  rocksdb::TransactionDBOptions txn_options;
  rocksdb::TransactionDB* raw = nullptr;
  auto s = rocksdb::TransactionDB::Open(options, txn_options, dir, &raw);
  if (!s.ok()) return pellix::Fail(pellix::Error(fmt::format("open {}: {}", dir, s.ToString())));
  return std::shared_ptr<Store>(std::make_shared<RocksStore>(std::unique_ptr<rocksdb::TransactionDB>(raw), max_txn_bytes));
}

}  // namespace tavix::photobackup
