// Backup tasks paused towards the cloud storage, with the reason of each (a payment that
// failed, a transfer of the console's ownership, ...): one entry of the key-value store,
// "xqs_backup_paused_tasks", holding two maps from task id to reason, one for remote
// backup tasks and one for the other backup kinds. A paused task does not run on its
// schedule and refuses manual starts until it is taken off the map.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

using model::Uuid;

inline constexpr std::string_view kPausedTasksKey = "xqs_backup_paused_tasks";

struct PausedTasks {
  std::map<std::string, std::string> remote_backup;  // task id -> reason
  std::map<std::string, std::string> m365_backup;
  bool operator==(const PausedTasks&) const = default;
};

// The stored maps; both empty when nothing was ever paused.
[[nodiscard]] pellix::Result<PausedTasks> LoadPausedTasks(const pellix::Context& ctx,
                                                          const std::shared_ptr<pellix::database::Service>& db);

// Adds the tasks with that reason (an id already paused takes the new reason). The read
// and the write are one step for the whole process: two pauses at once lose neither.
[[nodiscard]] pellix::Status PauseTasks(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                        const std::string& reason, const std::vector<Uuid>& remote_backup_ids,
                                        const std::vector<Uuid>& other_ids);

// Takes the tasks off the maps (ids not on them are ignored), in the same one step.
[[nodiscard]] pellix::Status ResumeTasks(const pellix::Context& ctx, const std::shared_ptr<pellix::database::Service>& db,
                                         const std::vector<Uuid>& remote_backup_ids, const std::vector<Uuid>& other_ids);

}  // namespace tavix::xqsbackup
