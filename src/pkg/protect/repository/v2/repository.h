// The chunk repository: a local, deduplicating, content-addressed object store kept in
// one directory (config.json, the index store in index/, pack files in packs/). Holds
// the configuration file, OpenRepository (defaults, directories, the index store, the
// three id sequences, the pack writer manager, the background workers), the bucket
// operations of the repository, the encryptor swap, sealing every active pack and Close.
//
// Locks, always taken in this order: the writer slots (4, held by the writer manager),
// writeMu (index commits of stores, copies, compaction, migration), encryptorMu. The
// offsets cache has a lock of its own, never held with the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bucket.h"
#include "chunking.h"
#include "commit_group.h"
#include "index.h"
#include "keys.h"
#include "pack.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "store.h"
#include "twoqueue_cache.h"
#include "writer_manager.h"

namespace tavix::repository::v2 {

inline constexpr pellix::Sentinel kErrBucketNotFound{"bucket not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrBucketAlreadyExists{"bucket already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrInvalidBucketName{"invalid bucket name", pellix::Kind::kInvalid};
// An operation whose background worker this build does not run.
inline constexpr pellix::Sentinel kErrWorkerUnavailable{"repository worker unavailable", pellix::Kind::kUnavailable};

inline constexpr std::string_view kConfigMagic = "v2-repository";
inline constexpr int kConfigVersion = 1;
inline constexpr std::string_view kDefaultChunkerAlgorithm = "fastcdc-v1.0.0";
inline constexpr std::string_view kDefaultCompression = "lz4";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kIndexDirName = "index";
inline constexpr std::string_view kPacksDirName = "packs";
inline constexpr std::string_view kCompactTmpSuffix = ".compact-tmp";
inline constexpr std::string_view kMigrationTmpSuffix = ".migration-tmp";

inline constexpr std::uint64_t kMaxPackSize = 536870912;  // 512 MiB
inline constexpr int kMaxChunksPerPack = 2048;
inline constexpr std::size_t kOffsetsCacheSize = 64;
inline constexpr double kOffsetsCacheRecentRatio = 0.25;
inline constexpr double kOffsetsCacheGhostRatio = 0.5;
inline constexpr std::chrono::minutes kCompactionInterval{5};
inline constexpr int kCompactionMaxPacksPerCycle = 10;

// The repository configuration, config.json.
struct Config {
  std::string magic;
  int version = 0;
  std::string chunker_algorithm;
  std::string compression;

  // "invalid config magic: %s", then "unsupported config version: %d".
  [[nodiscard]] pellix::Status Validate() const;
};

// The four keys in order, each on a line of its own indented by two spaces, no line
// break after the closing brace.
[[nodiscard]] std::string EncodeConfig(const Config& config);
// Reads the four keys and validates.
[[nodiscard]] pellix::Result<Config> DecodeConfig(std::string_view json);

// A bucket as listed.
struct BucketInfo {
  std::string name;
  std::uint32_t bucket_id = 0;
  std::chrono::sys_seconds created_at{};
};

// Which form the stored data is in (the audits of the encryption migration).
enum class DiskEncryptionState : int { kEmpty = 0, kPlaintext = 1, kEncrypted = 2 };
// "empty", "plaintext", "encrypted"; "empty" for any other value.
std::string_view String(DiskEncryptionState s);

// Callbacks of the encryption migration.
using MigrationCompleteCallback = std::function<void(bool target_encrypted)>;
using MigrationProgressCallback =
    std::function<void(double progress, std::string_view status, bool target_encrypted, std::int64_t eta_seconds)>;
using MigrationFailedCallback = std::function<void(bool target_encrypted, std::string_view message)>;

// The compaction worker as the repository drives it.
class CompactionWorkerHandle {
 public:
  virtual ~CompactionWorkerHandle() = default;
  // Wakes the worker without waiting.
  virtual void Trigger() = 0;
  // Stops the worker and waits for it.
  virtual void Stop() = 0;
};

// The encryption migration worker as the repository drives it.
class MigrationWorkerHandle {
 public:
  virtual ~MigrationWorkerHandle() = default;
  [[nodiscard]] virtual pellix::Status Start(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor) = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
  virtual void SetOnComplete(MigrationCompleteCallback cb) = 0;
  virtual void SetOnProgress(MigrationProgressCallback cb) = 0;
  virtual void SetOnFailed(MigrationFailedCallback cb) = 0;
};

class Repository;
// Builders of the background workers, set once at start-up by the packages that
// implement them; a repository opened while one is unset runs without that worker.
using CompactionWorkerBuilder = std::function<std::unique_ptr<CompactionWorkerHandle>(
    Repository* repo, pellix::logger::LoggerPtr logger, std::chrono::nanoseconds interval, int max_packs)>;
using MigrationWorkerBuilder =
    std::function<std::unique_ptr<MigrationWorkerHandle>(Repository* repo, pellix::logger::LoggerPtr logger)>;
void SetCompactionWorkerBuilder(CompactionWorkerBuilder builder);
void SetMigrationWorkerBuilder(MigrationWorkerBuilder builder);

// The shared per-object chunk offset tables of the seekable reader, by content key.
struct ObjectOffsets;
using OffsetsCache = TwoQueueCache<std::string, std::shared_ptr<ObjectOffsets>>;

class Repository {
 public:
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // GetBucket; when missing, CreateBucket and GetBucket again.
  [[nodiscard]] pellix::Result<v2::Bucket> Bucket(const pellix::Context& ctx, std::string_view name);
  [[nodiscard]] pellix::Result<v2::Bucket> GetBucket(const pellix::Context& ctx, std::string_view name);
  [[nodiscard]] pellix::Status CreateBucket(const pellix::Context& ctx, std::string_view name);
  [[nodiscard]] pellix::Result<bool> BucketExists(const pellix::Context& ctx, std::string_view name);
  [[nodiscard]] pellix::Result<std::vector<BucketInfo>> ListBuckets(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status DeleteBucket(const pellix::Context& ctx, std::string_view name);

  // A writer holding one writer slot until it is closed.
  [[nodiscard]] pellix::Result<std::unique_ptr<PackWriter>> GetChunkWriter(const pellix::Context& ctx);

  // Waits for every writer, then replaces the encryptor (null: new chunks in plaintext).
  void SetEncryptor(std::shared_ptr<const Encryptor> encryptor);
  std::shared_ptr<const Encryptor> GetEncryptor() const;

  using SealResult = PackWriterManager::SealResult;
  SealResult SealAllActivePacks();

  void TriggerCompaction();
  [[nodiscard]] pellix::Status StartEncryptionMigration(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor);
  void StopEncryptionMigration();
  bool IsMigrationRunning() const;
  void SetMigrationCompleteCallback(MigrationCompleteCallback cb);
  void SetMigrationProgressCallback(MigrationProgressCallback cb);
  void SetMigrationFailedCallback(MigrationFailedCallback cb);
  // The latest migration's persisted state; none when there never was one.
  [[nodiscard]] pellix::Result<std::optional<MigrationState>> GetMigrationStatus() const;
  [[nodiscard]] pellix::Status SaveMigrationState(const MigrationState& state) const;
  [[nodiscard]] pellix::Result<std::optional<MigrationState>> LoadMigrationState() const;
  // Every sealed pack (the target is not looked at).
  [[nodiscard]] pellix::Result<std::vector<std::uint64_t>> SelectPacksForMigration(bool target_encrypted);
  // The first record of the first sealed pack that has one decides.
  [[nodiscard]] pellix::Result<DiskEncryptionState> AuditEncryptionState();
  // "encrypted" at the first encrypted record of any sealed pack, else "plaintext".
  [[nodiscard]] pellix::Result<DiskEncryptionState> AuditEncryptionStateExhaustive();
  [[nodiscard]] pellix::Result<bool> HasAnyEncryptedChunk();

  // Stops the workers, closes the writer manager and the index, releases the sequences
  // and closes the store; every step runs. "close errors: %v" lists the failures.
  [[nodiscard]] pellix::Status Close();

  // Collaborators for the other parts of the repository (objects, readers, workers).
  const std::filesystem::path& repo_path() const { return repo_path_; }
  const std::filesystem::path& packs_dir() const { return packs_dir_; }
  const PackPath& pack_path() const { return pack_path_; }
  Store* db() const { return db_.get(); }
  Index* index() const { return index_.get(); }
  PackWriterManager* writer_manager() const { return writer_manager_.get(); }
  std::uint64_t max_pack_size() const { return max_pack_size_; }
  int max_chunks_per_pack() const { return max_chunks_per_pack_; }
  ChunkerFactory* chunker_factory() const { return chunker_factory_.get(); }
  CompressorFactory* compressor_factory() const { return compressor_factory_.get(); }
  // The shared compressor of the read paths (Decompress only).
  std::shared_ptr<const Compressor> compressor() const { return compressor_; }
  const Config& config() const { return config_; }
  Sequence* pack_id_seq() const { return pack_id_seq_.get(); }
  Sequence* bucket_id_seq() const { return bucket_id_seq_.get(); }
  Sequence* release_seq() const { return release_seq_.get(); }
  std::mutex& write_mu() { return write_mu_; }
  // The index commits of stores, gathered while one runs (takes write_mu itself).
  CommitGroup& commits() { return *commits_; }
  const pellix::logger::LoggerPtr& logger() const { return logger_; }
  OffsetsCache& offsets() { return offsets_; }
  std::mutex& offsets_mu() { return offsets_mu_; }

 private:
  friend pellix::Result<std::unique_ptr<Repository>> OpenRepository(const std::filesystem::path&,
                                                                    std::shared_ptr<ChunkerFactory>,
                                                                    std::shared_ptr<CompressorFactory>,
                                                                    std::shared_ptr<const Encryptor>,
                                                                    pellix::logger::LoggerPtr, const StoreOptions&);
  Repository() = default;
  [[nodiscard]] pellix::Result<std::uint32_t> GetBucketID(std::string_view name);
  // Removes what a rewrite (migration or compaction) stopped by a crash left beside its
  // pack; no rewrite runs while the repository opens.
  void CleanupStaleTempFiles();

  std::filesystem::path repo_path_;
  std::filesystem::path packs_dir_;
  PackPath pack_path_{std::filesystem::path{}};
  std::unique_ptr<Store> db_;
  std::unique_ptr<Index> index_;
  std::unique_ptr<PackWriterManager> writer_manager_;
  std::uint64_t max_pack_size_ = kMaxPackSize;
  int max_chunks_per_pack_ = kMaxChunksPerPack;
  std::shared_ptr<ChunkerFactory> chunker_factory_;
  std::shared_ptr<CompressorFactory> compressor_factory_;
  std::shared_ptr<const Compressor> compressor_;
  std::shared_ptr<const Encryptor> encryptor_;
  Config config_;
  std::unique_ptr<Sequence> pack_id_seq_;
  std::unique_ptr<Sequence> bucket_id_seq_;
  std::mutex write_mu_;
  std::unique_ptr<CommitGroup> commits_;
  std::unique_ptr<CompactionWorkerHandle> compaction_worker_;
  std::unique_ptr<MigrationWorkerHandle> migration_worker_;
  pellix::logger::LoggerPtr logger_;
  mutable std::shared_mutex encryptor_mu_;
  OffsetsCache offsets_;
  std::mutex offsets_mu_;
  std::unique_ptr<Sequence> release_seq_;
  bool closed_ = false;
};

// Opens (creating when missing) the repository at path. Absent collaborators: the
// tiered chunker factory, the LZ4 factory at level 0, no encryptor (plaintext), a
// logger with the topic "repository". store_options are those of the index store.
[[nodiscard]] pellix::Result<std::unique_ptr<Repository>> OpenRepository(
    const std::filesystem::path& path, std::shared_ptr<ChunkerFactory> chunker_factory = nullptr,
    std::shared_ptr<CompressorFactory> compressor_factory = nullptr,
    std::shared_ptr<const Encryptor> encryptor = nullptr, pellix::logger::LoggerPtr logger = nullptr,
    const StoreOptions& store_options = {});

}  // namespace tavix::repository::v2
