// The subtasks that build, change and delete pools: each runs one command of the storage
// stack tool (tavstackctl) or the storage tool (tavstorage) under sudo, bounded by the
// operation time-out, reads what the tool reports, publishes the internal events the
// backend's callbacks follow and returns its result record (task.h).
//
// Names that reach a tool (slot ids, pool names, devices) are checked before anything runs;
// a tool failure is also handed to the error sink (the analytics' error reports).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/logger/logger.h"
#include "pkg/storage/events.h"
#include "pkg/storage/lvm/task.h"
#include "pkg/storage/tools.h"

namespace tavix::pkg::storage::lvm {

// Where tool failures are reported; the default only logs them.
class ToolErrorSink {
 public:
  virtual ~ToolErrorSink() = default;
  virtual void SendError(std::string_view category, const std::string& text) = 0;
};
[[nodiscard]] std::shared_ptr<ToolErrorSink> LogToolErrors(pellix::logger::LoggerPtr log);

// Required: none (the storage service's own bundle for each sub-task, made from its tools
// and its failure sink; no wiring fills it).
struct SubTaskEnv {
  std::shared_ptr<const Tools> tools;
  std::chrono::nanoseconds operation_timeout = std::chrono::hours(24);
  std::shared_ptr<ToolErrorSink> errors;
};

// A slot list as the tools take it ("1,2,3"); each id a plain name. Fails with
// ErrInvalidName.
[[nodiscard]] pellix::Result<std::string> JoinSlots(const std::vector<std::string>& slot_ids);
// A space's block device: "/dev/" and plain names ("/dev/vg1/lv1"), or a plain name.
[[nodiscard]] pellix::Status ValidateSpaceDevice(std::string_view device);

// What the deploy and extend commands print, one "key: value" per line, read as it comes.
// The value is the rest of the line after the key and its one blank, untrimmed.
struct DeployLines {
  std::string raid_node, raid_uuid, vg_node, volume_node, volume_uuid;
  bool volume_node_seen = false;
};
// Reads one line; true when it was the "volume-node: " line (the volume exists from then on).
bool ReadDeployLine(std::string_view line, DeployLines& out);

// A tool run under sudo whose standard output is read line by line (lines of up to 64 KiB):
// a failure to start is told apart from the tool's own failure (a non-zero exit, a
// signal, the deadline).
struct LineRun {
  pellix::Status start = pellix::Ok();
  pellix::Status wait = pellix::Ok();
};
LineRun RunToolLines(const pellix::Context& ctx, const Tools& tools, std::string_view tool,
                     std::vector<std::string> args, const std::function<void(std::string_view)>& on_line);

SubTaskPtr NewCreatePool(SubTaskEnv env, std::string tmp_pool_id, int pool_number, RaidLevel level,
                         std::vector<std::string> slot_ids);
// pool_id and pool_name empty: the pool being created, taken from the previous result.
SubTaskPtr NewAddRaidGroup(SubTaskEnv env, std::string pool_id, std::string pool_name, RaidLevel level,
                           std::vector<std::string> slot_ids, int target);
SubTaskPtr NewUpdateRaidLevel(SubTaskEnv env, std::string pool_id, RaidLevel level, std::string raid_group_device,
                              int target);
SubTaskPtr NewExpandRaidGroup(SubTaskEnv env, std::string raid_group_device, std::vector<std::string> slot_ids,
                              int target);
SubTaskPtr NewDeletePool(SubTaskEnv env, int pool_number, std::string pool_id, std::string pool_device,
                         bool skip_space_cleanup = false);

}  // namespace tavix::pkg::storage::lvm
