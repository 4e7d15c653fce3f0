// The storage pool service as the rest of the daemon sees it. Both backends implement
// it. Operations that change pools, RAID groups, hot spares or the cache answer at once
// (accepted or refused) and report their outcome later as events on the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/storage/bus.h"
#include "pkg/storage/records.h"

namespace tavix::pkg::storage {

class Service {
 public:
  virtual ~Service() = default;

  virtual pellix::Status AssignHotspare(const pellix::Context& ctx, const std::string& slot_id) = 0;
  virtual pellix::Status CancelScrub(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual pellix::Status CancelSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                         const std::string& aborted_by) = 0;
  // Fails with "pool <id>: " and ErrPoolReadOnly for a pool of storage found on moved-in
  // drives; succeeds for every other id, unknown ones included.
  virtual pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) = 0;
  virtual pellix::Status Connect() = 0;
  virtual pellix::Status ConvertHotspare(const pellix::Context& ctx, const std::string& slot_id) = 0;
  virtual pellix::Status CreateCache(const CacheCreateOpts& opts) = 0;
  virtual pellix::Status CreatePool(const PoolCreateOpts& opts) = 0;
  virtual pellix::Status CreateSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                         const SmartTestType& type) = 0;
  virtual pellix::Status DeletePool(const std::string& pool_id) = 0;
  virtual pellix::Status DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id) = 0;
  virtual void Disconnect() = 0;
  virtual pellix::Status EraseCacheSlot(const pellix::Context& ctx, const std::string& slot_id) = 0;
  virtual pellix::Status EraseDisk(const pellix::Context& ctx, const std::string& slot_id) = 0;
  // The bus behind EventObservable.
  virtual const EventBus& Events() const = 0;
  virtual pellix::Result<std::vector<ExpansionInfo>> GetExpansionInfos() = 0;
  virtual pellix::Result<std::optional<DedupInfo>> GetPoolDedupInfo(const pellix::Context& ctx,
                                                                    const std::string& pool_id) = 0;
  virtual pellix::Result<std::vector<SmartTestDB>> GetSmartTestHistory(const pellix::Context& ctx,
                                                                       const std::string& slot_id, bool is_cache_slot,
                                                                       const std::string& serial, int limit) = 0;
  virtual pellix::Result<Storage> GetStorage() = 0;
  // The status of one pool, as GetStorage shows it; kNotFound when there is no such pool.
  // Asked on every drive file request: a backend answers it without the whole picture.
  virtual pellix::Result<std::string> GetPoolStatus(const std::string& pool_id) {
    PX_ASSIGN_OR_RETURN(auto storage, GetStorage());
    for (auto& pool : storage.pools) {
      if (pool.id == pool_id) return std::move(pool.status);
    }
    return pellix::Fail(pellix::Error(pellix::kNotFound, "storage pool " + pool_id + " not found"));
  }
  virtual pellix::Result<std::vector<std::string>> GetUnknownPoolIDs() = 0;
  virtual pellix::Status OfflineDisk(const pellix::Context& ctx, const std::string& pool_id,
                                     const std::string& slot_id) = 0;
  virtual pellix::Status OnlineDisk(const pellix::Context& ctx, const std::string& pool_id,
                                    const std::string& slot_id) = 0;
  virtual pellix::Status PauseScrub(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual std::vector<std::string> PostRestore() = 0;
  virtual pellix::Status RemoveCache(const CacheRemoveOpts& opts) = 0;
  virtual pellix::Status RemoveHotspare(const pellix::Context& ctx, const std::string& slot_id) = 0;
  virtual pellix::Status ReplaceDisk(const pellix::Context& ctx, const std::string& pool_id,
                                     const DiskReplacesOpts& opts) = 0;
  virtual pellix::Status ResumeScrub(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual pellix::Status StartScrub(const pellix::Context& ctx, const std::string& pool_id) = 0;
  virtual pellix::Status UpdateCache(const CacheUpdateOpts& opts) = 0;
  virtual pellix::Status UpdatePool(const PoolUpdateOpts& opts) = 0;
  virtual pellix::Status UpdateRaidGroup(const pellix::Context& ctx, const std::string& pool_id,
                                         const std::string& raid_group_id, const RaidGroupUpdateOpts& opts) = 0;

  // The subject on which events of that name are published (a detached one for a name
  // this backend does not have).
  template <subject::Value T>
  std::shared_ptr<subject::Observable<T>> EventObservable(Event<T> event) const {
    return Events().Observable(event);
  }
  template <subject::Value T>
  std::shared_ptr<subject::Observable<T>> EventObservable(std::string_view name) const {
    return Events().Observable<T>(name);
  }
};

using ServicePtr = std::shared_ptr<Service>;

// The fixed refusal of the expansion listing on a backend without enclosures; the refused
// operations are the Err…Unsupported values of records.h.
inline constexpr std::string_view kExpansionInfosUnsupported = "get expansion infos not supported in LVM storage";

}  // namespace tavix::pkg::storage
