// The user service's hook lists. Managers that react to user and personal-drive changes
// append their functions at start-up; the user service calls them at fixed points of its
// operations and never calls those managers by name. The lists are filled before the
// first user change is handled and only read afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/model/group.h"
#include "internal/model/user.h"
#include "pellix/error.h"

namespace tavix::userservice {

using model::Policy;
using model::User;
using model::Uuid;

// An undo step a hook hands back; empty when there is nothing to undo.
using UndoFn = std::function<pellix::Status()>;

using PostUserCreateFn = std::function<pellix::Result<UndoFn>(User user)>;
using PostUserUpdateFn = std::function<pellix::Status(User& user)>;
using PostUserStatusUpdateFn = std::function<pellix::Status(User user)>;
using PostUsernameChangeFn = std::function<pellix::Status(User old_user, const std::string& new_username)>;
using PostPersonalDriveUpdateFn =
    std::function<pellix::Status(const std::string& username, const std::string& storage_pool_id, Policy profile)>;
using PrePersonalDriveDeleteFn =
    std::function<pellix::Status(const std::string& username, const Policy& profile, bool removed_user)>;
using PostPersonalDriveDeleteFn = std::function<pellix::Status(
    const std::string& username, const Policy& profile, bool removed_user, const pellix::Error* deletion_error)>;
using PreUserDeleteFn = std::function<pellix::Status(User user)>;
using PostUserDeleteFn = std::function<pellix::Status(User user)>;
using PostUserGroupsChangeFn = std::function<pellix::Status(const Uuid& user_id, const std::vector<Uuid>& old_groups,
                                                            const std::vector<Uuid>& new_groups)>;
using PostSystemTrashDeleteFn = std::function<pellix::Status(Policy profile)>;
using PostPersonalDriveTransferFn = PostPersonalDriveUpdateFn;

// The functions run around each user change, in the order they were added; the entries of
// the daemon add theirs after the service is made.
// Required: none (each list may be empty: nothing runs at that point).
struct Hooks {
  std::vector<PostUserCreateFn> post_user_create;
  std::vector<PostUserUpdateFn> post_user_update;
  std::vector<PostUserStatusUpdateFn> post_user_status_update;
  std::vector<PostUsernameChangeFn> post_username_change;
  std::vector<PostPersonalDriveUpdateFn> post_personal_drive_update;
  std::vector<PrePersonalDriveDeleteFn> pre_personal_drive_delete;
  std::vector<PostPersonalDriveDeleteFn> post_personal_drive_delete;
  std::vector<PreUserDeleteFn> pre_user_delete;
  std::vector<PostUserDeleteFn> post_user_delete;
  std::vector<PostUserGroupsChangeFn> post_user_groups_change;
  std::vector<PostSystemTrashDeleteFn> post_system_trash_delete;
  std::vector<PostPersonalDriveTransferFn> post_personal_drive_transfer;
};

// Calls every hook of the list with the arguments (each gets its own copy of arguments
// taken by value) and joins the failures; the loop never stops at a failure. Hooks that
// throw count as failed.
template <typename Fn, typename... Args>
[[nodiscard]] pellix::Status RunEvery(const std::vector<Fn>& hooks, const Args&... args) {
  std::vector<pellix::Error> failures;
  for (const auto& hook : hooks) {
    if (!hook) continue;
    try {
      if (auto st = hook(args...); !st) failures.push_back(st.error());
    } catch (const std::exception& e) {
      failures.push_back(pellix::Errorf("hook threw: {}", e.what()));
    }
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

}  // namespace tavix::userservice
