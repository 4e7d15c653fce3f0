/*
 * Runs the storage tool's cache commands and strings them into subtasks that build, drop or move
 * the cache of pools. Building goes disk by disk: lay out the partitions, read them back, then add
 * each one to the pool its label names. Dropping goes pool by pool and gathers the disks behind
 * the removed devices in one shared set, which is wiped only after the last pool has let go. A
 * move drops first and builds second, both under one timeout. A failure travels up as a wrapped
 * status, and the build and drop helpers also send it to the environment's error sink.
 */
#include "pkg/storage/zfs/cache_subtasks.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavix::pkg::storage::zfs {

namespace {

// Casts down from the system clock's own tick, which may be finer, so the part below a microsecond
// is dropped.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

constexpr std::string_view kOk = operation_status::kSuccessful, kFail = operation_status::kFailed;

// A successful status has no error to read, so it yields an empty text and error() is not touched.
std::string Message(const pellix::Status& st) { return st ? std::string() : st.error().message(); }

// A tool's failure with its output after the cause.
pellix::Error Failed(const Tools::Output& out, std::string head) {
  // Needs a failed status, because error() is read without a check. The head "failed to clean
  // cache disk sdb" becomes "failed to clean cache disk sdb: <cause>, output: <tool text>".
  return WithOutput(out.status.error(), fmt::format("{}: {}, output: {}", head, Message(out.status), out.text));
}

}  // namespace

std::vector<std::string> PoolPartitionSpecs(const std::vector<std::pair<std::string, std::uint64_t>>& pools) {
  std::vector<std::uint64_t> capacities;
  for (const auto& [name, capacity] : pools) capacities.push_back(capacity);
  // The weights are matched to the pools by position, so the capacities must stay in pool order.
  // Capacities 6, 0 and 9 share the divisor 3 and give the weights 2, 0 and 3.
  const auto weights = SimplifyRatios(capacities);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pools.size(); ++i) out.push_back(fmt::format("{}:{}", pools[i].first, weights[i]));
  return out;
}

// Only the last "-part" counts and what follows it is not looked at: "x-part1-part2" gives
// "x-part1". A name without the suffix is taken for a whole disk and returned as it is; so is
// "-part1", which would otherwise leave an empty name.
std::string CacheDiskOfPartition(std::string_view partition) {
  const auto at = partition.rfind("-part");
  if (at == std::string_view::npos || at == 0) return std::string(partition);
  return std::string(partition.substr(0, at));
}

pellix::Status InitializeCacheDisk(const pellix::Context& ctx, const Tools& tools, const std::string& device,
                                   const std::vector<std::string>& specs) {
  PX_TRY(ValidateDeviceName(device));
  std::vector<std::string> args = {"cache-disk", "init", device};
  for (const auto& s : specs) {
    // The whole spec is checked, colon and weight included, because it goes to the tool as one
    // argument. The command runs after the loop, so a rejected spec leaves the disk as it was.
    PX_TRY(ValidateDeviceName(s));
    // The flag is repeated for each pool: "tank:3" and "vault:2" on sdb run as cache-disk init sdb
    // --part tank:3 --part vault:2.
    args.emplace_back("--part");
    args.push_back(s);
  }
  auto out = tools.Combined(ctx, tools.Sudo("tavstgcore", std::move(args)));
  if (!out.status)
    return pellix::Fail(WithOutput(out.status.error(), fmt::format("failed to init cache disk {}: {}, output: {}",
                                                                   device, Message(out.status), out.text)));
  return pellix::Ok();
}

pellix::Result<CachePartitions> GetCachePartitions(const pellix::Context& ctx, const Tools& tools,
                                                   const std::string& device,
                                                   const std::vector<std::string>& expected_pool_ids) {
  PX_TRY(ValidateDeviceName(device));
  auto out = tools.Combined(ctx, tools.Sudo("tavstgcore", {"cache-disk", "get-partition", device}));
  if (!out.status) return pellix::Fail(pellix::Wrapf(out.status.error(), "failed to get cache disk partitions {}", device));
  auto parts = ParseCachePartitions(out.text);
  if (!parts) return pellix::Fail(pellix::Wrapf(parts.error(), "failed to parse cache disk partitions {}", device));
  // An empty listing counts as a failure; passed on, it would make the adding step loop over
  // nothing and report success.
  if (parts->empty()) return pellix::Failf("no partitions found on cache disk {}", device);
  // The label is later used as the name of the pool to extend, so one empty or foreign label
  // rejects the whole listing before any partition is added. With pools "a" and "b" expected, a
  // partition labelled "c" fails it even if the others match.
  for (const auto& [name, info] : *parts)
    if (info.part_label.empty() ||
        std::find(expected_pool_ids.begin(), expected_pool_ids.end(), info.part_label) == expected_pool_ids.end())
      return pellix::Failf("partition {} has pool ID {} not in expected pools [{}]", name, info.part_label,
                           fmt::join(expected_pool_ids, " "));
  return parts;
}

pellix::Status AddCachePartitionsToPools(const pellix::Context& ctx, const Tools& tools,
                                         const CachePartitions& partitions) {
  // One command per partition, in the map's order. The first failure returns at once and the
  // partitions added before it stay in their pools; an empty map runs nothing and succeeds.
  for (const auto& [name, info] : partitions) {
    PX_TRY(ValidateDeviceName(name));
    PX_TRY(ValidateDeviceName(info.part_label));
    auto out = tools.Combined(ctx, tools.Sudo("tavstgcore", {"pool", "add-cache", info.part_label, "--dev", name}));
    if (!out.status)
      return pellix::Fail(Failed(out, fmt::format("failed to add cache {} to pool {}", name, info.part_label)));
  }
  return pellix::Ok();
}

pellix::Status RemoveCacheFromPool(const pellix::Context& ctx, const Tools& tools, const std::string& pool_name,
                                   std::set<std::string>& devices) {
  PX_TRY(ValidateDeviceName(pool_name));
  // The status covers the pools together, so the wanted one is looked up by name in the parsed
  // result; a pool missing there is an error, unlike a pool that merely has no cache.
  auto got = tools.Combined(ctx, tools.Direct("tavstgcore", {"pool", "status"}));
  if (!got.status) return pellix::Fail(pellix::Wrap(got.status.error(), "failed to get pool status"));
  auto status = ParseTavstgcorePoolStatus(got.text);
  if (!status) return pellix::Fail(pellix::Wrap(status.error(), "failed to parse pool status"));
  auto pool = status->find(pool_name);
  if (pool == status->end()) return pellix::Failf("pool {} not found in tavstgcore", pool_name);
  // A pool without cache devices is already in the wanted state: no command runs and `devices`
  // gains nothing, so repeating a removal does no harm.
  if (pool->second.l2cache.empty()) return pellix::Ok();
  std::vector<std::string> args = {"pool", "remove-cache", pool_name};
  std::vector<std::string> disks;
  for (const auto& [key, vdev] : pool->second.l2cache) {
    // The device's own name is preferred, with the map key standing in when that name is empty.
    const auto& name = vdev.name.empty() ? key : vdev.name;
    PX_TRY(ValidateDeviceName(name));
    args.emplace_back("--dev");
    args.push_back(name);
    if (auto disk = CacheDiskOfPartition(name); !disk.empty()) disks.push_back(std::move(disk));
  }
  // The disks are collected in a local list first, so a name that fails its check leaves the
  // caller's set unchanged. They are added before the removal runs, which means they are in the
  // set even if it fails; DropCache returns on that failure without using the set.
  devices.insert(disks.begin(), disks.end());
  auto out = tools.Combined(ctx, tools.Sudo("tavstgcore", std::move(args)));
  if (!out.status) return pellix::Fail(Failed(out, fmt::format("failed to remove cache from pool {}", pool_name)));
  return pellix::Ok();
}

pellix::Status CleanCacheDisk(const pellix::Context& ctx, const Tools& tools, const std::string& device) {
  PX_TRY(ValidateDeviceName(device));
  auto out = tools.Combined(ctx, tools.Sudo("tavstgcore", {"cache-disk", "clean", device}));
  if (!out.status) return pellix::Fail(Failed(out, fmt::format("failed to clean cache disk {}", device)));
  return pellix::Ok();
}

namespace {

// Lays out each cache disk for the pools, reads its partitions back and adds them; the
// first failure ends it, the disks before keep their new cache.
pellix::Status BuildCache(const pellix::Context& ctx, const SubTaskEnv& env, const std::vector<std::string>& dev_ids,
                          const std::vector<std::string>& specs, const std::vector<std::string>& pool_ids) {
  auto fail = [&](std::string text, const pellix::Error& cause) {
    // The text is formatted for the sink before the next line moves it into the wrapped error; the
    // other way round the sink could get an emptied string.
    env.errors->SendError("storage", fmt::format("{}: {}", text, cause.message()));
    return pellix::Fail(pellix::Wrap(cause, std::move(text)));
  };
  // Every disk gets the same specs, so each one ends up with a share for each pool. Without disks
  // the loop does nothing and the build succeeds.
  for (const auto& dev : dev_ids) {
    if (auto st = InitializeCacheDisk(ctx, *env.tools, dev, specs); !st)
      return fail(fmt::format("failed to initialize cache disk {}", dev), st.error());
    // The partition names are known only from this read-back, which is why it sits between the
    // layout and the adding.
    auto parts = GetCachePartitions(ctx, *env.tools, dev, pool_ids);
    if (!parts) return fail(fmt::format("failed to get cache partitions for {}", dev), parts.error());
    if (auto st = AddCachePartitionsToPools(ctx, *env.tools, *parts); !st)
      return fail("failed to add cache partitions to pools", st.error());
  }
  return pellix::Ok();
}

// Removes the cache of each pool, then wipes every freed disk once (its failure is not
// one of the subtask's).
pellix::Status DropCache(const pellix::Context& ctx, const SubTaskEnv& env, const std::vector<std::string>& pool_ids) {
  // A set, because one disk usually serves several pools: "d-part1" in one pool and "d-part2" in
  // another both lead to "d", which is then wiped once.
  std::set<std::string> freed;
  for (const auto& id : pool_ids) {
    if (auto st = RemoveCacheFromPool(ctx, *env.tools, id, freed); !st) {
      env.errors->SendError("storage", fmt::format("failed to remove cache from pool {}: {}", id, st.error().message()));
      return pellix::Fail(pellix::Wrapf(st.error(), "failed to remove cache from pool {}", id));
    }
  }
  // Wiping waits until every pool has released its devices, since a disk freed by the first pool
  // may still carry a partition of the next. A failed removal returns above, so then no disk is
  // wiped, not even those of pools already handled.
  for (const auto& dev : freed) (void)CleanCacheDisk(ctx, *env.tools, dev);
  return pellix::Ok();
}

class CreateCache final : public ZfsSubTask {
 public:
  CreateCache(SubTaskEnv env, CacheCreateSpec spec) : env_(std::move(env)), s_(std::move(spec)) {}
  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus& bus) override {
    ZfsStepResult result{.kind = std::string(Name()), .pool_ids = s_.pool_ids, .slot_ids = s_.cache_slot_ids,
                         .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    // Announced before the first command runs, so subscribers hear of the attempt whether or not
    // it succeeds.
    bus.Publish(events::kInternalZfsCacheAdding,
                ZfsCacheInternalEvent{.pool_ids = s_.pool_ids, .slot_ids = s_.cache_slot_ids, .timestamp = NowMicros()});
    auto st = BuildCache(ctx, env_, s_.cache_slot_dev_ids, s_.pool_parts, s_.pool_ids);
    // Called before the status is looked at, so the timeout is ended on success and on failure
    // alike.
    cancel();
    if (!st) result.status = kFail;
    // The result is returned with its pools and slots on failure too; only its status text tells
    // the two apart.
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return zfs_subtask::kCreateCache; }

 private:
  SubTaskEnv env_;
  CacheCreateSpec s_;
};

class RemoveCache final : public ZfsSubTask {
 public:
  RemoveCache(SubTaskEnv env, std::vector<std::string> pool_ids) : env_(std::move(env)), pool_ids_(std::move(pool_ids)) {}
  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus&) override {
    ZfsStepResult result{.kind = std::string(Name()), .pool_ids = pool_ids_, .status = std::string(kOk)};
    // Nothing to remove is a success, decided before a timeout is started or a tool is called.
    if (pool_ids_.empty()) return {result, pellix::Ok()};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    auto st = DropCache(ctx, env_, pool_ids_);
    cancel();
    if (!st) result.status = kFail;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return zfs_subtask::kRemoveCache; }

 private:
  SubTaskEnv env_;
  std::vector<std::string> pool_ids_;
};

// The update and the reassignment: the cache taken from the old pools, then built for the
// new ones; the reassignment also tells the outcome as "cache.updated".
class MoveCache final : public ZfsSubTask {
 public:
  MoveCache(SubTaskEnv env, CacheMoveSpec spec, bool reassign)
      : env_(std::move(env)), s_(std::move(spec)), reassign_(reassign) {}
  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus& bus) override {
    ZfsStepResult result{.kind = std::string(Name()), .pool_ids = s_.new_pool_ids, .slot_ids = s_.cache_slot_ids,
                         .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    bus.Publish(events::kInternalZfsCacheUpdating, ZfsCacheInternalEvent{.pool_ids = s_.new_pool_ids,
                                                                         .slot_ids = s_.cache_slot_ids,
                                                                         .timestamp = NowMicros()});
    // Used for both the old and the new mode of the event: a move changes which pools are served,
    // not how.
    const std::string read_only(cache_mode::kReadOnly);
    CacheUpdatedEvent updated{.pool_numbers = s_.pool_numbers, .pool_ids = s_.new_pool_ids, .old_mode = read_only,
                              .mode = read_only, .status = std::string(kOk), .slot_ids = s_.cache_slot_ids,
                              .timestamp = NowMicros()};
    pellix::Status st = pellix::Ok();
    if (!s_.old_pool_ids.empty()) st = DropCache(ctx, env_, s_.old_pool_ids);
    // Runs only when the drop succeeded or was not needed. Laying out a disk whose partitions
    // still serve an old pool would pull them from under it.
    if (st) st = BuildCache(ctx, env_, s_.cache_slot_dev_ids, s_.pool_parts, s_.new_pool_ids);
    cancel();
    // Both texts are set together, so the step result and the event cannot disagree.
    if (!st) result.status = updated.status = kFail;
    if (reassign_) bus.Publish(events::kCacheUpdated, updated);
    return {result, std::move(st)};
  }
  // Execute stores this name as the result's kind, so the flag also decides how the step is
  // reported.
  std::string_view Name() const override { return reassign_ ? zfs_subtask::kReassignCache : zfs_subtask::kUpdateCache; }

 private:
  SubTaskEnv env_;
  CacheMoveSpec s_;
  bool reassign_;
};

}  // namespace

ZfsSubTaskPtr NewZfsCreateCache(SubTaskEnv env, CacheCreateSpec spec) {
  return std::make_shared<CreateCache>(std::move(env), std::move(spec));
}
ZfsSubTaskPtr NewZfsRemoveCache(SubTaskEnv env, std::vector<std::string> pool_ids) {
  return std::make_shared<RemoveCache>(std::move(env), std::move(pool_ids));
}
ZfsSubTaskPtr NewZfsUpdateCache(SubTaskEnv env, CacheMoveSpec spec) {
  return std::make_shared<MoveCache>(std::move(env), std::move(spec), false);
}
// The flag is the only difference from the update: it turns on the closing event and the other
// name, while the work on disks and pools is the same.
ZfsSubTaskPtr NewZfsReassignCache(SubTaskEnv env, CacheMoveSpec spec) {
  return std::make_shared<MoveCache>(std::move(env), std::move(spec), true);
}

}  // namespace tavix::pkg::storage::zfs
