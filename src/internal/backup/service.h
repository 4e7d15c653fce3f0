// The daemon's configuration backup service: the framework hands it the console's backup
// and restore requests. A backup asks each record service for its section, writes
// "config.json" and adds an entry to every pool's history; a restore hands each section
// back to its record service, in one transaction while the console is being set up, or in
// a must-succeed transaction followed by one best-effort transaction per record service on
// a console that is set up; the outcome of every restore is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/backup/backup.h"
#include "internal/backup/data/data.h"
#include "internal/backup/document.h"
#include "pellix/database/database.h"
#include "pellix/database/migrator.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::backup {

inline constexpr pellix::Sentinel kUnsupportedVersion{"unsupported version", pellix::Kind::kInvalid};
// A document written by a newer schema than this daemon's: its rows may not fit.
inline constexpr pellix::Sentinel kUnsupportedMigrationVersion{"unsupported migration version", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNoRestoreRecord{"no restore record", pellix::Kind::kNotFound};

using PostRestoreFunc = std::function<void()>;

class ResultSaver {
 public:
  virtual ~ResultSaver() = default;
  [[nodiscard]] virtual pellix::Status SaveRestoreResult(const pellix::Error* err) = 0;
};

class ResultChecker {
 public:
  virtual ~ResultChecker() = default;
  // The newest outcome; true with kNoRestoreRecord when there is none.
  [[nodiscard]] virtual std::pair<bool, std::optional<pellix::Error>> IsLastRestoreSuccess() = 0;
};

// Stores restore outcomes in system_restore_results; a partial restore is a success
// carrying the message "partial restore".
class ResultManager final : public ResultSaver, public ResultChecker {
 public:
  ResultManager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db)
      : log_(std::move(log)), db_(std::move(db)) {}
  [[nodiscard]] pellix::Status SaveRestoreResult(const pellix::Error* err) override;
  [[nodiscard]] std::pair<bool, std::optional<pellix::Error>> IsLastRestoreSuccess() override;

 private:
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
};

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  virtual std::string AppVersion() = 0;
  virtual std::string ConsoleDeviceID() = 0;
  virtual std::string ConsoleModel() = 0;
  virtual std::string ConsoleName() = 0;
  virtual std::string FirmwareVersion() = 0;
  virtual std::string HardwareID() = 0;
  virtual std::string MAC() = 0;
};

class StorageInfoProvider {
 public:
  virtual ~StorageInfoProvider() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> GetPoolIDs() = 0;
};

// Pool ids from a function; none when it is absent.
class StoragePoolProvider final : public StorageInfoProvider {
 public:
  explicit StoragePoolProvider(std::function<pellix::Result<std::vector<std::string>>()> fn) : fn_(std::move(fn)) {}
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetPoolIDs() override;

 private:
  std::function<pellix::Result<std::vector<std::string>>()> fn_;
};

// Required: db, is_setup, result_saver, apply_staging, metadata_provider,
// storage_info_provider (Check, when the service is made).
struct ServiceOptions {
  pellix::logger::LoggerPtr logger;  // null: nothing is logged
  std::shared_ptr<pellix::database::Service> db;
  // The schema's migrator; null where the daemon runs without one: no migration after a
  // restore.
  std::shared_ptr<pellix::database::Migrator> migrator;
  std::function<bool()> is_setup;  // whether the console is set up
  std::shared_ptr<ResultSaver> result_saver;
  std::uint64_t migration_version = 0;  // 0: the document's version is not compared
  std::function<pellix::Status()> apply_staging;  // the staging migrations, after a restore
  std::shared_ptr<MetadataProvider> metadata_provider;
  std::shared_ptr<StorageInfoProvider> storage_info_provider;
  // The service folder of a pool; the shared path helper when empty (a test seam).
  std::function<std::string(const std::string&)> service_dir;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("backup::ServiceOptions",
                                  {PX_MEMBER(db), PX_MEMBER(is_setup), PX_MEMBER(result_saver), PX_MEMBER(apply_staging),
                                   PX_MEMBER(metadata_provider), PX_MEMBER(storage_info_provider)});
  }
};

class ConfigBackupService final : public brevane::backup::Service {
 public:
  explicit ConfigBackupService(ServiceOptions options);

  // Filled during start-up only.
  void Append(std::vector<std::shared_ptr<data::Service>> services);
  void AppendPostRestore(std::vector<PostRestoreFunc> steps);

  [[nodiscard]] pellix::Status Backup(const brevane::backup::BackupOption& option) override;
  [[nodiscard]] static bool IsSupported(const ::tavix::backup::Backup& doc) { return doc.version == 1; }
  void PostRestore(const brevane::backup::RestoreOption& option) override;
  [[nodiscard]] pellix::Status Restore(const brevane::backup::RestoreOption& option) override;

 private:
  [[nodiscard]] pellix::Status RestoreOutcome(const brevane::backup::RestoreOption& option);
  [[nodiscard]] pellix::Status RestoreInOneTransaction(const brevane::backup::RestoreOption& option, const ::tavix::backup::Backup& doc,
                                                       bool must_succeed_phase);
  [[nodiscard]] bool RestoreBestEffort(const brevane::backup::RestoreOption& option, const ::tavix::backup::Backup& doc);
  void WriteDiskMetadata(std::chrono::system_clock::time_point timestamp, const std::string& dir);

  ServiceOptions o_;
  std::vector<std::shared_ptr<data::Service>> services_;
  std::vector<PostRestoreFunc> post_restore_;
};

}  // namespace tavix::backup
