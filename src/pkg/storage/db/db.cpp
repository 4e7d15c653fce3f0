/*
 * Stores pools, RAID groups and SMART test history in the database, and moves a legacy pool to a
 * new pool id. The repositories acquire a connection for each call and map rows through table
 * descriptions shared by the whole process. PoolWriter passes its work to Retried as a callable
 * that can run more than once, so its methods are written to bear repetition. Creating a pool with
 * its groups and migrating the legacy pool each run in one transaction. Retry holds the waiting
 * rule and gets time, sleep and randomness from a RetryClock, so these can be replaced.
 */
#include "pkg/storage/db/db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pellix/path/path.h"
#include "pkg/tvorm/orm.h"
#include "pkg/tvorm/table.h"

namespace tavix::pkg::storage::db {

namespace tvorm = tavix::tvorm;
using tvorm::Col;
using tvorm::kDbDefault;
using tvorm::kNoUpdate;
using tvorm::kPrimaryKey;
using tvorm::kReadOnly;

namespace {

// Built on first use and then shared by reference; a function-local static is initialised once
// even if several threads arrive together.
const tvorm::Table<StoragePoolDB>& PoolTable() {
  static const tvorm::Table<StoragePoolDB> t("storage_pools",
                                             {
                                                 Col<StoragePoolDB>("id", kPrimaryKey, &StoragePoolDB::id),
                                                 Col<StoragePoolDB>("number", &StoragePoolDB::number),
                                                 Col<StoragePoolDB>("prefer_raid_level", &StoragePoolDB::prefer_raid_level),
                                                 Col<StoragePoolDB>("storage_type", kDbDefault, &StoragePoolDB::storage_type),
                                                 Col<StoragePoolDB>("id_for_migration", &StoragePoolDB::id_for_migration),
                                                 Col<StoragePoolDB>("created_at", kNoUpdate, &StoragePoolDB::created_at),
                                                 Col<StoragePoolDB>("updated_at", &StoragePoolDB::updated_at),
                                             });
  return t;
}

// RaidGroupRepository::Create spells out these same columns by hand, so a column added here must
// also be added to its SQL, its parameter list and its count of seven per row.
const tvorm::Table<RaidGroupDB>& GroupTable() {
  static const tvorm::Table<RaidGroupDB> t("raid_groups",
                                           {
                                               Col<RaidGroupDB>("id", kPrimaryKey, &RaidGroupDB::id),
                                               Col<RaidGroupDB>("number", &RaidGroupDB::number),
                                               Col<RaidGroupDB>("storage_pool_id", &RaidGroupDB::storage_pool_id),
                                               Col<RaidGroupDB>("remnant_reason", &RaidGroupDB::remnant_reason),
                                               Col<RaidGroupDB>("group_type", kDbDefault, &RaidGroupDB::group_type),
                                               Col<RaidGroupDB>("created_at", kNoUpdate, &RaidGroupDB::created_at),
                                               Col<RaidGroupDB>("updated_at", &RaidGroupDB::updated_at),
                                           });
  return t;
}

// SmartTestDB::progress has no column here, which is why Create and Save carry it across the
// database call themselves. Unlike the other two tables, the id is marked kDbDefault and
// created_at is not marked kNoUpdate.
const tvorm::Table<SmartTestDB>& SmartTable() {
  static const tvorm::Table<SmartTestDB> t("disk_smart_test_histories",
                                           {
                                               Col<SmartTestDB>("id", kPrimaryKey | kDbDefault, &SmartTestDB::id),
                                               Col<SmartTestDB>("slot_id", &SmartTestDB::slot_id),
                                               Col<SmartTestDB>("serial", &SmartTestDB::serial),
                                               Col<SmartTestDB>("is_cache_slots", &SmartTestDB::is_cache_slots),
                                               Col<SmartTestDB>("type", &SmartTestDB::type),
                                               Col<SmartTestDB>("status", &SmartTestDB::status),
                                               Col<SmartTestDB>("result", &SmartTestDB::result),
                                               Col<SmartTestDB>("error_code", &SmartTestDB::error_code),
                                               Col<SmartTestDB>("aborted_by", &SmartTestDB::aborted_by),
                                               Col<SmartTestDB>("created_at", &SmartTestDB::created_at),
                                               Col<SmartTestDB>("finished_at", &SmartTestDB::finished_at),
                                           });
  return t;
}

// Fills created only when it is still zero, and moves updated every time. A new row gets two equal
// times; stamping it again keeps the first and advances the second. Times are cut to microseconds,
// the resolution of PostgreSQL timestamps, so memory and database can agree.
void Stamp(Time& created, Time& updated) {
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (created == Time{}) created = now;
  updated = now;
}

// Insert, or save every column when the id has a row.
template <typename T>
pellix::Status Upsert(database::Querier& q, const tvorm::Table<T>& table, T& row) {
  // Save reports how many rows it changed. Zero means the id has no row yet, and only then is the
  // insert tried.
  PX_ASSIGN_OR_RETURN(std::int64_t changed, tvorm::Save(q, table, row));
  if (changed > 0) return pellix::Ok();
  return tvorm::Insert(q, table, row);
}

// The steady clock keeps elapsed time right when the wall clock is set. The mutex is needed
// because SystemRetryClock hands the same instance to every caller, and a standard random engine
// must not be used from two threads at once.
class SystemClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const pellix::Context& ctx, std::chrono::steady_clock::duration d) override { return ctx.SleepFor(d); }
  double Random() override {
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace

bool IsRecordNotFound(const pellix::Error& err) { return pellix::Is(err, tvorm::kRecordNotFound); }

// Pools.

pellix::Status StoragePoolRepository::Create(const pellix::Context& ctx, StoragePoolDB& row) {
  // The caller's row is stamped in place, so it carries the new times even when the insert then
  // fails.
  Stamp(row.created_at, row.updated_at);
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Insert(conn, PoolTable(), row);
}

pellix::Status StoragePoolRepository::Delete(const pellix::Context& ctx, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // The outcome of a successful statement is dropped, so deleting an id that has no row is also
  // Ok.
  PX_TRY(tvorm::Exec(conn, "DELETE FROM storage_pools WHERE id = $1", id));
  return pellix::Ok();
}

pellix::Result<StoragePoolDB> StoragePoolRepository::Get(const pellix::Context& ctx, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::First(conn, PoolTable(), "WHERE id = $1", id);
}

pellix::Result<std::vector<StoragePoolDB>> StoragePoolRepository::GetAll(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Find(conn, PoolTable(), "");
}

// Also creates the pool when its id has no row, through Upsert.
pellix::Status StoragePoolRepository::Update(const pellix::Context& ctx, StoragePoolDB& row) {
  Stamp(row.created_at, row.updated_at);
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return Upsert(conn, PoolTable(), row);
}

pellix::Status StoragePoolRepository::UpdateID(const pellix::Context& ctx, const std::string& old_id,
                                               const std::string& new_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // The parameters are bound new id first, the reverse of the function's argument order. With no
  // row object to stamp, updated_at comes from the database clock. An old id that matches nothing
  // is not an error.
  PX_TRY(tvorm::Exec(conn, "UPDATE storage_pools SET id = $1, updated_at = now() WHERE id = $2", new_id, old_id));
  return pellix::Ok();
}

// RAID groups.

pellix::Status RaidGroupRepository::Create(const pellix::Context& ctx, std::vector<RaidGroupDB>& rows) {
  // With no rows the statement would end right after VALUES, which is not valid SQL.
  if (rows.empty()) return pellix::Ok();
  // One statement carries all the rows, so they are inserted together or not at all.
  std::string sql = "INSERT INTO raid_groups (id, number, storage_pool_id, remnant_reason, group_type, created_at, "
                    "updated_at) VALUES ";
  std::vector<database::Param> params;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    Stamp(r.created_at, r.updated_at);
    // Placeholders are numbered across the whole statement, seven per row: row 0 uses $1 to $7,
    // and row 1 starts at b = 7 and uses $8 to $14.
    std::size_t b = i * 7;
    sql += fmt::format("{}(${}, ${}, ${}, ${}, COALESCE(NULLIF(${}, ''), 'data'), ${}, ${})", i == 0 ? "" : ", ", b + 1,
                       b + 2, b + 3, b + 4, b + 5, b + 6, b + 7);
    // The order here must match the column list above, because the placeholders are tied to values
    // by position alone.
    for (auto& p : tvorm::Params(r.id, r.number, r.storage_pool_id, r.remnant_reason, r.group_type, r.created_at,
                                 r.updated_at)) {
      params.push_back(std::move(p));
    }
  }
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_TRY(conn.Exec(sql, params));
  // Nothing is read back from the insert, so the type the SQL filled in is repeated on the
  // caller's rows. This happens after success only; a failed call leaves group_type as it was.
  for (auto& r : rows) {
    if (r.group_type.empty()) r.group_type = "data";
  }
  return pellix::Ok();
}

pellix::Status RaidGroupRepository::Delete(const pellix::Context& ctx, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  PX_TRY(tvorm::Exec(conn, "DELETE FROM raid_groups WHERE id = $1", id));
  return pellix::Ok();
}

pellix::Status RaidGroupRepository::DeleteRemnantReason(const pellix::Context& ctx, const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // Applies to every group of the pool at once, and a pool without groups is no error.
  PX_TRY(tvorm::Exec(conn, "UPDATE raid_groups SET remnant_reason = '', updated_at = now() WHERE storage_pool_id = $1",
                     pool_id));
  return pellix::Ok();
}

pellix::Result<std::vector<RaidGroupDB>> RaidGroupRepository::GetAll(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  return tvorm::Find(conn, GroupTable(), "");
}

pellix::Status RaidGroupRepository::Update(const pellix::Context& ctx, std::vector<RaidGroupDB>& rows) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // Rows are written one by one with no transaction opened here. The first failure ends the loop,
  // and groups before it may already be saved; running the call again saves those once more with a
  // later updated_at.
  for (auto& r : rows) {
    Stamp(r.created_at, r.updated_at);
    PX_TRY(Upsert(conn, GroupTable(), r));
  }
  return pellix::Ok();
}

// SMART self-test history.

pellix::Status SmartTestDBRepository::Create(const pellix::Context& ctx, SmartTestDB& row) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // Insert gets the row by reference and may refill it, and progress has no column to be refilled
  // from, so the value is kept aside and put back. The times are stored as the caller set them;
  // nothing is stamped here.
  int progress = row.progress;
  PX_TRY(tvorm::Insert(conn, SmartTable(), row));
  row.progress = progress;
  return pellix::Ok();
}

pellix::Result<std::vector<SmartTestDB>> SmartTestDBRepository::GetBySlotID(const pellix::Context& ctx,
                                                                            const std::string& slot_id,
                                                                            bool is_cache_slots,
                                                                            const std::string& serial, int limit) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // ($3 = '' OR serial = $3) keeps one statement; LIMIT NULL is no limit.
  std::optional<std::int64_t> max_rows;
  // A zero or negative limit leaves max_rows unset, which binds NULL; a limit of 5 binds 5.
  if (limit > 0) max_rows = limit;
  // Tests still in progress are left out. The newest come first, and the higher id wins when two
  // share a created_at, so a limit cuts at a stable place.
  return tvorm::Find(conn, SmartTable(),
                     "WHERE slot_id = $1 AND is_cache_slots = $2 AND status <> 'inProgress' AND ($3 = '' OR serial = $3) "
                     "ORDER BY created_at DESC, id DESC LIMIT $4",
                     slot_id, is_cache_slots, serial, max_rows);
}

pellix::Result<std::vector<SmartTestDB>> SmartTestDBRepository::GetLatestPerSlot(const pellix::Context& ctx,
                                                                                 const std::string& status) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  // DISTINCT ON keeps the first row of each slot and cache flag pair, so the ordering must begin
  // with those two columns and then put the newest first. The status filter applies before that
  // choice: if a slot's newest test failed and an older one completed, asking for completed ones
  // returns the older. select_list keeps the columns in step with the table's mapping.
  return tvorm::Query(conn, SmartTable(),
                      "SELECT DISTINCT ON (slot_id, is_cache_slots) " + SmartTable().select_list() +
                          " FROM disk_smart_test_histories WHERE ($1 = '' OR status = $1) "
                          "ORDER BY slot_id, is_cache_slots, created_at DESC, id DESC",
                      status);
}

pellix::Status SmartTestDBRepository::Save(const pellix::Context& ctx, SmartTestDB& row) {
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  int progress = row.progress;
  // An id of 0 marks a test that was never stored, so it is inserted directly without first
  // looking for a row to update.
  if (row.id == 0) {
    PX_TRY(tvorm::Insert(conn, SmartTable(), row));
  } else {
    PX_TRY(Upsert(conn, SmartTable(), row));
  }
  row.progress = progress;
  return pellix::Ok();
}

// The retry rule.

std::shared_ptr<RetryClock> SystemRetryClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

// Runs op at least once and repeats it after any error, whatever its kind, until it succeeds, the
// time is used up or the context ends the sleep. Errors of all attempts are collected and returned
// joined, oldest first; success discards them.
pellix::Status Retry(const pellix::Context& ctx, RetryClock& clock, const RetryPolicy& policy,
                     const std::function<pellix::Status()>& op) {
  using Duration = std::chrono::steady_clock::duration;
  const auto start = clock.Now();
  std::vector<pellix::Error> errors;
  Duration interval = policy.initial;
  for (;;) {
    auto st = op();
    if (st) return pellix::Ok();
    errors.push_back(st.error());
    // Spreads the wait evenly around the interval so that callers that failed together do not
    // return together. With an interval of 100 ms and a randomization of 0.5, delta is 50 ms and
    // the wait lies between 50 and 150 ms; a random value of 0.5 gives exactly 100 ms.
    double delta = policy.randomization * std::chrono::duration<double>(interval).count();
    double min = std::chrono::duration<double>(interval).count() - delta;
    double wait_s = min + clock.Random() * (2 * delta);
    auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait_s));
    // Checked before sleeping, so no time is spent on a wait that would end past the limit. With
    // 9.9 s gone, a wait of 0.2 s and a limit of 10 s, it gives up at once; landing exactly on the
    // limit still sleeps.
    if (clock.Now() + wait - start > policy.max_elapsed) break;
    if (!clock.Sleep(ctx, wait)) {
      // Adds the context's own error, so the caller can tell an interrupted retry from one that
      // ran out of time.
      errors.push_back(ctx.Err());
      break;
    }
    auto next = std::chrono::duration_cast<Duration>(interval * policy.multiplier);
    // The cap is on the interval, not on the randomised wait: capped at 1 s with a randomization
    // of 0.5, a single wait can still reach 1.5 s.
    interval = std::min<Duration>(next, policy.max_interval);
  }
  return pellix::Fail(pellix::Join(std::move(errors)));
}

// Write functions.

pellix::Status PoolWriter::CreateDBPool(const pellix::Context& ctx, StoragePoolDB pool, std::vector<RaidGroupDB> groups) {
  return Retried(ctx, [&]() -> pellix::Status {
    return db_->WithTx(ctx, [&](database::Tx& tx) -> pellix::Status {
      // Each attempt works on fresh copies, so whatever a failed attempt wrote into its rows,
      // times included, does not leak into the next.
      StoragePoolDB p = pool;
      Stamp(p.created_at, p.updated_at);
      // The pool goes in before its groups, whose storage_pool_id refers to it. An error from any
      // insert leaves the callback and fails the whole transaction, so a pool is not left with
      // only some of its groups.
      PX_TRY(tvorm::Insert(tx, PoolTable(), p));
      for (auto g : groups) {
        Stamp(g.created_at, g.updated_at);
        PX_TRY(tvorm::Insert(tx, GroupTable(), g));
      }
      return pellix::Ok();
    });
  });
}

// The pool is taken by value because the repository stamps it in place. Attempts share this one
// copy, so a created_at filled in by the first is kept by later ones.
pellix::Status PoolWriter::UpdateDBPool(const pellix::Context& ctx, StoragePoolDB pool) {
  StoragePoolRepository repo(db_);
  return Retried(ctx, [&] { return repo.Update(ctx, pool); });
}

pellix::Status PoolWriter::UpdateDBPoolID(const pellix::Context& ctx, const std::string& old_id,
                                          const std::string& new_id) {
  StoragePoolRepository repo(db_);
  // Repeating this is harmless: if an earlier attempt took effect but reported an error, the old
  // id no longer matches and the rerun changes nothing.
  return Retried(ctx, [&] { return repo.UpdateID(ctx, old_id, new_id); });
}

pellix::Status PoolWriter::DeleteDBPool(const pellix::Context& ctx, const std::string& id) {
  StoragePoolRepository repo(db_);
  return Retried(ctx, [&] { return repo.Delete(ctx, id); });
}

pellix::Status PoolWriter::CreateDBRaidGroup(const pellix::Context& ctx, RaidGroupDB group) {
  RaidGroupRepository repo(db_);
  return Retried(ctx, [&] {
    // Create changes the rows it is given, so each attempt gets a new vector built from the
    // untouched group.
    std::vector<RaidGroupDB> rows{group};
    return repo.Create(ctx, rows);
  });
}

pellix::Status PoolWriter::UpdateDBRaidGroups(const pellix::Context& ctx, std::vector<RaidGroupDB> groups) {
  RaidGroupRepository repo(db_);
  // A rerun starts again from the first group, including those an earlier attempt already saved.
  return Retried(ctx, [&] { return repo.Update(ctx, groups); });
}

pellix::Status PoolWriter::DeleteDBRaidGroup(const pellix::Context& ctx, const std::string& id) {
  RaidGroupRepository repo(db_);
  return Retried(ctx, [&] { return repo.Delete(ctx, id); });
}

pellix::Status PoolWriter::DeleteDBRaidGroupRemnantReasonByPoolID(const pellix::Context& ctx,
                                                                  const std::string& pool_id) {
  RaidGroupRepository repo(db_);
  return Retried(ctx, [&] { return repo.DeleteRemnantReason(ctx, pool_id); });
}

pellix::Result<std::vector<std::string>> UnknownPoolIDs(const pellix::Context& ctx, database::Service& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return pellix::Fail(pellix::Wrap(conn.error(), "get the pools with drives but no pool of their own"));
  // Gathers pool ids named by shared drives or policies and keeps those without a row in
  // storage_pools. With drives in a and b, policies in b and c, and only b stored, the result is a
  // and c. NULL has to be excluded explicitly: it equals no pool id, so it would pass the NOT
  // EXISTS test.
  auto ids = tvorm::Pluck<std::string>(*conn,
                                       "SELECT DISTINCT u.id FROM ("
                                       " SELECT storage_pool_id AS id FROM shared_drives WHERE type = 'shared'"
                                       " UNION SELECT storage_pool_id FROM policies) u"
                                       " WHERE u.id IS NOT NULL AND u.id <> ''"
                                       " AND NOT EXISTS (SELECT 1 FROM storage_pools p WHERE p.id = u.id)"
                                       " ORDER BY u.id");
  if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "get the pools with drives but no pool of their own"));
  return ids;
}

// Legacy pool.

pellix::Result<std::string> GetCurrentStorageID(std::string_view host_root, const std::string& mount_point) {
  const std::string path = pellix::path::Join({pellix::path::HostPath(host_root, mount_point), ".srv/.tavix-drive/homes"});
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0) {
    // errno is saved first, since building the message may overwrite it.
    int e = errno;
    auto err = pellix::Errorf("statx {}: {}", path, std::strerror(e));
    if (e == ENOENT) return pellix::Fail(pellix::Wrap(std::move(err), "home dir not found"));
    return pellix::Fail(pellix::Wrap(std::move(err), "get file time"));
  }
  // statx can succeed without supplying a birth time, for instance on a filesystem that keeps
  // none. The mask tells whether the field was filled; without this check an unset time would be
  // turned into an id.
  if ((st.stx_mask & STATX_BTIME) == 0) {
    return pellix::Fail(pellix::Wrap(pellix::Errorf("{}: no birth time", path), "get file time"));
  }
  // For example, 1700000000 s and 25 ns become 1700000000000000025, which still fits in 64 bits.
  std::int64_t ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec;
  return std::to_string(ns);
}

pellix::Result<bool> LegacyPool::StorageExists(std::string_view host_root, const std::string& mount_point) const {
  if (id_.empty()) return pellix::Failf("legacy pool does not exist");
  auto id = GetCurrentStorageID(host_root, mount_point);
  if (!id) return pellix::Fail(pellix::Wrap(id.error(), "get current storage id"));
  // False means that another storage is mounted there. A missing directory or an unreadable birth
  // time is reported as an error instead, so callers must not treat the two alike.
  return *id == storage_id_;
}

// Gives the legacy pool its new id and moves what refers to it, all in one transaction, so a
// failure at any step undoes the earlier ones. Missing arguments are refused before the database
// is touched.
pellix::Status LegacyPool::Migrate(const pellix::Context& ctx, const std::string& new_pool_id,
                                   const RaidGroup* raid_group) const {
  if (id_.empty()) return pellix::Failf("legacy pool does not exist");
  if (new_pool_id.empty() || raid_group == nullptr) return pellix::Failf("poolID or raidGroup is empty");
  auto st = db_->WithTx(ctx, [&](database::Tx& tx) -> pellix::Status {
    // Names the failing step in the error. PX_TRY around each call returns at once, so later
    // statements do not run after a failure.
    auto step = [](auto result, std::string_view what) -> pellix::Status {
      if (!result) return pellix::Fail(pellix::Wrap(result.error(), std::string(what)));
      return pellix::Ok();
    };
    // The pool row is found by its migration id, storage_id_, while policies and shared drives
    // below are found by the old pool id, id_. Clearing id_for_migration in the same statement
    // means the row cannot be matched this way again.
    PX_TRY(step(tvorm::Exec(tx,
                            "UPDATE storage_pools SET id_for_migration = NULL, id = $1, prefer_raid_level = $2, "
                            "updated_at = now() WHERE id_for_migration = $3",
                            new_pool_id, raid_group->config_level, storage_id_),
                "update storage_pools"));
    // Follows the pool update so that the new pool id already exists when the group refers to it.
    // The group gets number 1, and columns not listed are left to the database's defaults.
    PX_TRY(step(tvorm::Exec(tx,
                            "INSERT INTO raid_groups (id, number, storage_pool_id, created_at, updated_at) "
                            "VALUES ($1, 1, $2, now(), now())",
                            raid_group->id, new_pool_id),
                "create raid_groups"));
    PX_TRY(step(tvorm::Exec(tx, "UPDATE policies SET storage_pool_id = $1 WHERE storage_pool_id = $2", new_pool_id, id_),
                "update policies"));
    PX_TRY(step(tvorm::Exec(tx, "UPDATE shared_drives SET storage_pool_id = $1 WHERE storage_pool_id = $2",
                            new_pool_id, id_),
                "update shared_drives"));
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "migrate"));
  return pellix::Ok();
}

}  // namespace tavix::pkg::storage::db
