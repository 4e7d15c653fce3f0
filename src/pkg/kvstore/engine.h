// The interface between the daemon and its embedded ordered key-value engine, RocksDB,
// which lives in a module of ours (tavix-drive-rocksdb.so, built from rocksmodule/): the
// daemon does not link the library, and loads the module at the first store it opens
// (pkg/kvstore/kvstore.h). This header is all the two sides share.
//
// The module and the daemon are built together by one compiler against one standard
// library, so the interface is plain C++ (abstract classes, std::string, std::function);
// the one symbol the module exports, tavix_kv_module(), returns an entry table whose
// version and sizes are checked before anything of it is used, so that a module left from
// another build is refused instead of called.
//
// What the engine answers is an Outcome: its code and the library's own text. The
// daemon's side turns it into its errors; the module carries no copy of the toolkit.
//
// Lifetimes are the library's: iterators and snapshots end before the database they came
// from, transactions before the database is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rocksdb {
class FileSystem;
}

namespace tavix::pkg::kvstore::engine {

// Raised whenever anything below changes.
inline constexpr std::uint32_t kAbi = 1;
// The entry point's name, for dlsym.
inline constexpr const char* kEntry = "tavix_kv_module";

enum class Code : std::uint8_t {
  kOk,
  kNotFound,      // the key is not held
  kBusy,          // another transaction changed the key (a conflict)
  kTimedOut,      // a lock another transaction holds was waited for as long as allowed
  kTryAgain,      // the transaction could not be checked against newer writes; run it again
  kNotSupported,  // the file layer cannot do it
  kFailed,        // anything else
};

// What a call answers: kOk, or a code and the library's text ("IO error: ...").
struct Outcome {
  Code code = Code::kOk;
  std::string message;
  [[nodiscard]] bool ok() const { return code == Code::kOk; }
};

enum class LogLevel : std::uint8_t { kDebug, kInfo, kWarn, kError, kFatal, kHeader };

// How transactions are checked against each other: with locks taken by their reads for
// update and writes (a conflicting writer waits for the key), or at commit (the later
// commit fails with kBusy or kTryAgain).
enum class Concurrency : std::uint8_t { kPessimistic, kOptimistic };

// How a database is opened. Every setting left empty keeps the library's default.
// Required: none (tuning values, each with its default).
struct Options {
  Concurrency concurrency = Concurrency::kPessimistic;
  bool create_if_missing = true;
  // The keys' order is bytewise; with a name, the database records it as its
  // comparator's and refuses to open files written under another name.
  std::string comparator_name;
  std::optional<int> max_open_files;
  std::optional<int> max_background_jobs;
  std::optional<std::uint64_t> write_buffer_size;
  std::optional<int> max_write_buffer_number;
  std::optional<std::uint64_t> manifest_preallocation_size;
  std::optional<std::size_t> keep_log_file_num;
  std::optional<std::uint64_t> target_file_size_base;
  std::optional<std::uint64_t> max_bytes_for_level_base;
  std::optional<int> level0_file_num_compaction_trigger;
  std::optional<int> level0_slowdown_writes_trigger;
  std::optional<int> level0_stop_writes_trigger;
  std::optional<bool> avoid_flush_during_shutdown;
  // Values of at least min_size go to blob files of file_size bytes.
  struct Blobs {
    std::uint64_t min_size = 0;
    std::uint64_t file_size = 0;
    bool garbage_collection = false;
  };
  std::optional<Blobs> blobs;
  // The library's log lines of log_level and above go to log, formatted; with no log
  // nothing is written (never a log file beside the data).
  LogLevel log_level = LogLevel::kHeader;
  std::function<void(LogLevel, const char* line)> log;
  // The file layer under the database, of the library the module links (for tests, which
  // link it too); the operating system's when empty.
  std::shared_ptr<rocksdb::FileSystem> file_system;
};

// A consistent view of the database, released when destroyed.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
};

// Ordered iteration over the keys, at a snapshot or through a transaction.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // To the first key at or after key.
  virtual void Seek(std::string_view key) = 0;
  [[nodiscard]] virtual bool Valid() const = 0;
  virtual void Next() = 0;
  // Valid until the next move.
  [[nodiscard]] virtual std::string_view key() const = 0;
  [[nodiscard]] virtual std::string_view value() const = 0;
  // Why iteration stopped, when not at the end.
  [[nodiscard]] virtual Outcome status() const = 0;
};

// Required: none (the arguments of one call).
struct TxnOptions {
  // The commit is on disk before it returns.
  bool sync = false;
  // The transaction takes a snapshot at its start, and its reads and iterators read at it
  // (with its own writes over it); without one they read the latest data.
  bool set_snapshot = false;
  // Milliseconds a pessimistic transaction waits for a key another one holds.
  std::optional<std::int64_t> lock_timeout_ms;
};

class Transaction {
 public:
  // Destroying a transaction that was neither committed nor rolled back drops it.
  virtual ~Transaction() = default;
  // The value of key, its own writes first; the key is checked (optimistic) or locked
  // (pessimistic) for the commit.
  [[nodiscard]] virtual Outcome GetForUpdate(std::string_view key, std::string* value) = 0;
  // Over its own writes and the data below them.
  [[nodiscard]] virtual std::unique_ptr<Iterator> NewIterator() = 0;
  [[nodiscard]] virtual Outcome Put(std::string_view key, std::string_view value) = 0;
  [[nodiscard]] virtual Outcome Delete(std::string_view key) = 0;
  [[nodiscard]] virtual Outcome Commit() = 0;
  [[nodiscard]] virtual Outcome Rollback() = 0;
};

// A blob file's bytes, and of them those no key refers to any more.
struct BlobFile {
  std::uint64_t total_bytes = 0;
  std::uint64_t garbage_bytes = 0;
};

class Db {
 public:
  // Closes the database when Close was not called.
  virtual ~Db() = default;
  [[nodiscard]] virtual std::unique_ptr<Snapshot> NewSnapshot() = 0;
  // At snapshot, or the latest data when it is null.
  [[nodiscard]] virtual Outcome Get(const Snapshot* snapshot, std::string_view key, std::string* value) = 0;
  [[nodiscard]] virtual std::unique_ptr<Iterator> NewIterator(const Snapshot* snapshot) = 0;
  [[nodiscard]] virtual std::unique_ptr<Transaction> BeginTransaction(const TxnOptions& options) = 0;
  // Flushes the write-ahead log to disk (kNotSupported when the file layer cannot while
  // writes go on).
  [[nodiscard]] virtual Outcome SyncWal() = 0;
  // Writes an empty batch, synced when `sync`: it flushes the log up to it.
  [[nodiscard]] virtual Outcome WriteEmpty(bool sync) = 0;
  [[nodiscard]] virtual std::vector<BlobFile> BlobFiles() = 0;
  // Compacts the whole key range, rewriting every blob file (garbage collection forced,
  // whatever the files' age).
  [[nodiscard]] virtual Outcome CompactAllCollectingBlobs() = 0;
  [[nodiscard]] virtual Outcome Close() = 0;
};

// The module's entry table.
struct Module {
  std::uint32_t abi = kAbi;
  std::uint32_t size = sizeof(Module);
  std::uint32_t options_size = sizeof(Options);
  // The library's name and version ("RocksDB 7.8.3").
  const char* engine = nullptr;
  // Opens (or makes, as options say) the database in dir.
  Outcome (*open)(const std::string& dir, const Options& options, std::unique_ptr<Db>* out) = nullptr;
};

}  // namespace tavix::pkg::kvstore::engine

extern "C" {
// The module's one exported symbol.
const tavix::pkg::kvstore::engine::Module* tavix_kv_module(void);
}
