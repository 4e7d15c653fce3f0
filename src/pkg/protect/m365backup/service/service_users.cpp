// The users of a task's tenant with their backup states in the task, and the error lists
// of user backups that completed with failed items: their public names and the files
// behind them.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_internal.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::service {

namespace fs = std::filesystem;

// Answers two kinds of question from a task's own database, which is reached by opening the task
// through manager_. An error list is looked up by turning its public name into a task, entity and
// service, then reading the file path from the backup state, so the caller never supplies a file
// path. The user listing joins all users with all states in memory. Each failed step is wrapped
// with the name of that step.
pellix::Result<ErrorListRef> Service::ParseErrorListPath(std::string_view path) {
  return service::ParseErrorListPath(path);
}

pellix::Result<UserBackupErrorFile> Service::GetErrorListByPath(const pellix::Context&, std::string_view path) {
  PX_ASSIGN_OR_RETURN(auto ref, ParseErrorListPath(path));
  auto task = manager_->OpenTask(ref.task_id);
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get active task"));
  auto state = (*task)->DB().GetUserBackupState(ref.entity_id, ref.service);
  if (!state) return pellix::Fail(pellix::Wrap(std::move(state).error(), "get backup state"));
  // Only a successful backup with failed items and a recorded file has a list; all other states
  // give the same not-found error.
  if (state->status != Status::kSucceeded || state->error_count <= 0 || state->error_file_path.empty()) {
    return pellix::Fail(kErrErrorListNotFound);
  }
  const fs::path cleaned = fs::path(state->error_file_path).lexically_normal();
  // The comparison is on path text alone. With base /p/t, a stored /p/t/../x becomes /p/x and then
  // ../x, which is refused; an empty result means that no relative path exists.
  const fs::path relative = cleaned.lexically_relative((*task)->BasePath().lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    return pellix::Fail(
        pellix::Error(pellix::Kind::kPermission, fmt::format("error file path \"{}\" outside task base", cleaned.string())));
  }
  auto user = (*task)->DB().GetUser(ref.entity_id);
  if (!user) return pellix::Fail(pellix::Wrap(std::move(user).error(), "get user"));
  return UserBackupErrorFile{.file_path = cleaned.string(),
                             .user_name = user->display_name,
                             .completed_at = state->last_backup_time.value_or(tvorm::kZeroTime)};
}

pellix::Result<TaskUsersData> Service::GetTaskUsersWithStates(const pellix::Context&, std::string_view task_id) {
  auto record = store_->GetTask(task_id);
  if (!record) return pellix::Fail(pellix::Wrap(std::move(record).error(), "get task config"));
  auto task = manager_->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get active task"));
  auto users = (*task)->DB().GetAllUsers();
  if (!users) return pellix::Fail(pellix::Wrap(std::move(users).error(), "get users"));
  // One read of the task's states for all its users, not one per user.
  auto states = (*task)->DB().GetAllBackupStates();
  if (!states) return pellix::Fail(pellix::Wrap(std::move(states).error(), "get backup states"));
  std::map<std::string, std::vector<BackupState>, std::less<>> by_user;
  for (auto& s : *states) {
    // States of other entity types are dropped, as they have no user to be listed under.
    if (s.entity_type == EntityType::kUser) by_user[s.entity_id].push_back(std::move(s));
  }
  TaskUsersData out;
  out.users.reserve(users->size());
  for (auto& user : *users) {
    std::vector<BackupState> mine;
    // A user without states stays in the result with an empty list. The lookup must come before
    // the next line, which moves user and its id away.
    if (auto it = by_user.find(user.user_id); it != by_user.end()) mine = std::move(it->second);
    out.users.push_back({std::move(user), std::move(mine)});
  }
  // The trigger time comes from the main database record, not from the opened task.
  out.next_trigger_time = record->NextTriggerTime();
  return out;
}

}  // namespace tavix::m365backup::service
