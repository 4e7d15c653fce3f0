/*
 * Answers drive lookups from two maps, one keyed by the name as the caller spelled it and one by
 * id text. The public methods go through Get, which looks for a fresh item under a shared lock and
 * otherwise runs Load once for the key and puts the result in the map. A published item is never
 * changed, only replaced, so a reader may keep using it without the lock. Entries for one drive
 * load and age separately, so a lookup by name and one by id can differ for a while.
 */
#include "internal/shareddrive/cache/cache.h"

#include <mutex>

#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive::cache {

// The clock is held by reference, so one passed in the options must outlive the cache.
SharedDriveCache::SharedDriveCache(std::shared_ptr<pellix::database::Service> db, Options options)
    : db_(std::move(db)), options_(options), clock_(options.clock ? *options.clock : pellix::clock::System()) {}

// One timeout covers all three queries, and an error in any of them discards the half-filled item.
SharedDriveCache::Loaded SharedDriveCache::Load(const pellix::Context& parent, const std::string& key, bool by_id) {
  auto [ctx, cancel] = pellix::WithTimeout(parent, options_.query_timeout);
  auto item = std::make_shared<Item>();
  auto st = db_->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    // False sorts before true, so a drive of type 'shared' wins, then the exact spelling, then the
    // lowest id. With shared drives "Team" and "TEAM", asking for "TEAM" finds the second.
    PX_ASSIGN_OR_RETURN(auto drives, tvorm::Find(tx, model::SharedDriveTable(),
                                                 by_id ? "WHERE id::text = $1 LIMIT 1"
                                                       // Kept by the name as asked; found in any letter case.
                                                       : "WHERE lower(name) = lower($1) "
                                                         "ORDER BY type <> 'shared', name <> $1, id LIMIT 1",
                                                 key));
    if (drives.empty()) return pellix::Fail(pellix::database::kResourceNotFound);
    auto drive = std::make_shared<model::SharedDrive>(std::move(drives.front()));
    PX_ASSIGN_OR_RETURN(item->managers,
                        tvorm::Pluck<std::string>(tx, "SELECT user_id::text FROM groups_users WHERE group_id = $1",
                                                  tvorm::ToString(model::kManagerGroupID)));
    PX_ASSIGN_OR_RETURN(item->members, tvorm::Pluck<std::string>(
                                           tx, "SELECT user_id::text FROM shared_drives_users_roles WHERE shared_drive_id = $1",
                                           tvorm::ToString(drive->id)));
    item->drive = std::move(drive);
    return pellix::Ok();
  });
  cancel();
  if (!st) return pellix::Fail(st.error());
  item->loaded = clock_.Now();
  return std::shared_ptr<const Item>(std::move(item));
}

SharedDriveCache::Loaded SharedDriveCache::Get(const pellix::Context& ctx, Index& index, const std::string& key,
                                               bool by_id) {
  {
    std::shared_lock lock(mu_);
    // The age must stay below the ttl: at the default 30 seconds, an item exactly 30 seconds old
    // is loaded again.
    if (auto it = index.items.find(key); it != index.items.end() && clock_.Now() - it->second->loaded < options_.ttl) {
      return it->second;
    }
  }
  // The item is stored before the load is forgotten, so a caller that comes after it
  // finds the item instead of loading again.
  return index.loads.Do(key, [&]() -> Loaded {
    Loaded got = Load(ctx, key, by_id);
    if (got) {
      std::unique_lock lock(mu_);
      index.items[key] = *got;
    }
    return got;
  });
}

pellix::Result<std::shared_ptr<const model::SharedDrive>> SharedDriveCache::GetSharedDrive(const pellix::Context& ctx,
                                                                                          const std::string& name) {
  PX_ASSIGN_OR_RETURN(auto item, Get(ctx, by_name_, name, false));
  return item->drive;
}

pellix::Result<std::shared_ptr<const model::SharedDrive>> SharedDriveCache::GetSharedDriveByID(
    const pellix::Context& ctx, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto item, Get(ctx, by_id_, id, true));
  return item->drive;
}

pellix::Result<std::vector<std::string>> SharedDriveCache::GetUserIDs(const pellix::Context& ctx,
                                                                      const std::string& name) {
  PX_ASSIGN_OR_RETURN(auto item, Get(ctx, by_name_, name, false));
  // Copied, because other readers share the item. A user who is both manager and member is listed
  // twice.
  std::vector<std::string> out = item->managers;
  out.insert(out.end(), item->members.begin(), item->members.end());
  return out;
}

}  // namespace tavix::shareddrive::cache
