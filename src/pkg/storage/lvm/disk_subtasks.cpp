#include "pkg/storage/lvm/disk_subtasks.h"

#include <fmt/format.h>

namespace tavix::pkg::storage::lvm {

namespace {

Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

const std::string kOk(subtask_status::kSuccessful), kFailed(subtask_status::kFailed);

std::string Message(const pellix::Status& st) { return st ? std::string() : st.error().message(); }

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// One command with both streams read; on failure the first text goes to the error sink
// and the second (with the cause and the output) is returned.
struct Step {
  std::string_view tool;
  std::vector<std::string> args;
  std::string_view reported;  // "%s err: " prefix for the sink
  std::string_view returned;  // prefix of the returned error
};

pellix::Status RunStep(const pellix::Context& parent, const SubTaskEnv& env, const Step& step, bool report = true) {
  auto [ctx, cancel] = WithOperationTimeout(parent, env.operation_timeout);
  auto out = env.tools->Combined(ctx, env.tools->Sudo(step.tool, step.args));
  cancel();
  if (out.status) return pellix::Ok();
  if (report) env.errors->SendError("storage", fmt::format("{}: {}, {}", step.reported, Message(out.status), out.text));
  return pellix::Fail(pellix::Errorf("{}: {}, {}", step.returned, Message(out.status), out.text));
}

class DiskStep final : public SubTask {
 public:
  DiskStep(SubTaskEnv env, std::string_view name, std::string slot) : env_(std::move(env)), name_(name), slot_(std::move(slot)) {}

  Outcome Execute(const pellix::Context& ctx, const SubTaskResult&, const EventBus&) override {
    DiskStepResult result{.kind = std::string(name_), .status = kOk};
    Step step;
    if (name_ == subtask_name::kAssignHotSpare) {
      step = {"tavstackctl", {"assign-hotspare", "--disk", slot_}, "assign hotspare err", "assign hotspare err"};
    } else if (name_ == subtask_name::kRemoveHotSpare) {
      step = {"tavstackctl", {"remove-hotspare", "--disk", slot_}, "remove hotspare err", "remove hotspare err"};
    } else {
      step = {"tavstorage", {"disk", "clean", slot_}, "erase disk err", "erase disk err"};
    }
    if (auto st = ValidateDeviceName(slot_); !st) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(st.error(), std::string(step.returned)))};
    }
    auto st = RunStep(ctx, env_, step);
    if (!st) result.status = kFailed;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return name_; }

 private:
  SubTaskEnv env_;
  std::string_view name_;
  std::string slot_;
};

class RepairCache final : public SubTask {
 public:
  RepairCache(SubTaskEnv env, std::string pool_id, std::string slot)
      : env_(std::move(env)), pool_id_(std::move(pool_id)), slot_(std::move(slot)) {}

  Outcome Execute(const pellix::Context& ctx, const SubTaskResult&, const EventBus&) override {
    CacheStepResult result{.kind = std::string(subtask_name::kRepairCache), .pool_id = pool_id_, .status = kOk};
    if (auto st = ValidateDeviceName(slot_); !st) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(st.error(), "repair cache"))};
    }
    auto st = RunStep(ctx, env_, {"tavstackctl", {"repair-cache", "--cache_disk", slot_}, "repair cache err", "repair cache"});
    if (!st) result.status = kFailed;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return subtask_name::kRepairCache; }

 private:
  SubTaskEnv env_;
  std::string pool_id_, slot_;
};

class RemoveCache final : public SubTask {
 public:
  RemoveCache(SubTaskEnv env, std::string pool_id, std::string volume, bool formatting)
      : env_(std::move(env)), pool_id_(std::move(pool_id)), volume_(std::move(volume)), formatting_(formatting) {}

  Outcome Execute(const pellix::Context& ctx, const SubTaskResult&, const EventBus& bus) override {
    bus.Publish(formatting_ ? events::kInternalCacheFormatting : events::kInternalCacheRemoving,
                PoolStepInternalEvent{.pool_id = pool_id_, .timestamp = NowMicros()});
    CacheStepResult result{.kind = std::string(subtask_name::kRemoveCache), .pool_id = pool_id_, .status = kOk};
    if (auto st = ValidateSpaceDevice(volume_); !st) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(st.error(), "remove cache"))};
    }
    auto st = RunStep(ctx, env_, {"tavstackctl", {"remove-cache", "--volume", volume_}, "remove cache err", "remove cache"});
    if (!st) result.status = kFailed;
    return {result, std::move(st)};
  }
  std::string_view Name() const override { return subtask_name::kRemoveCache; }

 private:
  SubTaskEnv env_;
  std::string pool_id_, volume_;
  bool formatting_;
};

class CreateCache final : public SubTask {
 public:
  CreateCache(SubTaskEnv env, std::string pool_id, std::string volume, CacheMode mode)
      : env_(std::move(env)), pool_id_(std::move(pool_id)), volume_(std::move(volume)), mode_(std::move(mode)) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult&, const EventBus& bus) override {
    CacheStepResult result{.kind = std::string(subtask_name::kCreateCache), .pool_id = pool_id_, .mode = mode_,
                           .status = kOk};
    CacheAddedInternalEvent added{.pool_id = pool_id_, .mode = mode_, .status = kOk, .timestamp = NowMicros()};
    auto finish = [&](pellix::Status st) -> Outcome {
      Outcome out{result, std::move(st)};
      bus.Publish(events::kInternalCacheAdded, added);
      return out;
    };
    if (auto st = ValidateSpaceDevice(volume_); !st) {
      result.status = added.status = kFailed;
      return finish(pellix::Fail(pellix::Wrap(st.error(), "start command err")));
    }
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    const auto started = NowMicros();
    auto run = RunToolLines(ctx, *env_.tools, "tavstackctl",
                            {"add-cache", "--volume", volume_, "--cache-mode", std::string(ToolCacheMode(mode_))},
                            [&](std::string_view line) {
                              if (line.starts_with("Cache creation initiated")) {
                                bus.Publish(events::kInternalCacheInitializing,
                                            CacheInitializingInternalEvent{.pool_id = pool_id_, .mode = mode_,
                                                                           .timestamp = started});
                              } else if (line.starts_with("cache-disk-init-node:")) {
                                result.slot_ids.push_back(Trim(line.substr(21)));
                              }
                            });
    cancel();
    if (!run.start) {
      result.status = added.status = kFailed;
      return finish(pellix::Fail(pellix::Errorf("start command err: {}", Message(run.start))));
    }
    if (!run.wait) {
      result.status = added.status = kFailed;
      env_.errors->SendError("storage", fmt::format("create cache err: {}", Message(run.wait)));
      return finish(pellix::Fail(pellix::Errorf("create cache, cmd wait: {}", Message(run.wait))));
    }
    return finish(pellix::Ok());
  }
  std::string_view Name() const override { return subtask_name::kCreateCache; }

 private:
  SubTaskEnv env_;
  std::string pool_id_, volume_;
  CacheMode mode_;
};

class ClearCacheDirtyBlock final : public SubTask {
 public:
  ClearCacheDirtyBlock(SubTaskEnv env, std::string pool_id, std::string volume, DirtySizeWatcher watcher)
      : env_(std::move(env)), pool_id_(std::move(pool_id)), volume_(std::move(volume)), watcher_(std::move(watcher)) {}

  Outcome Execute(const pellix::Context& ctx, const SubTaskResult&, const EventBus& bus) override {
    CacheStepResult result{.kind = std::string(subtask_name::kClearCacheDirtyBlock), .pool_id = pool_id_,
                           .status = kOk};
    bus.Publish(events::kInternalCacheDirtyCleaning, PoolStepInternalEvent{.pool_id = pool_id_, .timestamp = NowMicros()});
    const PoolStepInternalEvent finished{.pool_id = pool_id_, .timestamp = NowMicros()};
    auto finish = [&](pellix::Status st) -> Outcome {
      if (!st) result.status = kFailed;
      Outcome out{result, std::move(st)};
      bus.Publish(events::kInternalCacheDirtyCleaningFinished, finished);
      return out;
    };
    if (auto st = ValidateSpaceDevice(volume_); !st) return finish(pellix::Fail(pellix::Wrap(st.error(), "clear cache dirty block")));
    if (auto st = RunStep(ctx, env_,
                          {"tavstackctl",
                           {"change-cache-policy", "--volume", volume_, "--policy", "cleaner"},
                           "clear cache dirty block err",
                           "clear cache dirty block"});
        !st)
      return finish(std::move(st));
    if (auto st = watcher_ ? watcher_() : pellix::Ok(); !st) {
      env_.errors->SendError("storage", fmt::format("clear cache dirty block err: watch dirty size: {}", Message(st)));
      return finish(pellix::Fail(pellix::Wrap(st.error(), "clear cache dirty block: watch dirty size")));
    }
    return finish(pellix::Ok());
  }
  std::string_view Name() const override { return subtask_name::kClearCacheDirtyBlock; }

 private:
  SubTaskEnv env_;
  std::string pool_id_, volume_;
  DirtySizeWatcher watcher_;
};

class Scrub final : public SubTask {
 public:
  Scrub(SubTaskEnv env, ScrubAction action, std::string pool_id, std::vector<std::string> devices)
      : env_(std::move(env)), action_(action), pool_id_(std::move(pool_id)), devices_(std::move(devices)) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult&, const EventBus& bus) override {
    ScrubStepResult result{.kind = std::string(Name()), .status = kOk};
    const std::string verb(Verb());
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    for (const auto& device : devices_) {
      pellix::Status st = ValidateDeviceName(device);
      std::string text;
      if (st) {
        auto out = env_.tools->Combined(ctx, env_.tools->Sudo("tavstackctl", {verb, "--volume", device}));
        st = out.status;
        text = out.text;
      }
      if (!st) {
        cancel();
        result.status = kFailed;
        return {result, pellix::Fail(pellix::Errorf("{} {}: {}, {}", verb, device, Message(st), text))};
      }
    }
    cancel();
    if (action_ == ScrubAction::kResume)
      bus.Publish(events::kInternalScrubResuming, PoolStepInternalEvent{.pool_id = pool_id_, .timestamp = NowMicros()});
    return {result, pellix::Ok()};
  }
  std::string_view Name() const override {
    switch (action_) {
      case ScrubAction::kStart: return subtask_name::kScrubStart;
      case ScrubAction::kPause: return subtask_name::kScrubPause;
      case ScrubAction::kResume: return subtask_name::kScrubResume;
      case ScrubAction::kStop: break;
    }
    return subtask_name::kScrubStop;
  }

 private:
  std::string_view Verb() const {
    switch (action_) {
      case ScrubAction::kStart: return "scrub-start";
      case ScrubAction::kPause: return "scrub-pause";
      case ScrubAction::kResume: return "scrub-resume";
      case ScrubAction::kStop: break;
    }
    return "scrub-stop";
  }
  SubTaskEnv env_;
  ScrubAction action_;
  std::string pool_id_;
  std::vector<std::string> devices_;
};

}  // namespace

std::string_view ToolCacheMode(const CacheMode& mode) {
  return mode == cache_mode::kReadWrite ? "writeback" : "writethrough";
}

pellix::Status WatchCacheDirtySize(const DirtyWatch& watch) {
  std::chrono::nanoseconds waited{0};
  int zeros = 0;
  while (zeros < 5) {
    if (watch.read() == 0) {
      ++zeros;
      continue;
    }
    if (waited >= watch.bound)
      return pellix::Fail(pellix::Errorf("cache still holds dirty data after {}s",
                                         std::chrono::duration_cast<std::chrono::seconds>(watch.bound).count()));
    if (!watch.sleep(watch.interval)) return pellix::Fail(pellix::Error("context canceled"));
    waited += watch.interval;
  }
  return pellix::Ok();
}

SubTaskPtr NewAssignHotSpare(SubTaskEnv env, std::string slot_id) {
  return std::make_shared<DiskStep>(std::move(env), subtask_name::kAssignHotSpare, std::move(slot_id));
}
SubTaskPtr NewRemoveHotSpare(SubTaskEnv env, std::string slot_id) {
  return std::make_shared<DiskStep>(std::move(env), subtask_name::kRemoveHotSpare, std::move(slot_id));
}
SubTaskPtr NewEraseDisk(SubTaskEnv env, std::string slot_id) {
  return std::make_shared<DiskStep>(std::move(env), subtask_name::kEraseDisk, std::move(slot_id));
}
SubTaskPtr NewCreateCache(SubTaskEnv env, std::string pool_id, std::string volume, CacheMode mode) {
  return std::make_shared<CreateCache>(std::move(env), std::move(pool_id), std::move(volume), std::move(mode));
}
SubTaskPtr NewRepairCache(SubTaskEnv env, std::string pool_id, std::string slot_id) {
  return std::make_shared<RepairCache>(std::move(env), std::move(pool_id), std::move(slot_id));
}
SubTaskPtr NewRemoveCache(SubTaskEnv env, std::string pool_id, std::string volume, bool formatting) {
  return std::make_shared<RemoveCache>(std::move(env), std::move(pool_id), std::move(volume), formatting);
}
SubTaskPtr NewClearCacheDirtyBlock(SubTaskEnv env, std::string pool_id, std::string volume, DirtySizeWatcher watcher) {
  return std::make_shared<ClearCacheDirtyBlock>(std::move(env), std::move(pool_id), std::move(volume),
                                                std::move(watcher));
}
SubTaskPtr NewScrub(SubTaskEnv env, ScrubAction action, std::string pool_id, std::vector<std::string> devices) {
  return std::make_shared<Scrub>(std::move(env), action, std::move(pool_id), std::move(devices));
}

}  // namespace tavix::pkg::storage::lvm
