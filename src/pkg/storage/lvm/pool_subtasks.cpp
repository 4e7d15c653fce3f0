#include "pkg/storage/lvm/pool_subtasks.h"

#include <fmt/format.h>

#include "pellix/process/process.h"

namespace tavix::pkg::storage::lvm {

namespace {

namespace process = pellix::process;
constexpr std::size_t kMaxLine = 64 * 1024;

Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

const std::string kOk(subtask_status::kSuccessful), kFailed(subtask_status::kFailed);

class LogSink final : public ToolErrorSink {
 public:
  explicit LogSink(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}
  void SendError(std::string_view category, const std::string& text) override {
    log_->Error("analytics error ({}): {}", category, text);
  }

 private:
  pellix::logger::LoggerPtr log_;
};

std::string Message(const pellix::Status& st) { return st ? std::string() : st.error().message(); }

class CreatePool final : public SubTask {
 public:
  CreatePool(SubTaskEnv env, std::string tmp_id, int number, RaidLevel level, std::vector<std::string> slots)
      : env_(std::move(env)), tmp_id_(std::move(tmp_id)), number_(number), level_(std::move(level)),
        slots_(std::move(slots)) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult&, const EventBus& bus) override {
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    CreatePoolResult result{.raid_group_number = 1, .pool_id = tmp_id_, .status = kOk};
    PoolAddedInternalEvent added{.pool_number = number_, .tmp_pool_id = tmp_id_, .timestamp = NowMicros()};
    auto finish = [&](pellix::Status st) -> Outcome {
      cancel();
      bus.Publish(events::kInternalPoolAdded, added);
      return {result, std::move(st)};
    };
    auto disks = JoinSlots(slots_);
    if (!disks) {
      result.status = added.status = kFailed;
      return finish(pellix::Fail(pellix::Wrap(disks.error(), "start command err")));
    }
    PoolInitializedInternalEvent init{.pool_number = number_, .tmp_pool_id = tmp_id_, .timestamp = NowMicros()};
    DeployLines lines;
    auto run = RunToolLines(ctx, *env_.tools, "tavstackctl", {"deploy", "--disks", *disks, "--level", level_},
                          [&](std::string_view line) {
                            if (ReadDeployLine(line, lines)) {
                              init.raid_group_device = lines.raid_node;
                              init.raid_group_id = lines.raid_uuid;
                              init.pool_name = lines.vg_node;
                              init.pool_device = lines.volume_node;
                              bus.Publish(events::kInternalPoolInitialized, init);
                            }
                          });
    added.raid_group_device = lines.raid_node;
    added.raid_group_id = lines.raid_uuid;
    result.pool_name = lines.vg_node;
    if (!lines.volume_uuid.empty()) {
      added.pool_id = lines.volume_uuid;
      result.pool_id = lines.volume_uuid;
    }
    if (!run.start) {
      result.status = added.status = kFailed;
      return finish(pellix::Fail(pellix::Errorf("start command err: {}", Message(run.start))));
    }
    if (!run.wait) {
      result.status = kFailed;
      added.status = std::string(operation_status::kPartiallySuccessful);
      env_.errors->SendError("storage", fmt::format("create pool err: {}", Message(run.wait)));
      return finish(pellix::Fail(pellix::Errorf("wait command err: {}", Message(run.wait))));
    }
    return finish(pellix::Ok());
  }
  std::string_view Name() const override { return subtask_name::kCreatePool; }
  std::optional<int> TargetNumber() const override { return 1; }

 private:
  SubTaskEnv env_;
  std::string tmp_id_;
  int number_;
  RaidLevel level_;
  std::vector<std::string> slots_;
};

class AddRaidGroup final : public SubTask {
 public:
  AddRaidGroup(SubTaskEnv env, std::string pool_id, std::string pool_name, RaidLevel level,
               std::vector<std::string> slots, int target)
      : env_(std::move(env)), pool_id_(std::move(pool_id)), pool_name_(std::move(pool_name)), level_(std::move(level)),
        slots_(std::move(slots)), target_(target) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult& input, const EventBus& bus) override {
    AddRaidGroupResult result{.raid_group_number = target_, .status = kOk};
    std::string id = pool_id_, name = pool_name_;
    if (id.empty()) {
      if (const auto* c = std::get_if<CreatePoolResult>(&input)) {
        id = c->pool_id;
        name = c->pool_name;
      } else if (const auto* a = std::get_if<AddRaidGroupResult>(&input)) {
        id = a->pool_id;
        name = a->pool_name;
      } else {
        result.status = kFailed;
        return {result, pellix::Fail(pellix::Error(std::holds_alternative<std::monostate>(input)
                                                       ? "input is nil"
                                                       : "input type is invalid"))};
      }
    }
    result.pool_id = id;
    result.pool_name = name;
    auto disks = JoinSlots(slots_);
    if (!disks) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(disks.error(), "start command err"))};
    }
    if (auto st = ValidateDeviceName(name); !st) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(st.error(), "start command err"))};
    }
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    RaidGroupAddedInternalEvent ev{.pool_id = id, .status = kOk, .timestamp = NowMicros()};
    DeployLines lines;
    auto run = RunToolLines(ctx, *env_.tools, "tavstackctl",
                          {"extend-pool", "--disks", *disks, "--level", level_, "--pool", name},
                          [&](std::string_view line) { ReadDeployLine(line, lines); });
    cancel();
    if (!run.start) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Errorf("start command err: {}", Message(run.start)))};
    }
    result.raid_group_device = ev.raid_group_device = lines.raid_node;
    result.raid_group_id = ev.raid_group_id = lines.raid_uuid;
    pellix::Status out = pellix::Ok();
    if (!run.wait) {
      result.status = kFailed;
      ev.status = std::string(operation_status::kPartiallySuccessful);
      env_.errors->SendError("storage", fmt::format("add raid group err: {}", Message(run.wait)));
      out = pellix::Fail(pellix::Errorf("wait command err: {}", Message(run.wait)));
    }
    bus.Publish(events::kInternalRaidGroupAdded, ev);
    return {result, std::move(out)};
  }
  std::string_view Name() const override { return subtask_name::kAddRaidGroup; }
  std::optional<int> TargetNumber() const override { return target_; }

 private:
  SubTaskEnv env_;
  std::string pool_id_, pool_name_;
  RaidLevel level_;
  std::vector<std::string> slots_;
  int target_;
};

class UpdateRaidLevel final : public SubTask {
 public:
  UpdateRaidLevel(SubTaskEnv env, std::string pool_id, RaidLevel level, std::string device, int target)
      : env_(std::move(env)), pool_id_(std::move(pool_id)), level_(std::move(level)), device_(std::move(device)),
        target_(target) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult&, const EventBus& bus) override {
    UpdateRaidLevelResult result{.raid_group_number = target_, .status = kOk};
    if (auto st = ValidateDeviceName(device_); !st) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(st.error(), "update raid level err"))};
    }
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    auto out = env_.tools->Combined(
        ctx, env_.tools->Sudo("tavstackctl", {"update-raid", "--level", level_, "--raid", device_}));
    cancel();
    if (!out.status) {
      env_.errors->SendError("storage", fmt::format("update raid level err: {}, {}", Message(out.status), out.text));
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Errorf("update raid level err: {}, {}", Message(out.status), out.text))};
    }
    bus.Publish(events::kInternalRaidGroupLevelUpdated,
                RaidGroupLevelUpdatedInternalEvent{.pool_id = pool_id_, .raid_level = level_, .timestamp = NowMicros()});
    return {result, pellix::Ok()};
  }
  std::string_view Name() const override { return subtask_name::kUpdateRaidLevel; }
  std::optional<int> TargetNumber() const override { return target_; }

 private:
  SubTaskEnv env_;
  std::string pool_id_;
  RaidLevel level_;
  std::string device_;
  int target_;
};

class ExpandRaidGroup final : public SubTask {
 public:
  ExpandRaidGroup(SubTaskEnv env, std::string device, std::vector<std::string> slots, int target)
      : env_(std::move(env)), device_(std::move(device)), slots_(std::move(slots)), target_(target) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult&, const EventBus&) override {
    ExpandRaidGroupResult result{.raid_group_number = target_, .status = kOk};
    auto disks = JoinSlots(slots_);
    pellix::Status valid = disks ? ValidateDeviceName(device_) : pellix::Fail(disks.error());
    if (!valid) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(valid.error(), "expand raid group err"))};
    }
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    auto out = env_.tools->Combined(ctx, env_.tools->Sudo("tavstackctl", {"grow-raid", "--raid", device_, "--disks", *disks}));
    cancel();
    if (!out.status) {
      env_.errors->SendError("storage", fmt::format("expand raid group err: {}, {}", Message(out.status), out.text));
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Errorf("expand raid group err: {}, {}", Message(out.status), out.text))};
    }
    return {result, pellix::Ok()};
  }
  std::string_view Name() const override { return subtask_name::kExpandRaidGroup; }
  std::optional<int> TargetNumber() const override { return target_; }

 private:
  SubTaskEnv env_;
  std::string device_;
  std::vector<std::string> slots_;
  int target_;
};

class DeletePool final : public SubTask {
 public:
  DeletePool(SubTaskEnv env, int number, std::string id, std::string device, bool skip)
      : env_(std::move(env)), number_(number), id_(std::move(id)), device_(std::move(device)), skip_(skip) {}

  Outcome Execute(const pellix::Context& parent, const SubTaskResult&, const EventBus&) override {
    DeletePoolResult result{.status = kOk};
    if (skip_) return {result, pellix::Ok()};
    if (auto st = ValidateSpaceDevice(device_); !st) {
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Wrap(st.error(), "delete pool err"))};
    }
    auto [ctx, cancel] = WithOperationTimeout(parent, env_.operation_timeout);
    auto out = env_.tools->Combined(ctx, env_.tools->Sudo("tavstorage", {"space", "clean", device_}));
    cancel();
    if (!out.status) {
      env_.errors->SendError("storage", fmt::format("delete pool err: {}, {}", Message(out.status), out.text));
      result.status = kFailed;
      return {result, pellix::Fail(pellix::Errorf("delete pool err: {}, {}", Message(out.status), out.text))};
    }
    return {result, pellix::Ok()};
  }
  std::string_view Name() const override { return subtask_name::kDeletePool; }

 private:
  SubTaskEnv env_;
  int number_;
  std::string id_, device_;
  bool skip_;
};

}  // namespace

LineRun RunToolLines(const pellix::Context& ctx, const Tools& tools, std::string_view tool,
                     std::vector<std::string> args, const std::function<void(std::string_view)>& on_line) {
  auto cmd = tools.Sudo(tool, std::move(args));
  if (!cmd) return {.start = pellix::Fail(cmd.error())};
  cmd->output_limit = kMaxLine;
  bool cut = false;  // a line too long ends the reading; later lines are not looked at
  auto st = process::RunLines(ctx, *cmd, [&](std::string_view line) {
    if (cut) return;
    if (line.size() >= kMaxLine) {
      cut = true;
      return;
    }
    on_line(line);
  });
  if (st) return {};
  if (pellix::Is(st.error(), process::kExitFailure) || ctx.Done()) return {.wait = st};
  return {.start = st};
}

std::shared_ptr<ToolErrorSink> LogToolErrors(pellix::logger::LoggerPtr log) {
  return std::make_shared<LogSink>(std::move(log));
}

pellix::Result<std::string> JoinSlots(const std::vector<std::string>& slot_ids) {
  if (slot_ids.empty()) return pellix::Fail(pellix::Error(ErrInvalidName, "no disks given"));
  for (const auto& s : slot_ids) PX_TRY(ValidateDeviceName(s));
  return fmt::format("{}", fmt::join(slot_ids, ","));
}

pellix::Status ValidateSpaceDevice(std::string_view device) {
  std::string_view rest = device;
  if (rest.starts_with("/dev/")) rest.remove_prefix(5);
  if (rest.empty()) return pellix::Fail(pellix::Error(ErrInvalidName, fmt::format("invalid device name {:?}", device)));
  while (true) {
    auto slash = rest.find('/');
    if (auto st = ValidateDeviceName(rest.substr(0, slash)); !st)
      return pellix::Fail(pellix::Error(ErrInvalidName, fmt::format("invalid device name {:?}", device)));
    if (slash == std::string_view::npos) break;
    if (!device.starts_with("/dev/"))
      return pellix::Fail(pellix::Error(ErrInvalidName, fmt::format("invalid device name {:?}", device)));
    rest.remove_prefix(slash + 1);
  }
  return pellix::Ok();
}

bool ReadDeployLine(std::string_view line, DeployLines& out) {
  struct Key {
    std::string_view prefix;
    std::string DeployLines::*field;
  };
  static constexpr Key kKeys[] = {{"raid-node: ", &DeployLines::raid_node},
                                  {"raid-uuid: ", &DeployLines::raid_uuid},
                                  {"vg-node: ", &DeployLines::vg_node},
                                  {"volume-node: ", &DeployLines::volume_node},
                                  {"volume-uuid: ", &DeployLines::volume_uuid}};
  for (const auto& k : kKeys) {
    if (!line.starts_with(k.prefix)) continue;
    out.*k.field = std::string(line.substr(k.prefix.size()));
    if (k.field == &DeployLines::volume_node) {
      out.volume_node_seen = true;
      return true;
    }
    return false;
  }
  return false;
}

SubTaskPtr NewCreatePool(SubTaskEnv env, std::string tmp_pool_id, int pool_number, RaidLevel level,
                         std::vector<std::string> slot_ids) {
  return std::make_shared<CreatePool>(std::move(env), std::move(tmp_pool_id), pool_number, std::move(level),
                                      std::move(slot_ids));
}
SubTaskPtr NewAddRaidGroup(SubTaskEnv env, std::string pool_id, std::string pool_name, RaidLevel level,
                           std::vector<std::string> slot_ids, int target) {
  return std::make_shared<AddRaidGroup>(std::move(env), std::move(pool_id), std::move(pool_name), std::move(level),
                                        std::move(slot_ids), target);
}
SubTaskPtr NewUpdateRaidLevel(SubTaskEnv env, std::string pool_id, RaidLevel level, std::string raid_group_device,
                              int target) {
  return std::make_shared<UpdateRaidLevel>(std::move(env), std::move(pool_id), std::move(level),
                                           std::move(raid_group_device), target);
}
SubTaskPtr NewExpandRaidGroup(SubTaskEnv env, std::string raid_group_device, std::vector<std::string> slot_ids,
                              int target) {
  return std::make_shared<ExpandRaidGroup>(std::move(env), std::move(raid_group_device), std::move(slot_ids), target);
}
SubTaskPtr NewDeletePool(SubTaskEnv env, int pool_number, std::string pool_id, std::string pool_device,
                         bool skip_space_cleanup) {
  return std::make_shared<DeletePool>(std::move(env), pool_number, std::move(pool_id), std::move(pool_device),
                                      skip_space_cleanup);
}

}  // namespace tavix::pkg::storage::lvm
