// The photo backup index of a storage pool: one ordered key space in an embedded store
// (".photoBackup" in the pool's service folder) holding, per user and device, the backup
// folder's name, the time of the last folder scan, a record per backed-up file keyed by
// its index hash and path, and the device's preferences; per upload a marker of indexing
// still to do; per live photo its asset record. Databases written by earlier runs are
// read as they stand, so keys and value encodings never change.
//
//   "backup-folder:<user>:<device>"              folder name (raw bytes)
//   "file-hash.last-scan:<user>:<device>"        time (EncodeTime)
//   "file-hash:<user>:<device>:<hash>:<path>"    FileMetadata (typed record stream)
//   "preferences:<user>:<device>"                DevicePreferences (typed record stream)
//   "pending-index:<upload id>"                  PendingIndexEntry (JSON)
//   "asset:<asset id>"                           AssetValue (JSON)
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/photobackup/photobackup.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::photobackup {

// ---- The store ----

// The key asked for is not in the store.
inline constexpr pellix::Sentinel kKeyNotFound{"key not found", pellix::Kind::kNotFound};
// The transaction holds as much as one commit takes: commit it and go on in a new one.
inline constexpr pellix::Sentinel kTxnTooBig{"transaction too big"};
// The handle was closed.
inline constexpr pellix::Sentinel kStoreClosed{"database closed", pellix::Kind::kUnavailable};

// The file whose presence tells that a folder holds a store.
inline constexpr std::string_view kStoreMarkerFile = "CURRENT";

class Txn {
 public:
  virtual ~Txn() = default;
  // kKeyNotFound when missing.
  [[nodiscard]] virtual pellix::Result<std::string> Get(std::string_view key) = 0;
  // kTxnTooBig when the transaction is full; the key is then not set.
  [[nodiscard]] virtual pellix::Status Set(std::string_view key, std::string_view value) = 0;
  [[nodiscard]] virtual pellix::Status Delete(std::string_view key) = 0;
  // Keys beginning with `prefix`, in ascending byte order, from `start` (the prefix
  // itself when empty); `fn` returns false to stop. Sees this transaction's own writes
  // only in read-write transactions that have none pending (callers do not mix them).
  [[nodiscard]] virtual pellix::Status Scan(std::string_view prefix, std::string_view start,
                                            const std::function<bool(std::string_view key, std::string_view value)>& fn) = 0;
};

// One pool's open store. Transactions are serialised against each other where they
// conflict; a read-only transaction sees one consistent view.
class Store {
 public:
  virtual ~Store() = default;
  // Opens (and makes, when missing) the store in `dir`, logging to `log`, through the
  // key-value engine's module at `kv_module` (the daemon's own when empty: pkg/kvstore).
  [[nodiscard]] static pellix::Result<std::shared_ptr<Store>> Open(const std::string& dir,
                                                                   pellix::logger::LoggerPtr log,
                                                                   std::size_t max_txn_bytes,
                                                                   const std::string& kv_module = {});
  [[nodiscard]] virtual pellix::Status View(const std::function<pellix::Status(Txn&)>& fn) = 0;
  // Committed when fn succeeds, discarded otherwise.
  [[nodiscard]] virtual pellix::Status Update(const std::function<pellix::Status(Txn&)>& fn) = 0;
  // Runs op(txn, i) for i from 0 to n-1 in as few transactions as the size limit allows:
  // when op reports kTxnTooBig, the transaction is committed and op runs again for the
  // same i in a new one. Any other failure discards the open transaction; the batches
  // committed before it stay.
  [[nodiscard]] virtual pellix::Status UpdateEach(std::size_t n,
                                                  const std::function<pellix::Status(Txn&, std::size_t i)>& op) = 0;
  // Committed data to stable storage.
  [[nodiscard]] virtual pellix::Status Sync() = 0;
  [[nodiscard]] virtual pellix::Status Close() = 0;
  [[nodiscard]] virtual bool IsClosed() const = 0;
};

// ---- Records ----

struct FileMetadata {
  std::int64_t mtime = 0;        // Unix seconds
  std::int64_t size = 0;         // bytes
  std::int64_t create_time = 0;  // Unix seconds, 0 when unknown
  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// A file-hash record as callers handle it: the metadata and the key's hash and path.
struct FileHashEntry {
  FileMetadata meta;
  std::string path;  // below the backup folder, beginning with "/"
  std::string hash;
  friend bool operator==(const FileHashEntry&, const FileHashEntry&) = default;
};

struct BackupFolderEntry {
  std::string user_id;
  std::string device_id;
  std::string folder;
  friend bool operator==(const BackupFolderEntry&, const BackupFolderEntry&) = default;
};

struct PendingIndexEntry {
  std::string upload_id;
  std::string final_path;
  std::int64_t size = 0;
  std::string checksum;
  std::string local_id;
  std::string create_date;
  std::string asset_id;
  std::string asset_type;
  std::string asset_role;
  std::chrono::system_clock::time_point created_at{};  // written in the local zone
  std::int64_t attempts = 0;
  std::uint64_t inode = 0;
  std::int64_t panics = 0;
  std::string instance_id;
  friend bool operator==(const PendingIndexEntry&, const PendingIndexEntry&) = default;
};
// Every rule an entry must meet before it is stored or replayed; the first broken one
// is the error ("empty or too long upload id", ...), of kind invalid.
[[nodiscard]] pellix::Status Validate(const PendingIndexEntry& e);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PendingIndexEntry& e);
PendingIndexEntry tag_invoke(const boost::json::value_to_tag<PendingIndexEntry>&, const boost::json::value& v);
[[nodiscard]] std::string EncodePendingIndex(const PendingIndexEntry& e);
[[nodiscard]] pellix::Result<PendingIndexEntry> DecodePendingIndex(std::string_view json);

struct AssetValue {
  std::string type;
  std::string primary_path;
  std::vector<AssetResource> resources;  // "resources": null when empty
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AssetValue& a);
AssetValue tag_invoke(const boost::json::value_to_tag<AssetValue>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AssetResource& r);
AssetResource tag_invoke(const boost::json::value_to_tag<AssetResource>&, const boost::json::value& v);
[[nodiscard]] std::string EncodeAsset(const AssetValue& a);
[[nodiscard]] pellix::Result<AssetValue> DecodeAsset(std::string_view json);

// The typed record streams of FileMetadata and DevicePreferences (a type definition
// message, then a value message); readers take any type id the definition declares.
[[nodiscard]] std::string EncodeFileMetadata(const FileMetadata& m);
[[nodiscard]] pellix::Result<FileMetadata> DecodeFileMetadata(std::string_view bytes);
[[nodiscard]] std::string EncodeDevicePreferences(bool organize_enabled);
[[nodiscard]] pellix::Result<bool> DecodeDevicePreferences(std::string_view bytes);

// A point in time with the zone offset it was taken in (seconds east of UTC; `utc` marks
// a time kept in UTC itself, as distinct from a zone whose offset is 0).
struct ZonedTime {
  std::chrono::system_clock::time_point at{};
  int offset_seconds = 0;
  bool utc = false;
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};
[[nodiscard]] std::string EncodeTime(const ZonedTime& t);
[[nodiscard]] pellix::Result<ZonedTime> DecodeTime(std::string_view bytes);
// Now, in the console's local zone.
[[nodiscard]] ZonedTime LocalNow();

// ---- Keys ----

inline constexpr std::string_view kBackupFolderPrefix = "backup-folder:";
inline constexpr std::string_view kLastScanPrefix = "file-hash.last-scan:";
inline constexpr std::string_view kFileHashPrefix = "file-hash:";
inline constexpr std::string_view kPreferencesPrefix = "preferences:";
inline constexpr std::string_view kPendingIndexPrefix = "pending-index:";
inline constexpr std::string_view kAssetPrefix = "asset:";

[[nodiscard]] std::string DeviceKey(std::string_view prefix, std::string_view user_id, std::string_view device_id);
[[nodiscard]] std::string FileHashKey(std::string_view user_id, std::string_view device_id, std::string_view hash,
                                      std::string_view path);
[[nodiscard]] std::string AssetKey(std::string_view asset_id);
struct DeviceKeyParts {
  std::string user_id, device_id;
};
[[nodiscard]] DeviceKeyParts ParseDeviceKey(std::string_view prefix, std::string_view key);
struct FileHashKeyParts {
  std::string user_id, device_id, hash, path;
};
// Fewer than four parts: empty hash and path.
[[nodiscard]] FileHashKeyParts ParseFileHashKey(std::string_view key);

// ---- The pools' databases ----

// One page of a device's file-hash records.
struct FileHashPage {
  std::vector<FileHashEntry> entries;
  std::string next;  // continuation key; "" when the device's records are exhausted
};

inline constexpr std::size_t kFileHashPageSize = 101;
inline constexpr std::string_view kIndexDirName = ".photoBackup";

// The per-pool index databases, opened on first use after a space check, closed when a
// pool stops being ready, closed for good by CloseAll.
class IndexDB {
 public:
  // Required: quota, pool_provisioned (Check, when the index databases are made).
  struct Deps {
    pellix::logger::LoggerPtr logger;  // absent: nothing is logged
    std::shared_ptr<tvdc::quota::Source> quota;  // the pools' free space, checked before an open
    std::function<bool(const std::string& pool_id)> pool_provisioned;  // only a provisioned pool's is opened
    std::size_t max_txn_bytes = 32 << 20;
    // du -s --block-size=1 [--apparent-size] <path>; absent: the du program (a test seam).
    std::function<pellix::Result<std::int64_t>(const pellix::Context&, const std::string& path, bool apparent)> du;

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("photobackup::IndexDB::Deps", {PX_MEMBER(quota), PX_MEMBER(pool_provisioned)});
    }
  };
  explicit IndexDB(Deps deps);

  // The pool's index folder (".photoBackup" in its service folder).
  [[nodiscard]] static std::string Dir(const std::string& pool_id);

  [[nodiscard]] pellix::Result<std::shared_ptr<Store>> Open(const pellix::Context& ctx, const std::string& pool_id);
  [[nodiscard]] pellix::Status Close(const std::string& pool_id);
  [[nodiscard]] pellix::Status CloseAll();
  [[nodiscard]] pellix::Result<bool> Has(const std::string& pool_id) const;
  [[nodiscard]] pellix::Status CheckStorageBeforeOpen(const pellix::Context& ctx, const std::string& dir,
                                                      const std::string& pool_id);
  [[nodiscard]] bool IsOpen(const std::string& pool_id) const;

  // Record operations; each opens the pool's database first.
  [[nodiscard]] pellix::Result<std::string> GetBackupFolder(const pellix::Context& ctx, const std::string& user_id,
                                                            const std::string& pool_id, const std::string& device_id);
  [[nodiscard]] pellix::Status SetBackupFolder(const pellix::Context& ctx, const std::string& user_id,
                                               const std::string& pool_id, const std::string& device_id,
                                               const std::string& folder);
  [[nodiscard]] pellix::Status UnsetBackupFolder(const pellix::Context& ctx, const std::string& user_id,
                                                 const std::string& pool_id, const std::string& device_id);
  [[nodiscard]] pellix::Result<std::vector<BackupFolderEntry>> ListBackupFolder(const pellix::Context& ctx,
                                                                                const std::string& pool_id);
  [[nodiscard]] pellix::Result<ZonedTime> GetLastScan(const pellix::Context& ctx, const std::string& user_id,
                                                      const std::string& pool_id, const std::string& device_id);
  [[nodiscard]] pellix::Status SetLastScan(const pellix::Context& ctx, const std::string& user_id,
                                           const std::string& pool_id, const std::string& device_id,
                                           const ZonedTime& t);
  [[nodiscard]] pellix::Result<FileHashPage> ScanFileHash(const pellix::Context& ctx, const std::string& user_id,
                                                          const std::string& pool_id, const std::string& device_id,
                                                          const std::string& continuation);
  [[nodiscard]] pellix::Status AddFileHash(const pellix::Context& ctx, const std::string& user_id,
                                           const std::string& pool_id, const std::string& device_id,
                                           const std::vector<FileHashEntry>& entries);
  [[nodiscard]] pellix::Status DeleteFileHash(const pellix::Context& ctx, const std::string& user_id,
                                              const std::string& pool_id, const std::string& device_id,
                                              const std::vector<FileHashEntry>& entries);
  [[nodiscard]] pellix::Result<std::vector<FileHashEntry>> GetFileHash(const pellix::Context& ctx,
                                                                       const std::string& user_id,
                                                                       const std::string& pool_id,
                                                                       const std::string& device_id,
                                                                       const std::vector<std::string>& hashes);
  [[nodiscard]] pellix::Result<bool> GetDevicePreferences(const pellix::Context& ctx, const std::string& user_id,
                                                          const std::string& pool_id, const std::string& device_id);
  [[nodiscard]] pellix::Status SetDevicePreferences(const pellix::Context& ctx, const std::string& user_id,
                                                    const std::string& pool_id, const std::string& device_id,
                                                    bool organize_enabled);
  [[nodiscard]] pellix::Status SetPendingIndex(const pellix::Context& ctx, const std::string& pool_id,
                                               const PendingIndexEntry& e);
  struct PendingList {
    std::vector<PendingIndexEntry> valid;
    std::vector<std::string> invalid;  // upload ids
  };
  [[nodiscard]] pellix::Result<PendingList> ListPendingIndex(const pellix::Context& ctx, const std::string& pool_id);
  [[nodiscard]] pellix::Status DeletePendingIndex(const pellix::Context& ctx, const std::string& pool_id,
                                                  const std::string& upload_id);
  [[nodiscard]] pellix::Result<bool> UpdatePendingIndexIfExists(const pellix::Context& ctx,
                                                                const std::string& pool_id,
                                                                const PendingIndexEntry& e);
  [[nodiscard]] pellix::Status CommitUploadIndex(const pellix::Context& ctx, const std::string& pool_id,
                                                 const std::string& user_id,
                                                 const std::vector<std::string>& device_ids,
                                                 const FileMetadata& meta, const std::string& path,
                                                 const std::string& hash, const std::string& upload_id);

 private:
  [[nodiscard]] pellix::Status CloseLocked(const std::string& pool_id);

  Deps d_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex lifecycle_mu_;  // serialises every open and close
  mutable std::mutex pool_mu_;       // guards pools_ (the fast path of Open)
  std::map<std::string, std::shared_ptr<Store>> pools_;
};

// Asset records on an open store.
[[nodiscard]] pellix::Status PutAsset(Store& store, const std::string& asset_id, const AssetValue& value);
// kMediaAssetNotFound when there is none.
[[nodiscard]] pellix::Result<AssetValue> GetAsset(Store& store, const std::string& asset_id);

}  // namespace tavix::photobackup
