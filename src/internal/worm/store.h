// The retention (WORM) ledger of shared drives: which files are locked and until when,
// which folders hold locked files beneath them, and which changed files wait for their
// automatic lock. This store is the only code that reads or writes `worm_files`,
// `worm_ancestors` and `worm_pending`.
//
// A file is locked at an instant t when its row exists and its expiry is absent or later
// than t; an expiry equal to t counts as expired. `LockedAt` is that rule, and every query
// below applies it in SQL. Lists travel as bound arrays; list operations bound their
// statements (512 keys or rows, 500 in RemoveMany, 2000 ancestor rows) and page by key.
// Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/worm.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"

namespace tavix::worm {

using model::Time;
using model::Uuid;

// Whether a ledger row locks its file at `now` (an expiry equal to now does not).
[[nodiscard]] bool LockedAt(const std::optional<Time>& expires_at, Time now);

// One file to record as locked, with the inodes of the folders above it.
struct LockRow {
  model::WormFile file;
  std::vector<std::int64_t> ancestors;
};

// Keeps the first place of every (drive, inode) with the values of its last appearance.
[[nodiscard]] std::vector<LockRow> DedupLockRows(std::vector<LockRow> rows);
[[nodiscard]] std::vector<model::WormPending> DedupPending(std::vector<model::WormPending> rows);

// The pending deadline of a file last changed at `ref`: ref plus the lock delay, ref plus
// 60 seconds for an immediate lock, `now` without a setting.
[[nodiscard]] Time PendingDeadline(const std::optional<model::AutoWriteLock>& setting, Time ref, Time now);

class Store {
 public:
  // With `reads`, the drives' retention settings (DriveConfigsByID, DriveConfigsByName)
  // are read through it: the shared drives' table is one the database announces every
  // change of, so a kept answer holds until the next change (a listing reads them for
  // every page).
  explicit Store(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<pellix::database::ReadCache> reads = nullptr)
      : db_(std::move(db)), reads_(std::move(reads)) {}

  // Locks.
  [[nodiscard]] pellix::Status Lock(const pellix::Context& ctx, const model::WormFile& file,
                                    const std::vector<std::int64_t>& ancestors);
  // Rows of one drive, in chunks of 512, each chunk one transaction; the first failing
  // chunk ends the call and the chunks before it stay.
  [[nodiscard]] pellix::Status LockBatch(const pellix::Context& ctx, std::vector<LockRow> rows);
  [[nodiscard]] pellix::Status ExtendRetention(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino,
                                               const std::optional<Time>& expires_at);
  [[nodiscard]] pellix::Status SetLockStatus(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino,
                                             const std::string& status);
  [[nodiscard]] pellix::Status Remove(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino);
  [[nodiscard]] pellix::Status RemoveMany(const pellix::Context& ctx, const Uuid& drive,
                                          const std::vector<std::int64_t>& inos);

  [[nodiscard]] pellix::Result<std::optional<model::WormFile>> Get(const pellix::Context& ctx, const Uuid& drive,
                                                                   std::int64_t ino);
  [[nodiscard]] pellix::Result<std::map<std::int64_t, model::WormFile>> FilesByInos(
      const pellix::Context& ctx, const Uuid& drive, const std::vector<std::int64_t>& inos);
  [[nodiscard]] pellix::Result<std::int64_t> CountLocked(const pellix::Context& ctx, const Uuid& drive);
  [[nodiscard]] pellix::Result<std::vector<std::int64_t>> LockedInosPage(const pellix::Context& ctx, const Uuid& drive,
                                                                         std::int64_t after, int limit);
  // Rows whose expiry lies in (from, to].
  [[nodiscard]] pellix::Result<std::vector<model::WormFile>> ExpiredBetween(const pellix::Context& ctx, const Uuid& drive,
                                                                            Time from, Time to);
  [[nodiscard]] pellix::Result<bool> ContainsLockedDrive(const pellix::Context& ctx, const Uuid& drive, Time now);
  [[nodiscard]] pellix::Result<std::map<Uuid, bool>> ContainsLockedDrives(const pellix::Context& ctx,
                                                                          const std::vector<Uuid>& drives, Time now);
  [[nodiscard]] pellix::Result<bool> ContainsLockedDir(const pellix::Context& ctx, const Uuid& drive, std::int64_t dir_ino,
                                                       Time now);
  [[nodiscard]] pellix::Result<std::map<std::int64_t, bool>> ContainsLockedDirs(const pellix::Context& ctx, const Uuid& drive,
                                                                                const std::vector<std::int64_t>& dir_inos,
                                                                                Time now);

  // The automatic-lock queue.
  [[nodiscard]] pellix::Status UpsertPending(const pellix::Context& ctx, const model::WormPending& row);
  [[nodiscard]] pellix::Status UpsertPendingBatch(const pellix::Context& ctx, std::vector<model::WormPending> rows);
  // Up to 512 due rows in (deadline, ino) order; After continues behind `last`.
  [[nodiscard]] pellix::Result<std::vector<model::WormPending>> DuePending(const pellix::Context& ctx, const Uuid& drive,
                                                                           Time now);
  [[nodiscard]] pellix::Result<std::vector<model::WormPending>> DuePendingAfter(const pellix::Context& ctx,
                                                                                const Uuid& drive, Time now,
                                                                                const model::WormPending& last);
  [[nodiscard]] pellix::Status DeletePending(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino);
  [[nodiscard]] pellix::Status DeletePendingByInos(const pellix::Context& ctx, const Uuid& drive,
                                                   const std::vector<std::int64_t>& inos);
  [[nodiscard]] pellix::Status DeletePendingByPaths(const pellix::Context& ctx, const Uuid& drive,
                                                    const std::vector<std::string>& paths);
  [[nodiscard]] pellix::Status PurgePending(const pellix::Context& ctx, const Uuid& drive);
  [[nodiscard]] pellix::Status RecomputePendingDeadlines(const pellix::Context& ctx, const Uuid& drive,
                                                         const std::optional<model::AutoWriteLock>& setting);
  [[nodiscard]] pellix::Result<std::vector<model::WormPending>> PendingPage(const pellix::Context& ctx, const Uuid& drive,
                                                                            std::int64_t after, int limit);

  // Retention settings of active and deactivated shared drives; an empty list gives all.
  [[nodiscard]] pellix::Result<std::map<std::string, model::WormDriveConfig>> DriveConfigsByID(
      const pellix::Context& ctx, const std::vector<std::string>& ids);
  [[nodiscard]] pellix::Result<std::map<std::string, model::WormDriveConfig>> DriveConfigsByName(
      const pellix::Context& ctx, const std::vector<std::string>& names);

  // Statement sizes (fixed; visible for tests).
  static constexpr std::size_t kChunk = 512;
  static constexpr std::size_t kRemoveChunk = 500;
  static constexpr std::size_t kAncestorBatch = 2000;
  static constexpr int kRecomputePage = 1000;

 private:
  [[nodiscard]] pellix::Result<std::map<std::string, model::WormDriveConfig>> DriveConfigs(
      const pellix::Context& ctx, std::string_view key, const std::vector<std::string>& keys);
  [[nodiscard]] pellix::Result<std::vector<model::WormPending>> Due(const pellix::Context& ctx, const Uuid& drive, Time now,
                                                                    const model::WormPending* last);

  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<pellix::database::ReadCache> reads_;  // may be null
};

}  // namespace tavix::worm
