#include "internal/userservice/userservice.h"

#include <map>

#include <fmt/format.h>

#include <boost/algorithm/string/trim.hpp>

#include "internal/strchecker/strchecker.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/executor/executor.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;

struct UserService::Tasks {
  pellix::executor::Pool pool;
  pellix::executor::TaskGroup group;
  explicit Tasks(const pellix::logger::LoggerPtr& log)
      : pool(pellix::executor::PoolOptions{.name = "userService", .workers = 4, .max_queued = 4096, .logger = log}),
        group(pool) {}
};

UserService::UserService(Deps deps)
    : d_((pellix::MustHave(deps.Check()), std::move(deps))),
      log_(d_.log ? d_.log : pellix::logger::Discard()),
      tasks_(std::make_unique<Tasks>(log_)) {
  if (!d_.clock) d_.clock = &pellix::clock::System();
}

UserService::~UserService() { Stop(); }

void UserService::Start() {
  if (d_.lanes == nullptr) return;
  d_.lanes->Register("userService", [this](const userevent::UserChangedEventBody& e) { OnUserChanged(e); });
}

void UserService::Stop() {
  StopSharedDriveChanges();
  if (tasks_) tasks_->group.Stop();
}

void UserService::Background(std::string what, std::function<void()> fn) {
  if (auto st = tasks_->group.Go([fn = std::move(fn)](const pellix::Context&) { fn(); }); !st) {
    log_->Warn("{} not run: {}", what, st.error());
  }
}

const pellix::Context& UserService::TaskContext() const { return tasks_->group.context(); }

pellix::Result<User> UserService::FindUser(const Uuid& id) const {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  return tvorm::First(conn, model::UserTable(), "WHERE id = $1", id);
}

pellix::Result<User> UserService::FindUserByPolicy(const Uuid& policy_id) const {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  return tvorm::First(conn, model::UserTable(), "WHERE applied_policy_id = $1", policy_id);
}

// --- Records of identity users ------------------------------------------------------

std::string UserService::ProfileDisplayName(const TavosUser& t) {
  std::string full = boost::algorithm::trim_copy(t.full_name);
  if (!full.empty()) return model::FitPolicyName(std::move(full));
  if (!t.first_name.empty() || !t.last_name.empty()) {
    return model::FitPolicyName(fmt::format("{} {}", t.first_name, t.last_name));
  }
  return "Tavix User";
}

Policy UserService::TavosUserStoragePolicy(const TavosUser& t) { return model::GenUserPolicy(t.Name(), 0); }

User UserService::GenDBUserFromTavosUser(const TavosUser& t) {
  User u;
  u.id = t.id;
  u.username = t.username;
  u.first_name = t.first_name;
  u.last_name = t.last_name;
  u.status = model::DisplayStatus(t);
  u.group_ids = t.IsAdmin() ? std::vector<Uuid>{model::kManagerGroupID} : std::vector<Uuid>{};
  Policy p = TavosUserStoragePolicy(t);
  u.applied_policy_id = p.id;
  u.applied_policy = std::move(p);
  return u;
}

pellix::Status UserService::FillUserPassword(User& user) const {
  auto cred = d_.identity->GetLocalCred(tvorm::ToString(user.id));
  if (!cred) {
    log_->Warn("user {} local credential error: {}", tvorm::ToString(user.id), cred.error());
    user.password.clear();
    return pellix::Ok();
  }
  user.password = std::move(*cred);
  return pellix::Ok();
}

bool UserService::ValidateUsernamePassword(const std::string& username, const std::string& password) const {
  auto valid = [&](std::string_view kind, const std::string& value) {
    if (!d_.checkers) return !value.empty();
    auto checker = d_.checkers->Get(kind);
    if (!checker || !*checker) return false;
    auto ok = (*checker)->Check(value);
    return ok && *ok;
  };
  return valid("USER_NAME", username) && valid("USER_PASSWORD", password);
}

std::string UserService::RootPath(const User& user) const {
  if (!user.applied_policy || user.applied_policy->storage_pool_id.empty()) return "";
  return tvpath::GetServicePathByStoragePoolID(user.applied_policy->storage_pool_id).String();
}

pellix::Result<std::vector<Uuid>> UserService::ReachedSharedDriveIDs(const Uuid& user_id) const {
  // A user is in a drive's access lists through a role of its own or through a group.
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  return tvorm::Pluck<Uuid>(conn,
                            "SELECT shared_drive_id FROM shared_drives_users_roles WHERE user_id = $1 "
                            "UNION SELECT gdr.drive_id FROM groups_drives_roles gdr "
                            "JOIN groups_users gu ON gu.group_id = gdr.group_id "
                            "WHERE gu.user_id = $1 AND gdr.drive_type IN ('shared', 'usb') ORDER BY 1",
                            user_id);
}

void UserService::ScheduleSambaConfig(const std::vector<Uuid>& drive_ids) {
  if (!d_.schedule_samba_config) return;
  // Every rewrite goes through the scheduler, which folds bursts.
  for (const auto& id : drive_ids) d_.schedule_samba_config(id);
}

void UserService::UpdateSambaConfigOfUserDrives(const Uuid& user_id, bool scheduled) {
  if (!d_.schedule_samba_config) return;
  (void)scheduled;  // every rewrite goes through the scheduler
  auto ids = ReachedSharedDriveIDs(user_id);
  if (!ids) {
    log_->Error("get user ({}) shared drives err: {}", tvorm::ToString(user_id), ids.error());
    return;
  }
  ScheduleSambaConfig(*ids);
}

// --- Changes from the core service and the synchronisation ------------------------------

void UserService::OnUserChanged(const userevent::UserChangedEventBody& event) {
  log_->Debug("on user changed, action: {}, user: {}", event.action, tvorm::ToString(event.user_id));
  if (d_.backup_restore_state && d_.backup_restore_state() == kBackupRestoreInProgress) return;
  const std::string id = tvorm::ToString(event.user_id);
  log_->Info("on user changed, event: {}, user: {}", event.action, id);
  if (event.user_id.is_nil()) {
    log_->Warn("nil user, event: {}", event.action);
    return;
  }

  // The acting user, when the event names one.
  std::optional<User> actor;
  if (std::string actor_id = event.ActorID(); !actor_id.empty() && actor_id != "00000000-0000-0000-0000-000000000000") {
    if (auto aid = tvorm::ParseUuid(actor_id); !aid) {
      log_->Error("find actor user ({}) in db err: {}", actor_id, aid.error());
    } else if (auto local = FindUser(*aid); !local) {
      log_->Error("find actor user ({}) in db err: {}", actor_id, local.error());
    } else if (auto remote = d_.identity->GetUser(actor_id); !remote) {
      log_->Warn("failed to get actor tavos user by id: {}", remote.error());
    } else {
      actor = std::move(*local);
      actor->MergeTavosUser(*remote);
    }
  }

  std::string action = event.action;
  TavosUser tavos_user;
  bool from_identity = false;
  if (auto remote = d_.identity->GetUser(id); remote) {
    tavos_user = std::move(*remote);
    from_identity = true;
  } else {
    if (action != userevent::kActionDelete) log_->Warn("failed to get tavos user by id: {}", remote.error());
    // The event's own record stands in; its "id" is the user's id.
    auto parsed = model::ParseTavosUser(boost::json::value(event.user));
    if (parsed) tavos_user = std::move(*parsed);
    tavos_user.id = event.user_id;
  }
  if (action == userevent::kActionGrantPermission || action == userevent::kActionRevokePermission) return;
  if (action == userevent::kActionAdd && tavos_user.IsMemberTypeDrive()) return;
  if (action.empty()) action = userevent::kActionUpdate;

  auto local = FindUser(event.user_id);
  const bool exists = local.has_value();
  if (!local && !pellix::Is(local.error(), tvorm::kRecordNotFound)) {
    log_->Error("find user in db err: {}", local.error());
    return;
  }
  const std::string actor_part = actor ? fmt::format(", actor ({})", tvorm::ToString(actor->id)) : "";
  const User* actor_ptr = actor ? &*actor : nullptr;
  auto create = [&] {
    CreateOptions o;
    o.schedule_samba_config = true;
    if (auto st = CreateUserFromTavosUser(actor_ptr, tavos_user, o); !st) {
      log_->Error("on user changed, action: {}: create user ({}){} err: {}", action, id, actor_part, st.error());
    }
  };
  if (action == userevent::kActionAdd) {
    if (exists) {
      log_->Error("user had already existed");
      return;
    }
    create();
  } else if (action == userevent::kActionDelete) {
    if (!exists) return;
    DeleteOptions o;
    o.delete_manager_perm = local->IsManager();
    if (auto st = DeleteUser(actor_ptr, *local, o); !st) {
      log_->Error("on user changed, action: {}: delete user ({}){} err: {}", action, id, actor_part, st.error());
    }
  } else if (action == userevent::kActionUpdate) {
    if (exists) {
      // The event's own record lacks scopes and credentials: applying it would strip a
      // manager's role and a user's local credential while the identity service is out
      // of reach. The next synchronisation brings the user in line instead.
      if (!from_identity) {
        log_->Warn("on user changed, action: {}: user ({}) left for the next synchronisation", action, id);
        return;
      }
      if (auto st = UpdateUserFromTavosUser(actor_ptr, *local, tavos_user, true); !st) {
        log_->Error("on user changed, action: {}: update user ({}) err: {}", action, id, st.error());
      }
      return;
    }
    log_->Warn("updated user ({}) not exists", id);
    create();
  }
}

void UserService::SyncUsers() {
  auto remote = zulmgo::helper::GetUserMap(*d_.identity, zulmgo::helper::WithNoCache());
  if (!remote) {
    log_->Error("sync users: get tavos user map err: {}", remote.error());
    return;
  }
  std::vector<User> locals;
  {
    auto conn = d_.db->Acquire(pellix::Context::Background());
    if (!conn) {
      log_->Error("sync users: get users from db err: {}", conn.error());
      return;
    }
    auto found = tvorm::Find(*conn, model::UserTable(), "ORDER BY created_at, id");
    if (!found) {
      log_->Error("sync users: get users from db err: {}", found.error());
      return;
    }
    locals = std::move(*found);
  }
  std::map<Uuid, User*> local_ids;
  for (auto& u : locals) local_ids.emplace(u.id, &u);
  for (const auto& [id, t] : *remote) {
    if (auto it = local_ids.find(id); it != local_ids.end()) {
      User user = *it->second;
      if (auto st = UpdateUserFromTavosUser(nullptr, user, t, false); !st) {
        log_->Error("sync users: update user ({}) err: {}", tvorm::ToString(id), st.error());
      }
      continue;
    }
    if (auto st = CreateUserFromTavosUser(nullptr, t, {}); !st) {
      log_->Error("sync users: create user ({}) err: {}", tvorm::ToString(id), st.error());
    } else {
      log_->Info("sync users: created user ({}) successfully", tvorm::ToString(id));
    }
  }
  for (const auto& u : locals) {
    if (remote->contains(u.id)) continue;
    DeleteOptions o;
    o.delete_manager_perm = u.IsManager();
    if (auto st = DeleteUser(nullptr, u, o); !st && pellix::Is(st.error(), kNoConsoleOwner)) {
      // Waits for an owner, as every cycle until the console has one again.
      log_->Warn("sync users: user ({}) kept until the console has an owner", tvorm::ToString(u.id));
    } else if (!st) {
      log_->Error("sync users: delete user ({}) err: {}", tvorm::ToString(u.id), st.error());
    } else {
      log_->Info("sync users: deleted user ({}) successfully", tvorm::ToString(u.id));
    }
  }
}

}  // namespace tavix::userservice
