/*
 * Keeps an in-memory picture of the ZFS pools, disks and cache SSDs, and turns requests against it
 * into checked commands or queued tasks. Two inputs feed the picture: the pool status text, which
 * UpdatePoolsFromTavstgcore reads and merges, and the firmware's slot streams, whose messages go
 * through UpdateDisks and UpdateCacheSlots. A typical change is validated and marked under
 * ops_mu_, handed to the task handler as subtasks, and finished by the On... handlers when the
 * events come back over the bus: they refresh the picture, write the database and clear the marks.
 * Connect starts the handler, the streams and the monitors, so a request that needs a task is
 * refused before it; Disconnect cancels their shared context and joins them.
 */
#include "pkg/storage/zfs/service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include "pellix/executor/executor.h"
#include "pellix/fileio/fileio.h"
#include "pellix/grpc/client/client.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/path/path.h"
#include "internal/model/analytics.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/lvm/pool_cache.h"
#include "pkg/storage/lvm/service.h"
#include "pkg/storage/lvm/smart_tests.h"
#include "pkg/storage/lvm/stream_reader.h"
#include "pkg/storage/tools.h"
#include "pkg/storage/zfs/cache_subtasks.h"
#include "pkg/storage/zfs/expansions.h"
#include "pkg/storage/zfs/foreign_disks.h"
#include "pkg/storage/zfs/hot_spare_sync.h"
#include "pkg/storage/zfs/iostat.h"
#include "pkg/storage/zfs/pool_subtasks.h"
#include "pkg/storage/zfs/pool_tasks.h"
#include "pkg/storage/zfs/prepare.h"
#include "pkg/storage/zfs/records.h"
#include "pkg/storage/zfs/task_handler.h"
#include "pkg/storage/zfs/validate.h"
#include "tavix/firmware/accessory/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v2/api.grpc.pb.h"

namespace tavix::pkg::storage::zfs {

namespace {

namespace subscriber = pellix::observer::subscriber;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kAnalyticsInsertTimeout{5};
// How long a pool whose scrub is being resumed reads as scrubbing without the status's word.
constexpr std::chrono::seconds kScrubResumeOverride{10};

// Wall clock time cut down to whole microseconds, for event and row timestamps. It reads the
// system clock directly and not clock_, so a clock passed in through Options moves the sleeps and
// deadlines but not these timestamps.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

using lvm::kCacheSlotStream;
using lvm::OneLine;
using lvm::kDiskStream;
using lvm::Seconds;

// The base name of a path ("/dev/disk/by-id/x-part5" → "x-part5").
std::string BaseName(const std::string& path) {
  // A path without a slash is its own base name, and one that ends in a slash gives an empty
  // string: "x-part5" stays "x-part5", while "/dev/disk/" gives "".
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Wraps the slots of a firmware message for the slot caches. The enclosure fields keep their
// defaults here; ObserveExpansionState builds its entries itself because it has to fill in the
// enclosure type and index.
template <typename T>
std::vector<firmware::SlotDisk> MainSlots(const T& repeated) {
  std::vector<firmware::SlotDisk> out;
  for (const auto& s : repeated) out.push_back({.slot = s});
  return out;
}

// Several mutexes split the state: conn_mu_ covers what Connect creates, caches_mu_ the three
// cache pointers, ops_mu_ the checking and marking of operations, refresh_mu_ a whole status
// refresh, and every pool and disk has its own mu. Accessors such as Pools() and Smart() copy a
// shared_ptr under the mutex and let go at once, so a caller keeps its object alive even if
// PostRestore or Disconnect replaces it meanwhile. Code here copies fields out under an object's
// lock and runs tools and publishes events after releasing it.
class ZfsService final : public Service, public std::enable_shared_from_this<ZfsService> {
 public:
  // The root dataset's figures, read now (ReadPoolRootSpace).
  pellix::Result<PoolSpace> RootSpace(const pellix::Context& ctx, const std::string& name) {
    return ReadZFSPoolRootSpace(ctx, name);
  }
  // Builds everything that exists without a connection: the bus, the caches filled from the
  // database, and the subscriptions. The bus has to exist before Subscribe, and the caches before
  // InitCache, which loads into them through Pools(). No task or stream starts until Connect.
  explicit ZfsService(Options o)
      : log_(std::move(o.log)),
        db_(std::move(o.db)),
        settings_(std::move(o.settings)),
        tools_(settings_.tool_paths),
        clock_(o.clock ? *o.clock : pellix::clock::System()),
        pool_status_(std::move(o.pool_status)),
        service_state_(std::move(o.service_state)) {
    probe_ = o.smart_support;
    // The default probe carries its own copy of the tools rather than a pointer to the service, so
    // it can be passed along in DiskUpdateInputs freely.
    if (!probe_) probe_ = [tools = tools_](const std::string& dev) { return lvm::CheckSmartTestSupported(tools, dev); };
    // Without a status source in the options the text comes from the storage tool itself. Standard
    // output and error arrive together in out.text, and a failed run passes on the error alone, so
    // a partial text is not parsed.
    if (!pool_status_) {
      pool_status_ = [this](const pellix::Context& ctx) -> pellix::Result<std::string> {
        auto out = tools_.Combined(ctx, tools_.Direct("tavstgcore", {"pool", "status"}));
        if (!out.status) return pellix::Fail(out.status.error());
        return out.text;
      };
    }
    EventBus::Builder b;
    bus_ = AddZfsSubjects(b).Build();
    pools_ = std::make_shared<ZfsPoolCache>();
    // The flag is false for the disk cache and true for the cache-slot cache. PostRestore rebuilds
    // both and has to pass the same values.
    disks_ = std::make_shared<ZfsDiskCache>(false);
    cache_slots_ = std::make_shared<ZfsDiskCache>(true);
    InitCache();
    Subscribe();
  }
  // Background tasks and bus subscribers hold a plain pointer to the service, so the tasks must be
  // joined before the members go. After an earlier Disconnect this call finds connected_ false and
  // returns at once.
  ~ZfsService() override { Disconnect(); }

  const EventBus& Events() const override { return *bus_; }

  pellix::Status Connect() override {
    // Held until Connect returns. Tasks started below may already run, but those that ask for the
    // service context, a stub or one of the components wait here until all of them are set. A
    // second Connect while connected is a successful no-op.
    std::lock_guard lock(conn_mu_);
    if (connected_) return pellix::Ok();
    log_->Info("storage service connecting");
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // A reconnect replaces the stopped handler of the previous connection here. ZfsTaskToEvent and
    // GetZFSUnexecuted are handed in so the general handler can work with ZFS tasks, and bus_ is
    // where its events go.
    handler_ = std::make_unique<MultipleTaskHandler>(
        log_, bus_, ZfsTaskToEvent, GetZFSUnexecuted,
        std::vector<MultipleTaskHandler::Option>{MultipleTaskHandler::WithMaxWorkers(100),
                                                 MultipleTaskHandler::WithMaxQueueTasks(10),
                                                 MultipleTaskHandler::WithWorkerExpiryDuration(5min)});
    (void)handler_->Start();
    smart_ = std::make_shared<lvm::SmartTestManager>(lvm::SmartTestManager::Options{
        .log = log_, .tools = std::make_shared<const Tools>(tools_),
        .repo = std::make_shared<db::SmartTestDBRepository>(db_), .clock = &clock_});
    connected_ = true;
    auto channel = pellix::grpc::client::New(settings_.grpc_address, pellix::grpc::client::kPlaintext);
    if (!channel) {
      log_->Error("failed to create grpc conn: {}", channel.error().message());
      return pellix::Fail(channel.error());
    }
    stub_ = tavix::firmware::storage::v2::StorageAPI::NewStub(*channel);
    accessory_stub_ = tavix::firmware::accessory::v1::AccessoryAPI::NewStub(*channel);
    // The poll, the two stream readers, their staleness monitors, the debounce tick, the
    // import watch, the hot-spare synchroniser's passes and ticks, and the foreign-disk
    // detector's workers and checks.
    background_pool_ = std::make_unique<pellix::executor::Pool>(
        pellix::executor::PoolOptions{.name = "zfs-service", .workers = 32, .max_queued = 32, .logger = log_});
    background_ = std::make_unique<pellix::executor::TaskGroup>(*background_pool_, ctx);
    // The throughput monitors hold one reader per pool for as long as the pool exists, so
    // they have threads of their own (started as pools come) and never hold back the work
    // above; their group ends with the service's.
    iostat_pool_ = std::make_unique<pellix::executor::Pool>(pellix::executor::PoolOptions{
        .name = "zfs-iostat", .workers = kMaxIOStatTasks, .max_queued = kMaxIOStatTasks, .logger = log_});
    iostat_group_ = std::make_unique<pellix::executor::TaskGroup>(*iostat_pool_, background_->context());
    Go([this](const pellix::Context& c) { ObservePoolStatus(c); });
    Go([this](const pellix::Context& c) { ObserveSmartHealthDebounce(c); });
    Go([this](const pellix::Context& c) { ReadDisks(c); });
    Go([this](const pellix::Context& c) { ReadCacheSlots(c); });
    // Without a source of service states this watch is not started and
    // initial_storage_import_service_active_ stays false. CheckPoolsNotFound then does not run, so
    // a stored pool that no status names keeps the health it was loaded with.
    if (service_state_) Go([this](const pellix::Context& c) { CheckStorageImportService(c); });
    Go([this](const pellix::Context& c) { RestoreSmartTests(c); });
    Go([this](const pellix::Context& c) { CheckPeripheralExpandability(c); });
    detector_ = NewDetector(background_.get());
    // The task keeps its own reference, so the detector lives until Start has returned even though
    // Disconnect moves detector_ away first. The spare synchroniser's two tasks below hold theirs
    // for the same reason.
    Go([this, det = detector_](const pellix::Context&) { det->Start([this] { UpdatePoolsFromTavstgcore(); }); });
    iostat_ = NewIOStatMonitors(iostat_group_.get());
    {
      // The monitors begin with the stored pools. A pool created later gets its monitor in
      // OnPoolAdded, and OnPoolRemoved takes it away again. Each id is copied under its pool's
      // lock, and the locks are gone before Start is called.
      std::vector<std::string> ids;
      for (const auto& p : Pools()->Stored()) {
        std::shared_lock l(p->mu);
        ids.push_back(p->id);
      }
      iostat_->Start(iostat_group_->context(), ids, clock_);
    }
    spare_sync_ = NewSpareSynchroniser();
    Go([sync = spare_sync_](const pellix::Context& c) { sync->Run(c); });
    Go([this, sync = spare_sync_](const pellix::Context& c) { sync->Tick(c, clock_); });
    return pellix::Ok();
  }

  void Disconnect() override {
    std::unique_lock lock(conn_mu_);
    if (!connected_) return;
    // Cleared before the context is cancelled and under the same lock, so from here on
    // ServiceContext gives the background context. The handlers of the last task events can then
    // still write to the database while the tasks are being waited for.
    connected_ = false;
    log_->Info("storage service disconnecting");
    // The running tasks end with the context (their tools are interrupted); the handler's
    // stop then waits for them and their events. Nothing is joined under the lock, which
    // the tasks take to read the service's context.
    cancel_();
    // The handler stays owned by handler_, unlike the parts moved out below. Submit uses the raw
    // pointer after releasing conn_mu_, so the object has to outlive this call; the next Connect
    // replaces it.
    auto* handler = handler_.get();
    auto smart = std::move(smart_);
    auto sync = std::move(spare_sync_);  // its loop ends with the group
    auto detector = std::move(detector_);
    auto iostat = std::move(iostat_);  // its processes end with the group
    if (detector) detector->Close();
    auto group = std::move(background_);
    auto pool = std::move(background_pool_);
    auto iostat_group = std::move(iostat_group_);
    auto iostat_pool = std::move(iostat_pool_);
    lock.unlock();
    // The handler goes first because its tasks may still publish events whose handlers use the
    // other parts. The task groups are stopped before the pools that lend them their threads, so
    // no group waits for work that has lost its worker.
    if (handler) (void)handler->Stop();
    if (group) group->Stop();
    if (iostat_group) iostat_group->Stop();
    if (smart) smart->Stop();
    if (pool) pool->Stop();
    if (iostat_pool) iostat_pool->Stop();
    lock.lock();
    // The stream readers and the accessory calls use these stubs, partly without the lock, so they
    // are released only after the groups running them have stopped.
    stub_.reset();
    accessory_stub_.reset();
  }

  // Pools, disks, cache slots and enclosures are each read in turn, not under one lock. The answer
  // can therefore mix moments: a disk may already show a pool that the pools part, read a little
  // earlier, does not have yet.
  pellix::Result<Storage> GetStorage() override {
    Storage s;
    s.pools = Pools()->ToPools();
    s.disks = Disks()->MainHostDisks();
    s.cache_slots = CacheSlots()->ToCacheSlots();
    // Each enclosure with the disks of its bays.
    const auto all = Disks()->All();
    for (const auto& info : expansions_->Infos()) {
      Expansion e{.index = info.index, .status = info.status};
      std::vector<std::pair<std::uint32_t, ZfsDiskPtr>> bays;
      for (const auto& d : all) {
        std::shared_lock l(d->mu);
        if (d->enclosure_type == enclosure_type::kExpansion && d->enclosure_index == info.index)
          bays.emplace_back(d->slot_index, d);
      }
      // Sorted by bay number alone, so the disk pointers in the pairs do not take part. Bays seen
      // as 3, 1, 2 come out as 1, 2, 3, and two entries for the same bay keep the order of the
      // disk cache.
      std::stable_sort(bays.begin(), bays.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [i, d] : bays) e.disks.push_back(d->ToDisk());
      s.expansions.push_back(std::move(e));
    }
    return s;
  }

  pellix::Result<std::vector<std::string>> GetUnknownPoolIDs() override {
    return db::UnknownPoolIDs(pellix::Context::Background(), *db_);
  }

  // An id the cache does not know passes with Ok; a refusal can only come from a cached pool.
  // Callers that need the pool to exist have to look it up themselves.
  pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) override {
    auto p = Pools()->Get(pool_id);
    if (!p) return pellix::Ok();
    return p->CheckNotStorageFound();
  }

  std::vector<std::string> PostRestore() override {
    log_->Info("storage service post-restore: resetting caches and reconnecting");
    Disconnect();
    {
      // Callers that already fetched an old cache keep it alive and finish on it. disk_data_ and
      // cache_slot_data_ are not reset, so the next successful refresh fills the new disk caches
      // from the slots last seen, without waiting for a stream message.
      std::lock_guard lock(caches_mu_);
      pools_ = std::make_shared<ZfsPoolCache>();
      disks_ = std::make_shared<ZfsDiskCache>(false);
      cache_slots_ = std::make_shared<ZfsDiskCache>(true);
    }
    InitCache();
    std::vector<std::string> deleted;
    // RETURNING hands back the ids of the rows removed by the same statement, so the list holds
    // exactly what was deleted. If the query fails the error is logged, the list stays empty, and
    // the service still reconnects.
    auto rows = db_->Query(pellix::Context::Background(),
                           "DELETE FROM storage_pools WHERE storage_type <> 'zfs' RETURNING id");
    if (rows) {
      for (const auto& row : *rows) deleted.emplace_back(row[0].Text());
    } else {
      log_->Error("failed to remove non-ZFS storage pools on unsupported model: {}", rows.error().message());
    }
    (void)Connect();
    return deleted;
  }

  pellix::Result<std::vector<SmartTestDB>> GetSmartTestHistory(const pellix::Context& ctx, const std::string& slot_id,
                                                               bool is_cache_slot, const std::string& serial,
                                                               int limit) override {
    auto got = db::SmartTestDBRepository(db_).GetBySlotID(ctx, slot_id, is_cache_slot, serial, limit);
    if (!got) return pellix::Fail(pellix::Wrap(got.error(), "failed to get SMART test history"));
    return got;
  }

  // ---- the SSD cache ----

  // One cache for the pools asked for, from every usable SSD; the cache is read-only, so
  // the mode asked for is not used.
  pellix::Status CreateCache(const CacheCreateOpts& opts) override {
    auto pools = Pools();
    auto slots = CacheSlots();
    // Held from validation until the task is submitted, so two requests do not pass the checks
    // side by side. The slots and pools are not marked here; OnCacheAddingInternal does that when
    // the task reports that it has begun.
    std::lock_guard ops(ops_mu_);
    PX_TRY(ValidateCreateCache(opts, CacheSlotViews(*slots),
                               [&pools](const std::string& id) { return pools->Get(id); }));
    auto usable = UsableCacheSlots(*slots);
    // Validation looks at the request, while this looks at what is left after the filter of
    // UsableCacheSlots. With three SSDs of which none is optimal, the request ends here and no
    // task is queued.
    if (usable.dev_ids.empty())
      return pellix::Fail(pellix::Wrap(pellix::Error(ErrCacheSlotNotFound), "no cache slots in optimal state"));
    PoolTask task;
    task.subtasks.push_back(NewZfsCreateCache(SubTasks(), {.pool_ids = opts.pool_ids,
                                                           .cache_slot_ids = usable.slot_ids,
                                                           .cache_slot_dev_ids = usable.dev_ids,
                                                           .pool_parts = PartitionSpecs(*pools, opts.pool_ids)}));
    task.metadata.pool_numbers = PoolNumbers(*pools, opts.pool_ids);
    return SubmitLogged(std::string(zfs_task::kCreateCache), std::move(task));
  }

  // Moves the cache to another set of pools: taken from those that have it, laid out anew.
  pellix::Status UpdateCache(const CacheUpdateOpts& opts) override {
    if (opts.pool_ids.empty()) return pellix::Failf("no pool IDs specified");
    auto pools = Pools();
    auto slots = CacheSlots();
    std::lock_guard ops(ops_mu_);
    // The second insert of an id reports false, so a list such as a, b, a is refused at its third
    // entry. Since the checks run in the order given, the first bad id decides the error.
    std::set<std::string> seen;
    for (const auto& id : opts.pool_ids) {
      if (!seen.insert(id).second) return pellix::Fail(ValidationFailed(fmt::format("pool {} is named twice", id)));
      auto p = pools->Get(id);
      if (!p) return pellix::Fail(pellix::Wrapf(pellix::Error(ErrPoolNotFound), "pool {}", id));
      PX_TRY(p->CheckNotStorageFound());
    }
    auto usable = UsableCacheSlots(*slots);
    PoolTask task;
    // The old owners come from the pools' own state and the new ones from the request. With a
    // cache on a and b and a request for b and c, the lists are [a, b] and [b, c], and the subtask
    // gets both.
    task.subtasks.push_back(NewZfsUpdateCache(SubTasks(), {.old_pool_ids = PoolsWithCache(*pools),
                                                           .new_pool_ids = opts.pool_ids,
                                                           .cache_slot_ids = usable.slot_ids,
                                                           .cache_slot_dev_ids = usable.dev_ids,
                                                           .pool_parts = PartitionSpecs(*pools, opts.pool_ids)}));
    task.metadata.pool_numbers = PoolNumbers(*pools, opts.pool_ids);
    return SubmitLogged(std::string(zfs_task::kUpdateCache), std::move(task));
  }

  // Takes the cache from every pool that has one, whichever pool the request names.
  pellix::Status RemoveCache(const CacheRemoveOpts&) override {
    auto pools = Pools();
    std::lock_guard ops(ops_mu_);
    auto with_cache = PoolsWithCache(*pools);
    // Having nothing to remove counts as success, and no task is queued. A caller can therefore
    // repeat a removal, but must not wait for an event after the second one.
    if (with_cache.empty()) {
      log_->Info("no pools with cache found");
      return pellix::Ok();
    }
    log_->Info("found {} pools with cache: [{}]", with_cache.size(), fmt::join(with_cache, " "));
    PoolTask task;
    // The pools share one cache, so the status of the first stands for the whole in the task's
    // metadata. Should that pool vanish between the two lookups, the field keeps its default and
    // the removal goes ahead.
    if (auto first = pools->Get(with_cache.front())) {
      std::shared_lock lock(first->mu);
      task.metadata.cache_status = CacheStatusOf(first->cache);
    }
    task.metadata.pool_numbers = PoolNumbers(*pools, with_cache);
    task.subtasks.push_back(NewZfsRemoveCache(SubTasks(), with_cache));
    return SubmitLogged(std::string(zfs_task::kRemoveCache), std::move(task));
  }

  // Wipes one cache SSD at once. An SSD that still serves a pool is refused: its wipe would
  // pull the cache from under the pools.
  pellix::Status EraseCacheSlot(const pellix::Context& ctx, const std::string& slot_id) override {
    log_->Info("erasing cache slot: {}", slot_id);
    auto slot = CacheSlots()->Get(slot_id);
    if (!slot)
      return pellix::Fail(pellix::Error(ErrCacheSlotNotFound, fmt::format("{}: {}", ErrCacheSlotNotFound.text(), slot_id)));
    std::string dev_id;
    std::vector<std::string> pool_ids;
    {
      // The device id and the pool ids are copied together, so they belong to the same moment, and
      // the slot's lock is released before any pool's lock is taken or a tool runs.
      std::shared_lock lock(slot->mu);
      dev_id = slot->dev_id;
      pool_ids = slot->pool_ids;
    }
    auto pools = Pools();
    // This loop lets a pool refuse with its own, more telling error first. An id whose pool is no
    // longer cached is passed over here, but the check below still refuses the slot because its
    // list is not empty.
    for (const auto& id : pool_ids)
      if (auto p = pools->Get(id)) PX_TRY(p->CheckNotStorageFound());
    if (!pool_ids.empty())
      return pellix::Fail(ValidationFailed(
          fmt::format("cache slot {} still serves pools [{}]", slot_id, fmt::join(pool_ids, " "))));
    log_->Info("erasing cache slot {} with device ID {}", slot_id, dev_id);
    // Two wipes with two tools: first by device id, then by slot id. If the first fails the second
    // is not tried; if the second fails the first has already happened, and the call reports an
    // error with the slot's flag unchanged.
    if (auto st = CleanCacheDiskCommand(ctx, "tavstgcore", {"cache-disk", "clean", dev_id}, "cache disk", dev_id); !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "failed to clean cache disk by device ID {}", dev_id));
    if (auto st = CleanCacheDiskCommand(ctx, "tavstorage", {"cache_disk", "clean", slot_id}, "cache disk slot", slot_id);
        !st)
      return pellix::Fail(pellix::Wrapf(st.error(), "failed to clean cache disk by slot number {}", slot_id));
    // The flag is lowered only after both wipes have succeeded. Doing it earlier would show the
    // SSD as free of ZFS data while a failed wipe had left some on it.
    slot->UpdateHasZFSData(false, *bus_);
    log_->Info("successfully erased cache slot {}", slot_id);
    return pellix::Ok();
  }

  // Checks and marks under one mutex, so two requests never both pass over one disk; the
  // task runs on the handler. A failure undoes every mark and drops the temporary pool.
  pellix::Status CreatePool(const PoolCreateOpts& opts) override {
    auto pools = Pools();
    auto disks = Disks();
    std::lock_guard ops(ops_mu_);
    if (auto st = ValidateCreatePool(opts, LookupIn(*disks), pools->All()); !st)
      return pellix::Fail(pellix::Wrap(st.error(), "pool creation validation failed"));
    // One flat list of the slots of both kinds of group, data groups first. From here on all of
    // them are treated alike: each is marked as initialising and each is undone by the rollback.
    std::vector<std::string> slots;
    for (const auto& g : opts.raid_groups) slots.insert(slots.end(), g.slot_ids.begin(), g.slot_ids.end());
    for (const auto& g : opts.metadata_groups) slots.insert(slots.end(), g.slot_ids.begin(), g.slot_ids.end());
    // The pool under construction is shown at once under a generated id that also serves as its
    // name. OnPoolInitialized stores it under that id, and OnPoolAddedInternal promotes it to its
    // final id, keeps it as a remnant or deletes it.
    auto tmp = std::make_shared<ZfsPool>();
    tmp->id = tmp->name = NewZFSPoolID();
    tmp->raid_level = opts.prefer_level;
    tmp->operation_status = std::string(pool_status::kCreating);
    // Added before any disk is marked, so a refusal here has nothing to undo. Every failure after
    // this line has to go through rollback, or the temporary pool would stay in the picture.
    if (auto st = pools->AddTmpPool(tmp); !st) return pellix::Fail(pellix::Wrap(st.error(), "create pool cache failed"));
    std::vector<ZfsDiskPtr> marked;
    // Undoes just the disks listed in marked, which are those reached before the failure. With
    // four slots and the third missing from the cache, the first two are cleared and the fourth
    // was never touched.
    auto rollback = [&](pellix::Error err) -> pellix::Status {
      pools->DeletePool(tmp->id);
      for (const auto& d : marked) d->UpdateOperationStatus("", *bus_);
      return pellix::Fail(std::move(err));
    };
    for (const auto& id : slots) {
      auto d = disks->Get(id);
      if (!d) return rollback(pellix::Errorf("disk not found in cache: {}", id));
      d->UpdateOperationStatus(std::string(disk_state::kInitializing), *bus_);
      marked.push_back(d);
    }
    auto task = BuildCreatePoolTask(SubTasks(), opts, *tmp, IndexOf(*disks));
    if (!task) return rollback(task.error());
    auto submitted = Submit(std::string(zfs_task::kCreatePool), std::move(*task));
    if (!submitted) {
      log_->Error("failed to submit task createPool: {}", submitted.error().message());
      return rollback(submitted.error());
    }
    return pellix::Ok();
  }
  // Marks the pool "removing" and its disks "erasing" under the operations mutex; the cache
  // SSDs that served this pool alone are wiped with it, and a cache it shared is laid out
  // anew for the pools that had it too.
  pellix::Status DeletePool(const std::string& id) override {
    auto pools = Pools();
    auto disks = Disks();
    auto pool = pools->Get(id);
    if (!pool) return pellix::Fail(pellix::Error(ErrPoolNotFound, fmt::format("{}: {}", ErrPoolNotFound.text(), id)));
    std::lock_guard ops(ops_mu_);
    PX_TRY(ValidateDeletePool(*pool));
    // The status replaced here is kept because a failed submission has to put it back.
    // UpdateOperationStatus returns the value it overwrote, so reading and marking are one step.
    const auto previous = pool->UpdateOperationStatus(std::string(pool_status::kRemoving), *bus_);
    auto members = disks->ByPoolID(id);
    for (const auto& d : members) d->UpdateOperationStatus(std::string(disk_state::kErasing), *bus_);
    auto slots = CacheSlots();
    // Takes the SSDs whose only pool is this one. An SSD that serves other pools as well is not in
    // the list; the reassignment below deals with the cache those pools keep.
    auto task = BuildDeletePoolTask(SubTasks(), *pool, IndexOf(*disks), CacheSlotsServingOnly(*slots, id));
    // The cache that this pool shared goes on serving the pools that had it too.
    auto others = PoolsWithCache(*pools);
    // The list still holds the pool being deleted, and std::erase returns how many entries it
    // removed. With a cache on a and b and a deleted, has_cache becomes true and others is [b], so
    // the reassignment is added. If a was the only one, others is empty and nothing is added.
    task.metadata.has_cache = std::erase(others, id) > 0;
    if (task.metadata.has_cache && !others.empty()) {
      auto usable = UsableCacheSlots(*slots);
      // Added after the deletion's own subtasks, so it comes last in the task. Old and new owners
      // are the same list: the cache keeps its remaining pools, and the shares are computed for
      // those alone.
      task.subtasks.push_back(NewZfsReassignCache(SubTasks(), {.old_pool_ids = others,
                                                               .new_pool_ids = others,
                                                               .pool_numbers = PoolNumbers(*pools, others),
                                                               .cache_slot_ids = usable.slot_ids,
                                                               .cache_slot_dev_ids = usable.dev_ids,
                                                               .pool_parts = PartitionSpecs(*pools, others)}));
    }
    if (auto st = Submit(std::string(zfs_task::kDeletePool), std::move(task)); !st) {
      log_->Error("failed to submit task deletePool: {}", st.error().message());
      // The pool returns to the status it had before, while its disks go back to having none.
      // Without this a request that queued nothing would leave the pool shown as being removed.
      pool->RollbackOperationStatus(previous, *bus_);
      for (const auto& d : members) d->UpdateOperationStatus("", *bus_);
      return st;
    }
    return pellix::Ok();
  }
  // A ZFS vdev is neither removed from its pool nor changed to another level.
  pellix::Status DeleteRaidGroup(const std::string&, const std::string&) override {
    return pellix::Failf("ZFS does not support removing vdevs from pool");
  }
  pellix::Result<std::vector<ExpansionInfo>> GetExpansionInfos() override { return expansions_->Infos(); }
  // The deduplication table's size and quota from the pool's properties; a pool with a
  // metadata group keeps its table there, with that group's figures.
  pellix::Result<std::optional<DedupInfo>> GetPoolDedupInfo(const pellix::Context& ctx,
                                                            const std::string& pool_id) override {
    if (pool_id.empty()) return pellix::Failf("poolID is required");
    auto pool = Pools()->Get(pool_id);
    if (!pool) return pellix::Failf("pool not found");
    std::optional<ZfsRaidGroup> metadata;
    {
      // The first metadata group is copied out, so the lock is not held while the command below
      // runs. Its presence also changes how the output is read, which is why the parser is told
      // about it.
      std::shared_lock lock(pool->mu);
      if (!pool->metadata_groups.empty()) metadata = pool->metadata_groups.begin()->second;
    }
    if (auto st = ValidateDeviceName(pool_id); !st) return pellix::Fail(st.error());
    auto [c, cancel] = pellix::WithTimeout(ctx, kZfsCommandTimeout);
    // With -H the output has no header and its fields are separated by tabs, and with -p the
    // numbers are exact instead of rounded for reading. The parser depends on both.
    auto out = tools_.Combined(
        c, tools_.Direct("zpool", {"get", "-Hp", "-o", "property,value", "dedup_table_size,dedup_table_quota", pool_id}));
    cancel();
    if (!out.status)
      return pellix::Fail(WithOutput(out.status.error(), fmt::format("failed to get dedup info: {}, output: {}",
                                                                     out.status.error().message(), out.text)));
    auto info = ParseDedupFigures(out.text, metadata.has_value());
    if (!info) return pellix::Fail(info.error());
    if (metadata) {
      info->metadata_group_allocated = metadata->alloc_space;
      info->metadata_group_size = metadata->capacity;
      info->metadata_group_threshold_ratio = 0.85;
    }
    return std::optional<DedupInfo>(std::move(*info));
  }
  // New groups and at most one widened group, checked against a fresh status.
  pellix::Status UpdatePool(const PoolUpdateOpts& opts) override {
    // Run before ops_mu_ is taken, so other operations are not held up by the status command. The
    // pool is looked up after it, so one that the refresh has just added is found too.
    UpdatePoolsFromTavstgcore();
    auto pools = Pools();
    auto disks = Disks();
    auto pool = pools->Get(opts.pool_id);
    if (!pool)
      return pellix::Fail(pellix::Error(ErrPoolNotFound, fmt::format("{}: {}", ErrPoolNotFound.text(), opts.pool_id)));
    // Both kinds of group count together: one data group and one metadata group to widen make two
    // and are refused. New groups are not limited here and may come with one widening.
    if (opts.expand_raid_groups.size() + opts.expand_metadata_groups.size() > 1)
      return pellix::Failf("only one expand operation is supported");
    std::lock_guard ops(ops_mu_);
    std::vector<DiskView> pool_disks;
    for (const auto& d : disks->ByPoolID(opts.pool_id)) pool_disks.push_back(ViewOf(*d));
    auto st = ValidateUpdatePool(opts, *pool, pool_disks, LookupIn(*disks),
                                 [&disks](const std::string& key) { return disks->SlotOfDevice(key); }, pools->All());
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "pool update validation failed"));
    auto members = ZfsDisksByPoolID(*pools, *disks, opts.pool_id);
    std::string status;
    // New groups decide the label when a request has both: one new group plus one widened group
    // reads as formatting. A request with neither leaves before the pool is marked, so there is
    // nothing to roll back.
    if (!opts.new_raid_groups.empty() || !opts.new_metadata_groups.empty())
      status = pool_status::kFormatting;
    else if (opts.expand_raid_groups.empty() && opts.expand_metadata_groups.empty())
      return pellix::Failf("no operation specified");
    else
      status = pool_status::kExpanding;
    const auto previous = pool->UpdateOperationStatus(status, *bus_);
    auto task = BuildUpdatePoolTask(SubTasks(), opts, *pool, members, IndexOf(*disks));
    if (task) {
      if (auto submitted = Submit(std::string(zfs_task::kUpdatePool), std::move(*task)); submitted) return pellix::Ok();
      else {
        log_->Error("failed to submit task updatePool: {}", submitted.error().message());
        pool->RollbackOperationStatus(previous, *bus_);
        return submitted;
      }
    }
    // Reached when the task could not be built; a failed submission has already been rolled back
    // and answered inside the branch above.
    pool->RollbackOperationStatus(previous, *bus_);
    return pellix::Fail(task.error());
  }
  pellix::Status UpdateRaidGroup(const pellix::Context&, const std::string&, const std::string&,
                                 const RaidGroupUpdateOpts&) override {
    return pellix::Failf("ZFS does not support changing RAID level after pool creation");
  }

  // ---- disks ----

  // Checks the pairs and marks the pool and both disks of each under the operations mutex;
  // the replacement runs as a task and its internal events clear the marks.
  pellix::Status ReplaceDisk(const pellix::Context&, const std::string& pool_id,
                             const DiskReplacesOpts& opts) override {
    auto pools = Pools();
    auto disks = Disks();
    auto pool = pools->Get(pool_id);
    if (!pool) return pellix::Fail(NoPool(pool_id));
    std::lock_guard ops(ops_mu_);
    PX_TRY(ValidateReplaceDiskRequests(*pool, LookupIn(*disks), opts.replaces));
    // The operation statuses that one pair replaced, with the two disks they belong to. The
    // strings are what was there before the marks, so they may be empty.
    struct Undo {
      std::string pool, old_disk, new_disk;
      ZfsDiskPtr o, n;
    };
    std::vector<Undo> undo;
    auto rollback = [&](pellix::Error err) -> pellix::Status {
      // Undone from the last pair to the first, because the pool is marked again for each pair.
      // With two pairs the pool goes from "" to replacing to repairing, and the saved values are
      // "" and replacing. Backwards this restores replacing and then ""; forwards the pool would
      // be left as replacing.
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        pool->RollbackOperationStatus(it->pool, *bus_);
        it->o->RollbackOperationStatus(it->old_disk, *bus_);
        it->n->RollbackOperationStatus(it->new_disk, *bus_);
      }
      return pellix::Fail(std::move(err));
    };
    PoolTask task;
    task.metadata.pool_id = pool_id;
    std::string pool_name;
    {
      std::shared_lock lock(pool->mu);
      pool_name = pool->name;
    }
    const auto index = IndexOf(*disks);
    for (const auto& r : opts.replaces) {
      auto o = disks->Get(r.old_slot_id);
      if (!o) return rollback(NoDisk(r.old_slot_id));
      auto n = disks->Get(r.new_slot_id);
      if (!n) return rollback(NoDisk(r.new_slot_id));
      std::string state;
      {
        std::shared_lock lock(o->mu);
        // Read before the disk is marked, and used to name the work: an old disk at risk, failed
        // or unusable makes the pool repair, and a sound one makes it replace. With several pairs
        // the label of the last one stays on the pool.
        state = o->State();
      }
      const bool damaged = state == disk_state::kAtRisk || state == disk_state::kFailed || state == "unusable";
      Undo u{.o = o, .n = n};
      u.pool = pool->UpdateOperationStatus(
          std::string(damaged ? pool_status::kRepairing : pool_status::kReplacing), *bus_);
      u.old_disk = o->UpdateOperationStatus(std::string(disk_state::kReplacing), *bus_);
      u.new_disk = n->UpdateOperationStatus(std::string(disk_state::kReplacing), *bus_);
      // Stored as soon as the three marks are set and before the locations are checked, so a
      // failure on the next lines undoes this pair as well.
      undo.push_back(std::move(u));
      auto locations = index.locations({r.old_slot_id, r.new_slot_id});
      // Entry 0 is taken as the old disk and entry 1 as the new one. If either slot has no
      // location the list is shorter than two, and the whole request is undone, including the
      // pairs before it.
      if (locations.size() != 2) return rollback(pellix::Errorf("no valid disk locations"));
      task.subtasks.push_back(NewZfsReplaceDisk(
          SubTasks(), {.pool_name = pool_name, .old_location = locations[0], .new_location = locations[1]}));
    }
    if (auto st = Submit(std::string(zfs_task::kReplaceDisk), std::move(task)); !st) {
      log_->Error("failed to submit task replaceDisk: {}", st.error().message());
      return rollback(st.error());
    }
    return pellix::Ok();
  }

  pellix::Status OfflineDisk(const pellix::Context& ctx, const std::string& pool_id,
                             const std::string& slot_id) override {
    log_->Info("offlining disk: pool {}, slot {}", pool_id, slot_id);
    auto pool = Pools()->Get(pool_id);
    if (!pool) return pellix::Fail(NoPool(pool_id));
    auto disks = Disks();
    std::string key, pool_name;
    {
      // Covers the check and the key lookup but not the command. Holding it while the tool runs
      // would block every other pool operation for up to the operation time limit.
      std::lock_guard ops(ops_mu_);
      PX_TRY(ValidateOfflineDiskRequest(*pool, LookupIn(*disks), slot_id));
      auto d = disks->Get(slot_id);
      if (!d) return pellix::Fail(NoDisk(slot_id));
      std::shared_lock lock(d->mu);
      key = d->PreferredDeviceKey();
    }
    {
      std::shared_lock lock(pool->mu);
      pool_name = pool->name;
    }
    auto out = RunTool(ctx, {"pool", "deactivate-disk", pool_name, key});
    if (!out.status) {
      // The tool has no separate code for this case, so it is told from the text. It is returned
      // as ErrTaskIsProcessing, which lets a caller tell a busy pool from a command that really
      // failed; ToolFailed and its error report are skipped.
      if (out.text.find("no valid replicas") != std::string::npos) {
        log_->Warn("cannot offline disk: pool is busy (resilvering), pool {}, slot {}", pool_id, slot_id);
        return pellix::Fail(
            pellix::Error(ErrTaskIsProcessing, fmt::format("{}: {}", ErrTaskIsProcessing.text(), out.text)));
      }
      return ToolFailed("failed to offline disk", "tavstgcore pool deactivate-disk failed", pool_id, slot_id, out);
    }
    // The refresh comes before the event, so whoever reads the storage picture on hearing of the
    // disk finds the new state and not the old one. OnlineDisk keeps the same order.
    UpdatePoolsFromTavstgcore();
    log_->Info("offline disk completed successfully: pool {}, slot {}", pool_id, slot_id);
    PublishDiskStep(events::kDiskOfflined, pool_id, slot_id);
    return pellix::Ok();
  }

  pellix::Status OnlineDisk(const pellix::Context& ctx, const std::string& pool_id,
                            const std::string& slot_id) override {
    log_->Info("onlining disk: pool {}, slot {}", pool_id, slot_id);
    auto pool = Pools()->Get(pool_id);
    if (!pool) return pellix::Fail(NoPool(pool_id));
    PX_TRY(pool->CheckNotStorageFound());
    auto d = Disks()->Get(slot_id);
    if (!d) return pellix::Fail(NoDisk(slot_id));
    std::string state, key, pool_name;
    {
      std::shared_lock lock(d->mu);
      state = d->State();
      key = d->PreferredDeviceKey();
    }
    // The state is checked against the cache and read together with the key under one lock. Any
    // state but offline is refused before the tool is called, and so is a disk for which no device
    // key is known.
    if (state != disk_state::kOffline) return pellix::Failf("disk state must be Offline, current state: {}", state);
    if (key.empty()) return pellix::Failf("device partition not found");
    {
      std::shared_lock lock(pool->mu);
      pool_name = pool->name;
    }
    auto out = RunTool(ctx, {"pool", "activate-disk", pool_name, key});
    if (!out.status)
      return ToolFailed("failed to online disk", "tavstgcore pool activate-disk failed", pool_id, slot_id, out);
    UpdatePoolsFromTavstgcore();
    log_->Info("online disk completed successfully: pool {}, slot {}", pool_id, slot_id);
    PublishDiskStep(events::kDiskOnlined, pool_id, slot_id);
    return pellix::Ok();
  }

  // A member at risk or failed leaves its pool for good; a disk of no pool that carries
  // another system's pool is wiped.
  pellix::Status EraseDisk(const pellix::Context& ctx, const std::string& slot_id) override {
    auto disks = Disks();
    auto d = disks->Get(slot_id);
    if (!d) return pellix::Fail(pellix::Error(ErrDiskNotFound, fmt::format("{}: {}", ErrDiskNotFound.text(), slot_id)));
    std::string pool_id, key, state;
    DiskName name;
    {
      std::shared_lock lock(d->mu);
      pool_id = d->pool_id;
      key = d->PreferredDeviceKey();
      state = d->State();
      name = d->Name();
    }
    // The two kinds of erase part here. A disk without a pool has to be foreign and is wiped; an
    // empty or unused one is refused, since it has nothing to erase. A disk with a pool goes on
    // below and is taken out of that pool.
    if (pool_id.empty()) {
      if (state != disk_state::kForeign)
        return pellix::Failf("cannot erase disk {} (state: {}) which is not {} state", slot_id, state,
                             disk_state::kForeign);
      return EraseForeignDisk(ctx, d);
    }
    auto pool = Pools()->Get(pool_id);
    if (!pool) return pellix::Failf("pool {} not found", pool_id);
    std::string pool_name;
    // Prepared as successful and turned to failed after the removal if need be, then published in
    // both cases. The disk's name was copied earlier, so the event can name it whatever the
    // refresh has done to the disk by then.
    DiskRemovedFromPoolEvent ev{.pool_id = pool_id, .disk_name = name,
                                .status = std::string(operation_status::kSuccessful), .timestamp = NowMicros()};
    {
      std::lock_guard ops(ops_mu_);
      PX_TRY(ValidateEraseDiskRequest(pool.get(), LookupIn(*disks), slot_id));
      std::shared_lock lock(pool->mu);
      pool_name = pool->name;
      ev.pool_number = pool->number;
    }
    auto st = RemoveDiskFromPool(ctx, *pool, *d, pool_name, key);
    if (!st) ev.status = operation_status::kFailed;
    bus_->Publish(events::kDiskRemovedFromPool, ev);
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "remove disk from pool failed"));
    return pellix::Ok();
  }

  // ---- hot spares ----

  // A free disk becomes the spare of every pool of its location. The pools are found before
  // the disk is initialised, so a refusal leaves the disk as it was.
  pellix::Status AssignHotspare(const pellix::Context& ctx, const std::string& slot_id) override {
    log_->Info("assigning hotspare to all pools: {}", slot_id);
    auto disks = Disks();
    auto d = disks->Get(slot_id);
    if (!d) return pellix::Fail(NoDiskPlain(slot_id));
    DiskType type;
    {
      // The lock is confined to this block because IndexOf and EligibleSparePools below read the
      // disks themselves.
      std::shared_lock lock(d->mu);
      if (d->is_global_hot_spare) return pellix::Failf("disk {} is already a global hotspare", slot_id);
      type = d->type;
    }
    auto pools = Pools();
    // Told apart from the next refusal on purpose of the message: this one means there are no
    // pools at all, the later one that there are pools but none in the disk's location that is
    // present.
    if (pools->Stored().empty()) return pellix::Failf("no storage pools available for hot spare assignment");
    auto locations = IndexOf(*disks).locations({slot_id});
    if (locations.empty()) return pellix::Fail(NoDiskPlain(slot_id));
    auto names = EligibleSparePools(*pools, *disks, locations[0].location);
    if (names.empty()) return pellix::Failf("no valid pools found for hot spare assignment");
    {
      // Runs in the caller's thread before the task is queued, under its own time limit. The
      // returned partitions are not needed here; the call matters for its effect and its error.
      auto [init_ctx, cancel] = WithOperationTimeout(ctx, settings_.operation_timeout);
      auto parts = InitializeDisksAndGetPartitions(init_ctx, tools_, locations);
      cancel();
      if (!parts) return pellix::Fail(pellix::Wrap(parts.error(), "failed to initialize disk"));
    }
    return SubmitHotSpare(true, slot_id, type, locations[0], names);
  }

  pellix::Status RemoveHotspare(const pellix::Context&, const std::string& slot_id) override {
    log_->Info("removing hotspare from all pools: {}", slot_id);
    auto disks = Disks();
    auto d = disks->Get(slot_id);
    if (!d) return pellix::Fail(NoDiskPlain(slot_id));
    DiskType type;
    {
      std::shared_lock lock(d->mu);
      if (!d->is_global_hot_spare) return pellix::Failf("disk {} is not a global hotspare", slot_id);
      type = d->type;
    }
    // The same path as the assignment without the initialisation of the disk. The pools are worked
    // out anew, so one that has gone missing since the assignment gets no subtask.
    auto locations = IndexOf(*disks).locations({slot_id});
    if (locations.empty()) return pellix::Fail(NoDiskPlain(slot_id));
    auto names = EligibleSparePools(*Pools(), *disks, locations[0].location);
    if (names.empty()) return pellix::Failf("no valid pools found for hot spare removal");
    return SubmitHotSpare(false, slot_id, type, locations[0], names);
  }

  pellix::Status ConvertHotspare(const pellix::Context&, const std::string&) override {
    return pellix::Failf("ZFS does not support local hotspare");
  }

  // ---- SMART self-tests ----

  pellix::Status CreateSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slots,
                                 const SmartTestType& type) override {
    log_->Info("creating SMART test: slotID={}, isCacheSlots={}, type={}", slot_id, is_cache_slots, type);
    auto slot = SmartSlot(slot_id, is_cache_slots);
    if (!slot) return pellix::Fail(slot.error());
    auto smart = Smart();
    if (!smart) return pellix::Failf("storage service is not connected");
    return smart->StartOnSlot(ctx, type, slot_id, is_cache_slots, *slot,
                              [this](const SmartTestDB& r) { OnSmartTestUpdate(r); });
  }

  pellix::Status CancelSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slots,
                                 const std::string& aborted_by) override {
    log_->Info("cancelling SMART test: slotID={}, isCacheSlots={}", slot_id, is_cache_slots);
    auto slot = SmartSlot(slot_id, is_cache_slots);
    if (!slot) return pellix::Fail(slot.error());
    auto smart = Smart();
    // With no connection there is no manager and so no test under way, which is why the answer
    // here differs from that of CreateSmartTest.
    if (!smart) return pellix::Failf("no SMART test running or queued for slot {}", slot_id);
    return smart->CancelOnSlot(ctx, slot_id, is_cache_slots, slot->device, aborted_by);
  }

  // ---- scrubs ----

  pellix::Status StartScrub(const pellix::Context&, const std::string& pool_id) override {
    return SubmitScrub(pool_id, ScrubStep::kStart);
  }
  pellix::Status PauseScrub(const pellix::Context&, const std::string& pool_id) override {
    return SubmitScrub(pool_id, ScrubStep::kPause);
  }
  pellix::Status ResumeScrub(const pellix::Context&, const std::string& pool_id) override {
    return SubmitScrub(pool_id, ScrubStep::kResume);
  }
  pellix::Status CancelScrub(const pellix::Context&, const std::string& pool_id) override {
    return SubmitScrub(pool_id, ScrubStep::kStop);
  }

  // ---- the status refresh ----

  // One refresh at a time: a caller that arrives while one runs waits and then reads the
  // status afresh, so an older status is never merged after a newer one, and the events
  // of one refresh go out before those of the next.
  void UpdatePoolsFromTavstgcore() {
    // The mutex is not recursive, and ServiceContext below takes conn_mu_, so code that holds
    // either of them must not call this. Events are published with it held as well, which keeps
    // those of one refresh together.
    std::lock_guard refresh(refresh_mu_);
    auto [ctx, cancel] = pellix::WithTimeout(ServiceContext(), kZfsCommandTimeout);
    auto status = GetPoolStatus(ctx);
    if (!status) {
      log_->Warn("failed to get pool status: {}", OneLine(status.error().message()));
      cancel();
      return;
    }
    auto pools = Pools();
    // Done before the pools are merged, so the refresh in which the last stored pool appears may
    // already publish a change of the cache.
    CheckCompletedInitialPoolImport(*pools, *status);
    const auto l2arc = GetL2ARCStatsIfNeeded(*status);
    std::vector<std::int64_t> changed_numbers;
    std::vector<std::string> changed_ids;
    // However many pools changed, one event goes out. It lists every changed pool but carries the
    // old and new status of the first: if a and b both go from one status to another, the event
    // has two ids and one pair of statuses.
    std::optional<std::pair<CacheStatus, CacheStatus>> first_change;
    for (const auto& [name, p] : *status) {
      auto cached = pools->Get(name);
      if (cached) {
        CacheStatus old_cache;
        int number = 0;
        {
          std::shared_lock lock(cached->mu);
          old_cache = CacheStatusOf(cached->cache);
          number = cached->number;
        }
        auto fresh = ConvertTavstgcoreToZFSPool(ctx, l2arc, p);
        // Replaced disks are detached only from pools the service keeps itself. A pool that was
        // merely found in the status is left as it is.
        if (!cached->StorageFound()) DetachRemovedDisksFromSpares(fresh);
        auto new_cache = CacheStatusOf(fresh.cache);
        if (old_cache != new_cache) {
          changed_numbers.push_back(number);
          changed_ids.push_back(fresh.id);
          if (!first_change) first_change = {old_cache, new_cache};
        }
        UpdatePool(*cached, fresh);
        continue;
      }
      auto fresh = std::make_shared<ZfsPool>();
      auto built = ConvertTavstgcoreToZFSPool(ctx, l2arc, p);
      MoveInto(*fresh, built);
      // Such a pool has no stored level, so it takes that of its lowest-numbered data group. With
      // groups 1 and 2 of different levels the pool shows the level of group 1; with no group the
      // level stays empty.
      const ZfsRaidGroup* lowest = nullptr;
      for (const auto& [id, g] : fresh->raid_groups)
        if (!lowest || g.number < lowest->number) lowest = &g;
      fresh->raid_level = lowest ? lowest->current_level : std::string();
      fresh->is_storage_found = true;
      (void)pools->AddTmpPool(fresh);
      PoolStatusChangedEvent ev;
      {
        std::shared_lock lock(fresh->mu);
        log_->Info("added storage found pool: {} (health: {})", name, fresh->health_status);
        ev = {.pool_number = fresh->number, .pool_id = fresh->id, .status = fresh->Status(),
              .mount_point = fresh->mount_point, .timestamp = NowMicros()};
      }
      bus_->Publish(events::kPoolStatusChanged, std::move(ev));
    }
    // While stored pools are still coming up, each one's cache appears for the first time and
    // would look like a change. Until all of them have been seen once, these changes are merged
    // without an event.
    if (initial_pools_import_complete_ && first_change) {
      bus_->Publish(events::kCacheStatusChanged,
                    CacheStatusChangedEvent{.pool_numbers = changed_numbers, .pool_ids = changed_ids,
                                            .old_status = first_change->first, .status = first_change->second});
    }
    if (initial_storage_import_service_active_) CheckPoolsNotFound(*pools);
    // The pools are merged first because UpdateDisks reads group membership from them. Replaying
    // the last slots makes a disk follow its pool at once, even when the firmware stream has
    // nothing new to say.
    if (!disk_data_.GetAllSlots().empty()) UpdateDisks(disk_data_.GetAllSlots());
    // Passes on the status read above, so the cache slots see the same moment as the pools and the
    // command is not run a second time.
    if (!cache_slot_data_.GetAllSlots().empty()) UpdateCacheSlots(cache_slot_data_.GetAllSlots(), &*status);
    cancel();
  }

 private:
  // The synchroniser of global hot spares over this service's caches and tools.
  std::shared_ptr<HotSpareSynchroniser> NewSpareSynchroniser() {
    // The callbacks call Pools() and Disks() each time they run, so they work on the current
    // caches after PostRestore has replaced them. They hold a plain pointer to the service;
    // Disconnect stops the group that runs them.
    return std::make_shared<HotSpareSynchroniser>(HotSpareSynchroniser::Deps{
        .log = log_,
        .spare_map = [this] { return PoolSpareMap(*Pools(), *Disks()); },
        .location = [this](const std::string& pool) { return PoolLocation(*Pools(), *Disks(), pool); },
        .refresh = [this] { UpdatePoolsFromTavstgcore(); },
        .add_spare = [this](const pellix::Context& ctx, const std::string& pool, const std::string& spare)
            -> pellix::Status {
          auto out = RunTool(ctx, {"pool", "add-spare", pool, spare});
          if (!out.status)
            return pellix::Fail(WithOutput(out.status.error(), fmt::format("add spare: {} to pool: {} failed: {}, output: {}",
                                                                           spare, pool, out.status.error().message(),
                                                                           out.text)));
          return pellix::Ok();
        }});
  }
  // Starts tasks of `group` for a component of the service; a refusal is logged.
  std::function<bool(std::function<void(const pellix::Context&)>)> GoIn(pellix::executor::TaskGroup* group,
                                                                       std::string what) {
    // The group is captured as a plain pointer, so a component must not call this after the group
    // is gone. Disconnect closes the detector before it stops and releases the groups.
    return [this, group, what = std::move(what)](std::function<void(const pellix::Context&)> fn) {
      if (auto st = group->Go([fn = std::move(fn)](const pellix::Context& c) { fn(c); }); !st) {
        log_->Error("failed to start {}: {}", what, st.error().message());
        return false;
      }
      return true;
    };
  }

  // The throughput monitors: their readers and health check run in `group`.
  std::shared_ptr<IOStatMonitors> NewIOStatMonitors(pellix::executor::TaskGroup* group) {
    return std::make_shared<IOStatMonitors>(IOStatMonitors::Deps{
        .log = log_,
        .tools = std::make_shared<const Tools>(tools_),
        .update = [this](const std::string& id, double read, double write) { UpdatePoolIOStat(id, read, write); },
        .go = GoIn(group, "iostat task")});
  }
  // Null while the service is not connected, as with Detector() and Smart(), so every caller has
  // to test the result. The copy is used without the lock.
  std::shared_ptr<IOStatMonitors> IOStat() {
    std::lock_guard lock(conn_mu_);
    return iostat_;
  }

  // A pool's measured throughput: kept on the pool, published when it is the first or differs.
  void UpdatePoolIOStat(const std::string& pool_id, double read_kbps, double write_kbps) {
    auto pool = Pools()->Get(pool_id);
    if (!pool) {
      log_->Warn("pool not found for IO stat update: poolID={}", pool_id);
      return;
    }
    PoolIOStatUpdatedEvent ev{.pool_id = pool_id};
    bool same = false;
    {
      std::unique_lock lock(pool->mu);
      const auto old = pool->io_stat;
      pool->io_stat = {.read_kbps = read_kbps, .write_kbps = write_kbps, .timestamp = NowMicros()};
      ev.number = pool->number;
      ev.io_stat = pool->io_stat;
      // An empty timestamp means nothing was measured before, so a first reading of 0 and 0 is
      // still published. A second 0 and 0 is not, although the stored timestamp moves on.
      same = old.timestamp != Time{} && old.read_kbps == read_kbps && old.write_kbps == write_kbps;
    }
    if (same) return;
    bus_->Publish(events::kPoolIOStatUpdated, ev);
    log_->Debug("emitted PoolIOStatUpdatedEvent for pool {}: read={:.2f} KB/s, write={:.2f} KB/s", pool_id, read_kbps,
                write_kbps);
  }

  // The foreign-disk detector: its workers and checks run in `group`.
  std::shared_ptr<ForeignDiskDetector> NewDetector(pellix::executor::TaskGroup* group) {
    return std::make_shared<ForeignDiskDetector>(ForeignDiskDetector::Deps{
        .log = log_,
        .run = [this](const pellix::Context& ctx, std::vector<std::string> args) -> Tools::Output {
          // A refused name comes back as an output with empty text and the error as its status,
          // the same shape as a command that failed, so the detector needs one path for both.
          if (args.size() > 2)
            if (auto st = ValidateDeviceName(args[2]); !st) return {.text = "", .status = st};
          return tools_.Combined(ctx, tools_.Sudo("tavstgcore", std::move(args)));
        },
        .known_pool = [this](const std::string& id) { return Pools()->Get(id) != nullptr; },
        .bus = bus_,
        .clock = &clock_,
        .go = GoIn(group, "foreign disk check")});
  }
  std::shared_ptr<ForeignDiskDetector> Detector() {
    std::lock_guard lock(conn_mu_);
    return detector_;
  }

  // The pointer is copied under the lock and triggered outside it, because the synchroniser's work
  // reaches ServiceContext, which takes the same mutex.
  void TriggerSpareSync() {
    std::shared_ptr<HotSpareSynchroniser> sync;
    {
      std::lock_guard lock(conn_mu_);
      sync = spare_sync_;
    }
    if (sync) sync->Trigger();
  }

  // ---- the SSD cache's lookups ----

  struct UsableSlots {
    std::vector<std::string> slot_ids, dev_ids;
  };
  // The optimal SSDs (not foreign, not busy) that have an identifier, in slot id order.
  static UsableSlots UsableCacheSlots(const ZfsDiskCache& slots) {
    UsableSlots out;
    for (const auto& v : CacheSlotViews(slots)) {
      if (v.state != disk_state::kOptimal || v.dev_id.empty()) continue;
      out.slot_ids.push_back(v.slot_id);
      out.dev_ids.push_back(v.dev_id);
    }
    return out;
  }
  // The device ids of the SSDs whose only pool is this one.
  static std::vector<std::string> CacheSlotsServingOnly(const ZfsDiskCache& slots, const std::string& pool_id) {
    std::vector<std::string> out;
    for (const auto& v : CacheSlotViews(slots))
      if (v.pool_ids.size() == 1 && v.pool_ids[0] == pool_id && !v.dev_id.empty()) out.push_back(v.dev_id);
    return out;
  }
  // The stored pools whose cache has a type or is being changed.
  static std::vector<std::string> PoolsWithCache(const ZfsPoolCache& pools) {
    std::vector<std::string> out;
    for (const auto& p : pools.Stored()) {
      std::shared_lock lock(p->mu);
      if (!p->cache.type.empty() || !p->cache.operation_status.empty()) out.push_back(p->id);
    }
    return out;
  }
  // The numbers of the stored pools among the ids, in order.
  static std::vector<std::int64_t> PoolNumbers(const ZfsPoolCache& pools, const std::vector<std::string>& ids) {
    std::vector<std::int64_t> out;
    for (const auto& id : ids)
      if (auto p = pools.GetStored(id)) {
        std::shared_lock lock(p->mu);
        out.push_back(p->number);
      }
    return out;
  }
  // "<name>:<weight>" of the stored pools among the ids, weighed by their capacities.
  static std::vector<std::string> PartitionSpecs(const ZfsPoolCache& pools, const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, std::uint64_t>> named;
    for (const auto& id : ids)
      if (auto p = pools.GetStored(id)) {
        std::shared_lock lock(p->mu);
        named.emplace_back(p->name, p->capacity);
      }
    return PoolPartitionSpecs(named);
  }

  // One wipe of a cache SSD under the caller's context.
  pellix::Status CleanCacheDiskCommand(const pellix::Context& ctx, std::string_view tool, std::vector<std::string> args,
                                       std::string_view what, const std::string& target) {
    auto out = RunTool(ctx, std::move(args), tool);
    if (!out.status) {
      log_->Error("failed to clean {} {}: {}, output: {}", what, target, out.status.error().message(), out.text);
      return pellix::Fail(pellix::Wrapf(out.status.error(), "failed to clean {} {}", what, target));
    }
    log_->Info("successfully cleaned {} {}", what, target);
    return pellix::Ok();
  }

  pellix::Status SubmitLogged(const std::string& name, PoolTask task) {
    if (auto st = Submit(name, std::move(task)); !st) {
      log_->Error("failed to submit task {}: {}", name, st.error().message());
      return st;
    }
    return pellix::Ok();
  }

  static pellix::Error NoPool(const std::string& id) {
    return pellix::Error(ErrPoolNotFound, fmt::format("{}: {}", ErrPoolNotFound.text(), id));
  }
  static pellix::Error NoDisk(const std::string& slot_id) {
    return pellix::Error(ErrDiskNotFound, fmt::format("{}: slot {}", ErrDiskNotFound.text(), slot_id));
  }
  // The same error code as NoDisk with a shorter text: for slot 4 that one ends in "slot 4" and
  // this one in "4".
  static pellix::Error NoDiskPlain(const std::string& slot_id) {
    return pellix::Error(ErrDiskNotFound, fmt::format("{}: {}", ErrDiskNotFound.text(), slot_id));
  }

  // A storage-core command under sudo within the operation time limit; the device names
  // are checked before anything runs.
  Tools::Output RunTool(const pellix::Context& ctx, std::vector<std::string> args, std::string_view tool = "tavstgcore") {
    // The first two arguments are the command's own words and everything after them comes from
    // data, so checking starts at index 2. For "pool deactivate-disk P K -f" that means P and K;
    // the two literal flags are let through because they are options, not names. A new option has
    // to be added to this condition or it is checked as a device name.
    for (std::size_t i = 2; i < args.size(); ++i)
      if (args[i] != "-f" && args[i] != "--enclosure")
        if (auto st = ValidateDeviceName(args[i]); !st) return {.text = "", .status = st};
    auto [c, cancel] = WithOperationTimeout(ctx, settings_.operation_timeout);
    auto out = tools_.Combined(c, tools_.Sudo(tool, std::move(args)));
    cancel();
    return out;
  }

  // Reports one failure in three places: the log, the error reporter shared with the subtasks, and
  // the returned error, which is built from the tool's own error together with its output.
  pellix::Status ToolFailed(std::string_view what, std::string_view command, const std::string& pool_id,
                            const std::string& slot_id, const Tools::Output& out) {
    const auto cause = out.status.error().message();
    log_->Error("{}: pool {}, slot {}, error: {}, output: {}", what, pool_id, slot_id, cause, out.text);
    SubTasks().errors->SendError("storage", fmt::format("{}: {}, output: {}", command, cause, out.text));
    return pellix::Fail(WithOutput(out.status.error(), fmt::format("{}: {}, output: {}", command, cause, out.text)));
  }

  // Offline and online steps share one payload type, so the event itself tells them apart. A disk
  // that is no longer cached leaves the name at its default, and the event still goes out.
  void PublishDiskStep(Event<DiskOfflinedEvent> event, const std::string& pool_id, const std::string& slot_id) {
    DiskOfflinedEvent ev{.pool_id = pool_id, .status = std::string(operation_status::kSuccessful),
                         .timestamp = NowMicros()};
    if (auto d = Disks()->Get(slot_id)) {
      std::shared_lock lock(d->mu);
      ev.disk_name = d->Name();
    }
    bus_->Publish(event, ev);
  }

  // The device and serial number of a disk or cache slot, read under its lock.
  pellix::Result<lvm::SlotDevice> SmartSlot(const std::string& slot_id, bool is_cache_slot) {
    auto d = (is_cache_slot ? CacheSlots() : Disks())->Get(slot_id);
    if (!d) return pellix::Fail(NoDiskPlain(slot_id));
    std::shared_lock lock(d->mu);
    // A slot that is known but has no device path yet is refused, since a self-test needs a device
    // to address. RestoreSmartTests turns the same refusal into "not there".
    if (d->device.empty()) return pellix::Failf("disk device not found for slot: {}", slot_id);
    return lvm::SlotDevice{d->device, d->serial};
  }

  std::shared_ptr<lvm::SmartTestManager> Smart() {
    std::lock_guard lock(conn_mu_);
    return smart_;
  }

  // Every change of a test's row: the slot shows it, and "disk.smart.test.updated" tells.
  void OnSmartTestUpdate(const SmartTestDB& row) {
    auto d = (row.is_cache_slots ? CacheSlots() : Disks())->Get(row.slot_id);
    if (!d) {
      log_->Warn("{} not found for SMART test update: slotID={}, isCacheSlots={}",
                 row.is_cache_slots ? "cache slot" : "disk", row.slot_id, row.is_cache_slots);
      return;
    }
    DiskSmartTestUpdatedEvent ev{.slot_id = row.slot_id, .is_cache_slots = row.is_cache_slots, .smart_test = row};
    {
      // Type and serial are copied under the same lock that stores the row, so the event describes
      // the very disk that now shows the test. The event is published after the lock is gone.
      std::unique_lock lock(d->mu);
      ev.type = d->type;
      ev.serial = d->serial;
      d->latest_smart_test = row;
    }
    log_->Info("updated SMART test status: slotID={}, testType={}, status={}, progress={}", row.slot_id, row.type,
               row.status, row.progress);
    bus_->Publish(events::kDiskSmartTestUpdated, ev);
  }

  // After a start, the tests that were running take up their polling again once the
  // streams have filled the disk caches.
  void RestoreSmartTests(const pellix::Context& ctx) {
    // Sleep returns false when the context ends, so a disconnect during the wait leaves without
    // restoring anything.
    if (!clock_.Sleep(ctx, 5s)) return;
    auto smart = Smart();
    if (!smart) return;
    smart->Restore(
        ctx,
        [this](const std::string& slot_id, bool is_cache_slots) -> std::optional<lvm::SlotDevice> {
          auto slot = SmartSlot(slot_id, is_cache_slots);
          if (!slot) return std::nullopt;
          return *slot;
        },
        [this](const SmartTestDB& r) { OnSmartTestUpdate(r); });
  }

  // A scrub step goes ahead only when the pool's data groups are in the state it needs.
  pellix::Status SubmitScrub(const std::string& pool_id, ScrubStep step) {
    // Pauses run one at a time from the check to the refresh (see below).
    std::unique_lock<std::mutex> pause_lock(scrub_pause_mu_, std::defer_lock);
    if (step == ScrubStep::kPause) pause_lock.lock();
    auto pool = Pools()->Get(pool_id);
    if (!pool) return pellix::Fail(ErrPoolNotFound);
    PX_TRY(pool->CheckNotStorageFound());
    bool active = false, paused = false;
    {
      std::shared_lock lock(pool->mu);
      for (const auto& [id, g] : pool->raid_groups) {
        // A group that carries both flags counts as paused, not active. The flags are gathered
        // over all data groups, so with one group active and another paused both are true: then
        // pause, resume and cancel are allowed and start is refused.
        active = active || (g.is_scrubbing_active && !g.is_scrubbing_paused);
        paused = paused || g.is_scrubbing_paused;
      }
    }
    struct Rule {
      std::string_view task;
      bool ok;
      std::string_view refusal;
    };
    // Maps each step to its task name, its condition and its refusal. The last branch stands for
    // every step that is not start, pause or resume, so a new ScrubStep would be treated as a
    // cancel unless it gets a line of its own.
    const Rule rule = step == ScrubStep::kStart   ? Rule{"startScrub", !active && !paused, "scrub already in progress"}
                      : step == ScrubStep::kPause ? Rule{"pauseScrub", active, "no active scrub to pause"}
                      : step == ScrubStep::kResume ? Rule{"resumeScrub", paused, "no paused scrub to resume"}
                                                   : Rule{"cancelScrub", active || paused, "no active or paused scrub to cancel"};
    if (!rule.ok) return pellix::Fail(ValidationFailed(rule.refusal));
    if (step == ScrubStep::kPause) {
      // A pause is answered with what it did: the tool runs now, its failure is returned,
      // and the pools are read again before the answer, so the pool reads as paused (and
      // a second pause finds no active scrub) the moment this returns.
      auto done = NewZfsScrub(SubTasks(), pool_id, step)->Execute(ServiceContext(), ZfsSubTaskResult{}, *bus_);
      if (!done.status) {
        log_->Error("pauseScrub of pool {} failed: {}", pool_id, done.status.error().message());
        return done.status;
      }
      return pellix::Ok();
    }
    PoolTask task;
    task.subtasks.push_back(NewZfsScrub(SubTasks(), pool_id, step));
    if (auto st = Submit(std::string(rule.task), std::move(task)); !st) {
      log_->Error("failed to submit task {}: {}", rule.task, st.error().message());
      return st;
    }
    return pellix::Ok();
  }

  // One subtask per pool, in the order given; the task's event tells the outcome.
  pellix::Status SubmitHotSpare(bool add, const std::string& slot_id, const DiskType& type,
                                const DiskLocation& location, const std::vector<std::string>& pools) {
    PoolTask task;
    task.metadata.slot_id = slot_id;
    task.metadata.disk_type = type;
    for (const auto& n : pools)
      task.subtasks.push_back(add ? NewZfsAssignHotSpare(SubTasks(), n, location)
                                  : NewZfsRemoveHotSpare(SubTasks(), n, location));
    const std::string name(add ? zfs_task::kAssignHotspare : zfs_task::kRemoveHotspare);
    if (auto st = Submit(name, std::move(task)); !st) {
      log_->Error("failed to submit task {}: {}", name, st.error().message());
      return st;
    }
    return pellix::Ok();
  }

  // The stored pools of a location that are not missing, by name.
  static std::vector<std::string> EligibleSparePools(const ZfsPoolCache& pools, const ZfsDiskCache& disks,
                                                     const std::string& location) {
    std::vector<std::string> out;
    for (const auto& p : pools.Stored()) {
      std::string name, status;
      {
        std::shared_lock lock(p->mu);
        name = p->name;
        status = p->Status();
      }
      // A missing pool cannot take or give up a spare. PoolLocation is asked with the pool's lock
      // released, and a pool whose location cannot be told is left out as well.
      if (status == pool_status::kStorageNotFound) continue;
      auto at = PoolLocation(pools, disks, name);
      if (at && *at == location) out.push_back(name);
    }
    return out;
  }

  pellix::Status RemoveDiskFromPool(const pellix::Context& ctx, ZfsPool& pool, ZfsDisk& disk,
                                    const std::string& pool_name, const std::string& key) {
    const std::string repairing(pool_status::kRepairing);
    pool.UpdateOperationStatus(repairing, *bus_);
    disk.UpdateOperationStatus(repairing, *bus_);
    auto out = RunTool(ctx, {"pool", "deactivate-disk", pool_name, key, "-f"});
    if (!out.status) {
      pool.UpdateOperationStatus("", *bus_);
      disk.UpdateOperationStatus("", *bus_);
      return pellix::Fail(WithOutput(out.status.error(), fmt::format("execute command failed: {}, output: {}",
                                                                     out.status.error().message(), out.text)));
    }
    // Refreshed while both marks are still on, so when they are lifted the pool and the disk show
    // the state after the removal. Clearing them first would briefly show the state from before.
    UpdatePoolsFromTavstgcore();
    pool.UpdateOperationStatus("", *bus_);
    disk.UpdateOperationStatus("", *bus_);
    return pellix::Ok();
  }

  pellix::Status EraseForeignDisk(const pellix::Context& ctx, const ZfsDiskPtr& disk) {
    std::vector<std::string> args = {"disk", "clean"};
    std::string slot_id;
    {
      std::shared_lock lock(disk->mu);
      slot_id = disk->slot_id;
      // The tool addresses a bay by number, which is unique only within its housing. Bay 3 of the
      // console gives "disk clean 3", and bay 3 of enclosure 1 gives "disk clean 3 --enclosure 1";
      // without the option the wrong disk would be wiped.
      args.push_back(std::to_string(disk->slot_index));
      if (disk->enclosure_type == enclosure_type::kExpansion) {
        args.emplace_back("--enclosure");
        args.push_back(std::to_string(disk->enclosure_index));
      }
    }
    disk->UpdateOperationStatus(std::string(disk_state::kErasing), *bus_);
    auto out = RunTool(ctx, std::move(args), "tavstorage");
    if (!out.status) {
      disk->UpdateOperationStatus("", *bus_);
      return pellix::Fail(WithOutput(out.status.error(), fmt::format("erase foreign disk failed: {}, output: {}",
                                                                     out.status.error().message(), out.text)));
    }
    disk->UpdateHasZFSData(false, *bus_);
    log_->Info("cleared HasZFSData flag for disk {} after successful erase", slot_id);
    disk->UpdateOperationStatus("", *bus_);
    UpdatePoolsFromTavstgcore();
    return pellix::Ok();
  }

  SubTaskEnv SubTasks() {
    // Built anew for each subtask with a copy of the tools, so a task waiting in the queue does
    // not reach into the service's own members for them.
    return {.tools = std::make_shared<const Tools>(tools_), .operation_timeout = settings_.operation_timeout,
            .errors = lvm::LogToolErrors(log_)};
  }

  // Hands a task to the handler with the service's own context.
  pellix::Status Submit(const std::string& name, PoolTask task) {
    MultipleTaskHandler* handler = nullptr;
    pellix::Context ctx = pellix::Context::Background();
    {
      std::lock_guard lock(conn_mu_);
      handler = handler_.get();
      ctx = ctx_;
    }
    if (!handler) return pellix::Failf("multiple task handler is closed");
    auto id = handler->SubmitTask(ctx, name, std::move(task.subtasks), std::move(task.metadata));
    if (!id) return pellix::Fail(id.error());
    return pellix::Ok();
  }

  // ---- what the creation's subtasks and its task report ----

  void OnPoolInitialized(const ZfsPoolInitializedInternalEvent& e) {
    if (e.pool_name.empty() || e.vdev_ids.empty()) {
      log_->Error("onPoolInitialized - empty pool name or vdev IDs: pool {}", e.tmp_pool_id);
      return;
    }
    auto pools = Pools();
    auto pool = pools->Get(e.tmp_pool_id);
    if (!pool) {
      log_->Error("onPoolInitialized - tmp pool {} not found", e.tmp_pool_id);
      return;
    }
    // The order counts: the vdevs are tied to the temporary pool, the refresh merges what the
    // status says, and then the rows are read from the result. Rows taken before the refresh would
    // be stored without the new groups and their sizes.
    pools->MapVdevs(e.vdev_ids, e.tmp_pool_id);
    UpdatePoolsFromTavstgcore();
    auto rows = pool->ToDBModels();  // takes the pool's read lock
    // A failed write is logged and the pool goes on to mounting, because the pool itself already
    // exists on the disks.
    if (auto st = db::PoolWriter(db_).CreateDBPool(ServiceContext(), rows.first, rows.second); !st)
      log_->Error("onPoolInitialized - store new pool in db err: {}, pool: {}", st.error().message(), e.tmp_pool_id);
    pool->UpdateOperationStatus(std::string(pool_status::kMounting), *bus_);
    log_->Info("onPoolInitialized - finished: pool {}", e.tmp_pool_id);
  }

  void OnPoolAddedInternal(const ZfsPoolAddedInternalEvent& e) {
    auto clear_disks = [&] { ClearDisks(e.slot_ids, "onPoolAddedInternal"); };
    auto pools = Pools();
    auto pool = pools->Get(e.tmp_pool_id);
    if (!pool) {
      // The temporary id may already be gone, so the final id is tried next. If neither is known
      // there is nothing to update, but the disks are still cleared so they do not stay marked as
      // initialising.
      log_->Warn("onPoolAddedInternal - tmp pool {} not found", e.tmp_pool_id);
      pool = pools->Get(e.pool_id);
    }
    if (!pool) {
      log_->Error("onPoolAddedInternal - pool {} not found", e.pool_id);
      clear_disks();
      return;
    }
    if (e.status == operation_status::kSuccessful) {
      // The database is changed first and the cache only if that worked. After a failed write both
      // still use the temporary id and so agree with each other.
      auto st = db::PoolWriter(db_).UpdateDBPoolID(ServiceContext(), e.tmp_pool_id, e.pool_id);
      if (st) st = pools->PromotePool(e.tmp_pool_id, e.pool_id);
      if (!st)
        log_->Error("onPoolAddedInternal - promote pool err: {}, tmp pool: {}, new pool: {}", st.error().message(),
                    e.tmp_pool_id, e.pool_id);
      else
        log_->Info("onPoolAddedInternal - pool promoted: {}", e.pool_id);
    } else if (e.status == operation_status::kPartiallySuccessful) {
      pool->SetRemnantReason(std::string(remnant_reason::kCreation));
      log_->Info("onPoolAddedInternal - create partially successful, pool {} set to cannotSetup", e.tmp_pool_id);
    } else if (e.status == operation_status::kFailed) {
      pools->DeletePool(e.tmp_pool_id);
      log_->Info("onPoolAddedInternal - create failed, tmp pool {} deleted", e.tmp_pool_id);
    } else {
      log_->Error("onPoolAddedInternal - unknown status {} for pool {}", e.status, e.tmp_pool_id);
    }
    clear_disks();
  }

  void ClearDisks(const std::vector<std::string>& slot_ids, std::string_view handler) {
    auto disks = Disks();
    for (const auto& id : slot_ids) {
      auto d = disks->Get(id);
      if (!d) {
        log_->Warn("{} - disk {} not found", handler, id);
        continue;
      }
      d->UpdateOperationStatus("", *bus_);
    }
  }

  // A data or the special vdev was added: its row is stored and its disks are done.
  void OnVdevAdded(const VdevAddedInternalEvent& e, std::string_view handler) {
    // Every way out of this handler clears the disks, because the work on them is over whether or
    // not the row could be stored.
    if (e.vdev_id.empty()) {
      log_->Error("{} - empty vdev ID: pool {}", handler, e.pool_id);
      ClearDisks(e.slot_ids, handler);
      return;
    }
    UpdatePoolsFromTavstgcore();
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Error("{} - pool {} not found", handler, e.pool_id);
      ClearDisks(e.slot_ids, handler);
      return;
    }
    std::optional<db::RaidGroupDB> row;
    // The row is taken from the refreshed pool, so the event has to carry no more than the vdev's
    // id. A vdev that the status does not show yet is logged and not stored.
    for (auto& g : pool->ToDBModels().second)
      if (g.id == e.vdev_id) row = std::move(g);
    if (!row) {
      log_->Warn("{} - vdev {} not found in pool status", handler, e.vdev_id);
    } else if (auto st = db::PoolWriter(db_).CreateDBRaidGroup(ServiceContext(), *row); !st) {
      log_->Error("{} - store vdev in db err: {}", handler, st.error().message());
    } else {
      log_->Info("{} - finished: pool {}, vdev {}", handler, e.pool_id, e.vdev_id);
    }
    ClearDisks(e.slot_ids, handler);
  }

  // A group is being added: the pool is formatting and the group's disks initialising.
  void OnGroupAdding(const GroupAddingInternalEvent& e, std::string_view handler) {
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Error("{} - pool {} not found", handler, e.pool_id);
      return;
    }
    pool->UpdateOperationStatus(std::string(pool_status::kFormatting), *bus_);
    auto disks = Disks();
    // UpdatePool marks the pool alone. The disks of a new group are marked here, when the subtask
    // for that group reports that it starts, and OnVdevAdded clears them.
    for (const auto& id : e.slot_ids) {
      auto d = disks->Get(id);
      if (!d) {
        log_->Warn("{} - disk {} not found", handler, id);
        continue;
      }
      d->UpdateOperationStatus(std::string(disk_state::kInitializing), *bus_);
    }
  }

  void OnPoolRemoved(const PoolRemovedEvent& e) {
    auto pools = Pools();
    auto pool = pools->Get(e.pool_id);
    if (e.status == operation_status::kFailed) {
      log_->Warn("onPoolRemoved - removal failed: {}", e.pool_id);
      if (!pool) {
        log_->Warn("onPoolRemoved - pool {} not found", e.pool_id);
        return;
      }
      // A failed removal keeps the pool and records the reason on its data and metadata groups, in
      // the cache and in the database, so it is still known after a restart. The function returns
      // here; any other status is treated as a completed removal.
      pool->UpdateOperationStatus(std::string(pool_status::kRemovalFailed), *bus_);
      {
        std::unique_lock lock(pool->mu);
        for (auto* groups : {&pool->raid_groups, &pool->metadata_groups})
          for (auto& [gid, g] : *groups) g.remnant_reason = std::string(remnant_reason::kRemoval);
      }
      auto rows = pool->ToDBModels().second;  // takes the pool's read lock
      // Written after the pool's lock is released.
      if (auto st = db::PoolWriter(db_).UpdateDBRaidGroups(ServiceContext(), rows); !st)
        log_->Error("onPoolRemoved - failed to update vdevs in db: {}", st.error().message());
      log_->Info("onPoolRemoved - remnant reason updated: pool {}", e.pool_id);
      return;
    }
    auto disks = Disks();
    // The members are found through their pool id, so their marks have to be cleared before
    // ClearPoolDisks takes that id away. In the other order ByPoolID would find none and the disks
    // would stay marked as erasing.
    for (const auto& d : disks->ByPoolID(e.pool_id)) d->UpdateOperationStatus("", *bus_);
    pools->DeletePool(e.pool_id);
    disks->ClearPoolDisks(e.pool_id);
    if (auto io = IOStat()) io->StopPool(e.pool_id);
    if (auto st = db::PoolWriter(db_).DeleteDBPool(ServiceContext(), e.pool_id); !st)
      log_->Error("onPoolRemoved - delete pool {} in db err: {}", e.pool_id, st.error().message());
    log_->Info("onPoolRemoved: pool {}", e.pool_id);
  }

  void OnPoolUpdated(const PoolUpdatedEvent& e) {
    UpdatePoolsFromTavstgcore();
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Error("onPoolUpdated - pool {} not found", e.pool_id);
      return;
    }
    pool->UpdateOperationStatus("", *bus_);
    for (const auto& d : Disks()->ByPoolID(e.pool_id)) d->UpdateOperationStatus("", *bus_);
    log_->Info("onPoolUpdated: pool {}", e.pool_id);
  }

  // A group is being widened: the pool, the group's members and the new disks are expanding.
  void OnGroupExpanding(const GroupExpandingInternalEvent& e, std::string_view handler) {
    // The name registered in Subscribe is more than a log label here: it decides whether disks are
    // matched by metadata group or by data group. If the name changes there, it has to change here
    // too.
    const bool metadata = handler == "onMetadataGroupExpandingInternal";
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Error("handleGroupExpanding - pool {} not found", e.pool_id);
      return;
    }
    pool->UpdateOperationStatus(std::string(pool_status::kExpanding), *bus_);
    auto disks = Disks();
    const std::string expanding(disk_state::kExpanding);
    for (const auto& d : disks->ByPoolID(e.pool_id)) {
      bool member = false;
      {
        std::shared_lock lock(d->mu);
        // The test for an empty group id matters: disks without a group of this kind have an empty
        // field, and an empty id would match every one of them.
        member = !e.group_id.empty() && (metadata ? d->metadata_group_id : d->raid_group_id) == e.group_id;
      }
      if (member) d->UpdateOperationStatus(expanding, *bus_);
    }
    for (const auto& id : e.new_slot_ids) {
      auto d = disks->Get(id);
      if (!d) {
        log_->Warn("handleGroupExpanding - disk {} not found", id);
        continue;
      }
      d->UpdateOperationStatus(expanding, *bus_);
    }
  }

  // ---- what the disk, hot-spare and scrub subtasks report ----

  void OnDiskReplacedInternal(const DiskReplacedInternalEvent& e) {
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Error("onDiskReplacedInternal - pool {} not found", e.pool_id);
      return;
    }
    if (e.status == operation_status::kSuccessful) {
      UpdatePoolsFromTavstgcore();
      auto disks = Disks();
      for (const auto& id : {e.old_slot_id, e.new_slot_id})
        if (auto d = disks->Get(id)) d->UpdateOperationStatus("", *bus_);
      log_->Info("onDiskReplacedInternal - replace old disk {} with new disk {}: poolID={}", e.old_slot_id,
                 e.new_slot_id, e.pool_id);
    } else {
      log_->Warn("onDiskReplacedInternal - disk replacement failed for pool {}", e.pool_id);
    }
    pool->UpdateOperationStatus("", *bus_);
  }

  void OnDiskErasingInternal(const DiskErasingInternalEvent& e) {
    auto d = Disks()->Get(e.slot_id);
    if (!d) {
      log_->Warn("onDiskErasingInternal - disk {} not found", e.slot_id);
      return;
    }
    d->UpdateOperationStatus(std::string(disk_state::kErasing), *bus_);
    log_->Info("onDiskErasingInternal - disk {} operation status set to erasing", e.slot_id);
  }

  void OnDiskHotSpareUpdated(const DiskHotSpareUpdatedEvent& e) {
    UpdatePoolsFromTavstgcore();
    log_->Info("onDiskHotSpareUpdated: slot {} {} {}", e.slot_id, e.action, e.status);
  }

  void OnDiskStateChanged(const DiskStateChangedEvent& e) {
    log_->Info("onDiskStateChanged: slot {}: {} -> {}", e.slot_id, e.old_state, e.new_state);
    auto d = Disks()->Get(e.slot_id);
    if (!d) {
      log_->Warn("onDiskStateChanged - disk {} not found in cache", e.slot_id);
      return;
    }
    if (e.new_state == disk_state::kEmpty) {
      d->UpdateHasZFSData(false, *bus_);
      return;
    }
    // Lets through only a change into optimal from something else. Failed to optimal is examined
    // for foreign ZFS data; optimal to at risk, or optimal to optimal, is not. An emptied bay was
    // dealt with above, since data found on the old disk says nothing about the next one.
    if (e.old_state == disk_state::kOptimal || e.new_state != disk_state::kOptimal) return;
    log_->Debug("onDiskStateChanged - disk {} transitioned to optimal, checking for ZFS data", e.slot_id);
    if (auto det = Detector()) det->CheckDisks({d});
  }

  void OnCacheSlotStateChanged(const DiskStateChangedEvent& e) {
    auto slot = CacheSlots()->Get(e.slot_id);
    if (!slot) {
      log_->Warn("onCacheSlotStateChanged - cache slot {} not found in cache", e.slot_id);
      return;
    }
    if (e.old_state == disk_state::kOptimal || e.new_state != disk_state::kOptimal) return;
    log_->Debug("onCacheSlotStateChanged - cache slot {} transitioned to optimal, checking for ZFS data", e.slot_id);
    if (auto det = Detector()) det->CheckCacheDisks({slot});
  }

  // While the resume is under way the pool reads as scrubbing, even where the status does
  // not show the scrub yet.
  void OnScrubResumingInternal(const PoolStepInternalEvent& e) {
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Error("onScrubResumingInternal - pool {} not found", e.pool_id);
      return;
    }
    {
      std::unique_lock lock(pool->mu);
      // The deadline is set before the refresh on purpose of its effect: UpdatePool applies it
      // during that very refresh, and removes it once the status shows the scrub or the time is
      // up.
      pool->scrub_resuming_until = clock_.Now() + kScrubResumeOverride;
    }
    log_->Info("onScrubResumingInternal - scrub resume override set for pool {}", e.pool_id);
    UpdatePoolsFromTavstgcore();
  }

  void OnScrubStep(const PoolStepInternalEvent& e, std::string_view handler) {
    log_->Info("{} for pool {}", handler, e.pool_id);
    UpdatePoolsFromTavstgcore();
  }

  // ---- what the cache subtasks and tasks report ----

  // The slots and the stored pools' caches named by a cache change are marked while it
  // runs and cleared when it ends, whatever its outcome; the refresh then shows the cache.
  void MarkCache(const std::vector<std::string>& slot_ids, const std::vector<std::string>& pool_ids,
                 const std::string& slot_value, const std::string& pool_value) {
    auto slots = CacheSlots();
    // The slots are collected first and marked afterwards. Ids that are unknown are skipped
    // without a message, and passing empty values clears the marks, which is how OnCacheAdded and
    // OnCacheUpdated use it.
    std::vector<ZfsDiskPtr> found;
    for (const auto& id : slot_ids)
      if (auto d = slots->Get(id)) found.push_back(std::move(d));
    for (const auto& d : found) d->UpdateOperationStatus(slot_value, *bus_);
    auto pools = Pools();
    for (const auto& id : pool_ids)
      if (auto p = pools->GetStored(id)) {
        // Written straight into the pool without an event. As long as the status shows a cache,
        // UpdatePool leaves this field alone, so the mark lasts through the refreshes that happen
        // while the task runs.
        std::unique_lock lock(p->mu);
        p->cache.operation_status = pool_value;
      }
  }
  void OnCacheAddingInternal(const ZfsCacheInternalEvent& e) {
    log_->Info("ZFS cache initializing for pools: [{}], slots: [{}]", fmt::join(e.pool_ids, " "), fmt::join(e.slot_ids, " "));
    MarkCache(e.slot_ids, e.pool_ids, std::string(disk_state::kInitializing), std::string(cache_status::kFormatting));
  }
  void OnCacheUpdatingInternal(const ZfsCacheInternalEvent& e) {
    log_->Info("ZFS cache updating for pools: [{}], slots: [{}]", fmt::join(e.pool_ids, " "), fmt::join(e.slot_ids, " "));
    MarkCache(e.slot_ids, e.pool_ids, std::string(disk_state::kInitializing), std::string(cache_status::kRepairing));
  }
  void OnCacheAdded(const CacheAddedEvent& e) {
    log_->Info("cache added event received, updating pools from tavstgcore");
    MarkCache(e.slot_ids, e.pool_ids, "", "");
    UpdatePoolsFromTavstgcore();
  }
  void OnCacheUpdated(const CacheUpdatedEvent& e) {
    log_->Info("cache updated event received, updating pools from tavstgcore");
    MarkCache(e.slot_ids, e.pool_ids, "", "");
    UpdatePoolsFromTavstgcore();
  }
  void OnCacheRemoved(const CacheRemovedEvent&) {
    log_->Info("cache removed event received, updating pools from tavstgcore");
    UpdatePoolsFromTavstgcore();
  }

  void OnPoolActionCompleted(const PoolActionCompletedEvent& e) {
    log_->Info("pool action completed event received: pool {} action {}", e.pool_id, e.pool_action);
  }

  void OnPoolAdded(const PoolAddedEvent& e) {
    auto pool = Pools()->Get(e.pool_id);
    if (!pool) {
      log_->Warn("onPoolAdded - pool {} not found", e.pool_id);
      return;
    }
    // One failed group of either kind is enough to show the pool as not set up, and such a pool
    // gets no throughput monitor.
    const bool failed = !e.failed_raid_groups.empty() || !e.failed_metadata_groups.empty();
    pool->UpdateOperationStatus(failed ? std::string(pool_status::kCannotSetup) : std::string(), *bus_);
    UpdatePoolsFromTavstgcore();
    // After the refresh, because the synchroniser works out spares and locations from the pool and
    // disk caches and has to find the new pool there.
    TriggerSpareSync();
    if (auto io = IOStat(); io && !failed)
      if (auto st = io->StartPool(e.pool_id); !st)
        log_->Error("failed to start iostat monitor for pool {}: {}", e.pool_id, st.error().message());
    log_->Info("onPoolAdded: pool {}", e.pool_id);
  }

  std::shared_ptr<ZfsPoolCache> Pools() {
    std::lock_guard lock(caches_mu_);
    return pools_;
  }
  std::shared_ptr<ZfsDiskCache> Disks() {
    std::lock_guard lock(caches_mu_);
    return disks_;
  }
  std::shared_ptr<ZfsDiskCache> CacheSlots() {
    std::lock_guard lock(caches_mu_);
    return cache_slots_;
  }

  pellix::Context ServiceContext() {
    std::lock_guard lock(conn_mu_);
    // The background context is given when disconnected, so a late event handler gets a context
    // that still works instead of one already cancelled. Takes conn_mu_, so it must not be called
    // with that lock held.
    return connected_ ? ctx_ : pellix::Context::Background();
  }

  void Go(std::function<void(const pellix::Context&)> fn) {
    if (auto st = background_->Go([fn = std::move(fn)](const pellix::Context& c) { fn(c); }); !st)
      log_->Error("failed to start storage service task: {}", st.error().message());
  }

  void InitCache() {
    // Uses the background context because it runs when there is no connection: in the constructor,
    // and in PostRestore between Disconnect and Connect. A vdev row whose pool row is missing is
    // logged and left out.
    auto [rows, groups] = lvm::ReadStoredPools(pellix::Context::Background(), db_, log_);
    Pools()->Load(rows, groups, [this](const std::string& id) { log_->Error("failed to find pool for vdev {}", id); });
  }

  // Called once, from the constructor. PostRestore keeps the bus and so needs no second round; the
  // handlers fetch the caches when an event arrives and thereby use the new ones. Calling it again
  // would run every handler twice per event.
  void Subscribe() {
    auto log = log_;
    bus_->Observable(events::kPoolStatusChanged)
        ->Register(subscriber::New<PoolStatusChangedEvent>([log](const PoolStatusChangedEvent& e) {
          log->Info("onPoolStatusChanged: pool.status.changed pool {} ({}): {} -> {}", e.pool_id, e.pool_number,
                    e.old_status, e.status);
        }));
    bus_->Observable(events::kPoolMountStatusChanged)
        ->Register(subscriber::New<PoolMountStatusChangedEvent>([log](const PoolMountStatusChangedEvent& e) {
          log->Info("onPoolMountStatusChanged: pool {}: {} -> {} at {}", e.pool_id, e.old_status, e.status,
                    e.mount_point);
        }));
    // The bus and its subscribers live and die with the service.
    auto handle = [this]<typename T>(Event<T> event, void (ZfsService::*fn)(const T&)) {
      bus_->Observable(event)->Register(subscriber::New<T>([self = this, fn](const T& e) { (self->*fn)(e); }));
    };
    handle(events::kInternalZfsPoolInitialized, &ZfsService::OnPoolInitialized);
    handle(events::kInternalZfsPoolAdded, &ZfsService::OnPoolAddedInternal);
    handle(events::kPoolAdded, &ZfsService::OnPoolAdded);
    handle(events::kPoolRemoved, &ZfsService::OnPoolRemoved);
    handle(events::kPoolUpdated, &ZfsService::OnPoolUpdated);
    handle(events::kInternalDiskReplaced, &ZfsService::OnDiskReplacedInternal);
    handle(events::kInternalDiskErasing, &ZfsService::OnDiskErasingInternal);
    handle(events::kDiskHotSpareUpdated, &ZfsService::OnDiskHotSpareUpdated);
    handle(events::kDiskStateChanged, &ZfsService::OnDiskStateChanged);
    handle(events::kCacheSlotStateChanged, &ZfsService::OnCacheSlotStateChanged);
    // Like handle, for handlers that serve more than one event and need to be told which. The name
    // is kept as a view, so it has to be a string that lives as long as the bus, such as the
    // literals below.
    auto named = [this]<typename T>(Event<T> event, void (ZfsService::*fn)(const T&, std::string_view),
                                    std::string_view name) {
      bus_->Observable(event)->Register(
          subscriber::New<T>([self = this, fn, name](const T& e) { (self->*fn)(e, name); }));
    };
    named(events::kInternalVdevAdded, &ZfsService::OnVdevAdded, "onVdevAdded");
    named(events::kInternalSpecialVdevAdded, &ZfsService::OnVdevAdded, "onSpecialVdevAdded");
    named(events::kInternalRaidGroupAdding, &ZfsService::OnGroupAdding, "onRaidGroupAddingInternal");
    named(events::kInternalMetadataGroupAdding, &ZfsService::OnGroupAdding, "onMetadataGroupAddingInternal");
    named(events::kInternalRaidGroupExpanding, &ZfsService::OnGroupExpanding, "onRaidGroupExpandingInternal");
    named(events::kInternalMetadataGroupExpanding, &ZfsService::OnGroupExpanding, "onMetadataGroupExpandingInternal");
    handle(events::kInternalScrubResuming, &ZfsService::OnScrubResumingInternal);
    named(events::kInternalScrubStarted, &ZfsService::OnScrubStep, "onScrubStartedInternal - scrub started");
    named(events::kInternalScrubPaused, &ZfsService::OnScrubStep, "onScrubPausedInternal - scrub paused");
    named(events::kInternalScrubCancelled, &ZfsService::OnScrubStep, "onScrubCancelledInternal - scrub cancelled");
    handle(events::kInternalZfsCacheAdding, &ZfsService::OnCacheAddingInternal);
    handle(events::kInternalZfsCacheUpdating, &ZfsService::OnCacheUpdatingInternal);
    handle(events::kCacheAdded, &ZfsService::OnCacheAdded);
    handle(events::kCacheRemoved, &ZfsService::OnCacheRemoved);
    handle(events::kCacheUpdated, &ZfsService::OnCacheUpdated);
    handle(events::kPoolActionCompleted, &ZfsService::OnPoolActionCompleted);
    bus_->Observable(events::kAnalyticsDiskStateChanged)
        ->Register(subscriber::New<AnalyticsDiskStateChangedEvent>([log, db = db_](const AnalyticsDiskStateChangedEvent& e) {
          CollectDriveFailureAnalytics(*log, *db, e);
        }));
  }

  // One analytics row per disk that turns failed, or at risk for another reason than an
  // investigation asked for. The insert has a time limit: a stalled database never holds
  // up the disk updates that publish the event.
  static void CollectDriveFailureAnalytics(const pellix::logger::Logger& log, pellix::database::Service& db,
                                           const AnalyticsDiskStateChangedEvent& e) {
    const bool record = e.new_state == disk_state::kFailed ||
                        (e.new_state == disk_state::kAtRisk && !HasInvestigationNeeded(e.risk_reasons));
    if (!record) return;
    model::AnalyticsDriveRecordInfo info{.model = e.model, .firmware_version = e.firmware_version,
                                         .status = e.new_state, .created_at = NowMicros()};
    const auto text = boost::json::serialize(boost::json::value_from(info));
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kAnalyticsInsertTimeout);
    auto done = db.Query(ctx, "INSERT INTO analytics_drive_records (info) VALUES ($1::jsonb)", text);
    cancel();
    if (!done) {
      log.Error("failed to store drive failure record: {}", OneLine(done.error().message()));
      return;
    }
    log.Debug("stored drive failure record: model={}, status={}", e.model, e.new_state);
  }

  // ---- the storage import unit ----

  void CheckStorageImportService(const pellix::Context& ctx) {
    // The flag outlives a reconnect, so a unit once seen active is not watched again. The loop
    // sleeps before it asks, which means the first answer comes one interval after the start, and
    // a failed query simply waits for the next round.
    if (initial_storage_import_service_active_) return;
    const std::string unit(kStorageImportService);
    log_->Info("starting to monitor {} status", unit);
    while (true) {
      if (!clock_.Sleep(ctx, settings_.zfs_storage_import_service_check_interval)) {
        log_->Debug("context cancelled, stopping {} monitoring", unit);
        return;
      }
      auto state = service_state_(ctx, unit);
      if (!state) {
        log_->Warn("failed to get {} state: {}", unit, OneLine(state.error().message()));
        continue;
      }
      log_->Debug("{} state: {}", unit, *state);
      if (*state == "active") {
        initial_storage_import_service_active_ = true;
        log_->Info("{} is now active, stopping monitoring", unit);
        return;
      }
    }
  }

  // Stored pools the status has not named by now are missing. Nothing is published: the
  // status shows in the storage picture; a pool that turns up later takes its health from
  // the status again.
  static void CheckPoolsNotFound(const ZfsPoolCache& pools) {
    for (const auto& p : pools.Stored()) {
      std::unique_lock lock(p->mu);
      // Touches only pools that still read as mounting, that is, those no refresh has given
      // another health. A pool that was seen once and then vanished from the status keeps its last
      // health here.
      if (p->health_status == "mounting") p->health_status = "notFound";
    }
  }

  // ---- pool status ----

  pellix::Result<TavstgcorePoolStatus> GetPoolStatus(const pellix::Context& ctx) {
    auto out = pool_status_(ctx);
    if (!out) return pellix::Fail(pellix::Wrap(out.error(), "failed to get pool status"));
    auto parsed = ParseTavstgcorePoolStatus(*out);
    if (!parsed) return pellix::Fail(pellix::Wrap(parsed.error(), "failed to parse pool status"));
    return parsed;
  }

  void CheckCompletedInitialPoolImport(const ZfsPoolCache& pools, const TavstgcorePoolStatus& status) {
    // Turns true once and stays so. It needs one status that names every stored pool at the same
    // time: with a and b stored, a status with a alone leaves it false. With nothing stored the
    // first status read is enough.
    if (initial_pools_import_complete_) return;
    for (const auto& p : pools.Stored()) {
      std::string id;
      {
        std::shared_lock lock(p->mu);
        id = p->id;
      }
      if (!status.contains(id)) return;
    }
    initial_pools_import_complete_ = true;
  }

  L2ArcStats GetL2ARCStatsIfNeeded(const TavstgcorePoolStatus& status) {
    bool any = false;
    // The statistics are shared by the whole system and are used for cache figures alone, so the
    // file is read only if some pool has a cache device. An unreadable file gives default figures
    // and does not stop the refresh.
    for (const auto& [n, p] : status) any = any || !p.l2cache.empty();
    if (!any) return {};
    auto text = pellix::fileio::ReadFile(pellix::path::HostPath(settings_.host_root, "/proc/spl/kstat/zfs/arcstats"));
    if (!text) {
      log_->Debug("failed to get l2arc stats: {}", pellix::Wrap(text.error(), "failed to open arcstats").message());
      return {};
    }
    return ParseArcstats(*text);
  }

  MountInfo GetMountPoint(const std::string& name) {
    auto text = pellix::fileio::ReadFile(pellix::path::HostPath(settings_.host_root, "/proc/mounts"));
    // An unreadable mount table gives a default MountInfo, just as the refresh would see for
    // missing data, and no error is raised.
    if (!text) return {};
    return MountPointFromProcMounts(*text, name);
  }

  pellix::Result<PoolSpace> ReadZFSPoolRootSpace(const pellix::Context& ctx, const std::string& name) {
    auto [c, cancel] = pellix::WithTimeout(ctx, kZfsCommandTimeout);
    if (auto st = ValidateDeviceName(name); !st) {
      cancel();
      return pellix::Fail(pellix::Wrap(st.error(), "failed to read pool root dataset"));
    }
    // A pool's root dataset has the pool's name, so the pool name can be passed as it is. The -p
    // option gives exact byte counts, which ParseRootSpace needs to work out capacity and usage.
    auto out = tools_.Combined(c, tools_.Direct("zfs", {"get", "-Hp", "-o", "property,value", "used,available", name}));
    cancel();
    if (!out.status) return pellix::Fail(pellix::Wrap(out.status.error(), "failed to read pool root dataset"));
    return ParseRootSpace(out.text);
  }

  // A fresh record, private to the refresh until merged.
  struct Fresh {
    std::string id, name, guid;
    std::string health, active_group;
    std::uint64_t capacity = 0, usage = 0;
    std::string mount_point;
    MountStatus mount_status;
    std::map<std::string, ZfsRaidGroup> raid_groups, metadata_groups;
    std::map<std::string, ZfsSpare> spares;
    ZfsCache cache;
  };

  // Takes no lock, so the target must not be in a cache yet. The group and spare maps are moved
  // out of the source, which should not be used for them afterwards.
  static void MoveInto(ZfsPool& p, Fresh& f) {
    p.id = f.id;
    p.name = f.name;
    p.guid = f.guid;
    p.health_status = f.health;
    p.active_raid_group_id = f.active_group;
    p.capacity = f.capacity;
    p.usage = f.usage;
    p.mount_point = f.mount_point;
    p.mount_status = f.mount_status;
    p.raid_groups = std::move(f.raid_groups);
    p.metadata_groups = std::move(f.metadata_groups);
    p.spares = std::move(f.spares);
    p.cache = f.cache;
  }

  Fresh ConvertTavstgcoreToZFSPool(const pellix::Context& ctx, const L2ArcStats& l2arc, const TavstgcorePool& p) {
    Fresh f;
    f.id = f.name = p.name;
    f.guid = std::to_string(p.pool_guid);
    auto root = p.vdevs.find(p.name);
    // The root vdev is listed under the pool's own name. Without it there are no groups to build
    // from, and the record comes back with just id, name and guid.
    if (root == p.vdevs.end()) return f;
    const auto h0 = MapZFSStateToHealth(p.state);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto sizes = Disks()->DiskSizeMap();
    auto build = [&](const std::map<std::string, TavstgcoreVdev>& vdevs, std::map<std::string, ZfsRaidGroup>& into) {
      std::vector<const TavstgcoreVdev*> sorted;
      for (const auto& [k, v] : vdevs) sorted.push_back(&v);
      // Groups are numbered by their place in name order, so the same status gives the same
      // numbers every time. The order is that of text: "raidz1-10" comes before "raidz1-2".
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
      int number = 0;
      for (const auto* v : sorted) {
        // Counted before the single-disk check, so a skipped vdev uses up a number. If the first
        // in name order is a bare disk, the group after it is number 2.
        ++number;
        if (v->vdev_type == "disk") {
          log_->Warn("should not happend. vdev {} is a single disk, skipping raid group creation", v->name);
          continue;
        }
        if (p.raidz_expand_stats && p.scan_stats && p.raidz_expand_stats->name == v->name &&
            p.raidz_expand_stats->state == "SCANNING" && p.scan_stats->function == "RESILVER" &&
            p.scan_stats->state == "SCANNING")
          log_->Warn("Both RAIDZ expansion and resilver are active for vdev {}, prioritizing resilver", v->name);
        auto g = CreateRaidGroupFromVdev(v->name, number, p.raidz_expand_stats, p.scan_stats, h0, *v, now, sizes);
        into[g.id] = std::move(g);
      }
    };
    // Each call of build counts from 1, so a data group and a metadata group can both be number 1;
    // their maps keep them apart.
    build(root->second.vdevs, f.raid_groups);
    build(p.special, f.metadata_groups);
    // On failure capacity and usage stay 0. UpdatePool takes a capacity of 0 as "not read" and
    // keeps the earlier figures, so one failed command does not make a pool look empty.
    if (auto space = ReadZFSPoolRootSpace(ctx, f.id)) {
      f.capacity = space->capacity;
      f.usage = space->usage;
    } else {
      log_->Debug("pool root dataset unreadable for pool {}, leaving usage/capacity unset: {}", f.id,
                  OneLine(space.error().message()));
    }
    for (const auto& [k, v] : p.spares) f.spares[k] = ZfsSpare{k, v.state};
    f.cache = CreateZfsCacheFromL2Cache(p.l2cache, l2arc);
    auto mount = GetMountPoint(f.name);
    f.mount_point = mount.mount_point;
    f.mount_status = mount.status;
    bool investigation = false;
    // The risk reasons live on the disks, not in the pool status, so they are fetched from the
    // disk cache as the last disk update left it. Only disks that belong to a group count; a spare
    // does not affect the pool's health here.
    for (const auto& d : Disks()->ByPoolID(f.id)) {
      std::shared_lock lock(d->mu);
      if ((!d->raid_group_id.empty() || !d->metadata_group_id.empty()) && HasInvestigationNeeded(d->risk_reasons))
        investigation = true;
    }
    std::vector<const ZfsRaidGroup*> data, meta;
    for (const auto& [k, g] : f.raid_groups) data.push_back(&g);
    for (const auto& [k, g] : f.metadata_groups) meta.push_back(&g);
    auto hg = DeterminePoolStatusFromGroups(data, meta, p.state, investigation);
    f.active_group = hg.active_group_id;
    f.health = hg.health;
    return f;
  }

  // A failure is logged and the next disk is tried. The list is built from the status at each
  // refresh, so a disk that could not be detached comes up again the next time. The commands run
  // one after another during the refresh, each with its own time limit and independent of the
  // service's context.
  void DetachRemovedDisksFromSpares(const Fresh& f) {
    for (const auto& [k, g] : f.raid_groups) {
      for (const auto& s : g.spares) {
        log_->Debug("detaching replaced disk {} from pool {}", s.disk_to_detach, f.name);
        if (auto st = ValidateDeviceName(f.name); !st) {
          log_->Warn("failed to detach replaced disk {} from pool {}: {}, output: {}", s.disk_to_detach, f.name,
                     st.error().message(), "");
          continue;
        }
        if (auto st = ValidateDeviceName(s.disk_to_detach); !st) {
          log_->Warn("failed to detach replaced disk {} from pool {}: {}, output: {}", s.disk_to_detach, f.name,
                     st.error().message(), "");
          continue;
        }
        auto [c, cancel] = pellix::WithTimeout(pellix::Context::Background(), kZfsCommandTimeout);
        auto out = tools_.Combined(c, tools_.Sudo("tavstgcore", {"pool", "detach-disk", f.name, s.disk_to_detach}));
        cancel();
        if (!out.status) {
          log_->Warn("failed to detach replaced disk {} from pool {}: {}, output: {}", s.disk_to_detach, f.name,
                     OneLine(out.status.error().message()), OneLine(out.text));
        } else {
          log_->Debug("successfully detached replaced disk {} from pool {}", s.disk_to_detach, f.name);
        }
      }
    }
  }

  // What a refresh takes over into a known group of either kind; the number, remnant
  // reason, spares and activity flags stay.
  static void CopyGroupFigures(ZfsRaidGroup& h, const ZfsRaidGroup& g) {
    h.name = g.name;
    h.current_level = g.current_level;
    h.config_level = g.config_level;
    h.state = g.state;
    h.alloc_space = g.alloc_space;
    h.capacity = g.capacity;
    h.members = g.members;
    h.current_protection = g.current_protection;
    h.expected_protection = g.expected_protection;
    h.recommended_disk_size = g.recommended_disk_size;
  }

  // Merges a fresh record into a cached pool. The events are assembled under the pool's lock,
  // where the old and new values can be compared, and published after it is released, so a
  // subscriber may read the pool.
  void UpdatePool(ZfsPool& c, const Fresh& f) {
    std::optional<PoolStatusChangedEvent> status_ev;
    std::optional<PoolDataStatusChangedEvent> data_ev;
    std::optional<PoolMountStatusChangedEvent> mount_ev;
    std::optional<PoolUsageChangedEvent> usage_ev;
    std::optional<ScrubCompletedEvent> completed_ev;
    std::optional<ScrubProgressEvent> progress_ev;
    {
      std::unique_lock lock(c.mu);
      const auto old_mount = c.mount_status;
      const auto old_usage = c.usage;
      const auto old_status = c.Status();
      const auto old_health = c.health_status;
      if (!f.guid.empty()) c.guid = f.guid;
      // Capacity and usage are taken together or not at all, since a zero capacity means the root
      // dataset could not be read.
      if (f.capacity != 0) {
        c.capacity = f.capacity;
        c.usage = f.usage;
      }
      c.mount_status = f.mount_status;
      c.mount_point = f.mount_point;
      c.active_raid_group_id = f.active_group;
      if (c.operation_status.empty() || f.health != old_health) {
        c.health_status = f.health;
        if (c.Status() != old_status)
          status_ev = PoolStatusChangedEvent{.pool_number = c.number, .pool_id = c.id, .old_status = old_status,
                                             .status = c.Status(), .mount_point = c.mount_point};
        // Compares the two healths themselves, without the operation status, so a change under a
        // running operation is reported too. It is meant for pools flagged is_storage_found;
        // others report through the status event alone.
        if (c.is_storage_found && StatusOfHealth(old_health) != StatusOfHealth(f.health))
          data_ev = PoolDataStatusChangedEvent{.pool_number = c.number, .pool_id = c.id,
                                               .old_data_status = StatusOfHealth(old_health),
                                               .data_status = StatusOfHealth(f.health), .mount_point = c.mount_point,
                                               .timestamp = NowMicros()};
      }
      std::vector<std::string> completed;
      std::vector<ScrubRaidGroupProgress> progress;
      for (const auto& [id, g] : f.raid_groups) {
        auto it = c.raid_groups.find(id);
        if (it == c.raid_groups.end()) {
          // A group seen for the first time is taken over whole, flags included, and reports no
          // progress until the next refresh. Groups the status no longer lists stay in the pool,
          // unlike the spares further down.
          c.raid_groups[id] = g;
          continue;
        }
        auto& h = it->second;
        // A scrub has ended when the group was active or paused before and is neither now; going
        // from active to paused does not count. The test has to come before the flags are
        // overwritten below, or the old state would be lost.
        if ((h.is_scrubbing_active || h.is_scrubbing_paused) && !g.is_scrubbing_active && !g.is_scrubbing_paused)
          completed.push_back(id);
        if (g.is_scrubbing_active) progress.push_back({.id = id, .progress = g.progress, .estimate = g.estimate});
        CopyGroupFigures(h, g);
        h.progress = g.progress;
        h.estimate = g.estimate;
        h.is_scrubbing_active = g.is_scrubbing_active;
        h.is_scrubbing_paused = g.is_scrubbing_paused;
      }
      if (!completed.empty())
        completed_ev = ScrubCompletedEvent{.pool_number = c.number, .pool_id = c.id, .raid_group_ids = completed,
                                           .timestamp = NowMicros()};
      if (!progress.empty()) progress_ev = ScrubProgressEvent{.pool_id = c.id, .raid_groups = progress};
      for (const auto& [id, g] : f.metadata_groups) {
        auto it = c.metadata_groups.find(id);
        if (it == c.metadata_groups.end()) {
          c.metadata_groups[id] = g;
          continue;
        }
        auto& h = it->second;
        CopyGroupFigures(h, g);
      }
      for (const auto& [name, s] : f.spares) c.spares[name] = s;
      std::erase_if(c.spares, [&](const auto& kv) { return !f.spares.contains(kv.first); });
      if (!f.cache.type.empty() || !f.cache.operation_status.empty()) {
        // When both sides have a cache, its figures are copied and operation_status stays as
        // MarkCache set it. When the pool had none, the fresh cache is taken whole. When the
        // status shows none, the pool's cache is reset, mark included.
        if (!c.cache.type.empty() || !c.cache.operation_status.empty()) {
          c.cache.type = f.cache.type;
          c.cache.state_from_pool = f.cache.state_from_pool;
          c.cache.size = f.cache.size;
          c.cache.used_size = f.cache.used_size;
          c.cache.read_hit_rate = f.cache.read_hit_rate;
        } else {
          c.cache = f.cache;
        }
      } else {
        c.cache = {};
      }
      if (c.scrub_resuming_until) {
        const auto st = c.Status();
        // The status shows the scrub by itself, so the override has done its job. Leaving it set
        // could make the pool read as scrubbing again if the scrub ended before the deadline.
        if (st == pool_status::kScrubbing) {
          c.scrub_resuming_until.reset();
        } else if (st == pool_status::kFullyOperational && clock_.Now() < *c.scrub_resuming_until) {
          c.health_status = "scrubbing";
          if (c.Status() != old_status) {
            status_ev = PoolStatusChangedEvent{.pool_number = c.number, .pool_id = c.id, .old_status = old_status,
                                               .status = c.Status(), .mount_point = c.mount_point};
          } else {
            // The pool already read as scrubbing and goes on doing so, but the code above may have
            // prepared a change from scrubbing to fully operational. That event is dropped, so
            // nobody hears of a change that the override hides.
            status_ev.reset();
          }
        } else if (st == pool_status::kFullyOperational) {
          // The time is up and still no scrub shows: the override ends, and the health and any
          // event prepared above stand as they are.
          c.scrub_resuming_until.reset();
        }
      }
      if (c.mount_status != old_mount)
        mount_ev = PoolMountStatusChangedEvent{.pool_number = c.number, .pool_id = c.id, .old_status = old_mount,
                                               .status = c.mount_status, .mount_point = c.mount_point};
      if (c.usage != old_usage)
        usage_ev = PoolUsageChangedEvent{.pool_number = c.number, .pool_id = c.id, .capacity = c.capacity,
                                         .usage = c.usage};
    }
    if (status_ev) {
      if (status_ev->status == pool_status::kFailed || status_ev->status == pool_status::kAtRisk) {
        // The failed disks are looked up after the pool's lock is released, because this reads the
        // disk cache as well. A local pool object with the fresh groups stands in, so the cached
        // pool need not be locked again.
        ZfsPool view;
        view.raid_groups = f.raid_groups;
        view.metadata_groups = f.metadata_groups;
        status_ev->failed_disks = CollectZFSFailedDisks(view, *Disks());
      }
      bus_->Publish(events::kPoolStatusChanged, std::move(*status_ev));
    }
    if (data_ev) bus_->Publish(events::kPoolDataStatusChanged, std::move(*data_ev));
    if (mount_ev) bus_->Publish(events::kPoolMountStatusChanged, std::move(*mount_ev));
    if (usage_ev) bus_->Publish(events::kPoolUsageChanged, std::move(*usage_ev));
    if (completed_ev) bus_->Publish(events::kScrubCompleted, std::move(*completed_ev));
    if (progress_ev) bus_->Publish(events::kScrubProgress, std::move(*progress_ev));
  }

  // ---- disks and cache slots ----

  DiskUpdateInputs Inputs() {
    DiskUpdateInputs in;
    in.latest_smart_test = [db = db_](const std::string& slot, bool cache, const std::string& serial) {
      // Asks for a single row, taken as the latest test of this slot and serial number. The serial
      // keeps a replacement disk from inheriting the tests of the one before it in the slot. A
      // database error reads as no test.
      auto got = db::SmartTestDBRepository(db).GetBySlotID(pellix::Context::Background(), slot, cache, serial, 1);
      if (!got || got->empty()) return std::optional<SmartTestDB>();
      return std::optional<SmartTestDB>(got->front());
    };
    in.probe = probe_;
    in.debounce_period = settings_.smart_health_debounce_period;
    return in;
  }

  void UpdateDisks(const std::vector<firmware::SlotDisk>& slots) {
    MemberMaps maps;
    DiskUpdateInputs in = Inputs();
    // Covers all pools and not just the stored ones, so the disks of a pool still being created,
    // or merely found, get their membership too.
    for (const auto& p : Pools()->All()) {
      std::shared_lock lock(p->mu);
      in.pool_numbers[p->id] = p->number;
      auto members = [&](const std::map<std::string, ZfsRaidGroup>& groups, bool metadata) {
        for (const auto& [id, g] : groups) {
          in.recommended_sizes[id] = g.recommended_disk_size;
          for (const auto& m : g.members) {
            maps.pool_ids[m.name] = p->id;
            (metadata ? maps.metadata_group_ids : maps.raid_group_ids)[m.name] = id;
            maps.states[m.name] = m.state;
            maps.fault_aux[m.name] = m.fault_aux;
            // For a member whose name does not occur in its path, the path's last part is kept as
            // a second key. Name "123" with path "/dev/disk/by-id/x-part5" gives the entry
            // "x-part5" to "123". When the name is part of the path, it already identifies the
            // device.
            if (!m.name.empty() && !m.path.empty() && m.path.find(m.name) == std::string::npos)
              maps.member_by_device_name[BaseName(m.path)] = m.name;
          }
        }
      };
      members(p->raid_groups, false);
      members(p->metadata_groups, true);
      for (const auto& [name, s] : p->spares) maps.spares[name] = true;
    }
    {
      std::vector<DiskProfile> profiles;
      for (const auto& d : Disks()->All()) {
        std::shared_lock l(d->mu);
        // The profiles describe the disks as cached before this update, and a disk without a data
        // group is compared within its metadata group. The reasons worked out from them are then
        // applied to the slots passed in.
        profiles.push_back({.key = d->PreferredDeviceKey(),
                            .group = d->raid_group_id.empty() ? d->metadata_group_id : d->raid_group_id,
                            .type = d->type,
                            .rpm = d->rpm,
                            .sector_format = d->sector_format,
                            .size = d->size,
                            .faulted = d->state_from_pool == "faulted"});
      }
      maps.incompatible_reasons = CalculateIncompatibleReasons(profiles, in.recommended_sizes);
    }
    auto fresh = ConvertSlotDisksToZFSDisks(slots, maps);
    auto added = Disks()->Update(std::move(fresh), *bus_, in, clock_.Now());
    // The disks the update reports as added are looked over for foreign ZFS data. Without a
    // connection there is no detector and the step is skipped.
    if (auto det = Detector()) det->CheckDisks(std::move(added));
  }

  // `status`: the one the caller has just read, or none to read it here.
  void UpdateCacheSlots(const std::vector<firmware::SlotDisk>& slots, const TavstgcorePoolStatus* status) {
    std::map<std::string, std::string> by_id;  // by-id name → slot id
    for (const auto& s : slots)
      if (s.slot.index() != 0 && s.slot.disk().has_identifier() && !s.slot.disk().identifier().by_id().empty())
        by_id[s.slot.disk().identifier().by_id()] = s.GetSlotID();
    // Owns a status read in this function, so the pointer set below stays valid until the end.
    // When the caller passes its own status this stays empty.
    std::optional<TavstgcorePoolStatus> read;
    if (!status) {
      auto [ctx, cancel] = pellix::WithTimeout(ServiceContext(), kZfsCommandTimeout);
      auto got = GetPoolStatus(ctx);
      cancel();
      if (got) {
        read = std::move(*got);
        status = &*read;
      } else {
        log_->Warn("failed to get pool status for cache slot update: {}, reusing last known pool associations",
                   OneLine(got.error().message()));
      }
    }
    std::map<std::string, std::vector<std::string>> pools_by_slot;
    if (status) {
      for (const auto& [name, p] : *status)
        for (const auto& [device, v] : p.l2cache)
          for (const auto& [id, slot] : by_id)
            if (device.find(id) != std::string::npos) {
              pools_by_slot[slot].push_back(name);
              break;
            }
    } else {
      // With an empty map instead, every SSD would look unused after one failed command, and
      // EraseCacheSlot relies on these pool ids to refuse an SSD that is in use.
      pools_by_slot = CacheSlots()->PoolIDsBySlotID();
    }
    auto fresh = ConvertSlotDisksToZFSCacheSlots(slots, pools_by_slot);
    auto added = CacheSlots()->Update(std::move(fresh), *bus_, Inputs(), clock_.Now());
    if (auto det = Detector()) det->CheckCacheDisks(std::move(added));
  }

  // ---- background tasks ----

  void ObservePoolStatus(const pellix::Context& ctx) {
    while (clock_.Sleep(ctx, kPollInterval)) UpdatePoolsFromTavstgcore();
  }

  // A debounce window has to close even when the firmware sends nothing. While one is open, the
  // last known slots are applied again every five seconds, so the time that has passed is taken
  // into account; with no open window nothing is done.
  void ObserveSmartHealthDebounce(const pellix::Context& ctx) {
    while (clock_.Sleep(ctx, 5s)) {
      if (!Disks()->OpenSmartHealthWindows().empty()) {
        auto slots = disk_data_.GetAllSlots();
        if (!slots.empty()) UpdateDisks(slots);
      }
      if (!CacheSlots()->OpenSmartHealthWindows().empty()) {
        auto slots = cache_slot_data_.GetAllSlots();
        if (!slots.empty()) UpdateCacheSlots(slots, nullptr);
      }
    }
  }

  void ReadDisks(const pellix::Context& ctx) {
    namespace v2 = tavix::firmware::storage::v2;
    // The identifier is asked for: a disk's device key is built from it.
    streams_.Run<v2::DiskStateRequest, v2::DiskStateResponse>(
        ctx, kDiskStream, disk_last_,
        {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info", "slot.disk.stats",
         "slot.disk.identifier"},
        [](auto& stub, grpc::ClientContext* c, const v2::DiskStateRequest& r) { return stub.DiskState(c, r); },
        [this](const v2::DiskStateResponse& m) {
          // Merged into disk_data_ first, so a refresh that follows already replays the new
          // values. Only the slots of this message are applied here, not the whole set.
          auto slots = MainSlots(m.slot());
          disk_data_.MergeSlots(slots);
          UpdateDisks(slots);
        });
  }

  // Whether the console takes expansion enclosures, asked until it answers; when it does,
  // the enclosure stream is followed.
  void CheckPeripheralExpandability(const pellix::Context& ctx) {
    namespace acc = tavix::firmware::accessory::v1;
    while (!ctx.Done()) {
      grpc::ClientContext call;
      // A blocking call does not see the context end by itself. This cancels it from the thread
      // that stops the context, and it is declared after the call object so that it is gone before
      // that object is destroyed.
      std::stop_callback cancel_call(ctx.token(), [&call] { call.TryCancel(); });
      acc::PeripheralExpandabilityStatusRequest req;
      acc::PeripheralExpandabilityStatusResponse resp;
      grpc::Status st;
      {
        // The lock covers the lookup of the stub but not the call, which may take long while
        // Disconnect needs the lock. The pointer stays valid because Disconnect releases the stubs
        // only after this task's group has stopped.
        std::unique_lock lock(conn_mu_);
        if (!accessory_stub_) return;
        auto* stub = accessory_stub_.get();
        lock.unlock();
        st = stub->PeripheralExpandabilityStatus(&call, req, &resp);
      }
      if (st.ok()) {
        log_->Info("console expansion support: {}", resp.supports_storage_expansion());
        if (resp.supports_storage_expansion()) Go([this](const pellix::Context& c) { ObserveExpansionState(c); });
        // Any answer ends the task, including one that says enclosures are not supported. Only a
        // failed call is tried again.
        return;
      }
      if (ctx.Done()) {
        log_->Info("grpc-stream: PeripheralExpandabilityStatus closed by client");
        return;
      }
      log_->Debug("get peripheral expandability status error: {}", st.error_message());
      if (!clock_.Sleep(ctx, settings_.grpc_retry_interval)) return;
    }
  }

  void ObserveExpansionState(const pellix::Context& ctx) {
    namespace acc = tavix::firmware::accessory::v1;
    // Set to now before the staleness watch starts; otherwise its first look would measure from
    // the initial value 0 and find the stream long overdue.
    Streams::Touch(expansion_last_);
    pellix::executor::Ticker watcher;
    streams_.WatchStaleness(watcher, ctx, "ExpansionState", expansion_last_);
    const ExpansionHooks hooks{
        .update_disks =
            [this](std::uint32_t index, const std::vector<tavix::firmware::storage::v2::SlotDisk>& slots) {
              std::vector<firmware::SlotDisk> disks;
              // The enclosure type and index are added to each slot here. They are what lets
              // GetStorage put a disk under its enclosure and EraseForeignDisk address the right
              // bay.
              for (const auto& sd : slots)
                disks.push_back(
                    {.slot = sd, .enclosure_type = std::string(enclosure_type::kExpansion), .enclosure_index = index});
              disk_data_.MergeSlots(disks);
              UpdateDisks(disks);
            },
        .remove_disks = [this](const std::vector<std::string>& ids) { Disks()->CleanDisksBySlotIDs(ids); },
        .debug = [this](std::string_view line) { log_->Debug("{}", line); }};
    while (!ctx.Done()) {
      // A gRPC client context serves one call, so each attempt needs a new one, together with its
      // own cancel callback.
      grpc::ClientContext call;
      std::stop_callback cancel_call(ctx.token(), [&call] { call.TryCancel(); });
      acc::PeripheralStateRequest req;
      req.mutable_mask()->add_paths("peripheral.expansions.info");
      req.mutable_mask()->add_paths("peripheral.expansions.status");
      std::unique_ptr<grpc::ClientReader<acc::PeripheralStateResponse>> reader;
      {
        std::lock_guard lock(conn_mu_);
        if (!accessory_stub_) break;
        reader = accessory_stub_->PeripheralState(&call, req);
      }
      acc::PeripheralStateResponse msg;
      bool any = false;
      while (reader->Read(&msg)) {
        if (!any) log_->Info("grpc-stream: ExpansionState stream connected");
        any = true;
        if (!msg.has_peripheral()) {
          log_->Warn("received peripheral state: peripheral is nil");
          continue;
        }
        if (msg.peripheral().expansions_size() == 0) {
          log_->Warn("received peripheral state: expansions is empty");
          continue;
        }
        log_->Debug("received expansions: {}", msg.peripheral().ShortDebugString());
        // Touched only for messages that list expansions. A stream that sends nothing but empty
        // messages is therefore still seen as stale.
        Streams::Touch(expansion_last_);
        auto t0 = std::chrono::steady_clock::now();
        ApplyExpansions(*expansions_, msg.peripheral().expansions(), hooks, *bus_);
        auto took = std::chrono::steady_clock::now() - t0;
        if (took > settings_.grpc_slow_processing_warn_threshold)
          log_->Warn("grpc-stream: ExpansionState processing took {}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      }
      // Read returns false for a broken stream, a finished one and a cancelled one alike; Finish
      // tells which. Even a clean end by the server is followed by a retry, because the enclosures
      // have to be watched for as long as the service runs.
      auto status = reader->Finish();
      if (ctx.Done()) {
        log_->Info("grpc-stream: ExpansionState stream closed by client");
        break;
      }
      const auto text = status.ok() ? std::string("stream ended by the server") : status.error_message();
      log_->Warn("expansion state stream disconnected, retrying in {}: {}", Seconds(settings_.grpc_retry_interval),
                 any ? "receive peripheral state failed: " + text : "get peripheral state stream failed: " + text);
      if (!clock_.Sleep(ctx, settings_.grpc_retry_interval)) break;
    }
    // Every way out of the loop is a break, so the staleness watch is stopped on all of them. A
    // return inside the loop would skip this.
    watcher.Stop();
  }

  void ReadCacheSlots(const pellix::Context& ctx) {
    namespace v2 = tavix::firmware::storage::v2;
    streams_.Run<v2::CacheSlotStateRequest, v2::CacheSlotStateResponse>(
        ctx, kCacheSlotStream, cache_slot_last_, {},
        [](auto& stub, grpc::ClientContext* c, const v2::CacheSlotStateRequest& r) {
          return stub.CacheSlotState(c, r);
        },
        [this](const v2::CacheSlotStateResponse& m) {
          auto slots = MainSlots(m.slot());
          cache_slot_data_.MergeSlots(slots);
          // No status is passed, so the pool status is read for each message and an SSD that
          // appears is matched to its pools right away instead of at the next poll.
          UpdateCacheSlots(slots, nullptr);
        });
  }

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  Settings settings_;
  Tools tools_;
  // A reference to the clock given in the options or to the system one; a clock passed in has to
  // outlive the service.
  pellix::clock::Clock& clock_;
  std::function<pellix::Result<std::string>(const pellix::Context&)> pool_status_;
  std::function<bool(const std::string&)> probe_;
  std::shared_ptr<const EventBus> bus_;

  std::mutex caches_mu_;  // guards the three cache pointers, never held with a cache's lock
  std::shared_ptr<ZfsPoolCache> pools_;
  std::shared_ptr<ZfsDiskCache> disks_;
  std::shared_ptr<ZfsDiskCache> cache_slots_;
  // The slots last received from the firmware, disks here and cache SSDs below. Refreshes and the
  // debounce tick replay them when no new message has come.
  SlotCache disk_data_;
  SlotCache cache_slot_data_;
  // Held for a whole refresh, the status command and the events included. Other locks are taken
  // inside it, and the operations here refresh without holding ops_mu_.
  std::mutex refresh_mu_;
  std::mutex ops_mu_;  // validation and marking of the pool operations
  // Together with initial_storage_import_service_active_ this tells a start-up from normal
  // running: it holds back cache events, and the other one holds back marking pools as not found.
  // Both go from false to true and are not reset, not even by PostRestore.
  std::atomic<bool> initial_pools_import_complete_{false};
  std::function<pellix::Result<std::string>(const pellix::Context&, const std::string&)> service_state_;
  std::atomic<bool> initial_storage_import_service_active_{false};

  // Taken for pauses alone and before any other lock, so a second pause waits for the first and is
  // then judged by the state that one left behind.
  std::mutex scrub_pause_mu_;
  // Guards connected_, the context, the stubs and the components created by Connect. It is not
  // held while tasks are joined, since they need it to finish.
  std::mutex conn_mu_;
  bool connected_ = false;
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  std::unique_ptr<MultipleTaskHandler> handler_;
  std::shared_ptr<lvm::SmartTestManager> smart_;  // while connected
  std::shared_ptr<HotSpareSynchroniser> spare_sync_;  // while connected
  std::shared_ptr<ForeignDiskDetector> detector_;     // while connected
  std::shared_ptr<IOStatMonitors> iostat_;             // while connected
  std::unique_ptr<tavix::firmware::storage::v2::StorageAPI::Stub> stub_;
  using Streams = lvm::StreamReader<std::chrono::system_clock>;
  // Gets the mutex and the stub as they are, not copies, so it sees the stub that each Connect
  // creates. Members are initialised in the order of declaration, so this has to stay below the
  // five it is built from.
  Streams streams_{log_, settings_, clock_, conn_mu_, stub_};
  std::unique_ptr<pellix::executor::Pool> background_pool_;
  std::unique_ptr<pellix::executor::TaskGroup> background_;
  std::unique_ptr<pellix::executor::Pool> iostat_pool_;
  std::unique_ptr<pellix::executor::TaskGroup> iostat_group_;
  // Time of the last message on the disk stream, used by the staleness watch; 0 until the first
  // one. The two others of this kind serve the cache-slot and the enclosure stream.
  std::atomic<std::int64_t> disk_last_{0};
  std::atomic<std::int64_t> cache_slot_last_{0};
  std::unique_ptr<tavix::firmware::accessory::v1::AccessoryAPI::Stub> accessory_stub_;
  // Created once and not replaced by PostRestore, unlike the three caches above, so the pointer is
  // read without a lock.
  std::shared_ptr<ExpansionCache> expansions_ = std::make_shared<ExpansionCache>();
  std::atomic<std::int64_t> expansion_last_{0};
};

}  // namespace

std::shared_ptr<Service> New(Options options) {
  // The options are checked before the service is built, because the constructor already reads the
  // database through them. The service comes back unconnected; the caller has to call Connect.
  pellix::MustHave(options.Check());
  return std::make_shared<ZfsService>(std::move(options));
}

void RefreshPools(Service& service) {
  // For a service that is not the ZFS one this does nothing and says nothing, whereas
  // ReadPoolRootSpace below answers the same case with an error.
  if (auto* z = dynamic_cast<ZfsService*>(&service)) z->UpdatePoolsFromTavstgcore();
}

pellix::Result<PoolSpace> ReadPoolRootSpace(Service& service, const pellix::Context& ctx, const std::string& pool_id) {
  auto* z = dynamic_cast<ZfsService*>(&service);
  if (z == nullptr) return pellix::Failf("not a ZFS storage service");
  return z->RootSpace(ctx, pool_id);
}

}  // namespace tavix::pkg::storage::zfs
