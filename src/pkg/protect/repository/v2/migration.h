// Encryption migration: when a task's encryption is switched on or off, the repository
// first gets the new encryptor (or none) so new chunks take the new form, then this
// worker rewrites every sealed pack that still holds records in the old form, verifies
// that every pack is in the target form and records the outcome. Progress is kept in the
// index store (MigrationState) so an interrupted migration is shown and resumed; the
// audits tell which form the stored data is in.
//
// A pack is rewritten beside itself as PACK.migration-tmp (0600), sealed, flushed and
// renamed over the pack under the repository's write lock. Only the encryption layer of
// each stored payload changes: chunk ids, their order and the index stay as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/reaper.h"
#include "repository.h"

namespace tavix::repository::v2 {

inline constexpr pellix::Sentinel kErrMigrationRunning{"migration already running", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrMigrationNoEncryptor{"encryptor required for migration", pellix::Kind::kInvalid};

// Every sealed pack: the packs that a chunk index entry points to and that have no
// active pack record, in no fixed order.
[[nodiscard]] pellix::Result<std::vector<std::uint64_t>> EnumerateSealedPackIDs(Repository& repo);
// True when a record of the pack is not in the target form (also, with the error, when a
// record cannot be read).
[[nodiscard]] std::pair<bool, std::optional<pellix::Error>> NeedsMigration(Repository& repo, std::uint64_t pack_id,
                                                                           bool target_encrypted);
// Rewrites one pack with every record in the target form, under the repository's write
// lock. A pack already in the target form is rewritten too (its payloads unchanged);
// cancellation leaves the pack as it was.
[[nodiscard]] pellix::Status MigratePack(Repository& repo, const pellix::Context& ctx, std::uint64_t pack_id,
                                         bool target_encrypted, const Encryptor& encryptor);

class MigrationWorker final : public MigrationWorkerHandle {
 public:
  MigrationWorker(Repository* repo, pellix::logger::LoggerPtr logger);
  ~MigrationWorker() override;

  [[nodiscard]] pellix::Status Start(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor) override;
  // Cancels a running migration and waits for its task (not when called from one of its
  // callbacks); the persisted state stays as it was (normally "inProgress").
  void Stop() override;
  bool IsRunning() const override;
  void SetOnComplete(MigrationCompleteCallback cb) override;
  void SetOnProgress(MigrationProgressCallback cb) override;
  void SetOnFailed(MigrationFailedCallback cb) override;

  // The persisted state, as Repository::GetMigrationStatus.
  [[nodiscard]] pellix::Result<std::optional<MigrationState>> GetStatus() const;

 private:
  void Run(pellix::Context ctx);
  [[nodiscard]] pellix::Result<std::vector<std::uint64_t>> InitializeMigration();
  [[nodiscard]] pellix::Result<std::vector<std::uint64_t>> SelectPacksNeedingMigration();
  [[nodiscard]] pellix::Status VerifyAllPacksAligned(const pellix::Context& ctx);
  void NotifyProgress(const MigrationState& state);
  void SetCompleted();
  void SetFailed(const std::string& message);

  Repository* repo_;
  pellix::logger::LoggerPtr logger_;
  mutable std::mutex mu_;  // running_, the callbacks, the target, the encryptor, cancel_
  std::shared_ptr<const Encryptor> encryptor_;
  bool target_encrypted_ = false;
  bool running_ = false;
  pellix::CancelFunc cancel_;
  std::thread::id task_thread_;  // the running migration task's thread
  MigrationCompleteCallback on_complete_;
  MigrationProgressCallback on_progress_;
  MigrationFailedCallback on_failed_;
  pellix::thread::Reaper tasks_;  // the migration task (one at a time)
};

// The builder the repository uses at open (a worker that is not started).
[[nodiscard]] std::unique_ptr<MigrationWorkerHandle> NewMigrationWorker(Repository* repo, pellix::logger::LoggerPtr logger);

}  // namespace tavix::repository::v2
