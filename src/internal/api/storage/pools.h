// The storage pool routes of the daemon's router under "/api/v2/storage": the overview,
// creating, changing and deleting pools, changing or deleting a RAID group, and acting on
// single disks and cache slots (hot spares, erasing, the SSD cache, SMART self-tests). The
// console owner alone changes pools (the route table's owner filter); every change is
// handed to the storage service, which answers at once and reports the outcome as
// events. Failures of the service become answers through one ordered table
// (StorageErrorAnswer).
//
//   for (auto& [key, h] : api::storage::PoolHandlers(deps)) w.api_handlers[key] = h;
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/api/register.h"
#include "internal/api/storage/answers.h"
#include "internal/api/storage/wormgate.h"
#include "internal/backup/metadata.h"
#include "internal/datascrubbing/datascrubbing.h"
#include "internal/drives/drive_query.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/service.h"

namespace tavix::api::storage {

// A console user's names.
struct UserNames {
  std::string full_name;
  std::string name;  // first and last name, shown when there is no full name
};

// Required: log, storage, sys_id, worm_states, owner_auth, provision_states, user_full_name,
// all_pools, pool_drives, user_names and zfs_root_space (the last on a ZFS console only;
// Check, when the routes are built); the others say what their absence means.
struct PoolDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pkg::storage::Service> storage;
  // The console's hardware system id; none while unknown.
  std::function<std::optional<std::int64_t>()> sys_id;
  // The system ids of the two-bay model, on which a pool may be changed to "raid1".
  std::vector<std::int64_t> two_bay_sys_ids;
  // The write-once gate of pool deletion: the pool's WORM drives and the owner check.
  std::shared_ptr<const WormStates> worm_states;
  std::shared_ptr<const OwnerAuthenticator> owner_auth;
  // Whether the console's pools are ZFS pools: the cache routes take pool ids in the body
  // there, and the pool's own id on the others.
  bool zfs = false;
  // The pools' provisioning on the pool-readiness manager, by pool id (the overview's
  // "initializingStatus").
  std::function<std::map<std::string, multipool::ProvisionState>()> provision_states;
  // The full name of a console user, by unique id: who cancelled a SMART test.
  std::function<pellix::Result<std::string>(const std::string& user_id)> user_full_name;

  // The space breakdown ("/usage") and the restore source of a pool.
  // Every pool with its provisioning, as the pool-readiness manager lists them.
  std::function<pellix::Result<std::vector<multipool::StoragePool>>()> all_pools;
  // The shared and personal drives of a pool, with their deduplication flag.
  std::function<pellix::Result<std::vector<drives::DriveQueryResult>>(const pellix::Context&, const std::string& pool_id)>
      pool_drives;
  // The configuration service's quota and snapshot-coverage figures; without them the
  // figures they give count as unknown.
  std::shared_ptr<tvdc::quota::Source> quota;
  std::shared_ptr<tvdc::snapshot::CoverageSource> coverage;
  tvdc::snapshot::RetryPolicy coverage_retry;
  // ZFS: the used bytes and capacity of the pool's root dataset, required there; failing,
  // the storage service's figures of the pool serve. Not asked on other consoles.
  struct RootSpace {
    std::uint64_t used = 0;
    std::uint64_t capacity = 0;
  };
  std::function<pellix::Result<RootSpace>(const pellix::Context&, const std::string& pool_id)> zfs_root_space;
  // The pool's configuration-backup history; unset: the file in its service directory.
  std::function<pellix::Result<backup::DiskBackupMetadata>(const std::string& pool_id)> backup_metadata;

  // The data-scrubbing manager; unset, its rows answer 500 and the overview shows no
  // scrubbing state.
  std::shared_ptr<datascrubbing::Manager> scrubbing;
  // The names of a console user, by unique id: who started, paused, resumed or cancelled
  // a scrub.
  std::function<pellix::Result<UserNames>(const std::string& user_id)> user_names;
  // The iSCSI LUNs of a pool ("iscsiInfo" of ZFS pools); unset: no pool shows the figures.
  struct LUNSpace {
    std::string provision_type;  // "thin" or "thick"
    std::int64_t usage_bytes = 0;
    std::uint64_t reserved_bytes = 0;
  };
  std::function<pellix::Result<std::vector<LUNSpace>>(const pellix::Context&, const std::string& pool_id)> pool_luns;

  [[nodiscard]] pellix::Status Check() const {
    PX_TRY(pellix::RequireMembers("api::storage::PoolDeps",
                                  {PX_MEMBER(log), PX_MEMBER(storage), PX_MEMBER(sys_id), PX_MEMBER(worm_states),
                                   PX_MEMBER(owner_auth), PX_MEMBER(provision_states), PX_MEMBER(user_full_name),
                                   PX_MEMBER(all_pools), PX_MEMBER(pool_drives), PX_MEMBER(user_names)}));
    if (!zfs) return pellix::Ok();
    return pellix::RequireMembers("api::storage::PoolDeps", {PX_MEMBER(zfs_root_space)});
  }
};

// The "iscsiInfo" of a pool: its thin and thick LUNs' usage and the thick ones' reserve;
// none without LUNs, or when they cannot be listed (logged).
[[nodiscard]] std::optional<ISCSIInfoAnswer> PoolISCSIInfo(const PoolDeps& deps, const pellix::Context& ctx,
                                                            const std::string& pool_id);


// ("storage", "getStorage"), ("storage", "createPool"), ("storage", "updatePool"),
// ("storage", "deletePool"), ("storage", "updateRaidGroup"), ("storage", "deleteRaidGroup"), and the
// disk, hot-spare, cache and SMART-test rows ("replaceDisks", "offlineDisk", "onlineDisk",
// "assignHotspare", "removeHotspare", "convertHotspare", "eraseDisk", "eraseCacheSlot",
// "createCache", "updateCache", "removeCache", "createDiskSmartTest", "cancelDiskSmartTest",
// "getDiskSmartTestHistory" and their cache-slot forms), ("storage", "getPoolUsage") and
// ("storage", "getPoolRestoreSource").
[[nodiscard]] api::Handlers PoolHandlers(std::shared_ptr<const PoolDeps> deps);

// The data-scrubbing rows ("updateDataScrubbing", "startDataScrubbing",
// "pauseDataScrubbing", "resumeDataScrubbing", "cancelDataScrubbing",
// "getDataScrubbingErrorList"); PoolHandlers holds them too. Refuses deps that fail Check().
[[nodiscard]] api::Handlers ScrubbingHandlers(std::shared_ptr<const PoolDeps> deps);
// The expansion enclosures row of ZFS consoles (expansions.cpp); PoolHandlers holds it too.
[[nodiscard]] api::Handlers ExpansionHandlers(std::shared_ptr<const PoolDeps> deps);

// A schedule change as the client sends it; absent values stay unset.
struct ScheduleRequest {
  bool enabled = false;
  struct Frequency {
    std::string unit;
    int interval = 0;
    std::optional<std::string> day_of_month;
  };
  std::optional<Frequency> frequency;
  std::optional<std::string> start_date;
  bool has_time = false;
  std::optional<std::string> time_at;
};
// The stored schedule of a request, or the refusal in the client's words.
[[nodiscard]] pellix::Result<model::DataScrubbingSchedule> ScheduleReqToInternal(const ScheduleRequest& r);
// The scrubbing state of a pool as the routes and the overview show it.
[[nodiscard]] DataScrubbingAnswer ToDataScrubResp(const datascrubbing::Info& info);

// How a storage-service failure is answered: the first error kind of the table found in
// the chain decides. A failure of none of them answers by its kind when that names the
// caller's mistake or a peer that is away (an unknown pool or RAID group 404, an operation
// of the pool already running 409, one the console's backend lacks 400), with its own
// text; any other is 500 "internal server error".
struct StorageErrorAnswer {
  int status = 500;
  std::string code;  // empty: derived from the status
  std::string message;
};
[[nodiscard]] StorageErrorAnswer AnswerForStorageError(const pellix::Error& err);

// The storage overview of the storage pages: pools with their data RAID groups, their SSD
// cache (with its own groups), readiness and bad blocks; disks, cache slots and enclosures
// as the service reports them.
[[nodiscard]] StorageAnswer StorageOverview(const pkg::storage::Storage& storage,
                                            const std::map<std::string, multipool::ProvisionState>& provision);
// The records of the storage service's own values, key for key as the service writes them.
[[nodiscard]] RaidGroupAnswer RaidGroupOf(const pkg::storage::RaidGroup& g);
[[nodiscard]] SmartTestAnswer SmartTestOf(const pkg::storage::SmartTestDB& t);
[[nodiscard]] DiskAnswer DiskOf(const pkg::storage::Disk& d);
[[nodiscard]] CacheSlotAnswer CacheSlotOf(const pkg::storage::CacheSlot& s);
[[nodiscard]] EnclosureAnswer EnclosureOf(const pkg::storage::Expansion& e);

// The space breakdown and restore-source rows (usage.cpp); PoolHandlers holds them too.
[[nodiscard]] api::Handlers UsageHandlers(std::shared_ptr<const PoolDeps> deps);

// The RAID levels a request may ask for, by operation.
enum class LevelUse { kCreatePool, kUpdatePool, kUpdatePoolTwoBay, kUpdateRaidGroup };
[[nodiscard]] bool LevelAccepted(LevelUse use, std::string_view level);

}  // namespace tavix::api::storage
