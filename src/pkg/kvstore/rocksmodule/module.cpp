// The key-value engine's module (tavix-drive-rocksdb.so): the daemon's engine interface
// (pkg/kvstore/engine.h) over RocksDB, and the only target that links it. The daemon loads
// it at the first store it opens; what each store asks of it is in the store.
#include "pkg/kvstore/engine.h"

#include <rocksdb/comparator.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>
#include <rocksdb/metadata.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/version.h>
#include <rocksdb/write_batch.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace tavix::pkg::kvstore::engine {
namespace {

// Borrows the bytes without copying, so the view's storage must outlive the call the slice is
// passed to. The explicit size keeps keys with embedded zero bytes whole: "c\0x" stays three
// bytes.
rocksdb::Slice S(std::string_view v) { return {v.data(), v.size()}; }

// The single place where library statuses become engine codes. A status without a code of its own,
// such as an I/O error or corruption, stays kFailed, and its text is then the only way to tell the
// cause. An expired lock wait, for example, becomes kTimedOut with the library's message.
Outcome From(const rocksdb::Status& s) {
  if (s.ok()) return {};
  Code code = Code::kFailed;
  if (s.IsNotFound()) {
    code = Code::kNotFound;
  } else if (s.IsBusy()) {
    code = Code::kBusy;
  } else if (s.IsTimedOut()) {
    code = Code::kTimedOut;
  } else if (s.IsTryAgain()) {
    code = Code::kTryAgain;
  } else if (s.IsNotSupported()) {
    code = Code::kNotSupported;
  }
  return {code, s.ToString()};
}

rocksdb::InfoLogLevel LevelOf(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return rocksdb::InfoLogLevel::DEBUG_LEVEL;
    case LogLevel::kInfo: return rocksdb::InfoLogLevel::INFO_LEVEL;
    case LogLevel::kWarn: return rocksdb::InfoLogLevel::WARN_LEVEL;
    case LogLevel::kError: return rocksdb::InfoLogLevel::ERROR_LEVEL;
    case LogLevel::kFatal: return rocksdb::InfoLogLevel::FATAL_LEVEL;
    // Leaves the switch for the shared return, which also gives any value outside the enum the
    // most restrictive level.
    case LogLevel::kHeader: break;
  }
  return rocksdb::InfoLogLevel::HEADER_LEVEL;
}

LogLevel OurLevel(rocksdb::InfoLogLevel l) {
  switch (l) {
    case rocksdb::InfoLogLevel::DEBUG_LEVEL: return LogLevel::kDebug;
    case rocksdb::InfoLogLevel::INFO_LEVEL: return LogLevel::kInfo;
    case rocksdb::InfoLogLevel::WARN_LEVEL: return LogLevel::kWarn;
    case rocksdb::InfoLogLevel::ERROR_LEVEL: return LogLevel::kError;
    case rocksdb::InfoLogLevel::FATAL_LEVEL: return LogLevel::kFatal;
    default: return LogLevel::kHeader;
  }
}

// The library's log lines of the level asked for and above, to the caller's function;
// lines without a level are informational.
class LogSink final : public rocksdb::Logger {
 public:
  // The threshold is handed to the base class, which keeps it; Logv reads it back through
  // GetInfoLogLevel().
  LogSink(LogLevel level, std::function<void(LogLevel, const char*)> log)
      : rocksdb::Logger(LevelOf(level)), log_(std::move(log)) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    // Levels rise from debug to header, so a sink at kWarn drops info lines, and one at the
    // default kHeader passes header lines alone. An empty function is tested first because calling
    // it would throw.
    if (!log_ || level < GetInfoLogLevel()) return;
    // Longer lines are cut to 1023 characters plus the terminator. The buffer lives on the stack,
    // so the callback must copy a line it wants to keep. Lines can come from RocksDB's background
    // threads, so the callback has to tolerate concurrent calls.
    char buf[1024];
    // Formatting consumes a va_list; working on a copy leaves the caller's usable.
    va_list copy;
    va_copy(copy, ap);
    std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    log_(OurLevel(level), buf);
  }

 private:
  std::function<void(LogLevel, const char*)> log_;
};

// Byte order under a name of the caller's, which the database records and checks.
class NamedBytewise final : public rocksdb::Comparator {
 public:
  explicit NamedBytewise(std::string name) : name_(std::move(name)), base_(rocksdb::BytewiseComparator()) {}
  // The pointer is into name_, so this object has to live as long as the database that uses it.
  const char* Name() const override { return name_.c_str(); }
  int Compare(const rocksdb::Slice& a, const rocksdb::Slice& b) const override { return base_->Compare(a, b); }
  // The shortened keys must sort consistently with Compare, so these go to the same base
  // comparator. Changing the order in one method alone would break lookups in existing files.
  void FindShortestSeparator(std::string* start, const rocksdb::Slice& limit) const override {
    base_->FindShortestSeparator(start, limit);
  }
  void FindShortSuccessor(std::string* key) const override { base_->FindShortSuccessor(key); }

 private:
  std::string name_;
  const rocksdb::Comparator* base_;
};

class RocksIterator final : public Iterator {
 public:
  // Takes ownership of the raw pointer that the library's iterator calls return.
  explicit RocksIterator(rocksdb::Iterator* it) : it_(it) {}
  void Seek(std::string_view key) override { it_->Seek(S(key)); }
  bool Valid() const override { return it_->Valid(); }
  void Next() override { it_->Next(); }
  std::string_view key() const override {
    rocksdb::Slice k = it_->key();
    return {k.data(), k.size()};
  }
  std::string_view value() const override {
    rocksdb::Slice v = it_->value();
    return {v.data(), v.size()};
  }
  Outcome status() const override { return From(it_->status()); }

 private:
  std::unique_ptr<rocksdb::Iterator> it_;
};

class RocksSnapshot final : public Snapshot {
 public:
  RocksSnapshot(rocksdb::DB* db, const rocksdb::Snapshot* snap) : db_(db), snap_(snap) {}
  // Uses the database handle, so a snapshot must be destroyed before RocksDb::Close deletes that
  // database.
  ~RocksSnapshot() override { db_->ReleaseSnapshot(snap_); }
  const rocksdb::Snapshot* get() const { return snap_; }

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snap_;
};

// The cast is unchecked: it relies on the snapshot having come from this module's NewSnapshot.
// Null passes through and means the latest data.
const rocksdb::Snapshot* SnapOf(const Snapshot* s) {
  return s != nullptr ? static_cast<const RocksSnapshot*>(s)->get() : nullptr;
}

class RocksTransaction final : public Transaction {
 public:
  RocksTransaction(rocksdb::Transaction* txn, bool at_snapshot) : txn_(txn) {
    // This is the snapshot the transaction took when it began, and the transaction owns it, so
    // nothing here releases it. Without it read_.snapshot stays null and reads follow the latest
    // data.
    if (at_snapshot) read_.snapshot = txn_->GetSnapshot();
  }
  Outcome GetForUpdate(std::string_view key, std::string* value) override {
    // In a pessimistic database the lock is taken here, so kTimedOut can come from this call. An
    // optimistic one only notes the key, and a conflict shows at Commit.
    return From(txn_->GetForUpdate(read_, S(key), value));
  }
  std::unique_ptr<Iterator> NewIterator() override {
    // The iterator reads through the transaction's own write batch, so it must be gone before the
    // transaction is committed, rolled back or destroyed.
    return std::make_unique<RocksIterator>(txn_->GetIterator(read_));
  }
  Outcome Put(std::string_view key, std::string_view value) override { return From(txn_->Put(S(key), S(value))); }
  Outcome Delete(std::string_view key) override { return From(txn_->Delete(S(key))); }
  Outcome Commit() override { return From(txn_->Commit()); }
  Outcome Rollback() override { return From(txn_->Rollback()); }

 private:
  std::unique_ptr<rocksdb::Transaction> txn_;
  rocksdb::ReadOptions read_;
};

class RocksDb final : public Db {
 public:
  // Exactly one of the two transaction databases is set.
  RocksDb(std::unique_ptr<rocksdb::Env> env, std::unique_ptr<NamedBytewise> comparator,
          rocksdb::TransactionDB* pessimistic, rocksdb::OptimisticTransactionDB* optimistic)
      : env_(std::move(env)), comparator_(std::move(comparator)), pessimistic_(pessimistic), optimistic_(optimistic) {
    // Both kinds derive from rocksdb::DB, so the shared operations go through this one pointer;
    // only BeginTransaction needs to know which kind is open.
    db_ = pessimistic_ ? static_cast<rocksdb::DB*>(pessimistic_.get()) : optimistic_.get();
  }
  ~RocksDb() override {
    // Close nulls db_, so an explicit Close is not repeated here. A destructor cannot report the
    // outcome; callers who need it must call Close themselves.
    if (db_ != nullptr) (void)Close();
  }

  std::unique_ptr<Snapshot> NewSnapshot() override { return std::make_unique<RocksSnapshot>(db_, db_->GetSnapshot()); }

  Outcome Get(const Snapshot* snapshot, std::string_view key, std::string* value) override {
    rocksdb::ReadOptions ro;
    ro.snapshot = SnapOf(snapshot);
    return From(db_->Get(ro, S(key), value));
  }

  std::unique_ptr<Iterator> NewIterator(const Snapshot* snapshot) override {
    rocksdb::ReadOptions ro;
    ro.snapshot = SnapOf(snapshot);
    return std::make_unique<RocksIterator>(db_->NewIterator(ro));
  }

  std::unique_ptr<Transaction> BeginTransaction(const TxnOptions& options) override {
    rocksdb::WriteOptions w;
    w.sync = options.sync;
    if (pessimistic_) {
      rocksdb::TransactionOptions o;
      o.set_snapshot = options.set_snapshot;
      // Left unset, the library's default wait applies. With 1, a write to a key held by another
      // transaction gives up after about a millisecond. The optimistic branch below ignores this
      // setting, since it takes no locks.
      if (options.lock_timeout_ms) o.lock_timeout = *options.lock_timeout_ms;
      return std::make_unique<RocksTransaction>(pessimistic_->BeginTransaction(w, o), options.set_snapshot);
    }
    rocksdb::OptimisticTransactionOptions o;
    o.set_snapshot = options.set_snapshot;
    return std::make_unique<RocksTransaction>(optimistic_->BeginTransaction(w, o), options.set_snapshot);
  }

  Outcome SyncWal() override { return From(db_->SyncWAL()); }

  Outcome WriteEmpty(bool sync) override {
    rocksdb::WriteOptions w;
    w.sync = sync;
    rocksdb::WriteBatch empty;
    return From(db_->Write(w, &empty));
  }

  std::vector<BlobFile> BlobFiles() override {
    rocksdb::ColumnFamilyMetaData meta;
    // Open creates no further column families, so the default one covers all the data. The figures
    // are a copy taken now and do not follow later compactions.
    db_->GetColumnFamilyMetaData(db_->DefaultColumnFamily(), &meta);
    std::vector<BlobFile> out;
    out.reserve(meta.blob_files.size());
    for (const auto& blob : meta.blob_files) out.push_back({blob.total_blob_bytes, blob.garbage_blob_bytes});
    return out;
  }

  Outcome CompactAllCollectingBlobs() override {
    rocksdb::CompactRangeOptions o;
    // Forces collection for this run even when the database was opened with it turned off.
    o.blob_garbage_collection_policy = rocksdb::BlobGarbageCollectionPolicy::kForce;
    // The cutoff is the share of blob files, oldest first, that may be rewritten. With eight
    // files, 0.25 would reach the oldest two; 1.0 reaches all eight.
    o.blob_garbage_collection_age_cutoff = 1.0;
    return From(db_->CompactRange(o, nullptr, nullptr));
  }

  // The library's Close runs first because its status would be lost if the database were simply
  // deleted. The handle is then dropped even on failure, so a failed close cannot be retried and a
  // second call answers kOk. No other method may be called afterwards, as they use db_ without a
  // check.
  Outcome Close() override {
    if (db_ == nullptr) return {};
    Outcome out = From(db_->Close());
    db_ = nullptr;
    pessimistic_.reset();
    optimistic_.reset();
    return out;
  }

 private:
  std::unique_ptr<rocksdb::Env> env_;  // over an injected file layer; outlives the database
  // The database holds a raw pointer to this. Members are destroyed in reverse order, so it must
  // stay declared above the two database pointers, as must env_.
  std::unique_ptr<NamedBytewise> comparator_;
  std::unique_ptr<rocksdb::TransactionDB> pessimistic_;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> optimistic_;
  // Does not own anything: it aliases whichever database above is set, and null marks a closed
  // one.
  rocksdb::DB* db_ = nullptr;
};

// On failure *out is left untouched and the comparator and environment made here are freed on
// return. On success both move into the RocksDb; moving a unique_ptr keeps the object's address,
// so the raw pointers already placed in the options stay valid.
Outcome Open(const std::string& dir, const Options& options, std::unique_ptr<Db>* out) {
  rocksdb::Options o;
  o.create_if_missing = options.create_if_missing;
  std::unique_ptr<NamedBytewise> comparator;
  if (!options.comparator_name.empty()) {
    comparator = std::make_unique<NamedBytewise>(options.comparator_name);
    o.comparator = comparator.get();
  }
  // Set even when the caller gave no log function: with no logger at all RocksDB would create its
  // own LOG file in the database folder.
  o.info_log = std::make_shared<LogSink>(options.log_level, options.log);
  // From here on an empty optional leaves the library's default alone, while a present value is
  // passed on as it is, zero included.
  if (options.max_open_files) o.max_open_files = *options.max_open_files;
  if (options.max_background_jobs) o.max_background_jobs = *options.max_background_jobs;
  if (options.write_buffer_size) o.write_buffer_size = *options.write_buffer_size;
  if (options.max_write_buffer_number) o.max_write_buffer_number = *options.max_write_buffer_number;
  if (options.manifest_preallocation_size) o.manifest_preallocation_size = *options.manifest_preallocation_size;
  if (options.keep_log_file_num) o.keep_log_file_num = *options.keep_log_file_num;
  if (options.target_file_size_base) o.target_file_size_base = *options.target_file_size_base;
  if (options.max_bytes_for_level_base) o.max_bytes_for_level_base = *options.max_bytes_for_level_base;
  if (options.level0_file_num_compaction_trigger) {
    o.level0_file_num_compaction_trigger = *options.level0_file_num_compaction_trigger;
  }
  if (options.level0_slowdown_writes_trigger) o.level0_slowdown_writes_trigger = *options.level0_slowdown_writes_trigger;
  if (options.level0_stop_writes_trigger) o.level0_stop_writes_trigger = *options.level0_stop_writes_trigger;
  if (options.avoid_flush_during_shutdown) o.avoid_flush_during_shutdown = *options.avoid_flush_during_shutdown;
  if (options.blobs) {
    o.enable_blob_files = true;
    // With min_size 4096, a 4095-byte value stays beside its key and a 4096-byte one goes to a
    // blob file.
    o.min_blob_size = options.blobs->min_size;
    o.blob_file_size = options.blobs->file_size;
    o.enable_blob_garbage_collection = options.blobs->garbage_collection;
  }
  std::unique_ptr<rocksdb::Env> env;
  if (options.file_system) {
    // File operations go to the given layer, while threads and the clock still come from the
    // default environment.
    env = rocksdb::NewCompositeEnv(options.file_system);
    o.env = env.get();
  }
  if (options.concurrency == Concurrency::kPessimistic) {
    rocksdb::TransactionDBOptions txn_options;
    rocksdb::TransactionDB* db = nullptr;
    auto s = rocksdb::TransactionDB::Open(o, txn_options, dir, &db);
    if (!s.ok()) return From(s);
    *out = std::make_unique<RocksDb>(std::move(env), std::move(comparator), db, nullptr);
    return {};
  }
  rocksdb::OptimisticTransactionDB* db = nullptr;
  auto s = rocksdb::OptimisticTransactionDB::Open(o, dir, &db);
  if (!s.ok()) return From(s);
  *out = std::make_unique<RocksDb>(std::move(env), std::move(comparator), nullptr, db);
  return {};
}

const std::string& EngineName() {
  // Never freed, because the entry table keeps a pointer to its characters until the process ends.
  // For library version 7.8.3 the text is "RocksDB 7.8.3".
  static const std::string* name =
      new std::string("RocksDB " + std::to_string(ROCKSDB_MAJOR) + "." + std::to_string(ROCKSDB_MINOR) + "." +
                      std::to_string(ROCKSDB_PATCH));
  return *name;
}

}  // namespace
}  // namespace tavix::pkg::kvstore::engine

// C linkage keeps the symbol unmangled, so a lookup by the name in kEntry finds it.
extern "C" __attribute__((visibility("default"))) const tavix::pkg::kvstore::engine::Module* tavix_kv_module(void) {
  using tavix::pkg::kvstore::engine::Module;
  // The version and size fields are not set here: they take the defaults engine.h had when this
  // module was built. That is what lets the loader spot a module from another build by comparing
  // them with its own.
  static const Module kModule{.engine = tavix::pkg::kvstore::engine::EngineName().c_str(),
                              .open = &tavix::pkg::kvstore::engine::Open};
  return &kModule;
}
