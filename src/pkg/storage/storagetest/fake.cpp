/*
 * Keeps a scripted storage service in memory: setters replace the answers, and the service
 * operations pass through Record, which logs the call and returns a scripted failure if one is
 * due. Operations that change pools, disks or caches do nothing more, so the storage picture stays
 * as set until the test sets another or publishes events itself. Queries go on to copy their
 * answer out after Record succeeds. One mutex guards the answers, failures, log and connection
 * flag. Record takes and releases it itself, so an operation must call Record before locking.
 */
#include "pkg/storage/storagetest/fake.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavix::pkg::storage::storagetest {

namespace {

// The bus is built once per fake and held as const; publishing and observing go through that same
// instance.
std::shared_ptr<const EventBus> LvmBus() {
  EventBus::Builder b;
  return AddLvmSubjects(b).Build();
}

std::string Flag(bool b) { return b ? "true" : "false"; }

// An empty list gives an empty string, and slots 1, 2 and 3 give "1,2,3", so a whole list fills
// one log argument.
std::string Join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

}  // namespace

FakeService::FakeService() : bus_(LvmBus()) {}

void FakeService::SetStorage(Storage storage) {
  std::lock_guard lock(mu_);
  storage_ = std::move(storage);
}

void FakeService::SetUnknownPoolIDs(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  unknown_pool_ids_ = std::move(ids);
}

void FakeService::SetSmartTestHistory(std::vector<SmartTestDB> rows) {
  std::lock_guard lock(mu_);
  history_ = std::move(rows);
}

void FakeService::SetExpansionInfos(std::vector<ExpansionInfo> infos) {
  std::lock_guard lock(mu_);
  expansions_ = std::move(infos);
}

// Replaces what was set for this pool earlier and leaves the other pools' entries alone.
void FakeService::SetDedupInfo(const std::string& pool_id, DedupInfo info) {
  std::lock_guard lock(mu_);
  dedup_[pool_id] = info;
}

void FakeService::SetDroppedPoolIDs(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  dropped_ = std::move(ids);
}

// A second script for the same operation replaces the first, so counts do not add up: 3 followed
// by 1 leaves one failure.
void FakeService::FailNext(const std::string& operation, pellix::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(operation, Failure{std::move(err), times});
}

// Drops the scripts of all operations at once; the call log is kept.
void FakeService::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// adding calls.
std::vector<FakeService::Call> FakeService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Keeps the order of the log and matches the operation name exactly. Calls that failed by script
// are included.
std::vector<FakeService::Call> FakeService::CallsOf(const std::string& operation) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.operation == operation) out.push_back(c);
  }
  return out;
}

bool FakeService::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

// The call is logged before the failure is looked up, so failed calls show in the log as well. The
// lock is gone when this returns, which lets callers lock again for their own work; the mutex is
// not recursive, so calling this with it held would hang or worse.
pellix::Status FakeService::Record(std::string operation, std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  // The name is copied, not moved, because the lookup below still needs it.
  calls_.push_back({operation, std::move(args)});
  auto it = failures_.find(operation);
  if (it == failures_.end()) return pellix::Ok();
  // Copied out first, since the erase below destroys the stored error.
  pellix::Error err = it->second.err;
  // With a count of 2 the first call lowers it to 1 and the second to 0, which removes the script,
  // so the third call succeeds. A negative count skips the decrement and stays in force.
  if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
  return pellix::Fail(std::move(err));
}

pellix::Status FakeService::AssignHotspare(const pellix::Context&, const std::string& slot_id) {
  return Record("AssignHotspare", {slot_id});
}
pellix::Status FakeService::CancelScrub(const pellix::Context&, const std::string& pool_id) {
  return Record("CancelScrub", {pool_id});
}
pellix::Status FakeService::CancelSmartTest(const pellix::Context&, const std::string& slot_id, bool is_cache_slot,
                                            const std::string& aborted_by) {
  return Record("CancelSmartTest", {slot_id, Flag(is_cache_slot), aborted_by});
}
// A scripted failure comes before the real check. Only a pool in the set storage with the found
// flag is refused; an unknown id runs through the loop and succeeds, as the interface asks.
pellix::Status FakeService::CheckPoolNotStorageFound(const std::string& pool_id) {
  PX_TRY(Record("CheckPoolNotStorageFound", {pool_id}));
  std::lock_guard lock(mu_);
  for (const auto& p : storage_.pools) {
    if (p.id == pool_id && p.is_tavix_storage_found) {
      return pellix::Fail(pellix::Wrapf(pellix::Error(ErrPoolReadOnly), "pool {}", pool_id));
    }
  }
  return pellix::Ok();
}
pellix::Status FakeService::Connect() {
  // A scripted failure returns here, so the connection flag keeps its earlier value.
  PX_TRY(Record("Connect", {}));
  std::lock_guard lock(mu_);
  connected_ = true;
  return pellix::Ok();
}
pellix::Status FakeService::ConvertHotspare(const pellix::Context&, const std::string& slot_id) {
  return Record("ConvertHotspare", {slot_id});
}
pellix::Status FakeService::CreateCache(const CacheCreateOpts& o) {
  return Record("CreateCache", {o.pool_id, Join(o.pool_ids), o.mode});
}
pellix::Status FakeService::CreatePool(const PoolCreateOpts& o) {
  // The level comes first, then one argument per group: raid5 with slots 1, 2 and 3 is logged as
  // "raid5", "1,2,3".
  std::vector<std::string> args{o.prefer_level};
  for (const auto& g : o.raid_groups) args.push_back(Join(g.slot_ids));
  return Record("CreatePool", std::move(args));
}
pellix::Status FakeService::CreateSmartTest(const pellix::Context&, const std::string& slot_id, bool is_cache_slot,
                                            const SmartTestType& type) {
  return Record("CreateSmartTest", {slot_id, Flag(is_cache_slot), type});
}
pellix::Status FakeService::DeletePool(const std::string& pool_id) { return Record("DeletePool", {pool_id}); }
pellix::Status FakeService::DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id) {
  return Record("DeleteRaidGroup", {pool_id, raid_group_id});
}
// There is no status to return, so a scripted failure is dropped, though it still uses up one of
// its count, and the flag is cleared regardless.
void FakeService::Disconnect() {
  (void)Record("Disconnect", {});
  std::lock_guard lock(mu_);
  connected_ = false;
}
pellix::Status FakeService::EraseCacheSlot(const pellix::Context&, const std::string& slot_id) {
  return Record("EraseCacheSlot", {slot_id});
}
pellix::Status FakeService::EraseDisk(const pellix::Context&, const std::string& slot_id) {
  return Record("EraseDisk", {slot_id});
}
pellix::Result<std::vector<ExpansionInfo>> FakeService::GetExpansionInfos() {
  PX_TRY(Record("GetExpansionInfos", {}));
  std::lock_guard lock(mu_);
  return expansions_;
}
// A pool without an entry gives a successful result holding an empty optional, which callers must
// tell apart from an error.
pellix::Result<std::optional<DedupInfo>> FakeService::GetPoolDedupInfo(const pellix::Context&,
                                                                       const std::string& pool_id) {
  PX_TRY(Record("GetPoolDedupInfo", {pool_id}));
  std::lock_guard lock(mu_);
  if (auto it = dedup_.find(pool_id); it != dedup_.end()) return std::optional<DedupInfo>(it->second);
  return std::optional<DedupInfo>();
}
// Rows come back in the order the test set them, without sorting.
pellix::Result<std::vector<SmartTestDB>> FakeService::GetSmartTestHistory(const pellix::Context&,
                                                                          const std::string& slot_id,
                                                                          bool is_cache_slot,
                                                                          const std::string& serial, int limit) {
  PX_TRY(Record("GetSmartTestHistory", {slot_id, Flag(is_cache_slot), serial, std::to_string(limit)}));
  std::lock_guard lock(mu_);
  std::vector<SmartTestDB> out;
  for (const auto& r : history_) {
    if (r.slot_id != slot_id || r.is_cache_slots != is_cache_slot) continue;
    // An empty serial matches rows of any drive in the slot.
    if (!serial.empty() && r.serial != serial) continue;
    // The limit counts matching rows, not rows looked at: with limit 2 and three matches, the
    // first two are returned. Zero or less means no limit.
    if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
    out.push_back(r);
  }
  return out;
}
// The inherited GetPoolStatus calls this, so it is logged as "GetStorage" and fails by that
// operation's script.
pellix::Result<Storage> FakeService::GetStorage() {
  PX_TRY(Record("GetStorage", {}));
  std::lock_guard lock(mu_);
  return storage_;
}
pellix::Result<std::vector<std::string>> FakeService::GetUnknownPoolIDs() {
  PX_TRY(Record("GetUnknownPoolIDs", {}));
  std::lock_guard lock(mu_);
  return unknown_pool_ids_;
}
pellix::Status FakeService::OfflineDisk(const pellix::Context&, const std::string& pool_id,
                                        const std::string& slot_id) {
  return Record("OfflineDisk", {pool_id, slot_id});
}
pellix::Status FakeService::OnlineDisk(const pellix::Context&, const std::string& pool_id,
                                       const std::string& slot_id) {
  return Record("OnlineDisk", {pool_id, slot_id});
}
pellix::Status FakeService::PauseScrub(const pellix::Context&, const std::string& pool_id) {
  return Record("PauseScrub", {pool_id});
}
// The list is returned even when a failure is scripted, as the return type has no room for an
// error.
std::vector<std::string> FakeService::PostRestore() {
  (void)Record("PostRestore", {});
  std::lock_guard lock(mu_);
  return dropped_;
}
pellix::Status FakeService::RemoveCache(const CacheRemoveOpts& o) { return Record("RemoveCache", {o.pool_id}); }
pellix::Status FakeService::RemoveHotspare(const pellix::Context&, const std::string& slot_id) {
  return Record("RemoveHotspare", {slot_id});
}
pellix::Status FakeService::ReplaceDisk(const pellix::Context&, const std::string& pool_id,
                                        const DiskReplacesOpts& o) {
  std::vector<std::string> args{pool_id};
  // Each replacement is one argument after the pool id, so slot 2 replaced by slot 5 reads "2>5".
  for (const auto& r : o.replaces) args.push_back(r.old_slot_id + ">" + r.new_slot_id);
  return Record("ReplaceDisk", std::move(args));
}
pellix::Status FakeService::ResumeScrub(const pellix::Context&, const std::string& pool_id) {
  return Record("ResumeScrub", {pool_id});
}
pellix::Status FakeService::StartScrub(const pellix::Context&, const std::string& pool_id) {
  return Record("StartScrub", {pool_id});
}
pellix::Status FakeService::UpdateCache(const CacheUpdateOpts& o) {
  return Record("UpdateCache", {o.pool_id, Join(o.pool_ids), o.mode});
}
pellix::Status FakeService::UpdatePool(const PoolUpdateOpts& o) {
  // An unset level is logged as an empty string, so the log cannot tell it from a level set to
  // empty.
  return Record("UpdatePool", {o.pool_id, o.prefer_level.value_or("")});
}
pellix::Status FakeService::UpdateRaidGroup(const pellix::Context&, const std::string& pool_id,
                                            const std::string& raid_group_id, const RaidGroupUpdateOpts& o) {
  return Record("UpdateRaidGroup", {pool_id, raid_group_id, o.prefer_level});
}

}  // namespace tavix::pkg::storage::storagetest
