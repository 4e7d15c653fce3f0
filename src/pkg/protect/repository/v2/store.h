// The index store of a chunk repository: an embedded ordered key-value store (RocksDB,
// through the engine's module: pkg/kvstore)
// with read-only snapshot transactions, read-write transactions whose reads see their own
// writes, ordered prefix iteration, and persistent counters leased in blocks.
//
// Every key and value of the repository lives here; the layouts are in keys.h. The store
// is safe for concurrent use; one transaction serves one caller at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace rocksdb {
class FileSystem;
}

namespace tavix::repository::v2 {

// A key that the store does not hold.
inline constexpr pellix::Sentinel kErrKeyNotFound{"key not found", pellix::Kind::kNotFound};
// A read-write transaction whose reads were changed by another one that committed first;
// nothing of it was applied and the caller may run it again.
inline constexpr pellix::Sentinel kErrTxnConflict{"transaction conflict, please retry", pellix::Kind::kConflict};
// An operation on a store or transaction that was already closed.
inline constexpr pellix::Sentinel kErrStoreClosed{"index store is closed", pellix::Kind::kInternal};

// Settings of the index store. The defaults are the repository's.
// Required: none (tuning values, each with its default).
struct StoreOptions {
  int background_jobs = 2;                          // background compaction workers
  std::uint64_t value_threshold = 2048;             // values of this size and larger go to blob files
  std::uint64_t value_log_file_size = 32ull << 20;  // blob file size
  std::uint32_t format_number = 0x4C00;             // recorded in the store; another number refuses to open
  std::uint64_t memtable_size = 64ull << 20;
  int memtables = 2;
  std::uint64_t base_table_size = 2ull << 20;
  std::uint64_t base_level_size = 10ull << 20;
  int level0_compaction_trigger = 5;
  int level0_stop_writes = 15;
  // Every commit (and so every counter lease) is on disk before Commit returns: callers
  // record what they stored elsewhere at once, so a commit lost to a power cut would
  // leave them naming objects the index no longer holds.
  bool sync_commits = true;
  // The file layer under the store, of the engine's library (tests); the operating
  // system's when empty.
  std::shared_ptr<rocksdb::FileSystem> file_system;
  // The engine's module; the daemon's own (pkg/kvstore DefaultModule()) when empty.
  std::string kv_module;
};

// Called per key of an iteration, in key order. The views stay valid only during the
// call. An error stops the iteration and is returned unchanged.
using VisitFunc = std::function<pellix::Status(std::string_view key, std::string_view value)>;

// A read-only view of one consistent snapshot.
class ReadTxn {
 public:
  virtual ~ReadTxn() = default;
  // The value of key; kErrKeyNotFound when it is missing.
  [[nodiscard]] virtual pellix::Result<std::string> Get(std::string_view key) = 0;
  // Visits every key that begins with prefix, in ascending byte order. With keys_only
  // the value passed is empty and blob values are not read.
  [[nodiscard]] virtual pellix::Status IteratePrefix(std::string_view prefix, bool keys_only,
                                                     const VisitFunc& visit) = 0;
};

// A read-write transaction: reads see its own earlier sets and deletes; nothing is
// visible to others until Commit. Reads made through Get are checked at commit: when
// another transaction changed one of those keys since this one began, Commit fails with
// kErrTxnConflict and applies nothing.
class Txn : public ReadTxn {
 public:
  [[nodiscard]] virtual pellix::Status Set(std::string_view key, std::string_view value) = 0;
  // Deleting a missing key is no error.
  [[nodiscard]] virtual pellix::Status Delete(std::string_view key) = 0;
  // Applies every change at once. A transaction is finished after Commit (whatever its
  // result) or Discard; later calls fail with kErrStoreClosed.
  [[nodiscard]] virtual pellix::Status Commit() = 0;
  // Drops every change; safe to call after Commit and more than once.
  virtual void Discard() = 0;
};

class Sequence;

class Store {
 public:
  virtual ~Store() = default;

  // A read-only snapshot transaction.
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<ReadTxn>> NewReadTxn() = 0;
  // A read-write transaction; the caller commits or discards it (destroying it discards).
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<Txn>> NewTxn() = 0;
  // A read-write transaction whose commit is applied without waiting for the disk: it is
  // durable only after a later SyncCommits returns (which then covers every commit made
  // before it). The default is an ordinary transaction.
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<Txn>> NewUnsyncedTxn() { return NewTxn(); }
  // Forces every commit made so far to disk, when the store's commits are synced at all
  // (StoreOptions::sync_commits); concurrent callers share the flush.
  [[nodiscard]] virtual pellix::Status SyncCommits() { return pellix::Ok(); }

  // Runs fn in a snapshot; fn's error is returned unchanged.
  [[nodiscard]] pellix::Status View(const std::function<pellix::Status(ReadTxn&)>& fn);
  // Runs fn in a read-write transaction and commits it when fn succeeds; fn's error is
  // returned unchanged and nothing is applied. fn runs once: a conflict is returned as
  // kErrTxnConflict.
  [[nodiscard]] pellix::Status Update(const std::function<pellix::Status(Txn&)>& fn);
  // Update in a transaction from NewUnsyncedTxn: the caller calls SyncCommits before it
  // treats the changes as kept.
  [[nodiscard]] pellix::Status UpdateUnsynced(const std::function<pellix::Status(Txn&)>& fn);

  // The counter kept under key, leasing `lease` numbers at a time (see Sequence).
  [[nodiscard]] pellix::Result<std::unique_ptr<Sequence>> GetSequence(std::string_view key, std::uint64_t lease);

  // Rewrites the value log when one of its files holds at least discard_ratio garbage;
  // false when no file qualified and nothing was rewritten.
  [[nodiscard]] virtual pellix::Result<bool> CollectValueLogGarbage(double discard_ratio) = 0;

  // Closes the store; transactions still open fail afterwards. Closing twice is a no-op.
  [[nodiscard]] virtual pellix::Status Close() = 0;
};

// Opens (creating when missing) the store in dir. A store written with another format
// number fails to open.
[[nodiscard]] pellix::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir,
                                                                 const StoreOptions& options = {});

// A persistent counter. Its key holds the first number not yet leased, as an unsigned
// 64-bit big-endian integer. Next hands out numbers one by one from the current lease;
// when the lease is used up (and on the first call) it reads the stored mark (0 when the
// key is missing) and stores mark + lease in one transaction. After a crash the rest of a
// lease is skipped. Release stores back the next number not yet handed out, but only when
// the stored mark still equals this lease's end. Safe for concurrent use.
class Sequence {
 public:
  Sequence(Store* store, std::string key, std::uint64_t lease);
  [[nodiscard]] pellix::Result<std::uint64_t> Next();
  [[nodiscard]] pellix::Status Release();
  const std::string& key() const { return key_; }

 private:
  friend class Store;
  [[nodiscard]] pellix::Status LeaseLocked();

  Store* store_;
  std::string key_;
  std::uint64_t lease_;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::uint64_t leased_ = 0;  // end of the current lease; next_ == leased_ means none left
  bool has_lease_ = false;
};

}  // namespace tavix::repository::v2
