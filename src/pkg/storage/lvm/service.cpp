/*
 * Keeps an in-memory picture of storage pools, disks and cache slots, fed by three firmware
 * streams and seeded from the database, and runs the operations that change them. A space report
 * is converted, matched to a pool by Reconcile and merged by MergePool; a disk report goes to one
 * of two disk caches together with the current pool mapping. Most operations mark their pool or
 * disk, hand a task to the handler and return; the task's events come back to callbacks that
 * settle the cache and the rows. Pool state is changed under the pool cache's lock, while pool
 * events and database writes wait until it is released. Connect starts the workers, and Disconnect
 * cancels their shared context before joining them.
 */
#include "pkg/storage/lvm/service.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "internal/model/analytics.h"
#include "internal/model/records.h"
#include "pellix/fileio/fileio.h"
#include "pellix/executor/timer.h"
#include "pellix/grpc/client/client.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/path/path.h"
#include "pellix/thread/name.h"
#include "pkg/storage/lvm/convert.h"
#include "pkg/storage/lvm/disk_subtasks.h"
#include "pkg/storage/lvm/pool_cache.h"
#include "pkg/storage/lvm/scrub.h"
#include "pkg/storage/lvm/smart_tests.h"
#include "pkg/storage/lvm/stream_reader.h"
#include "pkg/storage/lvm/task.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "tavix/firmware/storage/v2/api.grpc.pb.h"

namespace tavix::pkg::storage::lvm {

namespace {

namespace subscriber = pellix::observer::subscriber;
using namespace std::chrono_literals;

// Added to the current time when a scrub is resumed. Until that moment MergePool shows a pool
// reported as operational as scrubbing, so the status does not flicker between the resume command
// and the first report of the running check.
constexpr auto kScrubResumeWindow = std::chrono::seconds(10);
// How long a cache may read "transferring" with no dirty cleaning under way before
// RevertCachePolicy looks again and, if nothing has changed, sets the policy back to smq.
constexpr auto kCachePolicyRevertDelay = std::chrono::minutes(10);
// The dirty-size watcher gives up after this many operation time-outs.
constexpr int kDirtyWatchBoundFactor = 2;

// Event timestamps come from the system clock, cut to whole microseconds: 1.2345678 s becomes
// 1.234567 s. The service's own clock_ is used for waits and for the scrub window, not for these
// stamps.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Gives the names separated by spaces inside square brackets, for example "[a b]". An empty list
// gives "[]", so the field stays visible in the log.
std::string Names(const std::vector<DiskName>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.String());
  return fmt::format("[{}]", fmt::join(out, " "));
}

// The payloads as the log shows them: their fields by name.
std::string Show(const PoolStatusChangedEvent& e) {
  // Doubled braces are fmt's escape for a literal one, so the payload appears as {PoolNumber:1
  // PoolID:...}. A new field needs both its label in the text and its argument at the same
  // position.
  return fmt::format("{{PoolNumber:{} PoolID:{} OldStatus:{} Status:{} MountPoint:{} FailedDisks:{}}}", e.pool_number,
                     e.pool_id, e.old_status, e.status, e.mount_point, Names(e.failed_disks));
}
std::string Show(const PoolMountStatusChangedEvent& e) {
  return fmt::format("{{PoolNumber:{} PoolID:{} OldStatus:{} Status:{} MountPoint:{}}}", e.pool_number, e.pool_id,
                     e.old_status, e.status, e.mount_point);
}
std::string Show(const PoolActionCompletedEvent& e) {
  return fmt::format("{{PoolNumber:{} PoolID:{} PoolAction:{} Disks:{}}}", e.pool_number, e.pool_id, e.pool_action,
                     Names(e.disks));
}
std::string Show(const DiskStateChangedEvent& e) {
  return fmt::format("{{SlotID:{} OldState:{} NewState:{} Type:{} PoolNumber:{} PoolID:{} RiskReasons:[{}]}}",
                     e.slot_id, e.old_state, e.new_state, e.type, e.pool_number, e.pool_id,
                     fmt::join(e.risk_reasons, " "));
}

// Exact comparison against a short list. An empty string is an ordinary entry: Reconcile passes ""
// to catch a space that reports no status.
bool In(const std::string& v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Holds all state of the service. Two lock orders matter here: disk_mapping_mu_ is taken before
// pools_->mu, and cache_events_mu_ may be taken while pools_->mu is held. Pool events are
// published after pools_->mu is released, because this class's own subscribers take that lock.
// Workers and callbacks capture the raw this pointer, so the object must outlive them, which the
// destructor sees to by joining.
class LvmService final : public Service, public std::enable_shared_from_this<LvmService> {
 public:
  // Members are built in the order of their declaration, not of this list. tools_ and writer_ read
  // settings_ and db_, which are declared above them, and they must read the members because the
  // option fields have been moved from by then. clock_ is a reference, so a clock passed in the
  // options has to outlive the service.
  explicit LvmService(Options o)
      : log_(std::move(o.log)),
        db_(std::move(o.db)),
        settings_(std::move(o.settings)),
        tools_(settings_.tool_paths),
        writer_(db_, o.retry_clock ? o.retry_clock : db::SystemRetryClock()),
        clock_(o.clock ? *o.clock : pellix::clock::System()) {
    probe_ = o.smart_support;
    // The default probe holds its own copy of the tools instead of this, so the disk caches can
    // keep and call it without depending on the service object.
    if (!probe_) probe_ = [tools = tools_](const std::string& dev) { return CheckSmartTestSupported(tools, dev); };
    disks_ = std::make_shared<DiskCache>(false, settings_.smart_health_debounce_period, probe_, clock_);
    cache_slots_ = std::make_shared<DiskCache>(true, settings_.smart_health_debounce_period, probe_, clock_);
    EventBus::Builder b;
    // The bus comes before the task handler, which is given it, and before Subscribe, which
    // registers on it.
    bus_ = AddLvmSubjects(b).Build();
    errors_ = o.errors ? o.errors : LogToolErrors(log_);
    smart_ = std::make_unique<SmartTestManager>(SmartTestManager::Options{
        .log = log_, .tools = std::make_shared<const Tools>(tools_),
        .repo = std::make_shared<db::SmartTestDBRepository>(db_), .clock = &clock_});
    handler_ = std::make_unique<TaskHandler>(log_, bus_, TaskToEvent, Unexecuted);
    // The stored pools are loaded before a connection can exist, so the first space report already
    // finds them by id and does not take them for storage that is new to this system.
    InitCache();
    Subscribe();
  }
  // Disconnect returns at once when no connection is up, so the handler and the leftover workers
  // are waited for here too. A std::thread destroyed while still joinable would terminate the
  // process.
  ~LvmService() override {
    Disconnect();
    handler_->Join();
    // Background work started while no connection was up (a RAID group's removal).
    std::vector<Worker> rest;
    {
      std::lock_guard lock(threads_mu_);
      // The list is swapped into a local one so that the joins below run without threads_mu_,
      // which Start also needs.
      rest.swap(threads_);
    }
    for (auto& t : rest) t.join();
  }

  const EventBus& Events() const override { return *bus_; }

  // conn_mu_ is held for the whole call. A channel that cannot be made returns before any member
  // is touched, so connected_ stays as it was and a later Disconnect has nothing new to undo. The
  // context, the cancel function and the stub are all set before the first worker starts, since
  // the workers use them.
  pellix::Status Connect() override {
    std::lock_guard lock(conn_mu_);
    log_->Info("storage service connecting");
    auto channel = pellix::grpc::client::New(settings_.grpc_address, pellix::grpc::client::kPlaintext);
    if (!channel) {
      log_->Error("failed to create grpc conn: {}", channel.error().message());
      return pellix::Fail(channel.error());
    }
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    connected_ = true;
    // streams_ was built with this very member and conn_mu_, so it must be filled before the three
    // readers start.
    stub_ = tavix::firmware::storage::v2::StorageAPI::NewStub(*channel);
    // The SMART health windows that ran out are looked at every 5 s, on the shared timer.
    smart_debounce_.Start({.name = "smart health debounce", .period = 5s, .logger = log_},
                          [this, previous = std::string()](const pellix::Context&) mutable {
                            previous = ExpireSmartHealthWindows(previous);
                          },
                          ctx);
    // Each job gets a worker and its own copy of the context. Cancelling that context is how
    // Disconnect makes them end, so a new background job started here must watch it as well, or
    // the joins would hang.
    Start([this, ctx] { ReadSpaces(ctx); });
    Start([this, ctx] { ReadDisks(ctx); });
    Start([this, ctx] { ReadCacheSlots(ctx); });
    Start([this, ctx] { RestoreSmartTests(ctx); });
    return pellix::Ok();
  }

  // Safe to repeat: the second call sees connected_ false and returns. The order is to cancel,
  // then join the workers, then wait for the running task, then stop the disk caches and SMART
  // tests that those workers and tasks use, and to drop the stub at the end. The first lock scope
  // closes before the joins because workers may need conn_mu_ or threads_mu_ to finish.
  void Disconnect() override {
    std::vector<Worker> threads;
    {
      std::lock_guard lock(conn_mu_);
      if (!connected_) return;
      connected_ = false;
      log_->Info("storage service disconnecting");
      // Must come before the joins below: the readers, the waiting publishers and the cache-policy
      // revert sleep on contexts that this call ends.
      cancel_();
      std::lock_guard tl(threads_mu_);
      threads.swap(threads_);
    }
    smart_debounce_.Stop();
    for (auto& t : threads) t.join();
    // The running task ends with the context: its tools are interrupted.
    handler_->Join();
    // Stopped only after the readers and the task have ended, since both still write to the disk
    // caches while they run.
    Disks()->Stop();
    CacheSlots()->Stop();
    smart_->Stop();
    // Deferred publishers started by a reader while it was stopping.
    std::lock_guard tl(threads_mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(conn_mu_);
    stub_.reset();
  }

  // Returns copies. Pools, disks and cache slots are read one after the other under their own
  // locks, so a change between two reads can show in one part and not yet in another.
  pellix::Result<Storage> GetStorage() override {
    Storage s;
    {
      std::shared_lock lock(pools_->mu);
      s.pools = pools_->ToPools();
    }
    s.disks = Disks()->ToDisks();
    s.cache_slots = CacheSlots()->ToCacheSlots();
    return s;
  }

  pellix::Result<std::string> GetPoolStatus(const std::string& pool_id) override {
    std::shared_lock lock(pools_->mu);
    if (auto p = pools_->Get(pool_id)) return p->status;
    return pellix::Fail(pellix::Error(pellix::kNotFound, "storage pool " + pool_id + " not found"));
  }

  pellix::Result<std::vector<std::string>> GetUnknownPoolIDs() override {
    return db::UnknownPoolIDs(pellix::Context::Background(), *db_);
  }

  // An unknown or empty pool id counts as fine here, since there is no read-only pool to protect.
  // EraseDisk relies on that for a disk that belongs to no pool; an operation that needs the pool
  // to exist has to check for it separately, as UpdatePool does first.
  pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) override {
    std::shared_lock lock(pools_->mu);
    auto p = pools_->Get(pool_id);
    if (!p || !p->is_storage_found) return pellix::Ok();
    return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + pool_id));
  }

  // Rebuilds everything from the database after its content was replaced. The connection goes down
  // first so no reader writes into the caches while they are emptied; the unwanted rows are
  // deleted before InitCache reads the table, and the connection comes up last. Returns the ids of
  // the deleted pools. A failed delete is logged, gives an empty list and does not stop the rest.
  std::vector<std::string> PostRestore() override {
    log_->Info("storage service post-restore: resetting caches and reconnecting");
    Disconnect();
    {
      std::unique_lock lock(pools_->mu);
      pools_->Clear();
    }
    {
      std::lock_guard lock(caches_mu_);
      // Disconnect has stopped the old disk caches, so new ones take their place. A caller that
      // fetched the old pointer through Disks() or CacheSlots() keeps a valid object until it lets
      // go.
      disks_ = std::make_shared<DiskCache>(false, settings_.smart_health_debounce_period, probe_, clock_);
      cache_slots_ = std::make_shared<DiskCache>(true, settings_.smart_health_debounce_period, probe_, clock_);
    }
    std::vector<std::string> deleted;
    // RETURNING yields the ids of exactly the rows this statement removed, so no separate query is
    // needed that could see a different set.
    auto rows = db_->Query(pellix::Context::Background(), "DELETE FROM storage_pools WHERE storage_type = 'zfs' RETURNING id");
    if (rows) {
      for (const auto& row : *rows) deleted.emplace_back(row[0].Text());
    } else {
      log_->Error("failed to remove ZFS storage pools on unsupported model: {}", rows.error().message());
    }
    InitCache();
    (void)Connect();
    return deleted;
  }

  pellix::Result<std::vector<ExpansionInfo>> GetExpansionInfos() override {
    return pellix::Fail(pellix::Error(std::string(kExpansionInfosUnsupported)));
  }
  // An empty optional is a successful answer meaning that there is no deduplication information,
  // so callers need not treat it as an error.
  pellix::Result<std::optional<DedupInfo>> GetPoolDedupInfo(const pellix::Context&, const std::string&) override {
    return std::optional<DedupInfo>();
  }
  pellix::Result<std::vector<SmartTestDB>> GetSmartTestHistory(const pellix::Context& ctx, const std::string& slot_id,
                                                               bool is_cache_slot, const std::string& serial,
                                                               int limit) override {
    auto got = db::SmartTestDBRepository(db_).GetBySlotID(ctx, slot_id, is_cache_slot, serial, limit);
    if (!got) return pellix::Fail(pellix::Wrap(got.error(), "failed to get SMART test history"));
    return got;
  }
  pellix::Status OfflineDisk(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(ErrOfflineDiskUnsupported);
  }
  pellix::Status OnlineDisk(const pellix::Context&, const std::string&, const std::string&) override {
    return pellix::Fail(ErrOnlineDiskUnsupported);
  }
  pellix::Status ReplaceDisk(const pellix::Context&, const std::string&, const DiskReplacesOpts&) override {
    return pellix::Fail(ErrReplaceDiskUnsupported);
  }
  // Disk slots and cache slots live in separate caches and may share an id, so is_cache_slots
  // decides where the slot is looked up. A known slot without a device, such as an empty one, is
  // refused, because the test needs a device to run on. The callback passes later changes of the
  // test's row to OnSmartTestUpdate.
  pellix::Status CreateSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slots,
                                 const SmartTestType& type) override {
    log_->Info("creating SMART test: slotID={}, isCacheSlots={}, type={}", slot_id, is_cache_slots, type);
    auto d = (is_cache_slots ? CacheSlots() : Disks())->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrDiskNotFound, slot_id));
    if (d->device.empty()) return pellix::Failf("disk device not found for slot: {}", slot_id);
    return smart_->StartOnSlot(ctx, type, slot_id, is_cache_slots, {d->device, d->serial},
                               [this](const SmartTestDB& r) { OnSmartTestUpdate(r); });
  }

  pellix::Status CancelSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slots,
                                 const std::string& aborted_by) override {
    log_->Info("cancelling SMART test: slotID={}, isCacheSlots={}", slot_id, is_cache_slots);
    auto d = (is_cache_slots ? CacheSlots() : Disks())->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrDiskNotFound, slot_id));
    if (d->device.empty()) return pellix::Failf("disk device not found for slot: {}", slot_id);
    auto st = smart_->CancelOnSlot(ctx, slot_id, is_cache_slots, d->device, aborted_by);
    // A failed cancellation is both sent to the error sink and returned. The two lookup failures
    // above are only returned, since no tool has run at that point.
    if (!st) errors_->SendError("storage", fmt::format("cancel SMART test err: {}", st.error().message()));
    return st;
  }

 private:
  // A thread of the service's background work, joined at the stop. Those that have ended
  // are joined when the next one starts, so short publishers do not pile up over a long
  // run.
  void Start(std::function<void()> fn) {
    // The flag is shared between the thread and its Worker entry. The entry can move when the
    // vector grows or is compacted while the thread still runs, so the thread must not point into
    // it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threads_mu_);
    // Joining under threads_mu_ does not wait for real work, because the flag is the last thing a
    // worker sets. A worker that itself calls Start still has its own flag false here, so it never
    // tries to join itself.
    std::erase_if(threads_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.join();
      return true;
    });
    threads_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                // Threads it starts (a stream's staleness watch) bear the name too.
                                pellix::thread::SetName(::pthread_self(), "storage");
                                fn();
                                // Has to stay the last statement. Any work placed after it could
                                // be waited for by Start while that holds threads_mu_.
                                done->store(true);
                              }),
                              done});
  }

  // ---- loading ----

  void InitCache() {
    // Rows are read before the lock is taken, then the pool cache is refilled in one lock hold so
    // that no reader sees it half loaded. Nothing is known of the disks yet: the pools start as
    // "storage not found" and have no device until a space report matches them.
    auto [rows, groups] = lvm::ReadStoredPools(pellix::Context::Background(), db_, log_);
    std::unique_lock lock(pools_->mu);
    pools_->Clear();
    for (const auto& row : rows) {
      auto p = std::make_shared<PoolState>();
      p->id = row.id;
      p->number = row.number;
      p->raid_level = row.prefer_raid_level;
      // A placeholder that MergePool replaces with the first reported type other than "none".
      p->type = std::string(pool_type::kNone);
      p->status = std::string(pool_status::kStorageNotFound);
      p->data_status = p->status;
      pools_->pools[row.id] = p;
      // One legacy record is held at a time; if several rows carried a migration id, the last one
      // read would stay. While it is set, each space report is first tried against it in
      // Reconcile.
      if (row.id_for_migration) pools_->legacy = LegacyRecord{row.id, *row.id_for_migration};
    }
    for (const auto& g : groups) {
      // A group row whose pool is not loaded is logged and skipped, since a group exists in the
      // cache only inside its pool.
      auto p = pools_->Get(g.storage_pool_id);
      if (!p) {
        log_->Warn("failed to find pool for raid group {}", g.id);
        continue;
      }
      // The stored reason survives a restart this way. MergePool uses it to turn a plain "failed"
      // into "removal failed" or "cannot set up", and DeleteRaidGroup uses it to tell a leftover
      // from a working array.
      p->raid_groups[g.id] = RaidGroupState{.number = g.number, .id = g.id, .remnant_reason = g.remnant_reason};
      // Fills the index from group to pool, which lets Reconcile recognise a space by its RAID
      // group when neither id nor device matches.
      pools_->AddRaid(g.id, p->id);
    }
  }

  // ---- subscriptions of the events the read path publishes ----

  void Subscribe() {
    // The log-only subscribers capture the logger by value and need nothing else of the service.
    // Those registered at the end through On capture this and change state.
    auto log = log_;
    bus_->Observable(events::kPoolStatusChanged)
        ->Register(subscriber::New<PoolStatusChangedEvent>(
            [log](const PoolStatusChangedEvent& e) { log->Info("onPoolStatusChanged: pool.status.changed {}", Show(e)); }));
    bus_->Observable(events::kPoolMountStatusChanged)
        ->Register(subscriber::New<PoolMountStatusChangedEvent>([log](const PoolMountStatusChangedEvent& e) {
          log->Info("onPoolMountStatusChanged: pool.mount.status.changed {}", Show(e));
        }));
    bus_->Observable(events::kPoolActionCompleted)
        ->Register(subscriber::New<PoolActionCompletedEvent>(
            [log](const PoolActionCompletedEvent& e) { log->Info("onPoolActionCompleted: {}", Show(e)); }));
    bus_->Observable(events::kDiskStateChanged)
        ->Register(subscriber::New<DiskStateChangedEvent>(
            [log](const DiskStateChangedEvent& e) { log->Info("onDiskStateChanged: {}", Show(e)); }));
    SubscribePoolCallbacks();
  }

  // ---- stream readers ----

  void ReadSpaces(const pellix::Context& ctx) {
    namespace v2 = tavix::firmware::storage::v2;
    streams_.Run<v2::SpaceStateRequest, v2::SpaceStateResponse>(
        ctx, kSpaceStream, space_last_,
        {"space.device", "space.state", "space.type", "space.info", "space.stats"},
        [](auto& stub, grpc::ClientContext* c, const v2::SpaceStateRequest& r) { return stub.SpaceState(c, r); },
        [this, ctx](const v2::SpaceStateResponse& m) { UpdatePools(ctx, m); });
  }

  void ReadDisks(const pellix::Context& ctx) {
    namespace v2 = tavix::firmware::storage::v2;
    streams_.Run<v2::DiskStateRequest, v2::DiskStateResponse>(
        ctx, kDiskStream, disk_last_,
        {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info", "slot.disk.stats"},
        [](auto& stub, grpc::ClientContext* c, const v2::DiskStateRequest& r) { return stub.DiskState(c, r); },
        [this](const v2::DiskStateResponse& m) {
          {
            // The raw list is kept so that ExpireSmartHealthWindows can apply it again later, when
            // a held-back SMART health change is due but no new message has come. The lock covers
            // just the copy, not the update that follows.
            std::lock_guard lock(snapshot_mu_);
            disk_snapshot_ = m.slot();
          }
          UpdateDisks(m.slot(), false);
        });
  }

  void ReadCacheSlots(const pellix::Context& ctx) {
    namespace v2 = tavix::firmware::storage::v2;
    streams_.Run<v2::CacheSlotStateRequest, v2::CacheSlotStateResponse>(
        ctx, kCacheSlotStream, cache_slot_last_, {},
        [](auto& stub, grpc::ClientContext* c, const v2::CacheSlotStateRequest& r) {
          return stub.CacheSlotState(c, r);
        },
        [this](const v2::CacheSlotStateResponse& m) {
          {
            // Kept apart from the disk list because each kind of slot is replayed into its own
            // cache, and only when that cache has open windows.
            std::lock_guard lock(snapshot_mu_);
            cache_slot_snapshot_ = m.slot();
          }
          UpdateDisks(m.slot(), true);
        });
  }

  // ---- disks ----

  void UpdateDisks(const google::protobuf::RepeatedPtrField<tavix::firmware::storage::v2::SlotDisk>& slots,
                   bool is_cache_slots) {
    // The disks' pools are read and applied as one step, never between a space's
    // reconciliation and its hand-over of the mapping: a disk list converted with the
    // mapping from before a pool came would otherwise undo that hand-over.
    std::lock_guard mapping(disk_mapping_mu_);
    std::map<std::string, std::string> pool_by_device, group_by_device;
    DiskUpdateInputs in;
    {
      // The mapping, the pool numbers and the recommended sizes are read in one lock hold, so a
      // disk cannot be given a pool from one moment and a number from another. The lock is
      // released before the disk cache works and publishes.
      std::shared_lock lock(pools_->mu);
      std::tie(pool_by_device, group_by_device) = pools_->DiskMapping();
      in.pool_numbers = pools_->PoolNumbers();
      in.recommended_sizes = pools_->RecommendedSizes();
    }
    // Asks for one row, the latest test for the slot and serial. A failed query and an empty
    // history both give an empty optional, so a database problem shows as a disk without a test
    // and does not hold up the disk update. The database handle is captured by value.
    in.latest_smart_test = [db = db_](const std::string& slot, bool cache, const std::string& serial) {
      auto got = db::SmartTestDBRepository(db).GetBySlotID(pellix::Context::Background(), slot, cache, serial, 1);
      if (!got || got->empty()) return std::optional<SmartTestDB>();
      return std::optional<SmartTestDB>(got->front());
    };
    auto disks = ConvertSlotDisksToDisks(slots, pool_by_device, group_by_device);
    (is_cache_slots ? CacheSlots() : Disks())->UpdateDisks(std::move(disks), *bus_, in);
  }

  // Called by the timer with the text it returned the last time. Open windows for disks 1 and 3
  // and cache slot 1 give "1,3,cache-1"; the log speaks only when that text differs from the
  // previous one, and once more when it becomes empty. The last slot lists are then applied again
  // so the disk cache can judge the windows anew without a fresh report.
  std::string ExpireSmartHealthWindows(const std::string& previous) {
    auto disks = Disks()->OpenSmartHealthWindows();
    auto slots = CacheSlots()->OpenSmartHealthWindows();
    std::vector<std::string> held = disks;
    for (const auto& s : slots) held.push_back("cache-" + s);
    auto summary = fmt::format("{}", fmt::join(held, ","));
    if (summary != previous) {
      if (summary.empty()) {
        log_->Info("smart health debounce no longer holding back any slot");
      } else {
        log_->Info("smart health debounce holding back slots: {}", summary);
      }
    }
    using Slots = google::protobuf::RepeatedPtrField<tavix::firmware::storage::v2::SlotDisk>;
    std::optional<Slots> disk_list, slot_list;
    {
      // The lists are copied under the lock and applied after it. With no window open nothing is
      // copied, which keeps the regular tick cheap, and before the first message there is no list
      // to copy.
      std::lock_guard lock(snapshot_mu_);
      if (!disks.empty() && disk_snapshot_) disk_list = disk_snapshot_;
      if (!slots.empty() && cache_slot_snapshot_) slot_list = cache_slot_snapshot_;
    }
    if (disk_list) UpdateDisks(*disk_list, false);
    if (slot_list) UpdateDisks(*slot_list, true);
    return summary;
  }

  // Gives both disk caches the present assignment of devices to pools and groups. It takes
  // disk_mapping_mu_ and then pools_->mu, so a caller must have released pools_->mu first. Reading
  // and handing over under one hold of disk_mapping_mu_ keeps an older mapping from overwriting a
  // newer one.
  void HandDiskMapping() {
    std::lock_guard mapping(disk_mapping_mu_);
    std::map<std::string, std::string> to_pool, to_group;
    {
      std::shared_lock lock(pools_->mu);
      std::tie(to_pool, to_group) = pools_->DiskMapping();
    }
    Disks()->UpdatePools(to_pool, to_group, bus_.get());
    CacheSlots()->UpdatePools(to_pool, to_group, bus_.get());
  }

  // ---- reconciliation of the spaces with the pools ----

  void UpdatePools(const pellix::Context& ctx, const tavix::firmware::storage::v2::SpaceStateResponse& msg) {
    // The disk names, sizes and risk reasons are collected before any pool lock is taken. The
    // conversion works on these copies, so it needs no lock of its own here.
    SpaceInputs in{.cache_slot_names = CacheSlots()->DeviceNameMap(),
                   .disk_sizes = Disks()->DiskSizeMap(),
                   .cache_slot_sizes = CacheSlots()->DiskSizeMap(),
                   .disk_risk_reasons = Disks()->DiskRiskReasonsMap()};
    auto reported = ConvertSpacesToPools(*log_, msg.space(), in);
    std::vector<PoolState> dangling;
    // Spaces are handled one by one, and each may change the pool cache that the next is matched
    // against. Leftover cache spaces are not added as pools but collected in dangling for the loop
    // below.
    for (auto& r : reported) Reconcile(ctx, r, dangling);
    if (!dangling.empty()) {
      std::unique_lock lock(pools_->mu);
      for (const auto& d : dangling)
        for (const auto& [gid, g] : d.raid_groups)
          for (const auto& m : g.members) {
            auto dev = ParseDeviceFromMember(m);
            if (!dev.ok) continue;
            if (!pools_->dangling_cache.contains(dev.device)) log_->Info("dangling cache pool: {}", d.device);
            // Each member device points to the whole space. A leftover mirror on two devices thus
            // makes two entries with the same value, and EraseCacheSlot finds the space from
            // whichever slot it is asked to erase. A later report overwrites the entry, while the
            // log line appears just for a device seen for the first time.
            pools_->dangling_cache[dev.device] = d;
          }
    }
    // MergePool hands the mapping on by itself, but a pool newly added by the last step of
    // Reconcile does not pass through it, so the mapping is handed over once more for the whole
    // message.
    HandDiskMapping();
  }

  // Says whether a pool known only under a temporary id now turns out to carry a file system. A
  // pool that is executing is excluded, because a pool under creation is temporary as well and
  // gets its id from its own task. The caller holds pools_->mu.
  bool IsRemnantGainingFilesystem(const PoolState& cached, const PoolState& reported) const {
    return !reported.id.empty() && !cached.is_storage_found && !cached.is_executing && pools_->IsTmp(cached.id);
  }

  // Finds the pool a reported space belongs to; the first match wins, from the file system's id
  // through the device to the RAID groups. Take a report with id X on device D, where D belongs to
  // temporary pool T: the id lookup misses, the device lookup finds T, and T is renamed to X and
  // merged. Locks are dropped between lookup and merge, and the shared pointer keeps the pool
  // alive meanwhile. The report r may be altered on the way.
  void Reconcile(const pellix::Context& ctx, PoolState& r, std::vector<PoolState>& dangling) {
    namespace ps = pool_status;
    // 1. The legacy pool, while one waits for its migration.
    std::optional<LegacyRecord> legacy;
    {
      std::shared_lock lock(pools_->mu);
      legacy = pools_->legacy;
    }
    if (legacy && !legacy->id.empty()) {
      log_->Debug("migrating legacy pool: {}, {}", r.id, r.device);
      db::LegacyPool lp(db_, legacy->id, legacy->storage_id);
      auto exists = lp.StorageExists(settings_.host_root, r.mount_point);
      if (!exists) {
        // Without an answer the report is dropped. Going on would let the legacy pool's space be
        // added as a separate, unknown pool.
        log_->Error("failed to check if legacy pool exists: {}", exists.error().message());
        return;
      }
      if (*exists) {
        MigrateLegacyPool(ctx, *legacy, r);
        return;
      }
    }

    // 2. By id.
    PoolPtr cached;
    {
      std::unique_lock lock(pools_->mu);
      if (!r.id.empty()) cached = pools_->Get(r.id);
      if (cached) {
        // Storage found on the disks keeps that status whatever the firmware says about its
        // health, so the reported status is replaced before the merge could take it over.
        if (cached->is_storage_found) r.status = std::string(ps::kKnavStorageFound);
        // Pools loaded from the database have no device yet, and a device name can change between
        // reports, so the index is refreshed at every match by id.
        pools_->AddDevice(r.device, r.id);
      }
    }
    if (cached) {
      MergePool(ctx, cached, r);
      log_->Debug("updated pool by id: {}", r.id);
      return;
    }

    // 3. By device.
    bool remnant_gaining = false, storage_found = false, executing = false, is_tmp = false;
    {
      std::shared_lock lock(pools_->mu);
      if (!r.device.empty()) cached = pools_->ByDevice(r.device);
      if (cached) {
        // These flags are copied while the lock is held because the decisions below are made after
        // it is released.
        remnant_gaining = IsRemnantGainingFilesystem(*cached, r);
        storage_found = cached->is_storage_found;
        executing = cached->is_executing;
        is_tmp = pools_->IsTmp(cached->id);
      }
    }
    if (cached) {
      if (remnant_gaining) return PromoteRemnantToFound(ctx, cached, r);
      if (!r.id.empty() && !storage_found) {
        if (!executing) {
          // The temporary id is read before the rename, since afterwards the same object answers
          // to the real one and both are wanted in the log.
          std::string tmp_id = Id(cached);
          if (auto st = UpdatePoolID(ctx, tmp_id, r.id, true); !st) {
            log_->Error("update pool id by device err: {}, tmp id: {}, real id: {}", st.error().message(), tmp_id,
                        r.id);
            return;
          }
          MergePool(ctx, cached, r);
          log_->Info("updated pool id by device: tmp id {} to {}", tmp_id, r.id);
          return;
        }
        // The pool's own task will settle the id. The report is still used: it goes on below and
        // is handled under the id the pool has now.
        log_->Info("skip updating pool id by device: {}, pool is executing", r.device);
      }
      if (r.status == ps::kRemoved) {
        // Found storage has no operation history here to preserve, so when its space goes the
        // entry goes too. A pool of this system stays listed instead, as "storage not found", so
        // that it can be matched again when its disks return.
        if (storage_found) {
          PoolRemovedEvent ev;
          {
            std::unique_lock lock(pools_->mu);
            // This event also reaches OnPoolRemoved, which hands the changed disk mapping on and
            // deletes a row stored under the id. The old status is written out as "storage found"
            // because a removed space has already changed the reported one.
            ev = {.pool_number = cached->number,
                  .pool_id = cached->id,
                  .pool_old_status = std::string(ps::kKnavStorageFound),
                  .status = std::string(operation_status::kSuccessful),
                  .timestamp = NowMicros()};
            pools_->Delete(cached->id);
          }
          log_->Info("deleted Knav Storage Found pool by device: {}", r.device);
          bus_->Publish(events::kPoolRemoved, ev);
          return;
        }
        // Starts as a failure because it is declared outside the lock's scope. UpdateStatus
        // overwrites it before it is read.
        pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
        std::string id;
        {
          std::unique_lock lock(pools_->mu);
          // Without this the next space to get the same device name would be taken for this pool.
          // ClearDevices then empties the names held in the pool itself.
          pools_->device_pool.erase(r.device);
          ClearDevices(*cached);
          id = cached->id;
          changed = UpdateStatus(*cached, std::string(ps::kStorageNotFound));
        }
        if (changed) {
          log_->Info("updated pool {} status to {} by device", id, ps::kStorageNotFound);
          bus_->Publish(events::kPoolStatusChanged, *changed);
        } else {
          log_->Error("update pool {} status to {} by device err: {}", id, ps::kStorageNotFound,
                      changed.error().message());
        }
        return;
      }
      MergePool(ctx, cached, r);
      log_->Debug("updated pool by device: {}", r.device);
      return;
    }
    (void)is_tmp;

    // 4. By RAID group.
    for (const auto& [gid, g] : r.raid_groups) {
      {
        // The first of the reported groups that is known to the cache decides the pool. Groups
        // nobody knows are passed over, and the lock is taken anew for each group since a rename
        // in between needs it exclusively.
        std::shared_lock lock(pools_->mu);
        cached = pools_->ByRaidGroupID(gid);
        if (!cached) continue;
        remnant_gaining = IsRemnantGainingFilesystem(*cached, r);
        storage_found = cached->is_storage_found;
        executing = cached->is_executing;
      }
      if (remnant_gaining) return PromoteRemnantToFound(ctx, cached, r);
      if (!r.id.empty() && !storage_found && !executing) {
        std::string tmp_id = Id(cached);
        if (auto st = UpdatePoolID(ctx, tmp_id, r.id, true); !st) {
          log_->Error("update pool id by raid group id err: {}, tmp id: {}, real id: {}", st.error().message(),
                      tmp_id, r.id);
          // A rename that failed is not followed by a merge, which would put the new file system's
          // data under the old id. The next reported group is tried instead.
          continue;
        }
        log_->Info("updated pool id by raid group mapping: tmp id {} to {}", tmp_id, r.id);
      }
      MergePool(ctx, cached, r);
      log_->Debug("updated pool by raid group id: pool {}, raid group {}", Id(cached), gid);
      return;
    }

    // 5. A removed space that matches nothing by id, device or group.
    if (r.status == ps::kRemoved && !r.device.empty()) {
      {
        std::shared_lock lock(pools_->mu);
        cached = pools_->ByName(r.device);
      }
      if (cached) return RemovePoolRemnant(cached);
      {
        std::shared_lock lock(pools_->mu);
        cached = pools_->ByRaidGroupDevice(r.device);
      }
      if (cached) return RemoveRaidGroupRemnant(cached, r);
    }

    // 6. Leftover SSD-cache space.
    if (r.mount_status.empty() && !r.raid_groups.empty()) {
      // Starts as true, which would also hold for a space with no groups at all; the test for a
      // non-empty group list above rules that case out. One data group is enough to make it false.
      bool all_cache = true;
      for (const auto& [gid, g] : r.raid_groups) all_cache = all_cache && g.is_ssd_cache;
      if (all_cache) {
        dangling.push_back(r);
        return;
      }
    }

    // 7. Transitional states.
    if (In(r.status, {"", ps::kErasing, ps::kRemoved, ps::kMounting, ps::kFormatting})) {
      // These states are not yet settled, so no pool is made from them. A later report of the same
      // space in a lasting state will add it.
      log_->Info("skipping pool: {} {}", r.device, r.status);
      return;
    }

    // 8. New: storage found on the disks, or a remnant without a file system.
    auto p = std::make_shared<PoolState>(r);
    // A space with an id has a file system and is listed as found storage, which other operations
    // treat as read-only. One without an id is a remnant and gets a random id of its own so that
    // it can be addressed.
    const bool found = !r.id.empty();
    if (found) {
      p->status = std::string(ps::kKnavStorageFound);
      p->is_storage_found = true;
    } else {
      p->id = tvorm::ToString(tvorm::NewUuid());
    }
    // No preferred level is stored for such a pool, so it is derived from the groups that were
    // reported.
    p->raid_level = RaidLevelFromRaidGroups(p->raid_groups);
    PoolStatusChangedEvent ev;
    {
      std::unique_lock lock(pools_->mu);
      // AddTmp comes before the event is built because the event carries the pool number as it
      // stands after the pool was added. The device index follows in the same lock hold, so the
      // next report finds the pool by device.
      if (auto st = pools_->AddTmp(p); !st) {
        log_->Error("{}", st.error().message());
        return;
      }
      pools_->AddDevice(p->device, p->id);
      ev = {.pool_number = p->number,
            .pool_id = p->id,
            .status = p->status,
            .mount_point = p->mount_point,
            .timestamp = NowMicros()};
    }
    if (found) {
      log_->Info("added Knav Storage Found pool: grpc pool id: {}, cache pool: {}", r.id, p->device);
      bus_->Publish(events::kPoolStatusChanged, ev);
    } else {
      log_->Info("added pool remnant with no filesystem: cache pool: {}", p->device);
    }
  }

  std::string Id(const PoolPtr& p) const {
    // A rename can change the id at any time, so it is read under the lock. The caller must not
    // hold pools_->mu already.
    std::shared_lock lock(pools_->mu);
    return p->id;
  }

  // Drops the names but keeps the groups, so the pool can still be recognised by RAID group id
  // when its disks come back. The caller holds pools_->mu.
  static void ClearDevices(PoolState& p) {
    p.device.clear();
    p.name.clear();
    for (auto& [gid, g] : p.raid_groups) g.device.clear();
  }

  // Replaces a pool's temporary id by its file system's: the row first, then the cache.
  // `claim`: the rename comes from a firmware report, not from the pool's own task. The pool
  // is then held as executing while its id changes, so no operation can start under the old
  // id (its end would find no pool, and the pool would stay "in progress" for good).
  pellix::Status UpdatePoolID(const pellix::Context& ctx, const std::string& tmp_id, const std::string& real_id,
                              bool claim) {
    // Keeps hold of the pool object itself, so the mark can be taken off again without a lookup by
    // an id that may have changed.
    PoolPtr claimed;
    {
      std::unique_lock lock(pools_->mu);
      auto p = pools_->Get(tmp_id);
      if (!p) return pellix::Fail(pellix::Errorf("tmp pool {} not found", tmp_id));
      if (claim) {
        // A second claim, or a claim on a pool with a running operation, is refused here before
        // any row is touched.
        if (p->is_executing) return pellix::Fail(pellix::Errorf("tmp pool {} is executing", tmp_id));
        p->is_executing = true;
        claimed = p;
      }
    }
    auto release = [&] {
      if (!claimed) return;
      std::unique_lock lock(pools_->mu);
      claimed->is_executing = false;
    };
    // When this write fails the cache has not been changed, so the cache and the row still agree
    // on the temporary id and a later report can try again.
    if (auto st = writer_.UpdateDBPoolID(ctx, tmp_id, real_id); !st) {
      release();
      return pellix::Fail(
          pellix::Errorf("update pool id err: {}, tmp pool: {}, new pool: {}", st.error().message(), tmp_id, real_id));
    }
    if (auto st = writer_.DeleteDBRaidGroupRemnantReasonByPoolID(ctx, real_id); !st) {
      release();
      return pellix::Fail(pellix::Errorf("delete remnant reason err: {}, tmp pool: {}", st.error().message(), real_id));
    }
    std::unique_lock lock(pools_->mu);
    // The mark is taken off in the same lock hold that changes the id, so no operation can see the
    // pool free under its old id.
    if (claimed) claimed->is_executing = false;
    if (auto st = pools_->UpdateID(tmp_id, real_id); !st)
      return pellix::Fail(pellix::Errorf("update pool id err: {}, tmp id: {}, real id: {}", st.error().message(),
                                         tmp_id, real_id));
    return pellix::Ok();
  }

  // Turns a remnant into found storage once its space reports a file system. The pool cache
  // changes the id and status first, then the report is merged in, and the event is built from the
  // merged state. No row is written: a remnant exists only among the temporary pools. Both the
  // remnant's id and the new one go to the log.
  void PromoteRemnantToFound(const pellix::Context& ctx, const PoolPtr& cached, PoolState& r) {
    r.status = std::string(pool_status::kKnavStorageFound);
    std::string tmp_id;
    {
      std::unique_lock lock(pools_->mu);
      tmp_id = cached->id;
      if (auto st = pools_->PromoteRemnantToFound(tmp_id, r.id, r.status); !st) {
        log_->Error("failed to promote pool remnant {} to Knav Storage Found pool {}: {}", tmp_id, r.id,
                    st.error().message());
        return;
      }
      pools_->AddDevice(r.device, r.id);
    }
    MergePool(ctx, cached, r);
    PoolStatusChangedEvent ev;
    {
      std::shared_lock lock(pools_->mu);
      ev = {.pool_number = cached->number,
            .pool_id = cached->id,
            .status = cached->status,
            .mount_point = cached->mount_point,
            .timestamp = NowMicros()};
    }
    log_->Info("promoted pool remnant {} to Knav Storage Found pool {}", tmp_id, r.id);
    bus_->Publish(events::kPoolStatusChanged, ev);
  }

  // A temporary pool is deleted outright; one that has a row stays and becomes "storage not
  // found". The result tells three cases apart: no value means deleted, a value with a success
  // means the status changed, and a value with an error means the change was refused.
  void RemovePoolRemnant(const PoolPtr& cached) {
    std::optional<pellix::Result<PoolStatusChangedEvent>> changed;
    std::string id;
    {
      std::unique_lock lock(pools_->mu);
      id = cached->id;
      if (pools_->IsTmp(id)) {
        pools_->Delete(id);
      } else {
        // With the name gone, a repeated removal report no longer matches this pool by name.
        cached->name.clear();
        changed = UpdateStatus(*cached, std::string(pool_status::kStorageNotFound));
      }
    }
    if (!changed) {
      log_->Info("deleted cached pool remnant {} by pool name", id);
    } else if (*changed) {
      log_->Info("updated pool {} status to {} by pool name", id, pool_status::kStorageNotFound);
      bus_->Publish(events::kPoolStatusChanged, **changed);
    } else {
      log_->Error("update pool {} status to {} by pool name err: {}", id, pool_status::kStorageNotFound,
                  changed->error().message());
    }
  }

  // Clears the removed device from the pool's groups and acts on the pool only when no group has a
  // device left. With groups on devices A and B, the removal of A just clears A and returns; the
  // removal of B then leaves nothing, and the pool is deleted or set to "storage not found" as in
  // RemovePoolRemnant.
  void RemoveRaidGroupRemnant(const PoolPtr& cached, const PoolState& r) {
    std::optional<pellix::Result<PoolStatusChangedEvent>> changed;
    std::string id;
    bool deleted = false;
    {
      std::unique_lock lock(pools_->mu);
      id = cached->id;
      bool any_device = false;
      for (auto& [gid, g] : cached->raid_groups) {
        if (g.device == r.device) g.device.clear();
        if (!g.device.empty()) any_device = true;
      }
      if (any_device) return;
      if (pools_->IsTmp(id)) {
        pools_->Delete(id);
        deleted = true;
      } else {
        changed = UpdateStatus(*cached, std::string(pool_status::kStorageNotFound));
      }
    }
    if (deleted) {
      log_->Info("deleted cached pool remnant {} by raid group device", id);
    } else if (changed && *changed) {
      log_->Info("updated pool {} status to {} by raid group device", id, pool_status::kStorageNotFound);
      bus_->Publish(events::kPoolStatusChanged, **changed);
    } else if (changed) {
      log_->Error("update pool {} status to {} by raid group device err: {}", id, pool_status::kStorageNotFound,
                  changed->error().message());
    }
  }

  // Ties a pool stored in the old form to the space that holds its data. On success the pool takes
  // the reported id and the legacy record is dropped. On failure it is shown under its old id as
  // mounting, and because the record stays set, the next report tries the migration again.
  void MigrateLegacyPool(const pellix::Context& ctx, const LegacyRecord& legacy, PoolState& r) {
    PoolPtr cached;
    {
      std::shared_lock lock(pools_->mu);
      cached = pools_->Get(legacy.id);
    }
    if (!cached) {
      log_->Warn("legacy pool not found");
      return;
    }
    // The first group having both an id and a device is used. The pointer leads into
    // r.raid_groups, so the group is copied before r is altered further down.
    const RaidGroupState* pick = nullptr;
    for (const auto& [gid, g] : r.raid_groups)
      if (!g.id.empty() && !g.device.empty()) {
        pick = &g;
        break;
      }
    if (!pick) {
      log_->Warn("failed to get legacy pool raid group");
      return;
    }
    RaidGroupState copy = *pick;
    copy.remnant_reason.clear();
    RaidGroup public_copy{.id = copy.id, .is_ssd_cache = copy.is_ssd_cache, .current_level = copy.current_level,
                          .config_level = copy.config_level, .current_protection = copy.current_protection,
                          .expected_protection = copy.expected_protection,
                          .recommended_disk_size = copy.recommended_disk_size, .progress = copy.progress,
                          .estimate = copy.estimate, .device = copy.device,
                          .member_count = static_cast<int>(copy.members.size())};
    db::LegacyPool lp(db_, legacy.id, legacy.storage_id);
    if (auto st = lp.Migrate(ctx, r.id, &public_copy); !st) {
      log_->Error("failed to migrate legacy pool: {}", st.error().message());
      // The report is put under the legacy id before the merge, so the pool shows its sizes and
      // devices although its rows could not be moved. The status "mounting" tells that it is not
      // ready.
      r.id = legacy.id;
      r.status = std::string(pool_status::kMounting);
      {
        std::unique_lock lock(pools_->mu);
        AddRaidGroup(*cached, copy);
        pools_->AddDevice(r.device, legacy.id);
        pools_->AddRaid(copy.id, legacy.id);
      }
      MergePool(ctx, cached, r);
      log_->Info("updated legacy pool: {}", legacy.id);
      return;
    }
    {
      std::unique_lock lock(pools_->mu);
      // The pool takes over the level its RAID group is configured with as its preferred one.
      cached->raid_level = copy.config_level;
      AddRaidGroup(*cached, copy);
      pools_->AddDevice(r.device, r.id);
      pools_->AddRaid(copy.id, r.id);
      (void)pools_->UpdateID(legacy.id, r.id);
      // Ends the legacy branch in Reconcile; from the next report on, this pool is matched by its
      // id like the others.
      pools_->legacy.reset();
    }
    log_->Info("migrated legacy pool: {}", r.id);
    bus_->Publish(events::kPoolLegacyPoolMigrated, PoolLegacyPoolMigratedEvent{.old_pool_id = legacy.id, .pool_id = r.id});
  }

  // ---- the merge of a reported space into its pool ----

  // The kernel's sync state of an md array ("frozen": its sync is paused); empty when it
  // cannot be read. The device comes from the firmware: a name that is not a plain device
  // name is never joined into the path.
  std::string ReadMDSyncAction(const std::string& device) const {
    // Refused names give an empty string, the same as a file that cannot be read. Callers compare
    // with "frozen", so both cases count as "not paused".
    if (!ValidateDeviceName(device)) return {};
    auto text = pellix::fileio::ReadFile(
        pellix::path::HostPath(settings_.host_root, fmt::format("/sys/block/{}/md/sync_action", device)), 4096);
    if (!text) return {};
    auto s = *text;
    // The kernel ends the value with a newline, so "frozen\n" has its first character at 0 and its
    // last at 5, and six characters are returned. A text of blanks alone gives an empty string.
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  }

  // Names the disks among the given RAID members that look responsible for a fault. Members that
  // parse to the same device count once, and those that do not parse are skipped. It reads the
  // disk cache and takes no pool lock, so it is called before or after the pool's lock scope.
  std::vector<DiskName> CollectFailedDisks(const std::vector<std::string>& members) const {
    std::vector<DiskName> out;
    if (members.empty()) return out;
    auto states = Disks()->StatesByDevice();
    auto names = Disks()->DeviceToDiskName();
    std::set<std::string> seen;
    for (const auto& m : members) {
      auto dev = ParseDeviceFromMember(m);
      if (!dev.ok || !seen.insert(dev.device).second) continue;
      auto st = states.find(dev.device);
      // A device the disk cache has no state for counts as bad too, since a disk that vanished is
      // as likely a cause as a degraded one. It can be listed only if its name is still known.
      bool bad = st == states.end() || Degraded(st->second);
      auto name = names.find(dev.device);
      if (bad && name != names.end()) out.push_back(name->second);
    }
    return out;
  }

  // `reapply`: r is the pool's kept last report, merged again after an operation's run; a
  // report that arrived since has been merged whole and leaves nothing to do.
  void MergePool(const pellix::Context& ctx, const PoolPtr& cached, const PoolState& r, bool reapply = false) {
    namespace ps = pool_status;
    namespace v2 = tavix::firmware::storage::v2;
    // Everything to be announced or saved is collected in these locals while the pool is locked,
    // and sent after the lock is released. Subscribers of this class lock the same mutex, so
    // publishing from inside the block would deadlock.
    std::optional<PoolDataStatusChangedEvent> data_ev;
    std::optional<PoolBadBlocksSeverityIncreasedEvent> bad_ev;
    std::optional<PoolStatusChangedEvent> status_ev;
    std::optional<PoolUsageChangedEvent> usage_ev;
    std::optional<PoolMountStatusChangedEvent> mount_ev;
    bool cache_changed = false;
    std::vector<PoolActionCompletedEvent> action_evs;
    std::optional<ScrubCompletedEvent> scrub_done_ev;
    std::optional<ScrubProgressEvent> scrub_ev;
    std::optional<PoolIOStatUpdatedEvent> io_ev;
    std::vector<db::RaidGroupDB> rows_to_save;
    std::vector<std::string> members_before;
    bool status_to_bad = false;
    PoolStatusChangedEvent bad_status;
    std::optional<pellix::Context> revert;
    std::string pool_id;
    // Fetched before the pool lock so that the disk cache is not queried from inside it.
    auto device_names = Disks()->DeviceToDiskName();
    {
      std::unique_lock lock(pools_->mu);
      PoolState& p = *cached;
      if (reapply) {
        // Compares addresses on purpose: a newer report would have replaced last_report with
        // another object. If the pool is executing again, the report has to wait for the end of
        // that operation.
        if (p.last_report.get() != &r || p.is_executing) return;
      } else {
        // Stored whole, including the parts not taken over below. During an update a report of
        // "fully operational" does not replace "updating"; when the task ends, ClearExecuting
        // merges this copy again and the status moves on without waiting for the firmware's next
        // message.
        p.last_report = std::make_shared<const PoolState>(r);
      }
      // Taken before the groups are merged, so a disk missing from the new report's member lists
      // can still be named as the failed one.
      for (const auto& [gid, g] : p.raid_groups)
        members_before.insert(members_before.end(), g.members.begin(), g.members.end());
      const auto old_status = p.status, old_data = p.data_status, old_mount = p.mount_status;
      const auto old_usage = p.usage;
      const auto number = p.number;

      p.mount_status = r.mount_status;
      p.capacity = r.capacity;
      p.usage = r.usage;

      const CacheStatus old_cache_status = p.cache ? p.cache->status : CacheStatus();
      CacheStatus new_cache_status;
      // Recorded even while an override hides it, because EndCacheOverride goes back to this copy.
      p.firmware_cache = r.cache;
      if (!p.override_cache_status.empty() && p.cache) {
        // While a cache operation runs, the status it set is kept and only the details follow the
        // report. With an override set but no cache record, nothing is taken over.
        new_cache_status = p.cache->status;
        if (r.cache) {
          auto& c = *p.cache;
          c.type = r.cache->type;
          c.devices = r.cache->devices;
          c.size = r.cache->size;
          c.active_raid_group_id = r.cache->active_raid_group_id;
          // During creation the mode, the sizes and the hit rates are held back too, so just the
          // type, devices, total size and active group are filled in.
          if (p.override_cache_status != cache_status::kCreating) {
            c.mode = r.cache->mode;
            c.used_size = r.cache->used_size;
            c.dirty_size = r.cache->dirty_size;
            c.read_hit_rate = r.cache->read_hit_rate;
            c.write_hit_rate = r.cache->write_hit_rate;
          }
        }
      } else if (p.override_cache_status.empty()) {
        p.cache = r.cache;
        new_cache_status = p.cache ? p.cache->status : CacheStatus();
        // A transfer that nobody here started may hang, so one delayed revert is arranged for it.
        // The stored cancel function doubles as the mark that a revert is pending, which keeps
        // later reports from starting a second one.
        if (new_cache_status == cache_status::kTransferring && !p.cache_dirty_cleaning &&
            !p.cache_policy_revert_cancel) {
          auto [revert_ctx, cancel] = pellix::WithCancel(ctx);
          // Set under the pool lock, before the worker exists, so OnCacheDirtyCleaning can cancel
          // the revert from the moment the lock is released.
          p.cache_policy_revert_cancel = [cancel] { cancel(); };
          revert = revert_ctx;
        }
      }

      if (r.type != pool_type::kNone) p.type = r.type;

      // Becomes false when the report speaks for only part of the pool, in which case its data
      // status must not be taken for that of the whole either.
      bool take_data_status = true;
      if (!r.status.empty()) {
        if (p.is_executing) {
          // While an operation runs, its own status stands; formatting and erasing are let through
          // because they show how far it has come.
          if (In(r.status, {ps::kFormatting, ps::kErasing})) p.status = r.status;
        } else if (In(p.status, {ps::kCannotSetup, ps::kRemovalFailed})) {
          // kept
        } else if (!r.id.empty() || p.raid_groups.size() == 1 || p.device.empty()) {
          // A report with an id speaks for the whole pool. One without an id is accepted if the
          // pool has a single group or no device. For a pool with two groups and a known device it
          // may describe just one array, so both the status and the data status stay as they are.
          p.status = r.status;
        } else {
          take_data_status = false;
        }
      }
      // From here an empty field means "not reported" and leaves the earlier value alone. The
      // mount status, capacity and usage above are taken as they come, even when empty.
      if (take_data_status && !r.data_status.empty()) p.data_status = r.data_status;
      if (!r.name.empty()) p.name = r.name;
      if (!r.device.empty()) p.device = r.device;
      if (!r.mount_point.empty()) p.mount_point = r.mount_point;
      bool io_changed = false;
      if (r.io_stat.timestamp != Time{}) {
        // The sample's own time decides: the same sample sent twice updates nothing for
        // subscribers, and a report without a sample keeps the last one.
        io_changed = r.io_stat.timestamp != p.io_stat.timestamp;
        p.io_stat = r.io_stat;
      }
      p.active_raid_group_id = r.active_raid_group_id;

      std::map<int, std::set<std::string>> completed;  // action → members
      std::vector<std::string> scrub_done_devices, scrub_done_groups;
      std::vector<ScrubRaidGroupProgress> progress;
      // Copies what the firmware knows of a group. The id, the number and the remnant reason are
      // left out, since those come from this service's records. An empty device or level and an
      // action of 0 keep the earlier value; the remaining fields are replaced.
      auto merge_group = [](RaidGroupState& c, const RaidGroupState& g) {
        if (!g.device.empty()) c.device = g.device;
        if (g.action != 0) c.action = g.action;
        if (!g.current_level.empty()) c.current_level = g.current_level;
        if (!g.config_level.empty()) c.config_level = g.config_level;
        c.current_protection = g.current_protection;
        c.expected_protection = g.expected_protection;
        c.recommended_disk_size = g.recommended_disk_size;
        c.is_ssd_cache = g.is_ssd_cache;
        c.progress = g.progress;
        c.estimate = g.estimate;
        c.members = g.members;
      };
      for (const auto& [gid, g] : r.raid_groups) {
        auto it = p.raid_groups.find(gid);
        // Cache groups come and go with the reports, so an unknown one is adopted at once together
        // with its index entry. The status rules below concern data groups and are skipped.
        if (g.is_ssd_cache) {
          if (it != p.raid_groups.end()) {
            merge_group(it->second, g);
          } else {
            p.raid_groups[gid] = g;
            pools_->AddRaid(gid, p.id);
          }
          continue;
        }
        // A data group the pool does not know is not adopted from a report. It enters through the
        // stored rows, the migration or the task events, which also give it its number and row.
        if (it == p.raid_groups.end()) continue;
        auto& c = it->second;
        const auto md = c.device.empty() ? std::string() : ReadMDSyncAction(c.device);
        std::optional<int> done;
        // The end of an action is seen as a step from the remembered action to "none", so this
        // must run before merge_group overwrites c.action. With c.action 3 and "none" reported,
        // done becomes 3; on the next report c.action is "none" already and nothing completes
        // twice.
        if (g.action == v2::RAID_SYNC_ACTION_NONE) {
          if (In(std::to_string(c.action), {"2", "3", "4"})) done = c.action;
          // A paused check also reports "none", but the kernel then says "frozen". Only a check
          // that ended without being frozen counts as a finished scrub.
          if (c.action == v2::RAID_SYNC_ACTION_CHECKING && !c.device.empty() && md != "frozen") {
            scrub_done_devices.push_back(c.device);
            scrub_done_groups.push_back(c.id);
          }
        }
        if (g.action == v2::RAID_SYNC_ACTION_CHECKING && !c.device.empty())
          progress.push_back({.device = c.device, .progress = g.progress, .estimate = g.estimate});
        // "Failed" is made more exact when the group is a leftover of an operation. On later
        // reports those two statuses are kept as they are, because a reported status no longer
        // replaces them.
        if (p.status == ps::kFailed) {
          if (c.remnant_reason == remnant_reason::kRemoval) p.status = std::string(ps::kRemovalFailed);
          if (c.remnant_reason == remnant_reason::kCreation) p.status = std::string(ps::kCannotSetup);
        }
        // One group being checked is enough to show the whole pool as scrubbing. The statuses
        // listed are those a scrub may cover; "at risk" or "failed" stays visible.
        if (In(p.status, {ps::kFullyOperational, ps::kRaidBadBlocksAtRisk, ps::kRaidBadBlocksDetected}) &&
            !progress.empty())
          p.status = std::string(ps::kScrubbing);
        // Comes after the scrubbing rule so that a pause wins: with one group checking and another
        // frozen, the pool ends as paused, and no later group in this loop turns it back.
        if (In(p.status, {ps::kScrubbing, ps::kFullyOperational, ps::kRaidBadBlocksAtRisk, ps::kRaidBadBlocksDetected}) &&
            md == "frozen")
          p.status = std::string(ps::kScrubbingPaused);
        merge_group(c, g);
        if (done) completed[*done].insert(c.members.begin(), c.members.end());
        // A space with a device or a name has a volume again, so the group is no longer a
        // leftover. The row is built without a reason, which clears it in the database as well
        // once the lock is released.
        if ((!r.device.empty() || !r.name.empty()) && !c.remnant_reason.empty()) {
          c.remnant_reason.clear();
          rows_to_save.push_back({.id = c.id, .number = g.number, .storage_pool_id = p.id});
        }
      }
      // After a resume the firmware may report the pool as operational for a while before the
      // check shows. With a resume at 0 s, a report at 4 s is shown as scrubbing, while one at 12
      // s ends the window and stands as reported. A report that really is scrubbing ends the
      // window early, and other statuses leave it untouched.
      if (p.scrub_resuming_until) {
        if (p.status == ps::kScrubbing) {
          p.scrub_resuming_until.reset();
        } else if (In(p.status, {ps::kFullyOperational, ps::kRaidBadBlocksAtRisk, ps::kRaidBadBlocksDetected})) {
          if (clock_.Now() < *p.scrub_resuming_until) {
            p.status = std::string(ps::kScrubbing);
          } else {
            p.scrub_resuming_until.reset();
          }
        }
      }
      // Cache groups that the report no longer lists are dropped, along with their index entry.
      // Data groups stay even when missing, since losing sight of one must not forget it. erase
      // returns the next position, so the iterator is not advanced in that branch.
      for (auto it = p.raid_groups.begin(); it != p.raid_groups.end();) {
        if (it->second.is_ssd_cache && !r.raid_groups.contains(it->first)) {
          pools_->raid_pool.erase(it->first);
          it = p.raid_groups.erase(it);
        } else {
          ++it;
        }
      }

      if (p.is_storage_found && p.data_status != old_data)
        data_ev = PoolDataStatusChangedEvent{.pool_number = number,
                                             .pool_id = p.id,
                                             .old_data_status = old_data,
                                             .data_status = p.data_status,
                                             .mount_point = p.mount_point,
                                             .timestamp = NowMicros()};
      // Only a rise above the level last announced is told. For reports of 0, 1, 1, 2, 1, 0, 1 the
      // events come at the first 1, at the 2 and at the last 1: a drop from 2 to 1 keeps the mark
      // at 2, and only 0 resets it.
      if (r.bad_blocks_severity > p.notified_bad_blocks_severity) {
        auto name = r.bad_blocks_severity >= 2 ? ps::kRaidBadBlocksAtRisk : ps::kRaidBadBlocksDetected;
        log_->Info("pool {} bad-blocks severity rose to {} (previously notified {}), notifying as {}, "
                   "no-data-protection={}",
                   p.id, v2::SpaceIssueSeverity_Name(r.bad_blocks_severity),
                   v2::SpaceIssueSeverity_Name(p.notified_bad_blocks_severity), name, r.no_data_protection);
        bad_ev = PoolBadBlocksSeverityIncreasedEvent{.pool_number = number,
                                                     .pool_id = p.id,
                                                     .status = std::string(name),
                                                     .no_data_protection = r.no_data_protection,
                                                     .timestamp = NowMicros()};
        p.notified_bad_blocks_severity = r.bad_blocks_severity;
      } else if (r.bad_blocks_severity == 0) {
        p.notified_bad_blocks_severity = 0;
      }
      p.bad_blocks_severity = r.bad_blocks_severity;
      p.no_data_protection = r.no_data_protection;

      if (p.status != old_status) {
        PoolStatusChangedEvent ev{.pool_number = number,
                                  .pool_id = p.id,
                                  .old_status = old_status,
                                  .status = p.status,
                                  .mount_point = p.mount_point};
        // An event for a bad status should name the failed disks, so it is held back until they
        // have been looked up outside the lock. Other status changes go out without that step.
        if (In(p.status, {ps::kAtRisk, ps::kFailed})) {
          status_to_bad = true;
          bad_status = ev;
        } else {
          status_ev = ev;
        }
      }
      if (p.usage != old_usage)
        usage_ev = PoolUsageChangedEvent{.pool_number = number, .pool_id = p.id, .capacity = p.capacity, .usage = p.usage};
      // The event carries the mount point of this report, which is empty if none was reported,
      // even though the pool itself keeps the earlier one.
      if (p.mount_status != old_mount)
        mount_ev = PoolMountStatusChangedEvent{.pool_number = number,
                                               .pool_id = p.id,
                                               .old_status = old_mount,
                                               .status = p.mount_status,
                                               .mount_point = r.mount_point};
      // Queued while the pool is still locked so that the queue has the order in which the status
      // changed. Publishing follows below through DrainCacheStatus.
      if (new_cache_status != old_cache_status) {
        cache_changed = true;
        QueueCacheStatus(CacheStatusChangedEvent{
            .pool_number = number, .pool_id = p.id, .old_status = old_cache_status, .status = new_cache_status});
      }
      // One event for each kind of action that ended, with the disks of all groups concerned. Two
      // members on one device give one disk, devices without a known name are left out, and if no
      // disk remains there is no event.
      for (const auto& [action, members] : completed) {
        std::vector<DiskName> disks;
        std::set<std::string> seen;
        for (const auto& m : members) {
          auto dev = ParseDeviceFromMember(m).device;
          auto n = device_names.find(dev);
          if (n != device_names.end() && seen.insert(dev).second) disks.push_back(n->second);
        }
        if (!disks.empty())
          action_evs.push_back(
              {.pool_number = number, .pool_id = p.id, .pool_action = action, .disks = disks, .timestamp = NowMicros()});
      }
      if (!scrub_done_devices.empty())
        scrub_done_ev = ScrubCompletedEvent{.pool_number = number,
                                            .pool_id = p.id,
                                            .devices = scrub_done_devices,
                                            .raid_group_ids = scrub_done_groups,
                                            .timestamp = NowMicros()};
      if (!progress.empty()) scrub_ev = ScrubProgressEvent{.pool_id = p.id, .raid_groups = progress};
      if (io_changed) io_ev = PoolIOStatUpdatedEvent{.number = number, .pool_id = p.id, .io_stat = p.io_stat};
      pool_id = p.id;
    }
    // Started outside the lock because Start may have to join workers that have ended.
    if (revert) StartCachePolicyRevert(*revert, pool_id);

    // Each row is written by its own call, so a failure is logged for that group and the others
    // are still saved.
    for (auto& row : rows_to_save)
      if (auto st = writer_.UpdateDBRaidGroups(ctx, {row}); !st)
        log_->Error("update pool - update raid group in db err: {}, raid group: {} ", st.error().message(), row.id);

    if (status_to_bad) {
      // If the culprits are known already, the status event goes out below with the rest. An empty
      // result leaves status_ev unset, and the last line then passes the event to
      // PublishWithRetry.
      auto failed = CollectFailedDisks(members_before);
      if (!failed.empty()) {
        bad_status.failed_disks = failed;
        status_ev = bad_status;
      }
    }
    // The disks get their new pool assignment before the events go out, so a subscriber that reads
    // them sees the state the event speaks of.
    HandDiskMapping();
    if (data_ev) bus_->Publish(events::kPoolDataStatusChanged, *data_ev);
    if (bad_ev) bus_->Publish(events::kPoolBadBlocksSeverityIncreased, *bad_ev);
    if (status_ev) bus_->Publish(events::kPoolStatusChanged, *status_ev);
    if (usage_ev) bus_->Publish(events::kPoolUsageChanged, *usage_ev);
    if (mount_ev) bus_->Publish(events::kPoolMountStatusChanged, *mount_ev);
    if (cache_changed) DrainCacheStatus();
    for (auto& a : action_evs) bus_->Publish(events::kPoolActionCompleted, a);
    if (scrub_done_ev) bus_->Publish(events::kScrubCompleted, *scrub_done_ev);
    if (scrub_ev) bus_->Publish(events::kScrubProgress, *scrub_ev);
    if (io_ev) bus_->Publish(events::kPoolIOStatUpdated, *io_ev);
    if (status_to_bad && !status_ev) PublishWithRetry(ctx, bad_status, members_before);
  }

  // The status event of a pool that turned bad waits up to 2 s for the disks to show why.
  void PublishWithRetry(const pellix::Context& ctx, PoolStatusChangedEvent ev, std::vector<std::string> members) {
    // Looks every 50 ms, so about 40 times in the 2 s, and publishes as soon as a failed disk is
    // found. When the time is up the event goes out with an empty list, so the change of status is
    // told in any case but shutdown. The steady clock keeps the limit unaffected by changes to the
    // system time.
    Start([this, ctx, ev = std::move(ev), members = std::move(members)]() mutable {
      auto start = std::chrono::steady_clock::now();
      while (true) {
        auto failed = CollectFailedDisks(members);
        if (!failed.empty() || std::chrono::steady_clock::now() - start >= 2s) {
          ev.failed_disks = failed;
          bus_->Publish(events::kPoolStatusChanged, ev);
          return;
        }
        // A cancelled context ends the wait without an event, which lets Disconnect join this
        // worker quickly.
        if (!ctx.SleepFor(50ms)) return;
      }
    });
  }

  // ---- pool operations: each marks its pool, then hands one task to the handler ----

  SubTaskEnv Env() const {
    return {.tools = std::make_shared<const Tools>(tools_), .operation_timeout = settings_.operation_timeout,
            .errors = errors_};
  }
  pellix::Context ServiceContext() {
    // Returns a copy, so the caller goes on without the lock. Before the first Connect this is the
    // background context; after a Disconnect it is the cancelled one, until the next Connect
    // replaces it.
    std::lock_guard lock(conn_mu_);
    return ctx_;
  }
  static pellix::Status CheckBadBlocks(const PoolState& p) {
    // Severity 1 and 2 or more give different errors so that callers can tell them apart. Pool and
    // RAID changes refuse both, while the cache operations test for 2 or more themselves. The
    // caller holds pools_->mu.
    if (p.bad_blocks_severity == 1) return pellix::Fail(ErrPoolHasRaidBadBlocks);
    if (p.bad_blocks_severity >= 2) return pellix::Fail(ErrPoolHasUnrecoverableRaidBadBlocks);
    return pellix::Ok();
  }

 public:
  // Adds the pool under a random temporary id and returns once the task is accepted.
  // OnPoolInitialized later moves it among the stored pools and writes its row;
  // OnPoolAddedInternal gives it the file system's id or marks it as failed.
  pellix::Status CreatePool(const PoolCreateOpts& opts) override {
    if (opts.raid_groups.empty()) return pellix::Fail(ValidationFailed("raidGroups is required"));
    auto p = std::make_shared<PoolState>();
    p->id = tvorm::ToString(tvorm::NewUuid());
    p->raid_level = opts.prefer_level;
    p->type = std::string(pool_type::kLvm);
    p->status = std::string(pool_status::kCreating);
    p->data_status = std::string(pool_status::kStorageNotFound);
    // Keeps the reports off the pool while it is created: Reconcile will neither rename nor
    // promote an executing pool, and MergePool takes over only a few statuses.
    p->is_executing = true;
    int number = 0;
    {
      std::unique_lock lock(pools_->mu);
      if (auto st = pools_->AddTmp(p); !st) return st;
      // Read after AddTmp and under the same lock, because the subtasks and the event need the
      // number the pool has in the cache.
      number = p->number;
    }
    auto env = Env();
    Task task{.name = std::string(task_name::kCreatePool), .metadata = {.pool_number = number}};
    const auto disks = Disks();
    // The first set of slots makes the pool, and each further set becomes an added group numbered
    // by position: with three sets, the second gets 2 and the third 3. Pool id and name are passed
    // empty to the added groups, as the volume does not exist yet when the task is built.
    for (std::size_t i = 0; i < opts.raid_groups.size(); ++i) {
      const auto& slots = opts.raid_groups[i].slot_ids;
      if (i == 0) {
        task.subtasks.push_back(NewCreatePool(env, p->id, number, opts.prefer_level, slots));
      } else {
        task.subtasks.push_back(NewAddRaidGroup(env, "", "", opts.prefer_level, slots, static_cast<int>(i) + 1));
      }
      // Just for the event's list of disks; a slot the disk cache does not know is left out here
      // and does not stop the creation.
      for (const auto& slot : slots)
        if (auto d = disks->Get(slot)) task.metadata.disks.push_back(d->Name());
    }
    if (auto st = handler_->Submit(ServiceContext(), std::move(task)); !st) {
      log_->Error("failed to add task createPool: {}", st.error().message());
      // No row has been written at this point, so taking the entry out of the cache undoes the
      // whole request.
      std::unique_lock lock(pools_->mu);
      pools_->Delete(p->id);
      return st;
    }
    return pellix::Ok();
  }

  pellix::Status UpdatePool(const PoolUpdateOpts& opts) override {
    namespace ps = pool_status;
    PoolPtr p;
    {
      std::shared_lock lock(pools_->mu);
      p = pools_->Get(opts.pool_id);
      if (!p) return pellix::Fail(NotFoundError(ErrPoolNotFound, opts.pool_id));
    }
    // Must run without pools_->mu, since it takes that lock itself. That is why the lookup above
    // sits in a scope of its own.
    PX_TRY(CheckPoolNotStorageFound(opts.pool_id));
    PoolStatus previous;
    pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
    {
      std::unique_lock lock(pools_->mu);
      if (auto st = CheckBadBlocks(*p); !st) return st;
      // Saved before the status becomes "updating". Both Restore and the scrub test in
      // BuildUpdateTask need the status from before the request.
      previous = p->status;
      changed = UpdateStatus(*p, std::string(ps::kUpdating));
    }
    if (!changed) {
      log_->Error("failed to update pool status to updating: {}", changed.error().message());
      return pellix::Fail(changed.error());
    }
    bus_->Publish(events::kPoolStatusChanged, *changed);
    // The pool is marked and announced before the task is built, so a refusal while building has
    // to be undone as well. Restore handles both kinds of failure.
    auto built = BuildUpdateTask(p, opts, previous);
    pellix::Status st = built ? handler_->Submit(ServiceContext(), std::move(*built)) : pellix::Fail(built.error());
    if (!st) {
      if (built) log_->Error("failed to add task updatePool: {}", st.error().message());
      Restore(p, previous);
    }
    return st;
  }

  // Marks the pool as removing, builds one cleaning step for each space still on the disks and
  // submits the task. The entry and its row are not touched here: OnPoolRemoved drops them when
  // the task's event arrives, or marks the pool as "removal failed". If the task does not start,
  // the earlier status is put back.
  pellix::Status DeletePool(const std::string& pool_id) override {
    namespace ps = pool_status;
    PoolPtr p;
    PoolStatus previous;
    pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
    {
      std::unique_lock lock(pools_->mu);
      p = pools_->Get(pool_id);
      if (!p) return pellix::Fail(NotFoundError(ErrPoolNotFound, pool_id));
      previous = p->status;
      changed = UpdateStatus(*p, std::string(ps::kRemoving));
    }
    if (!changed) {
      log_->Error("failed to update pool status to removing: {}", changed.error().message());
      return pellix::Fail(changed.error());
    }
    bus_->Publish(events::kPoolStatusChanged, *changed);
    auto env = Env();
    Task task{.name = std::string(task_name::kDeletePool)};
    pellix::Status st = pellix::Ok();
    {
      std::shared_lock lock(pools_->mu);
      task.metadata = {.pool_number = p->number, .pool_id = p->id, .pool_status = previous, .has_cache = p->cache.has_value()};
      // The cases go from the best known to the least. A pool whose storage was not found has
      // nothing to clean; otherwise its device is used; without a device its name is; and with
      // neither, each RAID group's own device is cleaned, groups lacking one being skipped.
      if (p->number == 0) {
        st = pellix::Fail(pellix::Error("pool number is 0"));
      } else if (previous == ps::kStorageNotFound) {
        // nothing left on the disks to clean
      } else if (!p->device.empty()) {
        log_->Info("deleting pool: {}, device {}", p->id, p->device);
        task.subtasks.push_back(NewDeletePool(env, p->number, p->id, p->device));
      } else if (p->name.empty()) {
        log_->Warn("pool device and name is empty: {}", p->id);
        for (const auto& [gid, g] : p->raid_groups) {
          log_->Warn("deleting pool remnant raid groups: pool {}, raid group {{ID:{} Number:{} Device:{}}}", p->id, gid,
                     g.number, g.device);
          if (!g.device.empty()) task.subtasks.push_back(NewDeletePool(env, p->number, p->id, g.device));
        }
      } else {
        log_->Warn("deleting pool remnant: {}, name {}", p->id, p->name);
        task.subtasks.push_back(NewDeletePool(env, p->number, p->id, p->name));
      }
    }
    if (st && task.subtasks.empty()) log_->Warn("no space cleanup needed for pool: {}", pool_id);
    // A task with no steps is submitted all the same, because the pool is dropped by the event at
    // the task's end and not by this method.
    if (st) {
      st = handler_->Submit(ServiceContext(), std::move(task));
      if (!st) log_->Error("failed to add task deletePool: {}", st.error().message());
    }
    if (!st) Restore(p, previous);
    return st;
  }

  // Runs the tool in the caller's thread and returns its outcome, unlike the pool operations that
  // go through the task handler. The device is copied out under the lock, so the tool can take its
  // time without blocking the reports.
  pellix::Status UpdateRaidGroup(const pellix::Context& ctx, const std::string& pool_id, const std::string& group_id,
                                 const RaidGroupUpdateOpts& opts) override {
    log_->Info("updating raid group: {}, {}", pool_id, group_id);
    std::string device;
    {
      std::shared_lock lock(pools_->mu);
      auto p = pools_->Get(pool_id);
      if (!p) return pellix::Fail(NotFoundError(ErrPoolNotFound, pool_id));
      if (p->is_storage_found) return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + pool_id));
      PX_TRY(CheckBadBlocks(*p));
      auto g = p->raid_groups.find(group_id);
      if (g == p->raid_groups.end()) return pellix::Fail(NotFoundError(ErrRaidGroupNotFound, group_id));
      device = g->second.device;
    }
    // The tool runs with no lock held.
    PX_TRY(ValidateDeviceName(device));
    // Bounds the tool at 120 s within the caller's own context, whichever ends first. cancel()
    // right after the run releases the timer.
    auto [run_ctx, cancel] = pellix::WithTimeout(ctx, 120s);
    auto out = tools_.Combined(run_ctx, tools_.Sudo("tavstackctl", {"update-raid", "--level", opts.prefer_level, "--raid", device}));
    cancel();
    if (!out.status) {
      errors_->SendError("storage", fmt::format("update raid level err: {}", out.status.error().message()));
      return pellix::Fail(pellix::Errorf("update raid level err: {}, {}", out.status.error().message(), out.text));
    }
    return pellix::Ok();
  }

  // Checks the request, then cleans in a worker and returns success at once. The real outcome is
  // told by the RAID group's removed event, so a caller that needs it must wait for that event.
  pellix::Status DeleteRaidGroup(const std::string& pool_id, const std::string& group_id) override {
    namespace ps = pool_status;
    log_->Info("deleting raid group: pool {}, raid group {}", pool_id, group_id);
    int number = 0;
    std::string device;
    {
      std::shared_lock lock(pools_->mu);
      auto p = pools_->Get(pool_id);
      if (!p) return pellix::Fail(NotFoundError(ErrPoolNotFound, pool_id));
      if (p->is_storage_found) return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + pool_id));
      auto g = p->raid_groups.find(group_id);
      if (g == p->raid_groups.end()) return pellix::Fail(NotFoundError(ErrRaidGroupNotFound, group_id));
      // Only a leftover is removed: a healthy array of a working pool holds data.
      if (g->second.remnant_reason.empty() && !In(p->status, {ps::kCannotSetup, ps::kRemovalFailed}))
        return pellix::Fail(ValidationFailed("raid group is not a remnant of a failed operation"));
      number = g->second.number;
      device = g->second.device;
      if (device.empty()) log_->Warn("raid group device is empty: {{ID:{} Number:{}}}", group_id, number);
    }
    auto ctx = ServiceContext();
    Start([this, ctx, pool_id, group_id, number, device] {
      auto [op_ctx, cancel] = WithOperationTimeout(ctx, settings_.operation_timeout);
      RaidGroupRemovedEvent ev{.pool_id = pool_id,
                               .raid_group_id = group_id,
                               .raid_group_number = number,
                               .status = std::string(operation_status::kSuccessful),
                               .timestamp = NowMicros()};
      // Without a device nothing is left on the disks, and just the cache entry and the row are
      // removed.
      if (!device.empty()) {
        // A name that fails the check is turned into a failed command, so no tool runs and the
        // same error path below reports it.
        auto out = tools_.Combined(op_ctx, ValidateSpaceDevice(device)
                                               ? tools_.Sudo("tavstorage", {"space", "clean", device})
                                               : pellix::Result<pellix::process::Command>(pellix::Fail(
                                                     pellix::Error(ErrInvalidName, "invalid device name"))));
        if (!out.status) {
          auto text = fmt::format("delete raid group err: {}, {}", out.status.error().message(), out.text);
          log_->Error("{}", text);
          errors_->SendError("storage", text);
          ev.status = std::string(operation_status::kFailed);
          cancel();
          bus_->Publish(events::kRaidGroupRemoved, ev);
          return;
        }
      }
      {
        std::unique_lock lock(pools_->mu);
        // The index and the pool's own list are changed together, otherwise a report could lead
        // through the index to a pool that no longer has the group. The pool is looked up again
        // because it may have gone while the tool ran.
        pools_->raid_pool.erase(group_id);
        if (auto p = pools_->Get(pool_id)) p->raid_groups.erase(group_id);
      }
      if (auto st = writer_.DeleteDBRaidGroup(op_ctx, group_id); !st) {
        log_->Error("failed to delete raid group in db: {}", OneLine(st.error().message()));
        // The space is gone at this point, but a row that could not be deleted would come back at
        // the next start, so the event reports a failure.
        ev.status = std::string(operation_status::kFailed);
      }
      cancel();
      bus_->Publish(events::kRaidGroupRemoved, ev);
    });
    return pellix::Ok();
  }


 public:
  // ---- hot spares and erasing ----

  pellix::Status AssignHotspare(const pellix::Context&, const std::string& slot_id) override {
    log_->Info("assigning hotspare: {}", slot_id);
    auto d = Disks()->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrDiskNotFound, slot_id));
    // A disk that already serves all pools is refused here, before a task is queued for nothing.
    // RemoveHotspare makes the opposite test.
    if (d->is_global_hot_spare) return pellix::Failf("disk {} is already a global hotspare", slot_id);
    return SubmitTask(Task{.name = std::string(task_name::kAssignHotspare),
                           .subtasks = {NewAssignHotSpare(Env(), slot_id)},
                           .metadata = {.slot_id = slot_id, .disk_type = d->type}});
  }

  pellix::Status RemoveHotspare(const pellix::Context&, const std::string& slot_id) override {
    log_->Info("removing hotspare: {}", slot_id);
    auto d = Disks()->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrDiskNotFound, slot_id));
    if (!d->is_global_hot_spare) return pellix::Failf("disk {} is not a global hotspare", slot_id);
    return SubmitTask(Task{.name = std::string(task_name::kRemoveHotspare),
                           .subtasks = {NewRemoveHotSpare(Env(), slot_id)},
                           .metadata = {.slot_id = slot_id, .disk_type = d->type}});
  }

  // Makes a spare that belongs to one pool available to all: the disk is erased, then assigned as
  // a global spare, in one task so the second step follows the first. The state "converting" is
  // set beforehand, and OnDiskHotSpareUpdated takes the executing mark off at the end.
  pellix::Status ConvertHotspare(const pellix::Context&, const std::string& slot_id) override {
    log_->Info("converting hotspare: {}", slot_id);
    // One pointer is kept for the whole call, so the state is put back in the same cache it was
    // changed in, even if PostRestore swaps the caches meanwhile.
    auto disks = Disks();
    auto d = disks->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrDiskNotFound, slot_id));
    if (!d->is_local_hot_spare) return pellix::Failf("disk {} is not a local hotspare", slot_id);
    auto previous = disks->UpdateState(slot_id, std::string(disk_state::kConverting), *bus_);
    if (!previous) return pellix::Fail(pellix::Wrap(previous.error(), "failed to update disk state to converting"));
    auto env = Env();
    auto st = SubmitTask(Task{.name = std::string(task_name::kConvertHotspare),
                              .subtasks = {NewEraseDisk(env, slot_id), NewAssignHotSpare(env, slot_id)},
                              .metadata = {.slot_id = slot_id, .disk_type = d->type}});
    if (!st) {
      // The executing mark comes off before the state is put back. Both are needed, as the task
      // that would have cleared them never started.
      disks->SetExecuting(slot_id, false);
      if (auto back = disks->UpdateState(slot_id, *previous, *bus_); !back)
        log_->Error("failed to restore disk state to {}: {}", *previous, back.error().message());
    }
    return st;
  }

  // Runs the tool in the caller's thread and returns its outcome. A disk without a pool passes the
  // read-only check because its empty pool id matches no pool.
  pellix::Status EraseDisk(const pellix::Context& ctx, const std::string& slot_id) override {
    log_->Info("erasing disk: {}", slot_id);
    auto d = Disks()->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrDiskNotFound, slot_id));
    PX_TRY(CheckPoolNotStorageFound(d->pool_id));
    // A member of a pool holds the pool's data: it is erased only once it is at risk or
    // has failed, when the pool no longer relies on it.
    if (!d->pool_id.empty()) {
      const auto state = d->State();
      if (state != disk_state::kAtRisk && state != disk_state::kFailed)
        return pellix::Fail(ValidationFailed(fmt::format("disk {} is a member of pool {}", slot_id, d->pool_id)));
    }
    // The slot id goes to a tool run through sudo, so it must pass the name check first.
    PX_TRY(ValidateDeviceName(slot_id));
    auto [run_ctx, cancel] = pellix::WithTimeout(ctx, 120s);
    auto out = tools_.Combined(run_ctx, tools_.Sudo("tavstorage", {"disk", "clean", slot_id}));
    cancel();
    if (!out.status) {
      errors_->SendError("storage", fmt::format("erase disk err: {}, {}", out.status.error().message(), out.text));
      return pellix::Fail(pellix::Errorf("erase disk err: {}, {}", out.status.error().message(), out.text));
    }
    return pellix::Ok();
  }

  // Works in two ways. A slot of a leftover cache is erased by cleaning the whole space it belongs
  // to, which frees the other member slots as well; any other slot is cleaned by itself. A slot
  // that is dangling but has no space on record takes the second way.
  pellix::Status EraseCacheSlot(const pellix::Context& ctx, const std::string& slot_id) override {
    log_->Info("erasing cache slot: {}", slot_id);
    auto slots = CacheSlots();
    auto d = slots->Get(slot_id);
    if (!d) return pellix::Fail(NotFound(ErrCacheSlotNotFound, slot_id));
    PX_TRY(CheckPoolNotStorageFound(d->pool_id));
    // A slot of a working cache is not wiped from under its pool.
    if (!d->pool_id.empty())
      return pellix::Fail(ValidationFailed(fmt::format("cache slot {} serves pool {}", slot_id, d->pool_id)));
    std::string space;
    std::vector<std::string> members;
    if (d->is_dangling_cache_slot) {
      std::unique_lock lock(pools_->mu);
      if (auto it = pools_->dangling_cache.find(d->device); it != pools_->dangling_cache.end()) {
        // The space's own device is preferred; if it has none, the first group device found stands
        // in. The members are collected to know which slots lose their dangling mark afterwards.
        space = it->second.device;
        for (const auto& [gid, g] : it->second.raid_groups) {
          if (space.empty() && !g.device.empty()) space = g.device;
          for (const auto& m : g.members)
            if (auto dev = ParseDeviceFromMember(m); !dev.device.empty()) members.push_back(dev.device);
        }
      }
    }
    auto [run_ctx, cancel] = pellix::WithTimeout(ctx, 120s);
    // Set before the tool starts and taken back by unmark on both ways out, right after the tool
    // ends, whether it worked or not.
    slots->MarkCacheRemoving(true);
    auto unmark = [&] {
      cancel();
      slots->MarkCacheRemoving(false);
    };
    if (!space.empty()) {
      auto out = tools_.Combined(run_ctx, ValidateSpaceDevice(space)
                                              ? tools_.Sudo("tavstorage", {"space", "clean", space})
                                              : pellix::Result<pellix::process::Command>(pellix::Fail(
                                                    pellix::Error(ErrInvalidName, "invalid device name"))));
      unmark();
      if (!out.status) {
        errors_->SendError("storage", fmt::format("erase space {} containing cache slot {} err: {}, {}", space, slot_id,
                                                  out.status.error().message(), out.text));
        return pellix::Fail(pellix::Errorf("erase space {} err: {}, {}", space, out.status.error().message(), out.text));
      }
      {
        std::unique_lock lock(pools_->mu);
        pools_->dangling_cache.erase(d->device);
      }
      // Cleaning the space frees the slots of all its members, so each slot that changes gets its
      // own event, not just the one that was asked for.
      for (auto& ev : slots->ClearDangling(members)) bus_->Publish(events::kCacheSlotStateChanged, ev);
      return pellix::Ok();
    }
    auto out = tools_.Combined(run_ctx, ValidateDeviceName(slot_id)
                                            ? tools_.Sudo("tavstorage", {"cache_disk", "clean", slot_id})
                                            : pellix::Result<pellix::process::Command>(pellix::Fail(
                                                  pellix::Error(ErrInvalidName, "invalid slot id"))));
    unmark();
    if (!out.status) {
      errors_->SendError("storage", fmt::format("erase cache slot err: {}, {}", out.status.error().message(), out.text));
      return pellix::Fail(pellix::Errorf("erase slot err: {}, {}", out.status.error().message(), out.text));
    }
    return pellix::Ok();
  }

  // ---- the SSD cache ----

  pellix::Status CreateCache(const CacheCreateOpts& opts) override {
    // Found storage is refused before anything else is read. This check locks pools_->mu itself
    // and so stands outside the scope below.
    PX_TRY(CheckPoolNotStorageFound(opts.pool_id));
    std::string device;
    int number = 0;
    {
      std::shared_lock lock(pools_->mu);
      auto p = pools_->Get(opts.pool_id);
      if (!p) return pellix::Fail(ErrPoolNotFound);
      // Recoverable bad blocks, severity 1, do not stop a cache from being made. After this, both
      // stored and temporary pools are searched, since one cache anywhere in the system rules out
      // another.
      if (p->bad_blocks_severity >= 2) return pellix::Fail(ErrPoolHasUnrecoverableRaidBadBlocks);
      for (const auto* m : {&pools_->pools, &pools_->tmp_pools})
        for (const auto& [id, other] : *m)
          if (other->cache) return pellix::Fail(ErrCacheAlreadyExist);
      if (p->type != pool_type::kLvm) return pellix::Fail(ErrCacheNotApplicable);
      device = p->device;
      number = p->number;
    }
    return SubmitTask(Task{.name = std::string(task_name::kCreateCache),
                           .subtasks = {NewCreateCache(Env(), opts.pool_id, device, opts.mode)},
                           .metadata = {.pool_number = number}});
  }

  // Picks between three ways. With the mode unchanged and no free slot there is nothing to do and
  // the request is refused. With the mode unchanged, a free slot and a mirror down to one member,
  // the free slot repairs the mirror. Otherwise the cache is removed and made again in the wanted
  // mode, which also covers taking in a free slot at the same mode.
  pellix::Status UpdateCache(const CacheUpdateOpts& opts) override {
    std::string device;
    int number = 0;
    std::optional<CacheState> cache;
    bool degraded_mirror = false;
    {
      std::shared_lock lock(pools_->mu);
      auto p = pools_->Get(opts.pool_id);
      if (!p) return pellix::Fail(ErrPoolNotFound);
      if (p->is_storage_found) return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + opts.pool_id));
      if (p->bad_blocks_severity >= 2) return pellix::Fail(ErrPoolHasUnrecoverableRaidBadBlocks);
      device = p->device;
      number = p->number;
      cache = p->cache;
      // A mirror is degraded when the cache's active group is raid1 and has a single member.
      // Without a cache, or with a group that is not known, it stays false.
      if (cache)
        if (auto g = p->raid_groups.find(cache->active_raid_group_id); g != p->raid_groups.end())
          degraded_mirror = g->second.current_level == "raid1" && g->second.members.size() == 1;
    }
    std::string free_slot;
    // The first slot that serves no pool is taken; an empty string afterwards means there is none.
    for (const auto& c : CacheSlots()->ToCacheSlots())
      if (c.pool_id.empty()) {
        free_slot = c.slot_id;
        break;
      }
    if (!cache) return pellix::Fail(ErrCacheNotExist);
    const CacheMode current = cache->mode;
    if (opts.mode == current && free_slot.empty()) return pellix::Fail(ErrSameCacheMode);
    auto env = Env();
    Task task{.name = std::string(task_name::kUpdateCache), .metadata = {.pool_number = number, .cache_mode = current}};
    if (opts.mode == current && degraded_mirror) {
      task.subtasks.push_back(NewRepairCache(env, opts.pool_id, free_slot));
    } else {
      // A read-write cache can hold writes that have not reached the pool's disks. They must be
      // written back before the cache is removed, or that data would be lost.
      if (current == cache_mode::kReadWrite)
        task.subtasks.push_back(NewClearCacheDirtyBlock(env, opts.pool_id, device, DirtyWatcher(opts.pool_id)));
      task.subtasks.push_back(NewRemoveCache(env, opts.pool_id, device, true));
      task.subtasks.push_back(NewCreateCache(env, opts.pool_id, device, opts.mode));
    }
    return SubmitTask(std::move(task));
  }

  // Removes the pool's cache for good, after writing back dirty data where there may be some. The
  // mode and status are recorded in the task now, because the cache record is gone or overridden
  // when the event is made.
  pellix::Status RemoveCache(const CacheRemoveOpts& opts) override {
    std::string device;
    int number = 0;
    std::optional<CacheState> cache;
    {
      std::shared_lock lock(pools_->mu);
      auto p = pools_->Get(opts.pool_id);
      if (!p) return pellix::Fail(ErrPoolNotFound);
      if (p->is_storage_found) return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + opts.pool_id));
      device = p->device;
      number = p->number;
      cache = p->cache;
    }
    if (!cache) return pellix::Fail(ErrCacheNotExist);
    auto env = Env();
    Task task{.name = std::string(task_name::kRemoveCache),
              .metadata = {.pool_number = number, .cache_mode = cache->mode, .cache_status = cache->status}};
    // The mode in use can differ from the one that was asked for, so dirty data is assumed if
    // either of them is read-write.
    if (cache->mode == cache_mode::kReadWrite || cache->configured_mode == cache_mode::kReadWrite)
      task.subtasks.push_back(NewClearCacheDirtyBlock(env, opts.pool_id, device, DirtyWatcher(opts.pool_id)));
    task.subtasks.push_back(NewRemoveCache(env, opts.pool_id, device, false));
    return SubmitTask(std::move(task));
  }

  // ---- scrubs ----

  pellix::Status StartScrub(const pellix::Context&, const std::string& pool_id) override {
    return ScrubTask(pool_id, ScrubAction::kStart, task_name::kStartScrub, "no eligible RAID groups for scrubbing",
                     [](const PoolState& p) { return EligibleScrubDevices(p); });
  }

  pellix::Status PauseScrub(const pellix::Context&, const std::string& pool_id) override {
    return ScrubTask(pool_id, ScrubAction::kPause, task_name::kPauseScrub, "no active scrub to pause",
                     [](const PoolState& p) { return RunningScrubDevices(p); });
  }

  pellix::Status ResumeScrub(const pellix::Context&, const std::string& pool_id) override {
    return ScrubTask(pool_id, ScrubAction::kResume, task_name::kResumeScrub, "no paused scrub to resume",
                     [this](const PoolState& p) { return FrozenDevices(p); });
  }

  // Joins the running and the frozen devices without doubles: running A and B with frozen B and C
  // gives A, B, C. A device can be in both lists because the running ones come from the last
  // report, while the frozen ones are read from the kernel now.
  pellix::Status CancelScrub(const pellix::Context&, const std::string& pool_id) override {
    return ScrubTask(pool_id, ScrubAction::kStop, task_name::kCancelScrub, "no active or paused scrub to cancel",
                     [this](const PoolState& p) {
                       auto out = RunningScrubDevices(p);
                       for (auto& d : FrozenDevices(p))
                         if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
                       return out;
                     });
  }

 private:
  // One scrub step over the devices the pick gives; "validation failed: <nothing>" when none.
  template <typename Pick>
  pellix::Status ScrubTask(const std::string& pool_id, ScrubAction action, std::string_view name,
                           std::string_view nothing, Pick pick) {
    // An error means that the pool is unknown or read-only. An empty list is a valid answer that
    // nothing fits the action, and it becomes a validation error with the caller's own text.
    auto devices = ScrubTargets(pool_id, pick);
    if (!devices) return pellix::Fail(devices.error());
    if (devices->empty()) return pellix::Fail(ValidationFailed(nothing));
    return SubmitTask(Task{.name = std::string(name), .subtasks = {NewScrub(Env(), action, pool_id, *devices)}});
  }

 private:
  // "<sentinel's text>: <id>", still recognised as the sentinel.
  static pellix::Error NotFound(const pellix::Sentinel& which, const std::string& id) {
    return pellix::Error(which, fmt::format("{}: {}", pellix::Error(which).message(), id));
  }

  // Queues and starts a task in one step; on a refusal the caller undoes its own marks.
  pellix::Status SubmitTask(Task task) {
    // Copied because the task is moved away before the log line that needs its name.
    const std::string name = task.name;
    auto st = handler_->Submit(ServiceContext(), std::move(task));
    if (!st) log_->Error("failed to add task {}: {}", name, st.error().message());
    return st;
  }

  // The pool's devices the pick gives, read under the pool lock: md sync files are read
  // there too, which are files of the kernel's and never block.
  template <typename Pick>
  pellix::Result<std::vector<std::string>> ScrubTargets(const std::string& pool_id, Pick pick) {
    // pick runs under the shared lock and must therefore not take pools_->mu itself or change the
    // pool.
    std::shared_lock lock(pools_->mu);
    auto p = pools_->Get(pool_id);
    if (!p) return pellix::Fail(ErrPoolNotFound);
    if (p->is_storage_found) return pellix::Fail(pellix::Wrap(ErrPoolReadOnly, "pool " + pool_id));
    return pick(*p);
  }

  static std::vector<std::string> RunningScrubDevices(const PoolState& p) {
    // Goes by the action of the last merged report. Cache groups and groups without a device are
    // left out, as neither can be the target of a scrub command.
    std::vector<std::string> out;
    for (const auto& [gid, g] : p.raid_groups)
      if (!g.is_ssd_cache && g.action == tavix::firmware::storage::v2::RAID_SYNC_ACTION_CHECKING && !g.device.empty())
        out.push_back(g.device);
    return out;
  }

  std::vector<std::string> FrozenDevices(const PoolState& p) const {
    return FrozenDevicesForPool(p, [this](const std::string& dev) { return ReadMDSyncAction(dev); });
  }

  // Waits until the pool's cache holds no dirty data, on the service's context, bounded.
  DirtySizeWatcher DirtyWatcher(const std::string& pool_id) {
    // Taken when the task is built, so the watch belongs to the connection of that moment and ends
    // when that connection is shut down.
    auto ctx = ServiceContext();
    // Twice the operation time-out: with 60 s configured, the watch gives up after 120 s.
    const auto bound = kDirtyWatchBoundFactor * settings_.operation_timeout;
    // The returned function owns its copies of the context and the pool id. The inner functions
    // refer to them and are used only while this call runs.
    return [this, ctx, pool_id, bound] {
      return WatchCacheDirtySize({.read =
                                      [this, &pool_id] {
                                        std::shared_lock lock(pools_->mu);
                                        auto p = pools_->Get(pool_id);
                                        // A pool or cache that has gone counts as clean, so the
                                        // watch ends and does not wait for a figure that will not
                                        // come.
                                        return p && p->cache ? p->cache->dirty_size : std::uint64_t{0};
                                      },
                                  .sleep = [this, &ctx](std::chrono::nanoseconds d) { return clock_.Sleep(ctx, d); },
                                  .bound = std::chrono::duration_cast<std::chrono::nanoseconds>(bound)});
    };
  }
 private:
  // Turns an update request into one task: level changes first, then new groups, then expansions.
  // The shared lock is held throughout, so all steps are built from the same picture of the pool.
  // previous is passed in because the pool's own status already says "updating". An error in one
  // part drops the whole task, and UpdatePool restores the status.
  pellix::Result<Task> BuildUpdateTask(const PoolPtr& p, const PoolUpdateOpts& opts, const PoolStatus& previous) {
    namespace ps = pool_status;
    auto env = Env();
    std::shared_lock lock(pools_->mu);
    if (p->id.empty()) return pellix::Failf("pool {} id is empty", opts.pool_id);
    // Looks for the first number from 1 upwards that no group has. In a pool with groups 1 and 2,
    // the first new group gets 3 and the next one 4.
    std::set<int> used;
    for (const auto& [gid, g] : p->raid_groups) used.insert(g.number);
    int next = 1;
    while (used.contains(next)) ++next;
    const RaidLevel level = opts.prefer_level ? *opts.prefer_level : p->raid_level;
    Task task{.name = std::string(task_name::kUpdatePool),
              .metadata = {.pool_number = p->number, .pool_id = p->id, .prefer_level = level}};
    if (opts.prefer_level) {
      for (const auto& [gid, g] : p->raid_groups) {
        // A cache group has its own level, so the pool's preferred level is not applied to it.
        if (g.is_ssd_cache) continue;
        if (g.device.empty()) return pellix::Fail(pellix::Error("raid group device is empty"));
        if (g.number == 0) return pellix::Fail(pellix::Error("raid group number is 0"));
        task.subtasks.push_back(NewUpdateRaidLevel(env, p->id, level, g.device, g.number));
      }
    }
    if (!opts.new_raid_groups.empty() && p->name.empty())
      return pellix::Failf("pool {} name is empty: name is required for adding raid groups", opts.pool_id);
    for (const auto& g : opts.new_raid_groups) {
      log_->Info("adding raid group: {}, {}, {}", p->name, p->raid_level, fmt::join(g.slot_ids, ","));
      task.subtasks.push_back(NewAddRaidGroup(env, p->id, p->name, level, g.slot_ids, next++));
    }
    if (!opts.expand_raid_groups.empty() && In(previous, {ps::kScrubbing, ps::kScrubbingPaused}))
      return pellix::Failf("cannot expand raid group while pool is {}", previous);
    // The group must be known with a device and a number, because the tool works on the device and
    // the step carries the number. The scrub test before this used the earlier status, since
    // arrays being checked or paused are not to be reshaped.
    for (const auto& x : opts.expand_raid_groups) {
      auto g = p->raid_groups.find(x.raid_group_id);
      if (g == p->raid_groups.end()) return pellix::Fail(NotFoundError(ErrRaidGroupNotFound, x.raid_group_id));
      if (g->second.device.empty()) return pellix::Fail(pellix::Error("raid group device is empty"));
      if (g->second.number == 0) return pellix::Fail(pellix::Error("raid group number is 0"));
      task.subtasks.push_back(NewExpandRaidGroup(env, g->second.device, x.slot_ids, g->second.number));
    }
    return task;
  }

  // Undoes an operation's mark when its task did not start.
  void Restore(const PoolPtr& p, const PoolStatus& previous) {
    pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
    {
      std::unique_lock lock(pools_->mu);
      // Cleared before the status is put back, so the pool is free for the next operation and open
      // to reports again.
      p->is_executing = false;
      changed = UpdateStatus(*p, previous);
    }
    if (changed) {
      bus_->Publish(events::kPoolStatusChanged, *changed);
    } else {
      log_->Error("failed to restore pool status to {}: {}", previous, changed.error().message());
    }
  }

  // ---- callbacks of the task events ----

  template <typename T, typename Fn>
  void On(Event<T> ev, Fn fn) {
    // Binds a member function as the subscriber of an event. It captures this, so the service must
    // outlive the delivery of events, which joining the handler and the workers ensures for those
    // they publish.
    bus_->Observable(ev)->Register(subscriber::New<T>([this, fn](const T& e) { (this->*fn)(e); }));
  }

  void SubscribePoolCallbacks() {
    // Outcomes of whole tasks and the steps inside them arrive here alike. The internal events
    // tell of a step while the task is still running, and the others mostly close an operation.
    On(events::kPoolAdded, &LvmService::OnPoolAdded);
    On(events::kPoolRemoved, &LvmService::OnPoolRemoved);
    On(events::kPoolUpdated, &LvmService::OnPoolUpdated);
    On(events::kInternalPoolInitialized, &LvmService::OnPoolInitialized);
    On(events::kInternalPoolAdded, &LvmService::OnPoolAddedInternal);
    On(events::kInternalRaidGroupAdded, &LvmService::OnRaidGroupAdded);
    On(events::kInternalRaidGroupLevelUpdated, &LvmService::OnRaidGroupLevelUpdated);
    On(events::kDiskHotSpareUpdated, &LvmService::OnDiskHotSpareUpdated);
    On(events::kAnalyticsDiskStateChanged, &LvmService::OnAnalyticsDiskStateChanged);
    On(events::kInternalCacheInitializing, &LvmService::OnCacheInitializingInternal);
    On(events::kInternalCacheAdded, &LvmService::OnCacheAddedInternal);
    On(events::kInternalCacheFormatting, &LvmService::OnCacheFormattingInternal);
    On(events::kCacheUpdated, &LvmService::OnCacheUpdated);
    On(events::kInternalCacheRemoving, &LvmService::OnCacheRemovingInternal);
    On(events::kCacheRemoved, &LvmService::OnCacheRemoved);
    On(events::kInternalCacheDirtyCleaning, &LvmService::OnCacheDirtyCleaning);
    On(events::kInternalCacheDirtyCleaningFinished, &LvmService::OnCacheDirtyCleaningFinished);
    On(events::kInternalScrubResuming, &LvmService::OnScrubResumingInternal);
  }

  // Ends an operation's hold on the pool. Reports that came during the run had their status
  // withheld, so the latest is merged again here if there is one. Returns false for an unknown
  // pool, which the callers log as an error.
  bool ClearExecuting(const std::string& id) {
    std::shared_ptr<const PoolState> report;
    PoolPtr p;
    {
      std::unique_lock lock(pools_->mu);
      p = pools_->Get(id);
      if (!p) return false;
      p->is_executing = false;
      report = p->last_report;
    }
    // From a task of its own: the merge publishes, and this runs in a subscriber.
    if (report)
      Start([this, p, report] { MergePool(pellix::Context::Background(), p, *report, true); });
    return true;
  }

  void OnPoolAdded(const PoolAddedEvent& e) {
    if (!ClearExecuting(e.pool_id)) return log_->Error("onPoolAdded - pool {} not found", e.pool_id);
    log_->Info("onPoolAdded: {}", ShowTaskEvent(e));
  }

  void OnPoolUpdated(const PoolUpdatedEvent& e) {
    if (!ClearExecuting(e.pool_id)) return log_->Error("onPoolUpdated - pool {} not found", e.pool_id);
    log_->Info("onPoolUpdated: {}", ShowTaskEvent(e));
  }

  // On failure the pool stays as a leftover: it gets the status "removal failed", and its groups
  // are marked so that they can be removed one by one. With any other outcome it is dropped from
  // the cache, then from the database. This also runs for found storage that was taken away, whose
  // event comes from Reconcile.
  void OnPoolRemoved(const PoolRemovedEvent& e) {
    auto ctx = pellix::Context::Background();
    if (e.status == operation_status::kFailed) {
      log_->Warn("onPoolRemoved - removal failed: {}", e.pool_id);
      pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
      std::vector<db::RaidGroupDB> rows;
      {
        std::unique_lock lock(pools_->mu);
        auto p = pools_->Get(e.pool_id);
        if (!p) return log_->Warn("onPoolRemoved - pool {} not found", e.pool_id);
        p->is_executing = false;
        changed = UpdateStatus(*p, std::string(pool_status::kRemovalFailed));
        for (auto& [gid, g] : p->raid_groups) {
          // The reason goes into the cache and, through rows, into the database, so after a
          // restart the groups are still recognised as remains of a removal.
          g.remnant_reason = std::string(remnant_reason::kRemoval);
          rows.push_back(RaidGroupRow(*p, g));
        }
      }
      if (changed) {
        bus_->Publish(events::kPoolStatusChanged, *changed);
      } else {
        log_->Error("onPoolRemoved - failed to set pool {} status to {}: {}", e.pool_id, pool_status::kRemovalFailed,
                    changed.error().message());
      }
      // Saved after the lock is released.
      if (auto st = writer_.UpdateDBRaidGroups(ctx, rows); !st)
        log_->Error("onPoolRemoved - failed to update raid group in db: {}", OneLine(st.error().message()));
      log_->Info("onPoolRemoved - remnant reason updated: {}", ShowTaskEvent(e));
      return;
    }
    bool legacy_cleared = false;
    {
      std::unique_lock lock(pools_->mu);
      pools_->Delete(e.pool_id);
      // With the pool gone, a legacy record left behind would make Reconcile go on trying to
      // migrate it at every report.
      if (pools_->legacy && pools_->legacy->id == e.pool_id) {
        pools_->legacy.reset();
        legacy_cleared = true;
      }
    }
    // Called after the lock is released and before the row is deleted, so the disks are free of
    // the pool even if the database write fails.
    HandDiskMapping();
    if (legacy_cleared) log_->Info("onPoolRemoved - cleared legacy pool cache for deleted pool: {}", e.pool_id);
    if (auto st = writer_.DeleteDBPool(ctx, e.pool_id); !st)
      log_->Error("onPoolRemoved - delete pool {} in db err: {}", e.pool_id, OneLine(st.error().message()));
    log_->Info("onPoolRemoved: {}", ShowTaskEvent(e));
  }

  static std::string ShowInternal(const PoolInitializedInternalEvent& e) {
    return fmt::format("{{PoolNumber:{} TmpPoolID:{} PoolName:{} PoolDevice:{} RaidGroupID:{} RaidGroupDevice:{}}}",
                       e.pool_number, e.tmp_pool_id, e.pool_name, e.pool_device, e.raid_group_id, e.raid_group_device);
  }
  static std::string ShowInternal(const PoolAddedInternalEvent& e) {
    return fmt::format("{{PoolNumber:{} TmpPoolID:{} PoolID:{} RaidGroupID:{} RaidGroupDevice:{} Status:{}}}",
                       e.pool_number, e.tmp_pool_id, e.pool_id, e.raid_group_id, e.raid_group_device, e.status);
  }
  static std::string ShowInternal(const RaidGroupAddedInternalEvent& e) {
    return fmt::format("{{PoolID:{} RaidGroupID:{} RaidGroupDevice:{} Status:{}}}", e.pool_id, e.raid_group_id,
                       e.raid_group_device, e.status);
  }

  // Reached when the volume has been made but the creation is not finished. The pool leaves the
  // temporary list and gets its row under the temporary id, so a restart from here on still knows
  // it. The real id follows in OnPoolAddedInternal.
  void OnPoolInitialized(const PoolInitializedInternalEvent& e) {
    const std::pair<const std::string*, std::string_view> required[] = {
        {&e.pool_name, "onPoolInitialized - empty pool name: {}"},
        {&e.pool_device, "onPoolInitialized - empty pool device: {}"},
        {&e.raid_group_device, "onPoolInitialized - empty raid group device: {}"},
        {&e.raid_group_id, "onPoolInitialized - empty raid group id: {}"}};
    // The first empty field ends the callback with its own message. fmt::runtime is needed because
    // the text is picked from the table while running and cannot be checked by the compiler.
    for (const auto& [field, text] : required)
      if (field->empty()) return log_->Error(fmt::runtime(text), ShowInternal(e));
    db::StoragePoolDB row;
    std::vector<db::RaidGroupDB> groups;
    {
      std::unique_lock lock(pools_->mu);
      // Searches the temporary pools directly, since one that was promoted before must not be
      // promoted or stored a second time.
      auto it = pools_->tmp_pools.find(e.tmp_pool_id);
      if (it == pools_->tmp_pools.end()) return log_->Error("onPoolInitialized - tmp pool {} not found", e.tmp_pool_id);
      auto p = it->second;
      p->name = e.pool_name;
      p->device = e.pool_device;
      // Index entries for the device and the group let Reconcile match reports to this pool while
      // its id is still the temporary one.
      pools_->AddDevice(e.pool_device, e.tmp_pool_id);
      AddRaidGroup(*p, RaidGroupState{.id = e.raid_group_id, .device = e.raid_group_device});
      pools_->AddRaid(e.raid_group_id, e.tmp_pool_id);
      if (auto st = pools_->Promote(e.tmp_pool_id); !st)
        return log_->Error("onPoolInitialized - promote pool err: {}, pool id: {}", st.error().message(),
                           e.tmp_pool_id);
      // The rows are copied while the pool is locked and written afterwards, so the database does
      // not hold up the reports.
      row = {.id = p->id, .number = p->number, .prefer_raid_level = p->raid_level};
      for (const auto& [gid, g] : p->raid_groups) groups.push_back(RaidGroupRow(*p, g));
    }
    if (auto st = writer_.CreateDBPool(pellix::Context::Background(), row, groups); !st)
      log_->Error("onPoolInitialized - store new pool in db err: {}, pool: {}", OneLine(st.error().message()), row.id);
    log_->Info("onPoolInitialized - finished: {}", ShowInternal(e));
  }

  // Settles a creation by its outcome. A failure deletes the temporary pool; a partial success, or
  // a success that names no id, leaves it as "cannot set up" with its groups marked; a full
  // success gives it the file system's id. If the pool is already known under that id as another
  // entry, the temporary one yields.
  void OnPoolAddedInternal(const PoolAddedInternalEvent& e) {
    namespace ps = pool_status;
    PoolPtr p;
    {
      std::shared_lock lock(pools_->mu);
      p = pools_->Get(e.tmp_pool_id);
    }
    if (!p) {
      // A report may have given the pool its real id already, so that id is tried before giving
      // up.
      log_->Warn("onPoolAddedInternal - tmp pool {} not found", e.tmp_pool_id);
      std::shared_lock lock(pools_->mu);
      p = pools_->Get(e.pool_id);
      if (!p) return log_->Error("onPoolAddedInternal - pool {} not found", e.pool_id);
    }
    if (e.status == operation_status::kFailed) {
      {
        std::unique_lock lock(pools_->mu);
        pools_->Delete(e.tmp_pool_id);
      }
      return log_->Info("onPoolAddedInternal - create failed, tmp pool {} deleted", e.tmp_pool_id);
    }
    if (e.status == operation_status::kPartiallySuccessful) {
      pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
      std::string id;
      {
        std::unique_lock lock(pools_->mu);
        p->is_executing = false;
        id = p->id;
        changed = UpdateStatus(*p, std::string(ps::kCannotSetup));
        // Marks the groups as remains of a creation. DeleteRaidGroup then allows their removal,
        // and MergePool keeps showing "cannot set up" where the firmware says "failed".
        for (auto& [gid, g] : p->raid_groups) g.remnant_reason = std::string(remnant_reason::kCreation);
      }
      if (changed) {
        bus_->Publish(events::kPoolStatusChanged, *changed);
      } else {
        log_->Error("onPoolAddedInternal - failed to set pool {} status to {}: {}", id, ps::kCannotSetup,
                    changed.error().message());
      }
      return log_->Info("onPoolAddedInternal - create partially successful, pool {} status set to {}", id,
                        ps::kCannotSetup);
    }
    if (e.pool_id.empty() || e.pool_id == e.tmp_pool_id) {
      // The tool ended well but named no volume: nothing on the disks answers to this pool,
      // which would otherwise stay "creating" for good. It is left as a failed creation.
      pellix::Result<PoolStatusChangedEvent> changed = pellix::Fail(pellix::Error("unset"));
      {
        std::unique_lock lock(pools_->mu);
        p->is_executing = false;
        changed = UpdateStatus(*p, std::string(ps::kCannotSetup));
        for (auto& [gid, g] : p->raid_groups) g.remnant_reason = std::string(remnant_reason::kCreation);
      }
      if (changed) bus_->Publish(events::kPoolStatusChanged, *changed);
      return log_->Warn("onPoolAddedInternal - no pool id reported, tmp pool {} status set to {}", e.tmp_pool_id,
                        ps::kCannotSetup);
    }
    // The space may have been reconciled under its file system's id already: the
    // temporary entry, still creating, gives way and its row takes the real id.
    bool taken = false;
    {
      std::unique_lock lock(pools_->mu);
      auto other = pools_->Get(e.pool_id);
      if (other && other != p && p->status == ps::kCreating) {
        pools_->Delete(e.tmp_pool_id);
        taken = true;
      }
    }
    if (taken) {
      if (auto st = writer_.UpdateDBPoolID(pellix::Context::Background(), e.tmp_pool_id, e.pool_id); !st)
        log_->Error("onPoolAddedInternal - update pool id err: {}, tmp id: {}, real id: {}",
                    OneLine(st.error().message()), e.tmp_pool_id, e.pool_id);
      return log_->Info("onPoolAddedInternal - tmp pool {} dropped, pool already known as {}", e.tmp_pool_id,
                        e.pool_id);
    }
    // No claim is made, because the pool's own task calls this and the pool is still marked as
    // executing; a claim would be refused.
    if (auto st = UpdatePoolID(pellix::Context::Background(), e.tmp_pool_id, e.pool_id, false); !st)
      return log_->Error("onPoolAddedInternal - update pool id err: {}, tmp id: {}, real id: {}",
                         OneLine(st.error().message()), e.tmp_pool_id, e.pool_id);
    log_->Info("onPoolAddedInternal - pool id updated: {}", ShowInternal(e));
  }

  // Adds a new group to its pool, to the index and to the database. A group that was added only in
  // part is kept too, marked as the remains of an expansion, so that it can be seen and removed
  // later.
  void OnRaidGroupAdded(const RaidGroupAddedInternalEvent& e) {
    if (e.raid_group_id.empty() || e.raid_group_device.empty())
      return log_->Error("onRaidGroupAdded - invalid raid group id or device: {}", ShowInternal(e));
    db::RaidGroupDB row;
    {
      std::unique_lock lock(pools_->mu);
      auto p = pools_->Get(e.pool_id);
      if (!p) return log_->Error("onRaidGroupAdded - pool {} not found", e.pool_id);
      RaidGroupState g{.id = e.raid_group_id, .device = e.raid_group_device};
      if (e.status == operation_status::kPartiallySuccessful) {
        // With no device the group holds no claim on an array. As long as no report fills one in,
        // DeleteRaidGroup has nothing to clean and removes only the records.
        g.device.clear();
        g.remnant_reason = std::string(remnant_reason::kExpansion);
      }
      AddRaidGroup(*p, g);
      pools_->AddRaid(e.raid_group_id, p->id);
      auto it = p->raid_groups.find(e.raid_group_id);
      if (it == p->raid_groups.end())
        return log_->Error("onRaidGroupAdded - pool {} raid group {} not found", e.pool_id, e.raid_group_id);
      // Built from the entry as it now stands in the pool, not from the local g, so the row
      // matches what the cache holds.
      row = RaidGroupRow(*p, it->second);
    }
    if (auto st = writer_.CreateDBRaidGroup(pellix::Context::Background(), row); !st)
      log_->Error("onRaidGroupAdded - store new raid group in db err: {}, raid group: {} ", OneLine(st.error().message()),
                  row.id);
    log_->Info("onRaidGroupAdded: {}", ShowInternal(e));
  }

  // The level is stored as the pool's preference, which BuildUpdateTask applies to groups added
  // later when a request names no level.
  void OnRaidGroupLevelUpdated(const RaidGroupLevelUpdatedInternalEvent& e) {
    db::StoragePoolDB row;
    {
      std::unique_lock lock(pools_->mu);
      auto p = pools_->Get(e.pool_id);
      if (!p) return log_->Error("onRaidGroupLevelUpdated - pool {} not found", e.pool_id);
      p->raid_level = e.raid_level;
      row = {.id = p->id, .number = p->number, .prefer_raid_level = p->raid_level};
    }
    if (auto st = writer_.UpdateDBPool(pellix::Context::Background(), row); !st)
      log_->Error("onRaidGroupLevelUpdated - update pool raid level in db err: {}, pool: {}",
                  OneLine(st.error().message()), row.id);
    log_->Info("onRaidGroupLevelUpdated: {{PoolID:{} RaidLevel:{}}}", e.pool_id, e.raid_level);
  }

  void OnDiskHotSpareUpdated(const DiskHotSpareUpdatedEvent& e) {
    // ConvertHotspare is the hot-spare operation that marks its disk here, so the mark is taken
    // off for that action alone. Because of the short-circuit, the disk is not even looked up for
    // an assignment or a removal.
    if (e.action == hot_spare_action::kConverted && !Disks()->SetExecuting(e.slot_id, false))
      return log_->Error("onDiskHotSpareUpdated - disk {} not found", e.slot_id);
    log_->Info("onDiskHotSpareUpdated: {{SlotID:{} Type:{} Status:{} Action:{}}}", e.slot_id, e.type, e.status,
               e.action);
  }

  void OnAnalyticsDiskStateChanged(const AnalyticsDiskStateChangedEvent& e) {
    CollectDriveFailureAnalytics(e.model, e.firmware_version, e.old_state, e.new_state, e.risk_reasons);
    log_->Info("onAnalyticsDiskStateChanged: {{Model:{} FirmwareVersion:{} OldState:{} NewState:{} RiskReasons:[{}]}}",
               e.model, e.firmware_version, e.old_state, e.new_state, fmt::join(e.risk_reasons, " "));
  }

 public:
  // A disk that failed, or is at risk for a reason other than one still under
  // investigation, is kept for the usage analytics.
  void CollectDriveFailureAnalytics(const std::string& model, const std::string& firmware_version,
                                    const DiskState& /*old_state*/, const DiskState& new_state,
                                    const std::vector<std::string>& risk_reasons) {
    // "Failed" is recorded whatever the reasons are. "At risk" is recorded unless the reasons
    // include one that still needs investigation, and other states are not recorded.
    const bool record = new_state == disk_state::kFailed ||
                        (new_state == disk_state::kAtRisk && !HasInvestigationNeeded(risk_reasons));
    if (!record) return;
    model::AnalyticsDriveRecord row;
    model::SetRecordInfo(row, {.model = model,
                               .firmware_version = firmware_version,
                               .status = new_state,
                               .created_at = std::chrono::time_point_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now())});
    auto conn = db_->Acquire(pellix::Context::Background());
    // Both a connection that could not be had and a failed insert end in st, so a single log line
    // covers them. The record is lost then, and the disk handling is not affected.
    pellix::Status st = conn ? tvorm::Insert(*conn, model::AnalyticsDriveRecordTable(), row) : pellix::Fail(conn.error());
    if (!st) return log_->Error("failed to store drive failure record: {}", OneLine(st.error().message()));
    log_->Debug("stored drive failure record: model={}, status={}", model, new_state);
  }

 private:
  // Cache status changes are queued under the pool lock, in the order the status changed,
  // and go out in that order from one publisher at a time, so a subscriber keeping the
  // latest status never ends on a stale one. The caller holds pools_->mu.
  void QueueCacheStatus(const CacheStatusChangedEvent& ev) {
    // Drops events that tell of no change. A callback that left the cache as it was passes an
    // event whose two statuses are both empty, and it ends here.
    if (ev.old_status == ev.status) return;
    std::lock_guard lock(cache_events_mu_);
    cache_events_.push_back(ev);
  }

  // Publishes the queued changes; when another thread is at it already, that one takes
  // these too.
  void DrainCacheStatus() {
    // Suppose one thread is publishing when a second arrives: the second sees cache_draining_ set
    // and returns, and the first finds the new entry at its next look at the queue. Nothing is
    // left behind, because the queue is tested and the flag cleared under the same lock.
    std::unique_lock lock(cache_events_mu_);
    if (cache_draining_) return;
    cache_draining_ = true;
    // Declared after the lock, so it is destroyed before it. Publish runs unlocked, and if it
    // throws, the destructor locks again before it clears the flag. A flag left set would stop all
    // later cache events.
    struct Done {  // also when a subscriber throws
      std::unique_lock<std::mutex>& lock;
      bool& draining;
      ~Done() {
        if (!lock.owns_lock()) lock.lock();
        draining = false;
      }
    } done{lock, cache_draining_};
    while (!cache_events_.empty()) {
      auto ev = std::move(cache_events_.front());
      cache_events_.pop_front();
      // Unlocked while subscribers run, so other threads can queue changes meanwhile. They do that
      // holding pools_->mu, which a subscriber may be waiting for.
      lock.unlock();
      bus_->Publish(events::kCacheStatusChanged, ev);
      lock.lock();
    }
  }

  // A callback's change goes out from a task of its own, so subscribers never run under
  // the subtask that published the internal event.
  void PublishCacheStatus() {
    {
      std::lock_guard lock(cache_events_mu_);
      if (cache_events_.empty()) return;  // the callback changed nothing: no task to start
    }
    Start([this] { DrainCacheStatus(); });
  }

  // WithPool for a callback that may change the cache status: `ev` is queued under the
  // same lock.
  template <typename Fn>
  bool WithPoolCacheChange(const std::string& pool_id, std::string_view name, CacheStatusChangedEvent& ev, Fn fn) {
    // ev is taken by reference because fn fills it in while the pool is locked, and it is queued
    // before that lock is released. A result of false means that the pool is unknown and nothing
    // was queued.
    return WithPool(pool_id, name, [&](PoolState& p) {
      fn(p);
      QueueCacheStatus(ev);
    });
  }

  template <typename Fn>
  bool WithPool(const std::string& pool_id, std::string_view name, Fn fn) {
    // fn runs under the exclusive lock, so it must neither lock pools_->mu again nor publish.
    // Callers that need to do more do so after the return.
    std::unique_lock lock(pools_->mu);
    auto p = pools_->Get(pool_id);
    if (!p) {
      log_->Error("{} - pool {} not found", name, pool_id);
      return false;
    }
    fn(*p);
    return true;
  }

  static std::string ShowStep(const PoolStepInternalEvent& e) { return fmt::format("{{PoolID:{}}}", e.pool_id); }

  void OnCacheInitializingInternal(const CacheInitializingInternalEvent& e) {
    CacheStatusChangedEvent ev;
    if (!WithPoolCacheChange(e.pool_id, "onCacheInitializingInternal", ev, [&](PoolState& p) {
          ev = {.pool_number = p.number, .pool_id = p.id};
          // Two situations lead here. For a new cache no override is set yet, so a record with the
          // status "creating" is made up before the firmware knows of one. When a cache is being
          // made again, the override is "formatting" and stays; just the wanted mode is noted.
          if (p.override_cache_status.empty()) {
            p.override_cache_status = std::string(cache_status::kCreating);
            p.cache = CacheState{.status = std::string(cache_status::kCreating), .configured_mode = e.mode};
            ev.status = std::string(cache_status::kCreating);
          } else if (p.override_cache_status == cache_status::kFormatting && p.cache) {
            p.cache->configured_mode = e.mode;
          }
        }))
      return;
    CacheSlots()->MarkCacheAdding(true);
    PublishCacheStatus();
    log_->Info("onCacheInitializingInternal - cache initializing: {{PoolID:{} Mode:{}}}", e.pool_id, e.mode);
  }

  // An override ends: the firmware's last picture of the cache shows again. The change
  // goes out as a status change like one a poll finds.
  static CacheStatusChangedEvent EndCacheOverride(PoolState& p) {
    // The old status is read before the record is replaced. If the override said "removing" and
    // the firmware shows no cache, the event goes from "removing" to an empty status. The caller
    // holds pools_->mu.
    CacheStatusChangedEvent ev{.pool_number = p.number, .pool_id = p.id};
    ev.old_status = p.cache ? p.cache->status : CacheStatus();
    p.override_cache_status.clear();
    p.cache = p.firmware_cache;
    ev.status = p.cache ? p.cache->status : CacheStatus();
    return ev;
  }

  void OnCacheAddedInternal(const CacheAddedInternalEvent& e) {
    CacheStatusChangedEvent ev;
    if (!WithPoolCacheChange(e.pool_id, "onCacheAddedInternal", ev, [&](PoolState& p) {
          // During an update the override is "formatting", and the step that makes the cache again
          // must not end it. OnCacheUpdated does that when the whole task is over.
          if (p.override_cache_status != cache_status::kCreating) return;
          ev = EndCacheOverride(p);
          if (e.status == operation_status::kFailed) {
            p.cache.reset();
            ev = {};  // no cache is left to tell of, as before the override
          }
        }))
      return;
    CacheSlots()->MarkCacheAdding(false);
    PublishCacheStatus();
    log_->Info("onCacheAddedInternal - cache added: {{PoolID:{} Mode:{} Status:{}}}", e.pool_id, e.mode, e.status);
  }

  // A cache on its way out (removed, or removed to be made again): the override and the
  // cache record show `status`; a removal takes the override only when none is set.
  void OverrideCacheStatus(const PoolStepInternalEvent& e, std::string_view name, std::string_view status,
                           bool replace_override, std::string_view line) {
    CacheStatusChangedEvent ev;
    if (!WithPoolCacheChange(e.pool_id, name, ev, [&](PoolState& p) {
          ev = {.pool_number = p.number, .pool_id = p.id};
          // When a cache is removed in order to be made again, the override already says
          // "formatting" and stays so. The event then has two empty statuses and is not queued.
          if (!replace_override && !p.override_cache_status.empty()) return;
          p.override_cache_status = std::string(status);
          // Without a cache record there is no status to change, so the override is set but no
          // event results.
          if (p.cache) {
            ev.old_status = p.cache->status;
            p.cache->status = std::string(status);
            ev.status = p.cache->status;
          }
        }))
      return;
    CacheSlots()->MarkCacheRemoving(true);
    PublishCacheStatus();
    log_->Info("{} - {}: {}", name, line, ShowStep(e));
  }

  void OnCacheFormattingInternal(const PoolStepInternalEvent& e) {
    OverrideCacheStatus(e, "onCacheFormattingInternal", cache_status::kFormatting, true, "cache formatting");
  }

  void OnCacheUpdated(const CacheUpdatedEvent& e) {
    CacheStatusChangedEvent ev;
    if (!WithPoolCacheChange(e.pool_id, "onCacheUpdated", ev, [&](PoolState& p) {
          // The override ends whether the update worked or not, and the firmware's last picture
          // shows what is there now. An override of another kind belongs to another operation and
          // is left alone.
          if (p.override_cache_status == cache_status::kFormatting) ev = EndCacheOverride(p);
        }))
      return;
    CacheSlots()->MarkCacheRemoving(false);
    PublishCacheStatus();
    log_->Info("onCacheUpdated - cache updated: {{PoolNumber:{} PoolID:{} OldMode:{} Mode:{} Status:{}}}", e.pool_number,
               e.pool_id, e.old_mode, e.mode, e.status);
  }

  void OnCacheRemovingInternal(const PoolStepInternalEvent& e) {
    OverrideCacheStatus(e, "onCacheRemovingInternal", cache_status::kRemoving, false, "cache removing");
  }

  void OnCacheRemoved(const CacheRemovedEvent& e) {
    CacheStatusChangedEvent ev;
    if (!WithPoolCacheChange(e.pool_id, "onCacheRemoved", ev, [&](PoolState& p) {
          // Acts only on the override that the removal set itself. After a failure the firmware's
          // picture comes back, so the cache shows again with its real status; after a success the
          // record is cleared even if the last report still had it.
          if (p.override_cache_status != cache_status::kRemoving) return;
          ev = EndCacheOverride(p);
          if (e.status == operation_status::kSuccessful) {
            p.cache.reset();
            ev = {};  // no cache is left to tell of, as before the override
          }
        }))
      return;
    CacheSlots()->MarkCacheRemoving(false);
    PublishCacheStatus();
    log_->Info("onCacheRemoved - cache removed: {{PoolNumber:{} PoolID:{} CacheOldMode:{} CacheOldStatus:{} Status:{}}}",
               e.pool_number, e.pool_id, e.cache_old_mode, e.cache_old_status, e.status);
  }

  // From here on "transferring" is expected, so a pending policy revert is called off, and the
  // flag keeps MergePool from arranging a new one until the cleaning has finished.
  void OnCacheDirtyCleaning(const PoolStepInternalEvent& e) {
    std::function<void()> cancel;
    if (!WithPool(e.pool_id, "onCacheDirtyCleaning", [&](PoolState& p) {
          p.cache_dirty_cleaning = true;
          // Taken out under the lock and called after it. The exchange leaves the field empty, so
          // the function is called once and the pool no longer counts as having a revert pending.
          cancel = std::exchange(p.cache_policy_revert_cancel, nullptr);
        }))
      return;
    if (cancel) cancel();
    log_->Info("onCacheDirtyCleaning - cache dirty cleaning: {}", ShowStep(e));
  }

  void OnCacheDirtyCleaningFinished(const PoolStepInternalEvent& e) {
    if (!WithPool(e.pool_id, "onCacheDirtyCleaningFinished", [&](PoolState& p) { p.cache_dirty_cleaning = false; }))
      return;
    log_->Info("onCacheDirtyCleaningFinished - cache dirty cleaning finished: {}", ShowStep(e));
  }

  void OnScrubResumingInternal(const PoolStepInternalEvent& e) {
    // Sets the end of the window that MergePool tests. Another resume while a window is open
    // simply moves the end.
    if (!WithPool(e.pool_id, "onScrubResumingInternal",
                  [&](PoolState& p) { p.scrub_resuming_until = clock_.Now() + kScrubResumeWindow; }))
      return;
    log_->Info("onScrubResumingInternal - scrub resume override set for pool {}", e.pool_id);
  }

  // ---- SMART tests ----

  // Every change of a test's row: the slot shows it, and "disk.smart.test.updated" tells.
  void OnSmartTestUpdate(const SmartTestDB& row) {
    // Returns the slot's type and serial for the event, or nothing if the slot is unknown, in
    // which case the update is logged and not published.
    auto slot = (row.is_cache_slots ? CacheSlots() : Disks())->SetLatestSmartTest(row.slot_id, row);
    if (!slot)
      return log_->Warn("disk not found for SMART test update: slotID={}, isCacheSlots={}", row.slot_id,
                        row.is_cache_slots);
    log_->Info("updated SMART test status: slotID={}, testType={}, status={}, progress={}", row.slot_id, row.type,
               row.status, row.progress);
    DiskSmartTestUpdatedEvent ev{.slot_id = row.slot_id, .type = slot->first, .is_cache_slots = row.is_cache_slots,
                                 .serial = slot->second, .smart_test = row};
    bus_->Publish(events::kDiskSmartTestUpdated, ev);
    log_->Info("published SMART test updated event: {{SlotID:{} Type:{} IsCacheSlots:{} Serial:{} Status:{}}}", ev.slot_id,
               ev.type, ev.is_cache_slots, ev.serial, row.status);
  }

  // After a start, the tests that were running take up their polling again.
  void RestoreSmartTests(const pellix::Context& ctx) {
    // The restore below looks up devices in the disk caches, which are empty until the disk
    // streams have delivered their first lists. A shutdown during the wait ends it at once.
    if (!clock_.Sleep(ctx, 5s)) return;
    smart_->Restore(
        ctx,
        [this](const std::string& slot_id, bool is_cache_slots) -> std::optional<SlotDevice> {
          auto d = (is_cache_slots ? CacheSlots() : Disks())->Get(slot_id);
          // A test whose slot is unknown or has no device gets no device to poll; Restore learns
          // this from the empty result.
          if (!d || d->device.empty()) return std::nullopt;
          return SlotDevice{d->device, d->serial};
        },
        [this](const SmartTestDB& r) { OnSmartTestUpdate(r); });
  }

  // ---- cache-policy revert ----

  // Started by the merge when a cache reads "transferring" with no cleaning running and no
  // revert pending; the caller has stored `cancel` on the pool.
  void StartCachePolicyRevert(const pellix::Context& ctx, std::string pool_id) {
    Start([this, ctx, pool_id] { RevertCachePolicy(ctx, pool_id); });
  }

  // Waits, looks again, and changes the policy only if the cache is still transferring with no
  // cleaning running. The tool runs without the pool lock, on a context that OnCacheDirtyCleaning
  // can cancel at any point.
  void RevertCachePolicy(const pellix::Context& ctx, const std::string& pool_id) {
    if (!clock_.Sleep(ctx, kCachePolicyRevertDelay)) {
      log_->Info("revert cache policy interrupted: {}", "context canceled");
      return;
    }
    bool revert = false;
    std::string device;
    {
      std::shared_lock lock(pools_->mu);
      if (auto p = pools_->Get(pool_id)) {
        // Checked afresh because the pool can have changed a lot during the wait. A pool that has
        // gone leaves revert false.
        revert = p->cache && p->cache->status == cache_status::kTransferring && !p->cache_dirty_cleaning;
        device = p->device;
      }
    }
    if (revert) {
      log_->Info("revert cache policy to {} for storage pool {}", "smq", pool_id);
      auto out = tools_.Combined(ctx, ValidateSpaceDevice(device)
                                          ? tools_.Sudo("tavstackctl", {"change-cache-policy", "--volume", device,
                                                                        "--policy", "smq"})
                                          : pellix::Result<pellix::process::Command>(pellix::Fail(
                                                pellix::Error(ErrInvalidName, "invalid device name"))));
      if (!out.status) log_->Error("failed to revert cache policy: {}, {}", out.status.error().message(), out.text);
    }
    std::function<void()> cancel;
    {
      std::unique_lock lock(pools_->mu);
      // Empties the field so that a later "transferring" can arrange a revert again. Calling the
      // function afterwards releases the context made for this one.
      if (auto p = pools_->Get(pool_id)) cancel = std::exchange(p->cache_policy_revert_cancel, nullptr);
    }
    if (cancel) cancel();
  }


  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  Settings settings_;
  Tools tools_;
  std::shared_ptr<ToolErrorSink> errors_;
  std::unique_ptr<TaskHandler> handler_;
  std::unique_ptr<SmartTestManager> smart_;
  db::PoolWriter writer_;
  pellix::clock::Clock& clock_;
  SmartSupportProbe probe_;
  std::shared_ptr<const EventBus> bus_;
  // Holds the stored and the temporary pools, the indexes by device and RAID group, and the lock
  // that guards them all.
  std::shared_ptr<PoolCache> pools_ = std::make_shared<PoolCache>();
  // Replaced by PostRestore while the API may read them: taken under caches_mu_, held by
  // whoever uses them.
  mutable std::mutex caches_mu_;
  std::shared_ptr<DiskCache> disks_;
  std::shared_ptr<DiskCache> cache_slots_;
  std::shared_ptr<DiskCache> Disks() const {
    std::lock_guard lock(caches_mu_);
    return disks_;
  }
  std::shared_ptr<DiskCache> CacheSlots() const {
    std::lock_guard lock(caches_mu_);
    return cache_slots_;
  }

  std::mutex disk_mapping_mu_;  // orders the disk lists with the pool mapping handed to them
  std::mutex snapshot_mu_;
  // Empty until the first message of its stream. Both lists are guarded by snapshot_mu_ and
  // replaced whole by each message.
  std::optional<google::protobuf::RepeatedPtrField<tavix::firmware::storage::v2::SlotDisk>> disk_snapshot_;
  std::optional<google::protobuf::RepeatedPtrField<tavix::firmware::storage::v2::SlotDisk>> cache_slot_snapshot_;

  std::atomic<std::int64_t> space_last_{0}, disk_last_{0}, cache_slot_last_{0};

  // Guards connected_, ctx_, cancel_ and stub_. It is shared with streams_, which is built with
  // references to it and to the stub.
  std::mutex conn_mu_;
  bool connected_ = false;
  // Starts as the background context, so an operation submitted before the first Connect has a
  // valid one.
  pellix::Context ctx_ = pellix::Context::Background();
  pellix::CancelFunc cancel_;
  // Declared before streams_, which refers to it, and so destroyed after it.
  std::unique_ptr<tavix::firmware::storage::v2::StorageAPI::Stub> stub_;
  // The streams wait on the real clock.
  StreamReader<std::chrono::steady_clock> streams_{log_, settings_, pellix::clock::System(), conn_mu_, stub_};

  // A thread and the flag it sets when its function has returned. The entry can be moved, but it
  // has to be joined before it is destroyed.
  struct Worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
    void join() { t.join(); }
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
  std::mutex cache_events_mu_;  // taken under pools_->mu, never the other way round
  // Filled by QueueCacheStatus and emptied by DrainCacheStatus, in the order the changes happened.
  // cache_draining_ is true while one thread is publishing from it.
  std::deque<CacheStatusChangedEvent> cache_events_;
  bool cache_draining_ = false;
  pellix::executor::Ticker smart_debounce_;  // last: stopped first
};

}  // namespace

std::shared_ptr<Service> New(Options options) {
  // Checked before the options are moved into the service, since they are no longer usable here
  // afterwards.
  pellix::MustHave(options.Check());
  return std::make_shared<LvmService>(std::move(options));
}

// Asks smartctl for the drive's capabilities as JSON and reads one flag. Each failure on the way
// gives false: a refused name, a time-out after 10 s, a failed run or an unexpected answer. False
// therefore means "not known to support tests", not that the drive has denied it.
bool CheckSmartTestSupported(const Tools& tools, const std::string& device) {
  if (device.empty() || !ValidateDeviceName(device)) return false;
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 10s);
  auto out = tools.Combined(ctx, tools.Sudo("smartctl", {"-c", "-j", "/dev/" + device}));
  cancel();
  if (!out.status) return false;
  boost::system::error_code ec;
  // This form of parse reports bad input through ec and does not throw, so broken output ends in
  // false like the other failures.
  auto doc = boost::json::parse(out.text, ec);
  if (ec || !doc.is_object()) return false;
  // The section exists for ATA drives. Other kinds, such as NVMe, have no such section in the
  // output and so give false.
  const auto* ata = doc.as_object().if_contains("ata_smart_data");
  if (!ata || !ata->is_object()) return false;
  const auto* caps = ata->as_object().if_contains("capabilities");
  if (!caps || !caps->is_object()) return false;
  const auto* v = caps->as_object().if_contains("self_tests_supported");
  // The value must be present and a real boolean. A missing key is caught by the first test,
  // before the pointer is used.
  return v && v->is_bool() && v->as_bool();
}

}  // namespace tavix::pkg::storage::lvm
