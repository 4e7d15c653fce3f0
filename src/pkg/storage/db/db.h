// The storage pool service's rows in PostgreSQL: the pools this console owns
// (storage_pools), their RAID groups (raid_groups), the SMART self-test history
// (disk_smart_test_histories); their repositories; the write functions that retry a
// pool or RAID group change for a bounded time; the pool ids that drives still name
// without a pool row; and the database side of a legacy pool's migration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/storage/records.h"

namespace tavix::pkg::storage::db {

namespace database = pellix::database;

struct StoragePoolDB {
  std::string id;
  int number = 0;
  std::string prefer_raid_level;
  std::string storage_type;  // "lvm" (the column's default when empty) or "zfs"
  std::optional<std::string> id_for_migration;
  Time created_at{};
  Time updated_at{};
  static constexpr std::string_view TableName() { return "storage_pools"; }
  bool operator==(const StoragePoolDB&) const = default;
};

struct RaidGroupDB {
  std::string id;
  int number = 0;
  std::string storage_pool_id;
  std::string remnant_reason;  // empty when healthy
  std::string group_type;      // "data" (the column's default when empty) or "metadata"
  Time created_at{};
  Time updated_at{};
  static constexpr std::string_view TableName() { return "raid_groups"; }
  bool operator==(const RaidGroupDB&) const = default;
};

// A missing row: the mapper's not-found error.
[[nodiscard]] bool IsRecordNotFound(const pellix::Error& err);

class StoragePoolRepository {
 public:
  explicit StoragePoolRepository(std::shared_ptr<database::Service> db) : db_(std::move(db)) {}
  [[nodiscard]] pellix::Status Create(const pellix::Context& ctx, StoragePoolDB& row);
  [[nodiscard]] pellix::Status Delete(const pellix::Context& ctx, const std::string& id);
  [[nodiscard]] pellix::Result<StoragePoolDB> Get(const pellix::Context& ctx, const std::string& id);
  [[nodiscard]] pellix::Result<std::vector<StoragePoolDB>> GetAll(const pellix::Context& ctx);
  // Inserts or updates the whole row by its id.
  [[nodiscard]] pellix::Status Update(const pellix::Context& ctx, StoragePoolDB& row);
  [[nodiscard]] pellix::Status UpdateID(const pellix::Context& ctx, const std::string& old_id, const std::string& new_id);

 private:
  std::shared_ptr<database::Service> db_;
};

class RaidGroupRepository {
 public:
  explicit RaidGroupRepository(std::shared_ptr<database::Service> db) : db_(std::move(db)) {}
  // All rows in one statement.
  [[nodiscard]] pellix::Status Create(const pellix::Context& ctx, std::vector<RaidGroupDB>& rows);
  [[nodiscard]] pellix::Status Delete(const pellix::Context& ctx, const std::string& id);
  [[nodiscard]] pellix::Status DeleteRemnantReason(const pellix::Context& ctx, const std::string& pool_id);
  [[nodiscard]] pellix::Result<std::vector<RaidGroupDB>> GetAll(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status Update(const pellix::Context& ctx, std::vector<RaidGroupDB>& rows);

 private:
  std::shared_ptr<database::Service> db_;
};

class SmartTestDBRepository {
 public:
  explicit SmartTestDBRepository(std::shared_ptr<database::Service> db) : db_(std::move(db)) {}
  // Writes the new id back into the row.
  [[nodiscard]] pellix::Status Create(const pellix::Context& ctx, SmartTestDB& row);
  // Finished tests of one slot, newest first; only `serial`'s when it is not empty; at
  // most `limit` rows when it is above 0.
  [[nodiscard]] pellix::Result<std::vector<SmartTestDB>> GetBySlotID(const pellix::Context& ctx,
                                                                     const std::string& slot_id, bool is_cache_slots,
                                                                     const std::string& serial, int limit);
  // The newest row of every slot (slot id and cache flag), among rows of `status` when
  // it is not empty.
  [[nodiscard]] pellix::Result<std::vector<SmartTestDB>> GetLatestPerSlot(const pellix::Context& ctx,
                                                                          const std::string& status);
  [[nodiscard]] pellix::Status Save(const pellix::Context& ctx, SmartTestDB& row);

 private:
  std::shared_ptr<database::Service> db_;
};

// The waits of the write functions' retry: a clock, a sleep and a random source, so tests
// run the whole schedule at once.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // false when ctx ended first.
  virtual bool Sleep(const pellix::Context& ctx, std::chrono::steady_clock::duration d) = 0;
  // Uniform in [0, 1).
  virtual double Random() = 0;
};
[[nodiscard]] std::shared_ptr<RetryClock> SystemRetryClock();

// The retry schedule: 0.5 s, each further wait 1.5 times the one before, each randomised
// by ±50 %, none longer than 5 s, and no retry whose wait would end more than 15 s after
// the first attempt began.
struct RetryPolicy {
  std::chrono::milliseconds initial{500};
  double multiplier = 1.5;
  double randomization = 0.5;
  std::chrono::milliseconds max_interval{5000};
  std::chrono::milliseconds max_elapsed{15000};
};

// Runs op until it succeeds (nil, earlier errors dropped) or the schedule ends (every
// attempt's error, in order, joined into one). The context's end stops the waits.
[[nodiscard]] pellix::Status Retry(const pellix::Context& ctx, RetryClock& clock, const RetryPolicy& policy,
                                   const std::function<pellix::Status()>& op);

// The write functions of the service, each under the retry rule.
class PoolWriter {
 public:
  explicit PoolWriter(std::shared_ptr<database::Service> db, std::shared_ptr<RetryClock> clock = SystemRetryClock(),
                      RetryPolicy policy = {})
      : db_(std::move(db)), clock_(std::move(clock)), policy_(policy) {}

  // The pool row and all its RAID group rows in one transaction, or nothing.
  [[nodiscard]] pellix::Status CreateDBPool(const pellix::Context& ctx, StoragePoolDB pool,
                                            std::vector<RaidGroupDB> groups);
  [[nodiscard]] pellix::Status UpdateDBPool(const pellix::Context& ctx, StoragePoolDB pool);
  [[nodiscard]] pellix::Status UpdateDBPoolID(const pellix::Context& ctx, const std::string& old_id,
                                              const std::string& new_id);
  [[nodiscard]] pellix::Status DeleteDBPool(const pellix::Context& ctx, const std::string& id);
  [[nodiscard]] pellix::Status CreateDBRaidGroup(const pellix::Context& ctx, RaidGroupDB group);
  [[nodiscard]] pellix::Status UpdateDBRaidGroups(const pellix::Context& ctx, std::vector<RaidGroupDB> groups);
  [[nodiscard]] pellix::Status DeleteDBRaidGroup(const pellix::Context& ctx, const std::string& id);
  [[nodiscard]] pellix::Status DeleteDBRaidGroupRemnantReasonByPoolID(const pellix::Context& ctx,
                                                                      const std::string& pool_id);

 private:
  pellix::Status Retried(const pellix::Context& ctx, const std::function<pellix::Status()>& op) {
    return Retry(ctx, *clock_, policy_, op);
  }
  std::shared_ptr<database::Service> db_;
  std::shared_ptr<RetryClock> clock_;
  RetryPolicy policy_;
};

// Pool ids that shared drives (of type "shared") or storage profiles name but no
// storage_pools row has, each once, without the empty id.
[[nodiscard]] pellix::Result<std::vector<std::string>> UnknownPoolIDs(const pellix::Context& ctx,
                                                                      database::Service& db);

// The pool of the legacy single-pool layout, as its row names it.
class LegacyPool {
 public:
  LegacyPool(std::shared_ptr<database::Service> db, std::string id, std::string storage_id)
      : db_(std::move(db)), id_(std::move(id)), storage_id_(std::move(storage_id)) {}

  // Whether the storage mounted at mount_point (a path of the host, read under host_root)
  // is the legacy pool's.
  [[nodiscard]] pellix::Result<bool> StorageExists(std::string_view host_root, const std::string& mount_point) const;
  // Moves the legacy pool's rows, and the drives and storage profiles that name it, to
  // the new pool id, with its first RAID group; all or nothing.
  [[nodiscard]] pellix::Status Migrate(const pellix::Context& ctx, const std::string& new_pool_id,
                                       const RaidGroup* raid_group) const;

 private:
  std::shared_ptr<database::Service> db_;
  std::string id_;
  std::string storage_id_;
};

// The storage id of a pool: the birth time, in nanoseconds since the epoch, of
// "<mount point>/.srv/.tavix-drive/homes", the mount point (a path of the host) read under
// the host root.
[[nodiscard]] pellix::Result<std::string> GetCurrentStorageID(std::string_view host_root,
                                                             const std::string& mount_point);

}  // namespace tavix::pkg::storage::db
