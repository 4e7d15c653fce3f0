// Deleting users: the personal drive goes to the pool's trash of removed users' drives,
// the rows go (share links handed to the console owner or deleted), then the SMB
// administrator right and the account; finished steps are undone newest first.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/userservice.h"
#include "internal/utils/version_suffix.h"
#include "internal/xattr/xattr.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "internal/userservice/undo.h"
#include "pkg/osext/owner.h"
#include "pkg/rollback/rollback.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;

namespace {

// Removes a user through DeleteUser, which runs the steps below in a fixed order and gathers an
// UndoFn from them. MoveUserDriveToTrash renames the drive and rewrites its profile row to
// describe the trashed folder, using Base to get the folder name; DeleteDBUser therefore deletes
// the profile just for users without a drive. Up to undo.Done() an error ends the deletion, and
// after it the remaining work reports problems to the log. Share links are the exception to
// undoing: once handed over or deleted, they aren't brought back by the undo functions.
std::string Base(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}


}  // namespace

// Needs a loaded storage profile; actor may be null. The user is taken by value since its name may
// be filled in below, and the hooks, events and background task work from this copy.
pellix::Status UserService::DeleteUser(const User* actor, User user, const DeleteOptions& options) {
  if (!user.applied_policy) return pellix::Failf("user's storage profile cannot be nil");
  // Checked before anything moves: a manager cannot go while there is no owner to take
  // their links, and their drive is not sent to the trash and back meanwhile.
  if (const Uuid owner = d_.console_owner_id ? d_.console_owner_id() : Uuid{}; owner.is_nil()) {
    auto conn = d_.db->Acquire(pellix::Context::Background());
    // This lookup runs just when no console owner is known. A failed connection becomes a failed
    // result, so one check covers both and the deletion stops while nothing has changed.
    auto rows = conn ? tvorm::Pluck<Uuid>(*conn, "SELECT user_id FROM groups_users WHERE user_id = $1 AND group_id = $2",
                                          user.id, model::kManagerGroupID)
                     : pellix::Result<std::vector<Uuid>>(pellix::Fail(conn.error()));
    if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "check manager status for user {}", tvorm::ToString(user.id)));
    if (!rows->empty()) return pellix::Fail(kNoConsoleOwner);
  }
  Undo undo(fmt::format("delete user ({})", tvorm::ToString(user.id)), log_);
  // Done before the hooks run, so that they and the events see the profile's name when the user
  // has none of its own.
  if (user.Name().empty() && !user.applied_policy->name.empty()) user.SetName(user.applied_policy->name, "");
  if (auto st = RunEvery(hooks_.pre_user_delete, user); !st) {
    undo.Done();  // nothing was changed
    return pellix::Fail(pellix::Wrap(st.error(), "pre user delete functions"));
  }
  std::string trashed;
  {
    // The drive goes first, while the rows and the account still exist. If a later step fails, the
    // undo appended here renames it back.
    auto r = DeleteUserDrive(actor, user);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "delete user drive err"));
    trashed = r->first;
    undo.Append(std::move(r->second));
  }
  // The drives whose access lists name the user, read before its role and group rows go:
  // each is rewritten without the login, so a later user of the same login inherits nothing.
  std::vector<Uuid> reached;
  if (user.HasSambaAccess()) {
    if (auto ids = ReachedSharedDriveIDs(user.id); ids) {
      reached = std::move(*ids);
    } else {
      log_->Error("get user ({}) shared drives err: {}", tvorm::ToString(user.id), ids.error());
    }
  }
  {
    auto r = DeleteDBUser(user);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "delete db user err"));
    undo.Append(std::move(*r));
  }
  // The right is removed while the account still exists, and just when the caller asked for it and
  // the user has SMB access.
  if (user.HasSambaAccess() && options.delete_manager_perm) {
    auto r = DeleteSambaAdmin(user.username);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "delete samba admin err"));
    undo.Append(std::move(*r));
  }
  {
    auto r = DeleteTVDCUser(user);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "delete tvdc user err"));
    undo.Append(std::move(*r));
  }
  undo.Done();
  // Scheduled after the rows are deleted, so that access lists rebuilt from the database no longer
  // find the user.
  ScheduleSambaConfig(reached);
  if (options.delete_tavos_user) {
    // The local user is already gone and can't be brought back here, so a failure at the identity
    // service is logged and the deletion still succeeds.
    if (auto st = d_.identity->DeleteUser(user.id); !st) {
      log_->Warn("failed to delete user {} from zulm-go: {}, continuing", tvorm::ToString(user.id), st.error());
    }
  }
  std::optional<User> actor_copy;
  if (actor != nullptr) actor_copy = *actor;
  if (d_.events) {
    // The events are built now, while the caller's actor pointer is valid; the background task
    // holds the finished events and not the pointer.
    auto [legacy, catalogue] = UserDeletedEvents(actor, user, options.delete_manager_perm, *log_);
    Background("user deleted events", [this, legacy = std::move(legacy), catalogue = std::move(catalogue)]() mutable {
      d_.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
    });
  }
  log_->Info("deleted user {} ({}) successfully", user.username, tvorm::ToString(user.id));
  // The task captures a copy of user, since the parameter ends with this call. Errors from these
  // hooks come too late to stop the deletion.
  Background("post user delete hooks", [this, user] {
    if (auto st = RunEvery(hooks_.post_user_delete, user); !st) {
      log_->Error("failed to run post user delete functions: {}", st.error());
    }
  });
  return pellix::Ok();
}

// Skips the move for a user without a personal drive and returns an empty path with an empty undo
// function. Failing to find out whether there is a drive is an error, not a "no".
pellix::Result<std::pair<std::string, UndoFn>> UserService::DeleteUserDrive(const User* actor, const User& user) {
  auto has = user.HasPersonalDrive();
  if (!has) return pellix::Fail(pellix::Wrap(has.error(), "check user's drive err"));
  if (!*has) return std::pair<std::string, UndoFn>{};
  return MoveUserDriveToTrash(actor, user);
}

// Moves the drive, lifts its quota, updates the profile row and then sets owner, mode and mark on
// the folder. It returns the trash path and an undo that renames the drive back.
pellix::Result<std::pair<std::string, UndoFn>> UserService::MoveUserDriveToTrash(const User* actor, const User& user) {
  if (!user.applied_policy) return pellix::Failf("user ({}) applied policy is nil", tvorm::ToString(user.id));
  const auto ctx = pellix::Context::Background();
  // Changes go to a copy of the profile, so the caller's user still describes the drive as it was
  // when DeleteDBUser later asks HasPersonalDrive.
  Policy profile = *user.applied_policy;
  const std::string pool = profile.storage_pool_id;
  // The source folder is named after the username, while the target below is named after the
  // profile, so the two last segments can differ.
  const std::string source = tvpath::NewPersonalDrivePath(pool, user.username)->String();
  // The folder name is the profile's name reduced to one safe segment, made free.
  const std::string target = utils::AddVersionSuffix(tvpath::NewTrashedPersonalDrivePath(pool, profile.name), true);
  const std::string service_dir = tvpath::GetServicePathByStoragePoolID(pool).String();
  {
    // The pool's trash of removed users' drives, made when missing, without following links.
    auto root = pellix::fileio::OpenRoot(service_dir);
    if (!root) return pellix::Fail(pellix::Wrap(root.error(), "move user's personal drive to trashcan err"));
    const std::string trash_dir = tvpath::GetServicePathUserTrashcanDir(pool);
    // The path must be relative to the opened root. With service_dir "/pool/svc" (9 characters)
    // and trash_dir "/pool/svc/trash", substr(10) leaves "trash"; this relies on trash_dir lying
    // inside service_dir.
    if (auto made = pellix::fileio::MkdirAllBeneath(root->get(), trash_dir.substr(service_dir.size() + 1), 0770); !made) {
      return pellix::Fail(pellix::Wrap(made.error(), "move user's personal drive to trashcan err"));
    }
  }
  if (auto st = d_.tvdc->DriveMoveToTrash(ctx, source, target, {cl::WithDeferredDeletion()}); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "move user's personal drive to trashcan err"));
  }
  // The limit is read before it is lifted on the next step, because the undo needs it. It is read
  // at the target path, where the drive now lives; a drive without a quota gives 0.
  auto quota = d_.tvdc->DriveQuotaGet(ctx, target, {});
  if (!quota) return pellix::Fail(pellix::Wrap(quota.error(), "failed to get quota on user's personal drive in trashcan"));
  const std::int64_t old_limit = *quota ? (*quota)->limit : 0;
  if (auto st = d_.tvdc->DriveQuotaSet(ctx, target, "none"); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "failed to set quota on user's personal drive in trashcan"));
  }
  // The profile takes the trashed folder's final name, including any suffix added to make it free,
  // so the row and the folder can be matched.
  profile.name = Base(target);
  profile.enable = false;
  profile.quota = -1;
  {
    auto conn = d_.db->Acquire(ctx);
    // The row is matched on id and the listed columns are updated. The drive has already moved, so
    // a failed save is a warning and the deletion goes on.
    pellix::Status saved = conn ? tvorm::Upsert(*conn, model::PolicyTable(), profile, {"id"},
                                                {"updated_at", "name", "quota", "storage_pool_id", "enable", "type"})
                                : pellix::Status(pellix::Fail(conn.error()));
    if (!saved) log_->Warn("update storage profile err: {}", saved.error());
  }
  // Owner, mode and the deleted-by mark are set through a descriptor of the folder, opened
  // beneath the service folder without following links.
  auto root = pellix::fileio::OpenRoot(service_dir);
  // The same prefix cut as above gives a path relative to root. If root could not be opened, its
  // error is carried into folder, so the single check below covers both.
  pellix::Result<pellix::fileio::UniqueFd> folder =
      root ? pellix::fileio::OpenDirBeneath(root->get(), target.substr(service_dir.size() + 1), pellix::fileio::Links::kNone)
           : pellix::Result<pellix::fileio::UniqueFd>(pellix::Fail(root.error()));
  if (!folder) return pellix::Fail(pellix::Wrap(folder.error(), "failed to change dir permission"));
  const auto owner = static_cast<uid_t>(d_.tvdc_settings.drive_user_id);
  // The drive user's id serves as both uid and gid. A failed owner change is logged, but a failed
  // mode change below ends the step.
  if (fchown(folder->get(), owner, static_cast<gid_t>(owner)) != 0) {
    log_->Warn("change {} owner err: {}", target, std::strerror(errno));
  }
  // 0770 gives the owner and group full access and others none.
  if (fchmod(folder->get(), 0770) != 0) return pellix::Failf("failed to change dir permission: {}", std::strerror(errno));
  // Without an actor no mark is set. If the actor's system id can't be found, the attribute is
  // still written, with an empty value.
  if (actor != nullptr) {
    std::string uid;
    if (auto id = osext::GetUserID(actor->username)) {
      uid = std::move(*id);
    } else {
      log_->Warn("get admin id by username ({}) err: {}", actor->username, id.error());
    }
    if (auto st = xattr::SetFd(folder->get(), "user.tavix-drive.delete.by", uid); !st) {
      log_->Warn("set attribute ({}) to trash ({}) err: {}", "user.tavix-drive.delete.by", target, st.error());
    }
  }
  // The rename must come first, because the old limit is then set through the source path, which
  // exists again just after the rename.
  UndoFn restore = [this, source, target, old_limit]() -> pellix::Status {
    const auto ctx = pellix::Context::Background();
    if (auto st = d_.tvdc->DriveRename(ctx, target, source); !st) return pellix::Fail(pellix::Wrap(st.error(), "restore drive err"));
    if (auto st = d_.tvdc->DriveQuotaSet(ctx, source, std::to_string(old_limit)); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "failed to set quota on user's personal drive"));
    }
    return pellix::Ok();
  };
  return std::pair<std::string, UndoFn>{target, std::move(restore)};
}

// Deletes the user's rows and settles its share links. Copies of the relation rows are taken first
// for the undo; if one can't be read, the deletion continues and the undo has fewer rows to put
// back.
pellix::Result<UndoFn> UserService::DeleteDBUser(const User& user) {
  const auto ctx = pellix::Context::Background();
  // Copies of the relation rows, for the undo.
  std::vector<model::SharedDrivesUsersRoles> roles;
  std::vector<model::GroupsUsers> groups;
  std::vector<model::PoliciesUsers> policies;
  if (auto conn = d_.db->Acquire(ctx); conn) {
    if (auto r = tvorm::Find(*conn, model::SharedDrivesUsersRolesTable(), "WHERE user_id = $1", user.id); r) {
      roles = std::move(*r);
    } else {
      log_->Warn("backup shared user role relations err: {}", r.error());
    }
    if (auto r = tvorm::Find(*conn, model::GroupsUsersTable(), "WHERE user_id = $1", user.id); r) {
      groups = std::move(*r);
    } else {
      log_->Warn("backup group user relations err: {}", r.error());
    }
    if (auto r = tvorm::Find(*conn, model::PoliciesUsersTable(), "WHERE user_id = $1", user.id); r) {
      policies = std::move(*r);
    } else {
      log_->Warn("backup policy user relations err: {}", r.error());
    }
  }
  // The owner is asked for again, since DeleteUser's early check lies before the hooks and the
  // drive move. A manager without an owner to take the links is refused here too.
  const Uuid owner = d_.console_owner_id ? d_.console_owner_id() : Uuid{};
  std::vector<Uuid> manager_rows;
  {
    auto conn = d_.db->Acquire(ctx);
    auto rows = conn ? tvorm::Pluck<Uuid>(*conn, "SELECT user_id FROM groups_users WHERE user_id = $1 AND group_id = $2",
                                          user.id, model::kManagerGroupID)
                     : pellix::Result<std::vector<Uuid>>(pellix::Fail(conn.error()));
    if (!rows) return pellix::Fail(pellix::Wrapf(rows.error(), "check manager status for user {}", tvorm::ToString(user.id)));
    manager_rows = std::move(*rows);
  }
  const bool is_manager = !manager_rows.empty();
  if (is_manager && owner.is_nil()) return pellix::Fail(kNoConsoleOwner);
  // Links of a user who isn't a manager are deleted through a callback before the transaction
  // opens. A later rollback doesn't cover them, which is why the undo logs that they are lost.
  if (!is_manager) {
    if (!d_.delete_share_links) return pellix::Failf("file sharing deleter not configured");
    if (auto st = d_.delete_share_links(user.id); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete file sharings by creator"));
  }
  auto has_drive = user.HasPersonalDrive();
  std::int64_t transferred = 0;
  bool profile_deleted = false;
  auto st = d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    if (is_manager) {
      // Handing over a manager's links shares the transaction with the deletes: if a delete fails,
      // the links stay with the user. Exec's result is the number of links moved.
      auto moved = tvorm::Exec(tx, "UPDATE file_sharings SET created_by = $1, updated_at = now() WHERE created_by = $2", owner,
                               user.id);
      if (!moved) return pellix::Fail(pellix::Wrap(moved.error(), "transfer file sharings to console owner"));
      transferred = *moved;
    }
    // The relation rows go with the user: the schema does not cascade them.
    for (std::string_view sql : {"DELETE FROM groups_users WHERE user_id = $1", "DELETE FROM policies_users WHERE user_id = $1",
                                 "DELETE FROM shared_drives_users_roles WHERE user_id = $1", "DELETE FROM users WHERE id = $1"}) {
      PX_TRY(tvorm::Exec(tx, sql, user.id));
    }
    // An error from the earlier drive check is returned inside the transaction, so the deletes
    // above are rolled back as well.
    if (!has_drive) return pellix::Fail(pellix::Wrap(has_drive.error(), "check user drive err"));
    if (!*has_drive) {
      // A user with a drive keeps the profile row, because it now describes the folder in the
      // trash. profile_deleted tells the undo whether there is a profile to restore.
      PX_TRY(tvorm::Exec(tx, "DELETE FROM policies WHERE id = $1", user.applied_policy->id));
      profile_deleted = true;
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "delete user in db err"));
  if (transferred > 0) {
    log_->Info("transferred {} file sharings from user {} to console owner", transferred, tvorm::ToString(user.id));
  }
  log_->Debug("deleted database user successfully");
  // The undo owns this copy and the saved relation rows, so it doesn't rely on the caller's user.
  User row = user;
  return UndoFn([this, row, profile_deleted, roles, groups, policies, transferred, is_manager]() mutable -> pellix::Status {
    auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
      // The user row goes in first, followed by the profile if it was deleted, and then the
      // relation rows that refer to the user. One transaction makes the restore complete or
      // absent.
      if (auto ins = tvorm::Insert(tx, model::UserTable(), row); !ins) return pellix::Fail(pellix::Wrap(ins.error(), "create db user err"));
      if (profile_deleted && row.applied_policy) {
        Policy p = *row.applied_policy;
        if (auto ins = tvorm::Upsert(tx, model::PolicyTable(), p, {"id"}, {}); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "create db user policy err"));
        }
      }
      for (auto& r : policies) {
        if (auto ins = tvorm::Insert(tx, model::PoliciesUsersTable(), r); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "create policy user relations err"));
        }
      }
      for (auto& r : groups) {
        if (auto ins = tvorm::Insert(tx, model::GroupsUsersTable(), r); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "create group user relations err"));
        }
      }
      for (auto& r : roles) {
        if (auto ins = tvorm::Insert(tx, model::SharedDrivesUsersRolesTable(), r); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "create shared user role relations err"));
        }
      }
      return pellix::Ok();
    });
    if (!st) return st;
    // With 3 links handed over, the undo restores the rows and warns that those 3 stay with the
    // console owner; a manager who had no links gets no warning.
    if (transferred > 0) {
      log_->Warn("rolled back database user, but {} file sharings remain transferred to console owner and cannot be restored",
                 transferred);
    } else if (!is_manager) {
      log_->Warn("rolled back database user, but file sharings were already deleted and their tokens revoked and cannot be restored");
    }
    log_->Debug("rolled back database user successfully");
    return pellix::Ok();
  });
}

// The reverse of CreateSambaAdmin: withdraws the right and returns an undo that grants it again.
pellix::Result<UndoFn> UserService::DeleteSambaAdmin(const std::string& username) {
  PX_TRY(d_.tvdc->SambaAdminDel(pellix::Context::Background(), username));
  return UndoFn([this, username]() -> pellix::Status {
    if (auto st = d_.tvdc->SambaAdminAdd(pellix::Context::Background(), username); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "add back samba admin failed"));
    }
    log_->Debug("add back samba admin successfully");
    return pellix::Ok();
  });
}

// Turns off SMB access and deletes the account. A failed SambaUserOff is logged and UserDel still
// runs; it is UserDel that decides whether the step succeeded.
pellix::Result<UndoFn> UserService::DeleteTVDCUser(const User& user) {
  const auto ctx = pellix::Context::Background();
  // A deactivated user skips the switch-off and goes straight to UserDel.
  if (user.HasSambaAccess() && user.status != model::kUserStatusDeactivated) {
    if (auto st = d_.tvdc->SambaUserOff(ctx, user.username); !st) log_->Error("tvdc samba user off err: {}", st.error());
  }
  if (auto st = d_.tvdc->UserDel(ctx, user.username); !st) return pellix::Fail(pellix::Wrap(st.error(), "tvdc user del err"));
  // Creates the account again from the copied user, with the password held there if it has SMB
  // access. A failure is logged and Ok is returned, as in the undo of CreateTVDCUser.
  return UndoFn([this, user]() -> pellix::Status {
    const auto ctx = pellix::Context::Background();
    cl::OptionList opts;
    if (std::string root = RootPath(user); !root.empty()) opts.push_back(cl::WithRootPath(root));
    pellix::Status st;
    if (user.HasSambaAccess()) {
      auto has = user.HasPersonalDrive();
      if (!has) {
        st = pellix::Fail(pellix::Wrap(has.error(), "check user drive err"));
      } else if (auto c = d_.tvdc->CreateLocalUser(ctx, user.username, user.password, *has, opts); !c) {
        st = pellix::Fail(pellix::Wrap(c.error(), "tvdc create local user err"));
      }
    } else if (auto c = d_.tvdc->CreateQXUser(ctx, user.username, opts); !c) {
      st = pellix::Fail(pellix::Wrap(c.error(), "tvdc create qx user err"));
    }
    if (!st) {
      log_->Error("failed to roll back tvdc user deletion: {}", st.error());
    } else {
      log_->Info("rolled back tvdc user deletion successfully");
    }
    return pellix::Ok();
  });
}

}  // namespace tavix::userservice
