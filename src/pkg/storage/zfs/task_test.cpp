// A finished ZFS task's public event and the placeholders of the subtasks that never ran.
#include "pkg/storage/zfs/task.h"

#include <gtest/gtest.h>

namespace tavix::pkg::storage::zfs {
namespace {

// A subtask whose answers are fixed at construction, so a test chooses the name, target number and
// group type that the event code reads. Execute does no work and returns an empty outcome; results
// are handed to the tasks by the tests themselves.
class Named final : public ZfsSubTask {
 public:
  // Steps that act on no numbered group keep the target 0 and the empty group type, as the quota,
  // delete and cache steps below do.
  Named(std::string_view name, int target = 0, std::string group = "") : name_(name), target_(target), group_(group) {}
  Outcome Execute(const pellix::Context&, const ZfsSubTaskResult&, const EventBus&) override { return {}; }
  std::string_view Name() const override { return name_; }
  int TargetNumber() const override { return target_; }
  std::string GroupType() const override { return group_; }

 private:
  std::string name_;
  int target_;
  std::string group_;
};

// Builds a task as it looks once the runner is done with it. `ran` holds one result per subtask
// that ran, in subtask order, so a list shorter than `subtasks` means the run stopped at the last
// result given. It must hold at least one result when there are subtasks, because the index
// computed below is unsigned.
ZfsTask Task(std::string name, std::vector<ZfsSubTaskPtr> subtasks, std::vector<ZfsSubTaskResult> ran,
             ZfsTaskMetadata m = {}) {
  ZfsTask t{.name = std::move(name), .subtasks = std::move(subtasks), .metadata = std::move(m)};
  // Replaces whatever results `m` carried, so one metadata value can be passed to several tasks
  // without mixing their results.
  t.metadata.results = std::move(ran);
  // The runner appends the placeholders after the results of what ran.
  if (t.metadata.results.size() < t.subtasks.size()) {
    // The argument is the index of the last subtask that ran, and the placeholders cover the ones
    // after it. With three subtasks and one result the index is 0, and subtasks 1 and 2 get
    // placeholders. The index is computed once, before the loop appends to the same list.
    for (auto& p : GetZFSUnexecuted(t, t.metadata.results.size() - 1)) t.metadata.results.push_back(std::move(p));
  }
  return t;
}

// Converts the task and unwraps the event type the test names. It uses EXPECT because ASSERT needs
// a function returning void; a missing or different event is recorded as a failure and a default E
// is returned, so the caller's field checks still run instead of std::get throwing.
template <typename E>
E EventOf(const ZfsTask& t) {
  auto e = ZfsTaskToEvent(t);
  EXPECT_TRUE(e.has_value());
  EXPECT_TRUE(e && std::holds_alternative<E>(*e));
  return e && std::holds_alternative<E>(*e) ? std::get<E>(*e) : E{};
}

using V = std::vector<std::int64_t>;

TEST(TaskEvents, PoolCreationCountsItsGroups) {
  // The target number is the group number shown in the event. Data and metadata groups are
  // numbered separately, so `create` and `special` can both be 1. The subtasks are shared pointers
  // and are reused by the three tasks of this test.
  auto create = std::make_shared<Named>(zfs_subtask::kCreatePool, 1);
  auto add = std::make_shared<Named>(zfs_subtask::kAddVdev, 2);
  auto special = std::make_shared<Named>(zfs_subtask::kAddSpecialVdev, 1);
  auto quota = std::make_shared<Named>(zfs_subtask::kDedupTableQuota);
  ZfsTaskMetadata m{.pool_number = 3, .disks = {{"HDD", "1", "main", 0}}};

  // The add-vdev subtask fails: partly successful.
  auto e = EventOf<PoolAddedEvent>(Task("createPool", {create, add},
                                        {ZfsCreatePoolResult{1, "tank", "tank", "successful"}, ZfsAddVdevResult{2, "failed"}}, m));
  EXPECT_EQ(e.status, "partiallySuccessful");
  EXPECT_EQ(e.successful_raid_groups, V{1});
  EXPECT_EQ(e.failed_raid_groups, V{2});
  EXPECT_EQ(e.pool_id, "tank");
  EXPECT_EQ(e.pool_number, 3);
  EXPECT_EQ(e.disks.size(), 1u);

  // The create-pool subtask fails: the add-vdev placeholder lists 2 as failed.
  e = EventOf<PoolAddedEvent>(Task("createPool", {create, add, special}, {ZfsCreatePoolResult{1, "", "", "failed"}}, m));
  // No group succeeded, so the status is failed and not partial. The special vdev never ran
  // either, and its placeholder puts 1 in the metadata list while 1 and 2 go to the data list.
  EXPECT_EQ(e.status, "failed");
  EXPECT_EQ(e.failed_raid_groups, (V{1, 2}));
  EXPECT_EQ(e.failed_metadata_groups, V{1});

  // Every group succeeds, the quota step fails: still successful (quota results do not count).
  e = EventOf<PoolAddedEvent>(Task("createPool", {create, special, quota},
                                   {ZfsCreatePoolResult{1, "tank", "tank", "successful"},
                                    ZfsAddSpecialVdevResult{1, "successful"}, ZfsStepResult{.kind = "zfsDedupTableQuota", .status = "failed"}},
                                   m));
  EXPECT_EQ(e.status, "successful");
  EXPECT_EQ(e.successful_metadata_groups, V{1});
}

TEST(TaskEvents, PoolUpdatesFileExpansionsByTheirGroupType) {
  auto add = std::make_shared<Named>(zfs_subtask::kAddVdev, 2);
  auto add3 = std::make_shared<Named>(zfs_subtask::kAddVdev, 3);
  // One new group succeeds and one fails, which makes the update partial and also fills the type
  // of partial success.
  auto e = EventOf<PoolUpdatedEvent>(Task("updatePool", {add, add3},
                                          {ZfsAddVdevResult{2, "successful"}, ZfsAddVdevResult{3, "failed"}},
                                          {.pool_number = 1, .pool_id = "tank"}));
  EXPECT_EQ(e.status, "partiallySuccessful");
  EXPECT_EQ(e.partially_successful_type, "expandPartiallySuccessful");
  EXPECT_EQ(e.pool_id, "tank");
  EXPECT_EQ(e.prefer_level, "");

  // A data-group expansion that never ran is reported among the data groups.
  auto expand_data = std::make_shared<Named>(zfs_subtask::kExpandVdev, 1, "data");
  auto expand_meta = std::make_shared<Named>(zfs_subtask::kExpandReplaceDisk, 1, "metadata");
  // Only the first of three subtasks has a result, so the helper adds two placeholders. Their
  // group type decides the list: "data" files group 1 with the raid groups, "metadata" files the
  // other group 1 with the metadata groups.
  e = EventOf<PoolUpdatedEvent>(Task("updatePool", {add, expand_data, expand_meta}, {ZfsAddVdevResult{2, "failed"}}));
  EXPECT_EQ(e.status, "failed");
  // The numbers keep the order of the subtasks, 2 from the failed add and then 1 from the
  // placeholder; they are not sorted.
  EXPECT_EQ(e.failed_raid_groups, (V{2, 1}));
  EXPECT_EQ(e.failed_metadata_groups, V{1});
  // An update that failed as a whole leaves this empty, unlike the partial one above.
  EXPECT_EQ(e.partially_successful_type, "");
}

TEST(TaskEvents, DeletionReplacementHotSparesAndCaches) {
  auto del = std::make_shared<Named>(zfs_subtask::kDeletePool);
  auto reassign = std::make_shared<Named>(zfs_subtask::kReassignCache);
  ZfsTaskMetadata m{.pool_number = 2, .pool_id = "tank", .pool_status = "atRisk", .has_cache = true};
  auto removed = EventOf<PoolRemovedEvent>(Task("deletePool", {del, reassign},
                                                {ZfsStepResult{.kind = "zfsDeletePool", .status = "successful"},
                                                 ZfsStepResult{.kind = "zfsReassignCache", .status = "failed"}},
                                                m));
  EXPECT_EQ(removed.status, "partiallySuccessful");
  // The old status comes from the task's metadata, as the results hold only the outcome of each
  // step.
  EXPECT_EQ(removed.pool_old_status, "atRisk");
  EXPECT_TRUE(removed.has_cache);
  // The delete fails: the reassign placeholder counts as a failure.
  removed = EventOf<PoolRemovedEvent>(Task("deletePool", {del, reassign}, {ZfsStepResult{.kind = "zfsDeletePool", .status = "failed"}}, m));
  EXPECT_EQ(removed.status, "failed");

  // The event names disks by DiskName, which lists type, slot, enclosure type and enclosure index
  // in that order. This location sets no enclosure index, and the name is expected to show 0.
  DiskLocation old_l{.disk_type = "HDD", .enclosure_type = "main", .slot_id = "1"};
  DiskLocation new_l{.disk_type = "HDD", .enclosure_type = "expansion", .enclosure_index = 1, .slot_id = "exp-1-2"};
  auto replaced = EventOf<DiskReplacedEvent>(Task("replaceDisk", {std::make_shared<Named>(zfs_subtask::kReplaceDisk, 1)},
                                                  {ZfsReplaceDiskResult{1, "tank", old_l, new_l, "successful"}}));
  EXPECT_EQ(replaced.status, "successful");
  // Must stop the test on a mismatch, since the next lines index the first element.
  ASSERT_EQ(replaced.replaces.size(), 1u);
  EXPECT_EQ(replaced.replaces[0].old_disk_name, (DiskName{"HDD", "1", "main", 0}));
  EXPECT_EQ(replaced.replaces[0].new_disk_name, (DiskName{"HDD", "exp-1-2", "expansion", 1}));

  // Three pools, the second fails: the third's placeholder counts as neither.
  auto assign = std::make_shared<Named>(zfs_subtask::kAssignHotSpare);
  // One subtask object stands for all three pools. Three subtasks against two results make the
  // helper add one placeholder.
  auto spare = EventOf<DiskHotSpareUpdatedEvent>(
      Task("assignHotspare", {assign, assign, assign},
           {ZfsStepResult{.kind = "zfsAssignHotSpare", .status = "successful"},
            ZfsStepResult{.kind = "zfsAssignHotSpare", .status = "failed"}},
           {.slot_id = "4", .disk_type = "HDD"}));
  EXPECT_EQ(spare.status, "partiallySuccessful");
  EXPECT_EQ(spare.action, "assigned");
  EXPECT_EQ(spare.slot_id, "4");
  auto spare_removed = EventOf<DiskHotSpareUpdatedEvent>(Task("removeHotspare", {std::make_shared<Named>(zfs_subtask::kRemoveHotSpare)},
                                                              {ZfsStepResult{.kind = "zfsRemoveHotSpare", .status = "successful"}}));
  EXPECT_EQ(spare_removed.action, "removed");
  EXPECT_EQ(spare_removed.status, "successful");

  // The event draws on two sources: the pool ids come from the step's result, the pool numbers
  // from the metadata.
  auto cache = EventOf<CacheAddedEvent>(Task("createCache", {std::make_shared<Named>(zfs_subtask::kCreateCache)},
                                             {ZfsStepResult{.kind = "zfsCreateCache", .pool_ids = {"tank"}, .slot_ids = {"1"},
                                                            .status = "successful"}},
                                             {.pool_numbers = {1}}));
  EXPECT_EQ(cache.status, "successful");
  // No input here names a mode, so the conversion supplies it; the removal below expects the same
  // for the old mode.
  EXPECT_EQ(cache.mode, "readOnly");
  EXPECT_EQ(cache.pool_ids, std::vector<std::string>{"tank"});
  EXPECT_EQ(cache.pool_numbers, V{1});
  // A removal that had no pools: no pool ids, successful.
  auto gone = EventOf<CacheRemovedEvent>(Task("removeCache", {std::make_shared<Named>(zfs_subtask::kRemoveCache)},
                                              {ZfsStepResult{.kind = "zfsRemoveCache", .status = "successful"}},
                                              {.cache_status = "atRisk"}));
  EXPECT_EQ(gone.status, "successful");
  EXPECT_TRUE(gone.pool_ids.empty());
  EXPECT_EQ(gone.cache_old_status, "atRisk");
  EXPECT_EQ(gone.cache_old_mode, "readOnly");
  auto failed_update = EventOf<CacheUpdatedEvent>(Task("updateCache", {std::make_shared<Named>(zfs_subtask::kUpdateCache)},
                                                       {ZfsStepResult{.kind = "zfsUpdateCache", .status = "failed"}}));
  // A failed task still yields an event, with the failure in its status.
  EXPECT_EQ(failed_update.status, "failed");

  // Scrub tasks and unknown names have no public event, so the name alone, without subtasks or
  // results, is enough to get none.
  for (std::string scrub : {"startScrub", "pauseScrub", "resumeScrub", "cancelScrub", "somethingElse"})
    EXPECT_FALSE(ZfsTaskToEvent(ZfsTask{.name = scrub})) << scrub;
}

TEST(Unexecuted, PlaceholdersCarryTheirKindNumberAndGroupType) {
  ZfsTask t{.name = "updatePool",
            .subtasks = {std::make_shared<Named>(zfs_subtask::kAddVdev, 2), std::make_shared<Named>(zfs_subtask::kExpandVdev, 1, "data"),
                         std::make_shared<Named>(zfs_subtask::kScrubStart), std::make_shared<Named>("unknownStep"),
                         std::make_shared<Named>(zfs_subtask::kReplaceDisk, 4)}};
  // Index 0 is the subtask that stopped the run, so four remain. "unknownStep" has no result type
  // to stand for it and is skipped, which leaves three: the expansion, the scrub start and the
  // disk replacement.
  auto got = GetZFSUnexecuted(t, 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<ZfsExpandVdevResult>(got[0]), (ZfsExpandVdevResult{1, "data", "unexecuted"}));
  EXPECT_EQ(std::get<ZfsStepResult>(got[1]).kind, "zfsScrubStart");
  EXPECT_EQ(std::get<ZfsReplaceDiskResult>(got[2]).vdev_number, 4);
  EXPECT_TRUE(GetZFSUnexecuted(t, 4).empty());  // the last subtask failed
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
