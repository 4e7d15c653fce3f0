/*
 * Turns pool operations into runs of the storage command-line tools, each wrapped in a ZfsSubTask
 * that one of the New functions at the end creates. Execute derives a context with the operation
 * timeout, checks the names, prepares new disks where the operation brings some, runs the command
 * and returns a result whose status agrees with the Status beside it. Where a task defines a local
 * finish, its returns go through it, because that is where the context is cancelled and, in
 * several tasks, the outcome is published. A result can feed a later task: AddVdev can take its
 * pool name from a creation result.
 */
#include "pkg/storage/zfs/pool_subtasks.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/process/process.h"
#include "pkg/storage/zfs/prepare.h"
#include "pkg/storage/zfs/status.h"

namespace tavix::pkg::storage::zfs {

namespace process = pellix::process;

namespace {

// Wall-clock time cut to whole microseconds; the cast drops the finer digits, so 1.2345678 s
// becomes 1.234567 s.
Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

constexpr std::string_view kOk = operation_status::kSuccessful, kFail = operation_status::kFailed;

// Empty for a success, so it can be called without testing the status first.
std::string Message(const pellix::Status& st) { return st ? std::string() : st.error().message(); }

std::vector<std::string> SlotIDs(const std::vector<DiskLocation>& locations) {
  std::vector<std::string> out;
  for (const auto& l : locations) out.push_back(l.slot_id);
  return out;
}

// Every name that reaches the tool is a plain name.
pellix::Status CheckNames(std::initializer_list<std::string_view> names) {
  // Stops at the first refused name and returns that refusal; the names after it are not looked
  // at.
  for (auto n : names) PX_TRY(ValidateDeviceName(n));
  return pellix::Ok();
}

// The pool status as the storage-core tool reports it (no sudo).
pellix::Result<TavstgcorePoolStatus> QueryStatus(const pellix::Context& ctx, const Tools& tools, bool& parse_failed) {
  auto out = tools.Combined(ctx, tools.Direct("tavstgcore", {"pool", "status"}));
  // A command that failed leaves parse_failed as it was, so the caller can tell it from output
  // that could not be read.
  if (!out.status) return pellix::Fail(out.status.error());
  auto parsed = ParseTavstgcorePoolStatus(out.text);
  // Set to true on failure but not reset on success: callers pass in a variable that starts as
  // false.
  if (!parsed) parse_failed = true;
  return parsed;
}

// The vdev grown last among the root's children that are not plain disks: the one whose
// name sorts last byte by byte.
const TavstgcoreVdev* NewestVdev(const TavstgcorePoolStatus& status, const std::string& pool_name,
                                 std::string& pool_shown) {
  // The returned pointer refers into status, which has to outlive it. pool_shown is filled as soon
  // as the pool is found, even if no vdev is returned afterwards.
  auto p = status.find(pool_name);
  if (p == status.end()) return nullptr;
  pool_shown = p->second.name;
  auto root = p->second.vdevs.find(pool_name);
  if (root == p->second.vdevs.end()) return nullptr;
  const TavstgcoreVdev* last = nullptr;
  for (const auto& [key, v] : root->second.vdevs)
    if (v.vdev_type != "disk" && (!last || v.name > last->name)) last = &v;
  return last;
}

// The result and the published event can differ on purpose here. A failure before the create
// command has run is kFail in both. Once it has run, a failure is kFail in the result but
// partially successful in the event, and a failed mount leaves the event at successful, since the
// pool exists by then.
class CreatePool final : public ZfsSubTask {
 public:
  CreatePool(SubTaskEnv env, CreatePoolSpec spec) : env_(std::move(env)), s_(std::move(spec)) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus& bus) override {
    ZfsCreatePoolResult result{.raid_group_number = 1, .pool_id = s_.tmp_pool_id, .pool_name = s_.pool_name,
                               .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    // pool_id is left unset here and filled once the status shows the pool, so events for earlier
    // failures identify it by tmp_pool_id and name.
    ZfsPoolAddedInternalEvent added{.pool_number = s_.pool_number, .tmp_pool_id = s_.tmp_pool_id,
                                    .pool_name = s_.pool_name, .slot_ids = SlotIDs(s_.disk_locations),
                                    .status = std::string(kOk), .timestamp = NowMicros()};
    // Every return of Execute goes through this exactly once, which gives one added event per run.
    // The result's status follows st, while the event's is chosen by the caller.
    auto finish = [&](pellix::Status st, std::string_view event_status) -> Outcome {
      cancel();
      if (!st) result.status = kFail;
      added.status = event_status;
      bus.Publish(events::kInternalZfsPoolAdded, added);
      return {result, std::move(st)};
    };
    // An empty analytics text means that nothing is sent to the error reporter.
    auto failed = [&](std::string_view event_status, std::string analytics, pellix::Error err) {
      if (!analytics.empty()) env_.errors->SendError("storage", analytics);
      return finish(pellix::Fail(std::move(err)), event_status);
    };
    // Checked before the initializing status goes out, so a refused name produces the failed added
    // event alone.
    if (auto st = CheckNames({s_.pool_name}); !st) return finish(st, kFail);
    bus.Publish(events::kPoolStatusChanged,
                PoolStatusChangedEvent{.pool_id = s_.tmp_pool_id, .status = std::string(disk_state::kInitializing)});

    auto parts = InitializeDisksAndGetPartitions(ctx, *env_.tools, s_.disk_locations);
    if (!parts)
      return failed(kFail, fmt::format("initialize disks and get partitions failed: {}", parts.error().message()),
                    pellix::Wrap(parts.error(), "initialize disks and get partitions failed"));
    // The partitions of the prepared disks, not the disks themselves, make up the vdev. A failure
    // here still counts as kFail, as nothing has been created yet.
    auto spec = GetVdevSpecFromRaidLevel(s_.raid_level, *parts);
    if (!spec) return failed(kFail, "", pellix::Wrap(spec.error(), "get vdev spec failed"));

    std::vector<std::string> args = {"pool", "create", s_.pool_name};
    if (s_.is_force) args.emplace_back("-f");
    args.emplace_back("-p");
    // Any disk type other than kSSD gets the 4G quota.
    args.emplace_back(s_.disk_type == disk_type::kSSD ? "dedup_table_quota=1T" : "dedup_table_quota=4G");
    args.emplace_back("--vdev");
    args.push_back(*spec);
    auto cmd = env_.tools->Sudo("tavstgcore", std::move(args));
    // process::Run takes the command itself, so the Result is unwrapped here; Combined, used by
    // the other commands, accepts the Result.
    if (!cmd) return failed(kFail, "", pellix::Errorf("start command failed: {}", cmd.error().message()));
    // The streams are kept apart so that the failure text can quote stdout and stderr separately.
    auto run = process::Run(ctx, *cmd, process::Streams::kSeparate);
    if (!run) return failed(kFail, "", pellix::Errorf("start command failed: {}", run.error().message()));
    // Two ways to fail after a start: the process was stopped, or it ended with a bad exit status.
    // When the context ended the run, its error becomes the cause, so a timeout or cancellation is
    // not reported as an ordinary exit failure.
    if (run->stopped || !run->status.Success()) {
      pellix::Error cause = run->stopped && ctx.Done() ? ctx.Err()
                                                       : pellix::Error(process::kExitFailure, run->status.String());
      return failed(operation_status::kPartiallySuccessful,
                    fmt::format("create pool err: {}, stdout: {}, stderr: {}", cause.message(), run->out, run->err),
                    WithOutput(cause, fmt::format("wait command failed: {}, stdout: {}, stderr: {}", cause.message(),
                                                  run->out, run->err)));
    }
    // The create command's own output is not used to learn the vdevs; they are read back from the
    // pool status, where the pool must now appear.
    bool parse_failed = false;
    auto status = QueryStatus(ctx, *env_.tools, parse_failed);
    if (!status) {
      auto what = parse_failed ? "parse pool status failed" : "get pool status failed";
      return failed(operation_status::kPartiallySuccessful, fmt::format("{}: {}", what, status.error().message()),
                    pellix::Wrap(status.error(), what));
    }
    auto pool = status->find(s_.pool_name);
    if (pool == status->end()) {
      auto text = fmt::format("pool {} not found in status output", s_.pool_name);
      return failed(operation_status::kPartiallySuccessful, text, pellix::Error(text));
    }
    added.pool_id = s_.tmp_pool_id;
    // The root vdev is filed under the pool's own name, and its children are the pool's top-level
    // vdevs.
    auto root = pool->second.vdevs.find(s_.pool_name);
    if (root == pool->second.vdevs.end()) {
      auto text = fmt::format("root vdev {} not found", s_.pool_name);
      return failed(operation_status::kPartiallySuccessful, text, pellix::Error(text));
    }
    ZfsPoolInitializedInternalEvent init{.pool_number = s_.pool_number, .tmp_pool_id = s_.tmp_pool_id,
                                         .pool_name = s_.pool_name, .timestamp = NowMicros()};
    // One id per child of the root, as the decimal text of its guid.
    for (const auto& [key, v] : root->second.vdevs) init.vdev_ids.push_back(std::to_string(v.guid));
    // Published before the mount, so the pool counts as initialized even when mounting it fails.
    bus.Publish(events::kInternalZfsPoolInitialized, init);

    auto mount = env_.tools->Combined(ctx, env_.tools->Sudo("tavstgcore", {"pool", "mount", s_.pool_name}));
    // The event says successful while the returned status is a failure: finish turns the result to
    // kFail because st is an error.
    if (!mount.status)
      return failed(kOk, fmt::format("tavstgcore pool mount failed: {}", Message(mount.status)),
                    pellix::Wrap(mount.status.error(), "tavstgcore pool mount failed"));
    return finish(pellix::Ok(), kOk);
  }
  std::string_view Name() const override { return zfs_subtask::kCreatePool; }
  int TargetNumber() const override { return 1; }

 private:
  SubTaskEnv env_;
  CreatePoolSpec s_;
};

// A data vdev or the special vdev: both add a group and learn its vdev from the status.
class AddVdev final : public ZfsSubTask {
 public:
  // special picks the command, the events and the result type. target is not sent to the tool; it
  // comes back as vdev_number and TargetNumber.
  AddVdev(SubTaskEnv env, bool special, std::string pool_name, RaidLevel level, std::vector<DiskLocation> locations,
          int target)
      : env_(std::move(env)), special_(special), pool_name_(std::move(pool_name)), level_(std::move(level)),
        locations_(std::move(locations)), target_(target) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult& input, const EventBus& bus) override {
    std::string status_text(kOk);
    // The pool and vdev ids are filled in just before the successful finish, so the event of a
    // failed add carries the slots without them.
    VdevAddedInternalEvent added{.slot_ids = SlotIDs(locations_), .status = std::string(kOk), .timestamp = NowMicros()};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    // Publishes one added event for every return, failures included, and then builds the result
    // type that belongs to the kind of vdev.
    auto finish = [&](pellix::Status st) -> Outcome {
      cancel();
      if (!st) status_text = kFail;
      added.status = status_text;
      bus.Publish(special_ ? events::kInternalSpecialVdevAdded : events::kInternalVdevAdded, added);
      if (special_) return {ZfsAddSpecialVdevResult{.vdev_number = target_, .status = status_text}, std::move(st)};
      return {ZfsAddVdevResult{.vdev_number = target_, .status = status_text}, std::move(st)};
    };
    std::string pool = pool_name_;
    // The previous result is consulted for a special vdev created without a name. A data vdev
    // without a name fails, whatever the input holds.
    if (pool.empty() && special_)
      if (const auto* c = std::get_if<ZfsCreatePoolResult>(&input)) pool = c->pool_name;
    if (pool.empty()) return finish(pellix::Failf("pool name not provided"));
    if (auto st = CheckNames({pool}); !st) return finish(st);
    // Goes out once the pool name is known and accepted, before the disks are touched. Its pool_id
    // field carries the pool name.
    bus.Publish(special_ ? events::kInternalMetadataGroupAdding : events::kInternalRaidGroupAdding,
                GroupAddingInternalEvent{.pool_id = pool, .slot_ids = SlotIDs(locations_), .timestamp = NowMicros()});

    auto parts = InitializeDisksAndGetPartitions(ctx, *env_.tools, locations_);
    if (!parts) {
      env_.errors->SendError("storage",
                             fmt::format("initialize disks and get partitions failed: {}", parts.error().message()));
      return finish(pellix::Fail(parts.error()));
    }
    std::vector<std::string> args;
    const char* what = nullptr;
    if (special_) {
      // The members form a single argument: partitions p1 and p2 give "mirror:p1 p2". level_ plays
      // no part on this path.
      args = {"pool", "add-special-vdev", pool, "--vdev", fmt::format("mirror:{}", fmt::join(*parts, " "))};
      what = "tavstgcore pool add-special-vdev failed";
    } else {
      // An error in the level or the number of partitions ends the task before the pool is
      // changed.
      auto spec = GetVdevSpecFromRaidLevel(level_, *parts);
      if (!spec) return finish(pellix::Fail(pellix::Wrap(spec.error(), "get vdev spec failed")));
      args = {"pool", "expand", pool, "--vdev", *spec, "-f"};
      what = "tavstgcore pool add vdev failed";
    }
    auto run = env_.tools->Combined(ctx, env_.tools->Sudo("tavstgcore", std::move(args)));
    if (!run.status) {
      env_.errors->SendError("storage", fmt::format("{}: {}, output: {}", what, Message(run.status), run.text));
      return finish(pellix::Fail(
          WithOutput(run.status.error(), fmt::format("{}: {}, output: {}", what, Message(run.status), run.text))));
    }
    // From here on the group has been added. A failure to read the status still fails the task, so
    // a failed result does not prove that the pool is unchanged.
    bool parse_failed = false;
    auto status = QueryStatus(ctx, *env_.tools, parse_failed);
    if (!status)
      return finish(pellix::Fail(
          pellix::Wrap(status.error(), parse_failed ? "parse pool status failed" : "tavstgcore pool status failed")));
    const TavstgcoreVdev* vdev = nullptr;
    std::string shown;
    if (special_) {
      auto p = status->find(pool);
      // A pool missing from the status counts as zero special vdevs and fails with the same
      // message. The check for exactly one also makes the begin() below valid.
      std::size_t count = p == status->end() ? 0 : p->second.special.size();
      if (count != 1) return finish(pellix::Failf("expected exactly one special vdev, found {}", count));
      shown = p->second.name;
      vdev = &p->second.special.begin()->second;
    } else {
      // The vdev is looked up in the status after the command, because the command's output is not
      // parsed for it.
      vdev = NewestVdev(*status, pool, shown);
      if (!vdev) return finish(pellix::Failf("no vdev found"));
    }
    // The event carries the name shown by the status rather than the one passed in. vdev points
    // into the status, so its fields are copied before the return.
    added.pool_id = shown;
    added.vdev_id = std::to_string(vdev->guid);
    added.vdev_name = vdev->name;
    return finish(pellix::Ok());
  }
  std::string_view Name() const override { return special_ ? zfs_subtask::kAddSpecialVdev : zfs_subtask::kAddVdev; }
  int TargetNumber() const override { return target_; }
  std::string GroupType() const override { return std::string(special_ ? kGroupMetadata : kGroupData); }

 private:
  SubTaskEnv env_;
  // Fixed at construction, so Name, GroupType and the published events agree for the life of the
  // task.
  bool special_;
  std::string pool_name_;
  RaidLevel level_;
  std::vector<DiskLocation> locations_;
  int target_;
};

// Changes one pool property and publishes no event; the outcome travels in the returned result
// alone.
class DedupTableQuota final : public ZfsSubTask {
 public:
  DedupTableQuota(SubTaskEnv env, std::string pool, std::string quota)
      : env_(std::move(env)), pool_(std::move(pool)), quota_(std::move(quota)) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus&) override {
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    ZfsStepResult result{.kind = std::string(zfs_subtask::kDedupTableQuota), .status = std::string(kOk)};
    // The quota is held to the same rule as a name, since it becomes part of a command argument. A
    // refusal skips the command but still reaches the common end below.
    pellix::Status st = CheckNames({pool_, quota_});
    if (st) {
      auto run = env_.tools->Combined(
          ctx, env_.tools->Sudo("tavstgcore", {"pool", "set", pool_, "-o", "dedup_table_quota=" + quota_}));
      // The returned error keeps the kind of its cause through WithOutput, while its text adds the
      // quota and the tool's output.
      if (!run.status) {
        env_.errors->SendError("storage", fmt::format("tavstgcore pool set dedup table quota failed: {}, output: {}",
                                                      Message(run.status), run.text));
        st = pellix::Fail(WithOutput(run.status.error(), fmt::format("tavstgcore pool set dedup table quota {} failed: {}, output: {}",
                                                                     quota_, Message(run.status), run.text)));
      }
    }
    cancel();
    // The status is set before st is moved into the outcome; after the move st must not be tested.
    if (!st) result.status = kFail;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return zfs_subtask::kDedupTableQuota; }

 private:
  SubTaskEnv env_;
  std::string pool_, quota_;
};

// Grows an existing group by one disk. It announces the start on the bus but not the end, which
// the caller learns from the result.
class ExpandVdev final : public ZfsSubTask {
 public:
  ExpandVdev(SubTaskEnv env, ExpandVdevSpec spec) : env_(std::move(env)), s_(std::move(spec)) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus& bus) override {
    ZfsExpandVdevResult result{.vdev_number = s_.target, .group_type = s_.group_type, .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    auto finish = [&](pellix::Status st) -> Outcome {
      cancel();
      if (!st) result.status = kFail;
      return {result, std::move(st)};
    };
    // Every group type other than kGroupData takes the metadata path: the tool is then given a
    // device partition instead of a vdev name, and the event carries metadata_group_id.
    const bool data = s_.group_type == kGroupData;
    const std::string target = data ? s_.vdev_name : s_.device_partition;
    // All three values that end up in the command are checked before the event is published and
    // the disk is prepared.
    if (auto st = CheckNames({s_.pool_name, target, s_.disk_location.preferred_device_key}); !st) return finish(st);
    GroupExpandingInternalEvent ev{.pool_id = s_.pool_name,
                                   .group_id = data ? s_.raid_group_id : s_.metadata_group_id,
                                   .new_slot_ids = {s_.disk_location.slot_id},
                                   .timestamp = NowMicros()};
    bus.Publish(data ? events::kInternalRaidGroupExpanding : events::kInternalMetadataGroupExpanding, ev);
    // Called for the preparation of the disk; the partitions it returns are not used, as the
    // command names the disk by its device key.
    auto parts = InitializeDisksAndGetPartitions(ctx, *env_.tools, {s_.disk_location});
    if (!parts) {
      env_.errors->SendError("storage",
                             fmt::format("initialize disks and get partitions failed: {}", parts.error().message()));
      return finish(pellix::Fail(parts.error()));
    }
    auto run = env_.tools->Combined(
        ctx, env_.tools->Sudo("tavstgcore", {"pool", "grow-vdev", s_.pool_name, "--vdev", target, "--disk",
                                             s_.disk_location.preferred_device_key}));
    if (!run.status) {
      // Built once, so the error reporter and the caller get the same text.
      auto text = fmt::format("tavstgcore pool grow-vdev failed: {}, output: {}", Message(run.status), run.text);
      env_.errors->SendError("storage", text);
      return finish(pellix::Fail(WithOutput(run.status.error(), text)));
    }
    return finish(pellix::Ok());
  }
  std::string_view Name() const override { return zfs_subtask::kExpandVdev; }
  int TargetNumber() const override { return s_.target; }
  std::string GroupType() const override { return s_.group_type; }

 private:
  SubTaskEnv env_;
  ExpandVdevSpec s_;
};

// A member replaced by a new disk: on its own ("zfsReplaceDisk", counted toward the
// replacement's event) or while its group is widened ("zfsExpandReplaceDisk", counted toward
// the pool update's).
class ReplaceDisk final : public ZfsSubTask {
 public:
  ReplaceDisk(SubTaskEnv env, ReplaceDiskSpec spec, bool expand)
      : env_(std::move(env)), s_(std::move(spec)), expand_(expand) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus& bus) override {
    std::string status(kOk);
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    // Starts as successful and is turned to failed in finish, so both slots are in the event
    // whatever the outcome.
    DiskReplacedInternalEvent ev{.pool_id = s_.pool_name, .old_slot_id = s_.old_location.slot_id,
                                 .new_slot_id = s_.new_location.slot_id, .status = std::string(kOk),
                                 .timestamp = NowMicros()};
    // Both modes publish the same event; the mode decides the result type. The expand result
    // leaves out the pool and the locations, which the plain replacement result carries.
    auto finish = [&](pellix::Status st) -> Outcome {
      cancel();
      // The result and the event are set together so that they cannot disagree.
      if (!st) status = ev.status = kFail;
      bus.Publish(events::kInternalDiskReplaced, ev);
      if (expand_)
        return {ZfsExpandReplaceDiskResult{.vdev_number = s_.target, .group_type = s_.group_type, .status = status},
                std::move(st)};
      return {ZfsReplaceDiskResult{.vdev_number = s_.target, .pool_id = s_.pool_name,
                                   .old_location = s_.old_location, .new_location = s_.new_location,
                                   .status = status},
              std::move(st)};
    };
    if (auto st = CheckNames({s_.pool_name, s_.old_location.preferred_device_key,
                              s_.new_location.preferred_device_key});
        !st)
      return finish(st);
    // Just the new disk is prepared; the old one is merely named to the tool.
    auto parts = InitializeDisksAndGetPartitions(ctx, *env_.tools, {s_.new_location});
    if (!parts) {
      env_.errors->SendError("storage",
                             fmt::format("initialize disks and get partitions failed: {}", parts.error().message()));
      return finish(pellix::Fail(parts.error()));
    }
    // The order of the last two arguments matters: the member to be replaced comes first, the new
    // disk second.
    auto run = env_.tools->Combined(
        ctx, env_.tools->Sudo("tavstgcore", {"pool", "replace-disk", s_.pool_name, s_.old_location.preferred_device_key,
                                             s_.new_location.preferred_device_key}));
    if (!run.status) {
      auto text = fmt::format("tavstgcore pool replace-disk failed: {}, output: {}", Message(run.status), run.text);
      env_.errors->SendError("storage", text);
      return finish(pellix::Fail(WithOutput(run.status.error(), text)));
    }
    return finish(pellix::Ok());
  }
  std::string_view Name() const override {
    return expand_ ? zfs_subtask::kExpandReplaceDisk : zfs_subtask::kReplaceDisk;
  }
  int TargetNumber() const override { return s_.target; }
  std::string GroupType() const override { return s_.group_type; }

 private:
  SubTaskEnv env_;
  ReplaceDiskSpec s_;
  // True while a group is being widened. It selects the task name and the result type, not the
  // command.
  bool expand_;
};

// A global hot spare added to one pool or taken from it; the task's event tells the outcome.
class HotSpare final : public ZfsSubTask {
 public:
  HotSpare(SubTaskEnv env, std::string pool_name, DiskLocation location, bool add)
      : env_(std::move(env)), pool_(std::move(pool_name)), location_(std::move(location)), add_(add) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus&) override {
    // The kind repeats the task's name, so the result tells an assignment from a removal without
    // further fields.
    ZfsStepResult result{.kind = std::string(Name()), .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    // No disk preparation takes place here; the device key goes to the tool as it is once the
    // check accepts it.
    pellix::Status st = CheckNames({pool_, location_.preferred_device_key});
    if (st) {
      // The one difference between the two directions; the verb also appears in the error text.
      const std::string verb = add_ ? "add-spare" : "remove-spare";
      auto run = env_.tools->Combined(
          ctx, env_.tools->Sudo("tavstgcore", {"pool", verb, pool_, location_.preferred_device_key}));
      if (!run.status) {
        auto text = fmt::format("tavstgcore pool {} failed: {}, output: {}", verb, Message(run.status), run.text);
        env_.errors->SendError("storage", text);
        st = pellix::Fail(WithOutput(run.status.error(), text));
      }
    }
    cancel();
    if (!st) result.status = kFail;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return add_ ? zfs_subtask::kAssignHotSpare : zfs_subtask::kRemoveHotSpare; }

 private:
  SubTaskEnv env_;
  std::string pool_;
  DiskLocation location_;
  bool add_;
};

// One scrub command; on success its internal event tells the backend to read the status.
class Scrub final : public ZfsSubTask {
 public:
  Scrub(SubTaskEnv env, std::string pool_id, ScrubStep step) : env_(std::move(env)), pool_(std::move(pool_id)), step_(step) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus& bus) override {
    ZfsStepResult result{.kind = std::string(Name()), .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    pellix::Status st = CheckNames({pool_});
    if (st) {
      // Start and resume send this same plain command and differ in the task name and the
      // published event. Pause and stop each add one flag.
      std::vector<std::string> args = {"pool", "scrub", pool_};
      // A readable copy for the error text, needed because args is moved into the command.
      std::string shown = pool_;
      if (step_ == ScrubStep::kPause) args.emplace_back("--pause"), shown += " --pause";
      if (step_ == ScrubStep::kStop) args.emplace_back("--stop"), shown += " --stop";
      auto run = env_.tools->Combined(ctx, env_.tools->Sudo("tavstgcore", std::move(args)));
      // A scrub failure is returned to the caller but not sent to the error reporter, unlike in
      // the other tasks.
      if (!run.status)
        st = pellix::Fail(WithOutput(run.status.error(), fmt::format("tavstgcore pool scrub {}: {}, {}", shown,
                                                                     Message(run.status), run.text)));
    }
    cancel();
    // Leaves before the switch, so a failed command publishes no event.
    if (!st) {
      result.status = kFail;
      return {result, std::move(st)};
    }
    // Stamped after the command has finished, not when the task began.
    PoolStepInternalEvent ev{.pool_id = pool_, .timestamp = NowMicros()};
    switch (step_) {
      case ScrubStep::kStart: bus.Publish(events::kInternalScrubStarted, ev); break;
      case ScrubStep::kPause: bus.Publish(events::kInternalScrubPaused, ev); break;
      case ScrubStep::kResume: bus.Publish(events::kInternalScrubResuming, ev); break;
      case ScrubStep::kStop: bus.Publish(events::kInternalScrubCancelled, ev); break;
    }
    return {result, std::move(st)};
  }
  std::string_view Name() const override {
    switch (step_) {
      case ScrubStep::kStart: return zfs_subtask::kScrubStart;
      case ScrubStep::kPause: return zfs_subtask::kScrubPause;
      case ScrubStep::kResume: return zfs_subtask::kScrubResume;
      // Falls out to the return at the end, which gives the function a value on every path.
      case ScrubStep::kStop: break;
    }
    return zfs_subtask::kScrubStop;
  }

 private:
  SubTaskEnv env_;
  std::string pool_;
  ScrubStep step_;
};

// Unmounts, deletes and then cleans the disks, in that order, so that cleaning does not begin
// after a failed delete.
class DeletePool final : public ZfsSubTask {
 public:
  DeletePool(SubTaskEnv env, DeletePoolSpec spec) : env_(std::move(env)), s_(std::move(spec)) {}

  Outcome Execute(const pellix::Context& parent, const ZfsSubTaskResult&, const EventBus&) override {
    ZfsStepResult result{.kind = std::string(zfs_subtask::kDeletePool), .status = std::string(kOk)};
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    // The steps live in Run so that they can return early while the cancel and the status are
    // handled here once for every path.
    auto st = Run(ctx);
    cancel();
    if (!st) result.status = kFail;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return zfs_subtask::kDeletePool; }

 private:
  pellix::Status Run(const pellix::Context& ctx) {
    PX_TRY(CheckNames({s_.pool_name}));
    auto unmount = env_.tools->Sudo("tavstgcore", {"pool", "unmount", s_.pool_name});
    // Sent before the command runs, whatever its outcome, so this message alone does not mean a
    // failure.
    if (unmount) env_.errors->SendError("storage", fmt::format("unmount pool cmd: {} {}", unmount->name,
                                                               fmt::join(unmount->args, " ")));
    // A pool that cannot be unmounted is still deleted.
    if (auto out = env_.tools->Combined(ctx, unmount); !out.status)
      env_.errors->SendError("storage",
                             fmt::format("tavstgcore pool unmount failed: {}, output: {}", Message(out.status), out.text));
    // Skipping the delete command leaves the rest in place: the unmount above has been tried and
    // the cleaning below still follows.
    if (!s_.skip_delete_by_cli) {
      auto out = env_.tools->Combined(ctx, env_.tools->Sudo("tavstgcore", {"pool", "delete", s_.pool_name, "--force"}));
      if (!out.status) {
        env_.errors->SendError("storage",
                               fmt::format("tavstgcore pool delete failed: {}, output: {}", Message(out.status), out.text));
        return pellix::Fail(WithOutput(out.status.error(), fmt::format("tavstgcore pool delete failed: {}, output: {}",
                                                                       Message(out.status), out.text)));
      }
    }
    // Either condition ends the task with success, and the cache disks are then not cleaned
    // either.
    if (s_.skip_space_cleanup || s_.disk_locations.empty()) return pellix::Ok();
    // One command per enclosure. The first failure ends the task, and the disks of earlier
    // commands stay cleaned.
    for (auto& args : DiskCleanCommands(s_.disk_locations)) {
      auto out = env_.tools->Combined(ctx, env_.tools->Sudo("tavstorage", std::move(args)));
      if (!out.status) {
        env_.errors->SendError("storage", fmt::format("clean disk failed: {}, output: {}", Message(out.status), out.text));
        return pellix::Fail(pellix::Wrap(out.status.error(), "tavstorage disk clean failed"));
      }
    }
    for (const auto& dev : s_.cache_slots_to_cleanup) {
      // Names are checked one at a time, so a refused one stops the loop after the cache disks
      // before it have been cleaned.
      PX_TRY(CheckNames({dev}));
      auto out = env_.tools->Combined(ctx, env_.tools->Sudo("tavstgcore", {"cache-disk", "clean", dev}));
      if (!out.status) {
        env_.errors->SendError("storage", fmt::format("failed to clean cache disk {}: {}, output: {}", dev,
                                                      Message(out.status), out.text));
        return pellix::Fail(pellix::Wrapf(out.status.error(), "failed to clean cache disk {}", dev));
      }
    }
    return pellix::Ok();
  }

  SubTaskEnv env_;
  DeletePoolSpec s_;
};

}  // namespace

// Replaces the text of an error but keeps its kind. The walk goes from the error inwards and takes
// the first sentinel: if the outer error has none but its cause does, the new error gets the
// cause's. Without a sentinel anywhere it becomes an exit failure.
pellix::Error WithOutput(const pellix::Error& cause, std::string text) {
  for (const auto* e = &cause; e; e = e->cause())
    if (e->sentinel()) return pellix::Error(*e->sentinel(), std::move(text));
  return pellix::Error(process::kExitFailure, std::move(text));
}

// Builds one command per enclosure. Slot 3 of expansion 1, then main slots 1 and 2, give "disk
// clean 3 --enclosure 1" and "disk clean 1 2". An empty list gives no commands.
std::vector<std::vector<std::string>> DiskCleanCommands(const std::vector<DiskLocation>& locations) {
  // Enclosures in the order their first disk appears.
  std::vector<std::pair<std::pair<std::string, std::uint32_t>, std::vector<std::string>>> groups;
  for (const auto& l : locations) {
    // Anything that is not an expansion counts as the main enclosure with index 0, so differing
    // indexes on such disks do not split them into several commands.
    const bool expansion = l.enclosure_type == enclosure_type::kExpansion;
    std::pair<std::string, std::uint32_t> key{expansion ? l.enclosure_type : std::string(enclosure_type::kMain),
                                              expansion ? l.enclosure_index : 0};
    // A linear search over a vector keeps the order of first appearance, which a map sorted by key
    // would lose.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    // insert returns the position of the new group; the old iterator cannot be used once the
    // vector may have grown.
    if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
    it->second.push_back(std::to_string(l.slot_index));
  }
  std::vector<std::vector<std::string>> out;
  for (auto& [key, slots] : groups) {
    std::vector<std::string> args = {"disk", "clean"};
    args.insert(args.end(), slots.begin(), slots.end());
    // The main enclosure is addressed by leaving the option out.
    if (key.first == enclosure_type::kExpansion) {
      args.emplace_back("--enclosure");
      args.push_back(std::to_string(key.second));
    }
    out.push_back(std::move(args));
  }
  return out;
}

// Takes its arguments by value and moves them on, so the task owns them and does not depend on the
// caller's objects.
ZfsSubTaskPtr NewZfsCreatePool(SubTaskEnv env, CreatePoolSpec spec) {
  return std::make_shared<CreatePool>(std::move(env), std::move(spec));
}
// The pool name is required: the data path does not fall back on the previous result.
ZfsSubTaskPtr NewZfsAddVdev(SubTaskEnv env, std::string pool_name, RaidLevel level, std::vector<DiskLocation> locations,
                            int target) {
  return std::make_shared<AddVdev>(std::move(env), false, std::move(pool_name), std::move(level), std::move(locations),
                                   target);
}
// pool_name may be empty if the task is run with the result of a pool creation as its input.
ZfsSubTaskPtr NewZfsAddSpecialVdev(SubTaskEnv env, std::string pool_name, std::vector<DiskLocation> locations,
                                   int target) {
  // The level fills the constructor's parameter; the special path writes the mirror layout into
  // its argument itself.
  return std::make_shared<AddVdev>(std::move(env), true, std::move(pool_name), RaidLevel(raid_level::kMirror),
                                   std::move(locations), target);
}
ZfsSubTaskPtr NewZfsDedupTableQuota(SubTaskEnv env, std::string pool_name, std::string quota) {
  return std::make_shared<DedupTableQuota>(std::move(env), std::move(pool_name), std::move(quota));
}
ZfsSubTaskPtr NewZfsExpandVdev(SubTaskEnv env, ExpandVdevSpec spec) {
  return std::make_shared<ExpandVdev>(std::move(env), std::move(spec));
}
// Same command as NewZfsReplaceDisk, but under the name and the result type of a group being
// widened.
ZfsSubTaskPtr NewZfsExpandReplaceDisk(SubTaskEnv env, ReplaceDiskSpec spec) {
  return std::make_shared<ReplaceDisk>(std::move(env), std::move(spec), true);
}
ZfsSubTaskPtr NewZfsReplaceDisk(SubTaskEnv env, ReplaceDiskSpec spec) {
  return std::make_shared<ReplaceDisk>(std::move(env), std::move(spec), false);
}
ZfsSubTaskPtr NewZfsAssignHotSpare(SubTaskEnv env, std::string pool_name, DiskLocation location) {
  return std::make_shared<HotSpare>(std::move(env), std::move(pool_name), std::move(location), true);
}
ZfsSubTaskPtr NewZfsRemoveHotSpare(SubTaskEnv env, std::string pool_name, DiskLocation location) {
  return std::make_shared<HotSpare>(std::move(env), std::move(pool_name), std::move(location), false);
}
// pool_id is handed to the tool as the pool's name, so it has to pass the same name check.
ZfsSubTaskPtr NewZfsScrub(SubTaskEnv env, std::string pool_id, ScrubStep step) {
  return std::make_shared<Scrub>(std::move(env), std::move(pool_id), step);
}
ZfsSubTaskPtr NewZfsDeletePool(SubTaskEnv env, DeletePoolSpec spec) {
  return std::make_shared<DeletePool>(std::move(env), std::move(spec));
}

}  // namespace tavix::pkg::storage::zfs
