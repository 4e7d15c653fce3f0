// Updating known users: the update from the identity service (status, manager role,
// local credential, storage profile name, SMB identity and full names, hooks), the
// local credential appearing and disappearing, and status changes. Multi-step changes
// undo their finished steps newest first when a later step fails; the update itself
// runs every step and joins their failures.
#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/undo.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;

namespace {

// Gathers the options that AddLocalCredStep and RemoveLocalCred both pass when an account changes
// its kind, so the two directions hand over the same root path and shadow name. An empty root or
// shadow name adds no option, so the list can come back empty.
cl::OptionList RootAndShadowOpts(const std::string& root, const Uuid& user_id) {
  cl::OptionList opts;
  if (!root.empty()) opts.push_back(cl::WithRootPath(root));
  if (std::string shadow = model::GenShadowUsername(user_id); !shadow.empty()) {
    opts.push_back(cl::WithAdditionalUsernamesForSMBSessionKill({shadow}));
  }
  return opts;
}

}  // namespace

// Compares a stored status with one from the identity service, and the order of the arguments
// matters. Stored "pending" against incoming "active" counts as equal while the password must
// still change, so UpdateUserFromTavosUser starts no status change. With must_change_password
// false the same pair differs and the change goes ahead.
bool UserService::StatusesEqual(std::string_view old_status, std::string_view new_status, bool must_change_password) {
  // A user who must still change its password is "pending" here while the identity
  // service already calls it "active".
  if (new_status == model::kUserStatusActive && must_change_password && old_status == model::kUserStatusPending) return true;
  return old_status == new_status;
}

// --- The update from the identity service ---------------------------------------------

pellix::Status UserService::UpdateUserFromTavosUser(const User* actor, User& user, const TavosUser& tavos_user,
                                                    bool schedule_samba_config) {
  // Each step below adds its error here instead of returning, so a failed status change does not
  // keep the role, credential or name from being brought up to date.
  std::vector<pellix::Error> failures;
  User target = GenDBUserFromTavosUser(tavos_user);

  if (!StatusesEqual(user.status, target.status, user.must_change_password)) {
    // The merge goes into a copy, so the steps further down still compare against the stored
    // values in user. The old status is passed in the options because it is taken from user before
    // the merge. UpdateUserStatus takes its user by value, so user.status here stays as it was.
    User copy = user;
    copy.MergeTavosUser(tavos_user);
    StatusOptions o;
    o.old_status = user.status;
    if (auto st = UpdateUserStatus(actor, std::move(copy), target.status, o); !st) {
      failures.push_back(pellix::Wrap(st.error(), "update user status err"));
    }
  }

  // This runs before the credential steps because a role change writes the new group_ids back into
  // user, and AddLocalCredStep later asks that same user whether it is a manager.
  if (auto changed = SyncManagerRole(user, tavos_user, schedule_samba_config); !changed) {
    failures.push_back(changed.error());
  }

  if (auto st = FillUserPassword(target); !st) failures.push_back(st.error());
  // A system-generated stored username marks a user without a local credential. Four outcomes
  // follow: a real name with a valid pair gets its password set; a real name without one loses its
  // credential, but just when the identity service sends an empty username; a generated name with
  // a valid pair gains a credential unless the name is refused; the remaining combinations change
  // nothing.
  const bool valid = ValidateUsernamePassword(target.username, target.password);
  const bool generated = model::IsSysGenUsername(user.username);
  if (!generated && valid) {
    if (auto st = UpdateUserPassword(user.username, target.password); !st) {
      failures.push_back(pellix::Wrap(st.error(), "update user password err"));
    }
  } else if (!generated && !valid && tavos_user.username.empty()) {
    // An invalid pair alone does not lead here. If the identity service still sends a username,
    // for example with a password that fails validation, the local credential stays.
    if (auto st = RemoveLocalCred(user, schedule_samba_config); !st) {
      failures.push_back(pellix::Wrap(st.error(), "remove local credential err"));
    }
  } else if (generated && valid && !RefuseHeldName(user.id, target.username, "its local credential is not taken up")) {
    if (auto st = AddLocalCredStep(user, target.username, target.password, schedule_samba_config); !st) {
      failures.push_back(pellix::Wrap(st.error(), "add user local credential err"));
    }
  }

  // A user loaded without its profile has no name to compare; the name is left alone.
  if (user.applied_policy && target.applied_policy && user.applied_policy->name != target.applied_policy->name) {
    if (auto st = UpdateUserStorageProfileName(user, target.applied_policy->name); !st) {
      failures.push_back(pellix::Wrap(st.error(), "update user policy name err"));
    } else {
      // The loaded name follows the row only after the write succeeded, so the hooks below see the
      // name that is stored.
      user.applied_policy->name = target.applied_policy->name;
    }
  }

  const auto ctx = pellix::Context::Background();
  if (auto st = EnsureUserSID(ctx, user); !st) failures.push_back(pellix::Wrap(st.error(), "ensure pinned sid err"));
  if (auto st = EnsureUserFullname(ctx, user, tavos_user); !st) {
    failures.push_back(pellix::Wrap(st.error(), "ensure fullname err"));
  }

  // These hooks run in the calling thread, after the other steps, and their failures become part
  // of the result. Empty hooks are skipped, and a std::exception is turned into an error so that
  // the next hook still gets its turn.
  for (const auto& hook : hooks_.post_user_update) {
    if (!hook) continue;
    try {
      if (auto st = hook(user); !st) failures.push_back(pellix::Wrap(st.error(), "post user update hook err"));
    } catch (const std::exception& e) {
      failures.push_back(pellix::Errorf("post user update hook err: hook threw: {}", e.what()));
    }
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

// Writes the row alone. The user is const here, so the caller has to bring applied_policy->name
// into line itself, as UpdateUserFromTavosUser does.
pellix::Status UserService::UpdateUserStorageProfileName(const User& user, const std::string& name) {
  auto conn = d_.db->Acquire(pellix::Context::Background());
  if (!conn) return pellix::Fail(pellix::Wrap(conn.error(), "update db err"));
  if (auto r = tvorm::Exec(*conn, "UPDATE policies SET name = $1, updated_at = now() WHERE id = $2", name,
                           user.applied_policy_id);
      !r) {
    return pellix::Fail(pellix::Wrap(r.error(), "update db err"));
  }
  log_->Info("updated user ({}) storage profile name successfully", tvorm::ToString(user.id));
  return pellix::Ok();
}

pellix::Status UserService::UpdateUserPassword(const std::string& username, const std::string& password) {
  if (auto st = d_.tvdc->UserPasswd(pellix::Context::Background(), username, password); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "tvdc update password err"));
  }
  log_->Info("updated user ({}) password successfully", username);
  return pellix::Ok();
}

// --- Manager role -----------------------------------------------------------------------

pellix::Result<bool> UserService::ReconcileManagerRole(const TavosUser& tavos_user) {
  // The user is loaded afresh by the identity service's id, so the caller needs no user of its
  // own. The result is true if the role was changed and false if it already matched or could not
  // be checked.
  auto user = FindUser(tavos_user.id);
  if (!user) return pellix::Fail(pellix::Wrap(user.error(), "find user in db err"));
  return SyncManagerRole(*user, tavos_user, false);
}

// Reads the membership row from the database instead of trusting user.group_ids. With is_manager
// true and a count of 0 the answer is true; with a count of 1 it is false.
bool UserService::IsRoleChanged(bool is_manager, const User& user) const {
  auto conn = d_.db->Acquire(pellix::Context::Background());
  // A failed connection is put into the same result type as a failed query, so the one check below
  // handles both.
  pellix::Result<std::vector<std::int64_t>> rows =
      conn ? tvorm::Pluck<std::int64_t>(*conn, "SELECT count(*) FROM groups_users WHERE group_id = $1 AND user_id = $2",
                                        model::kManagerGroupID, user.id)
           : pellix::Result<std::vector<std::int64_t>>(pellix::Fail(conn.error()));
  if (!rows || rows->empty()) {
    log_->Error("failed to check manager status for user {}: {}", tvorm::ToString(user.id),
                rows ? pellix::Errorf("no answer") : rows.error());
    // Unknown is treated as unchanged: after a database error SyncManagerRole neither grants nor
    // withdraws the role, and the log is the sole trace.
    return false;
  }
  return is_manager != ((*rows)[0] > 0);
}

pellix::Result<bool> UserService::SyncManagerRole(User& user, const TavosUser& tavos_user, bool schedule_samba_config) {
  const bool is_manager = tavos_user.IsAdmin();
  if (!IsRoleChanged(is_manager, user)) return false;
  if (auto st = UpdateUserPermissions(user, is_manager, schedule_samba_config); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "update user permission err"));
  }
  // Reached only after a real change of role that was stored, so repeated updates with the same
  // role do not patch the setting again.
  PatchAlarmDefaultSetting(tavos_user.id);
  return true;
}

void UserService::PatchAlarmDefaultSetting(const Uuid& user_id) {
  if (!d_.patch_alarm_default_setting) return;
  // The id is captured as a string of its own because the job may run after the caller's arguments
  // are gone. A failure is logged and does not affect the role change.
  Background("alarm default setting", [this, id = tvorm::ToString(user_id)] {
    if (auto st = d_.patch_alarm_default_setting(id); !st) {
      log_->Error("Patch user({}) alarm default setting failed: {}", id, st.error());
    }
  });
}

// Changes the Samba admin first and the group rows second, since the Samba step hands back an undo
// that can be called if the database write fails. On success user.group_ids holds the new
// membership; on failure it is untouched.
pellix::Status UserService::UpdateUserPermissions(User& user, bool manager, bool schedule_samba_config) {
  UndoFn undo;
  if (user.HasSambaAccess()) {
    pellix::Result<UndoFn> r = pellix::Result<UndoFn>(UndoFn{});
    if (manager) {
      UpdateSambaConfigOfUserDrives(user.id, schedule_samba_config);
      r = CreateSambaAdmin(user.username);
    } else {
      r = DeleteSambaAdmin(user.username);
    }
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "update samba admin err"));
    undo = std::move(*r);
  }
  // The complete list is built, not just the manager entry, because UpdateUserGroups replaces all
  // of the user's memberships with what it is given.
  std::vector<Uuid> groups = user.group_ids.value_or(std::vector<Uuid>{});
  auto it = std::find(groups.begin(), groups.end(), model::kManagerGroupID);
  if (manager) {
    // One membership row per group: an id already present is not added again.
    if (it == groups.end()) groups.push_back(model::kManagerGroupID);
  } else if (it != groups.end()) {
    groups.erase(it);
  }
  if (auto st = UpdateUserGroups(groups, user.id); !st) {
    // The undo is empty for a user without Samba access, and calling an empty function would
    // throw. If the undo itself fails, that is logged and the caller still gets the database error
    // that started it.
    if (undo) {
      if (auto u = undo(); !u) log_->Error("undo samba admin change of user {}: {}", tvorm::ToString(user.id), u.error());
    }
    return pellix::Fail(pellix::Wrap(st.error(), "update user groups err"));
  }
  user.group_ids = std::move(groups);
  // The copy is taken after group_ids was replaced, so the background job sees the new membership.
  Background("report user assignments", [this, copy = user, manager] { AfterManagerRoleChange(copy, manager); });
  log_->Info("updated user ({}) permission to manager({}) successfully", tvorm::ToString(user.id), manager);
  return pellix::Ok();
}

pellix::Status UserService::UpdateUserGroups(const std::optional<std::vector<Uuid>>& group_ids, const Uuid& user_id) {
  // No list means "leave the groups alone", while an empty list means "remove them all": the
  // delete below then runs and the insert is skipped.
  if (!group_ids) return pellix::Ok();
  std::vector<Uuid> old_groups;
  auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    // Delete and insert share one transaction, so a failed insert brings the old rows back.
    // RETURNING supplies the former groups for the hooks. With A and B stored and B, C, C given,
    // old_groups becomes A and B, and DISTINCT inserts B and C once each.
    PX_ASSIGN_OR_RETURN(old_groups,
                        tvorm::Pluck<Uuid>(tx, "DELETE FROM groups_users WHERE user_id = $1 RETURNING group_id", user_id));
    if (!group_ids->empty()) {
      PX_TRY(tvorm::Exec(tx,
                         "INSERT INTO groups_users (group_id, user_id, created_at, updated_at) "
                         "SELECT DISTINCT g, $2::uuid, now(), now() FROM unnest($1::uuid[]) AS g",
                         *group_ids, user_id));
    }
    return pellix::Ok();
  });
  if (!st) return st;
  if (!hooks_.post_user_groups_change.empty()) {
    // The hooks start after the transaction has succeeded, and the lists are captured by value
    // because the job may outlive this call.
    Background("post user groups change hooks", [this, user_id, old_groups, new_groups = *group_ids] {
      if (auto st = RunEvery(hooks_.post_user_groups_change, user_id, old_groups, new_groups); !st) {
        log_->Error("failed to run post user groups change functions: {}", st.error());
      }
    });
  }
  return pellix::Ok();
}

// --- Undoable steps of renames and status changes --------------------------------------

pellix::Result<UndoFn> UserService::RenameUserDrive(const std::string& pool_id, const std::string& old_name,
                                                    const std::string& new_name) {
  // Both folder names are reduced to one safe segment of the pool's "homes" folder.
  const std::string from = tvpath::NewPersonalDrivePath(pool_id, old_name)->String();
  // Paths are worked out once and kept by the undo, so it reverses exactly the rename that was
  // made instead of deriving the folders from the names again.
  const std::string to = tvpath::NewPersonalDrivePath(pool_id, new_name)->String();
  if (auto st = d_.tvdc->DriveRename(pellix::Context::Background(), from, to); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "drive rename err"));
  }
  return UndoFn([this, from, to]() -> pellix::Status {
    if (auto st = d_.tvdc->DriveRename(pellix::Context::Background(), to, from); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "restore drive name err"));
    }
    log_->Debug("rolled back user drive name successfully");
    return pellix::Ok();
  });
}

pellix::Result<UndoFn> UserService::UpdateUsername(const std::string& new_name, const User& user) {
  // Shared by the change and its undo. The claim and the update are in one transaction, so if no
  // row has this id the failure also takes back the claim.
  auto write = [this](const std::string& name, const Uuid& id, bool claim) -> pellix::Status {
    return d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
      if (claim) PX_TRY(ClaimName(tx, name, id));
      PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(tx, "UPDATE users SET username = $1, updated_at = now() WHERE id = $2", name, id));
      if (n == 0) return pellix::Fail(tvorm::kRecordNotFound);
      return pellix::Ok();
    });
  };
  if (auto st = write(new_name, user.id, true); !st) return pellix::Fail(pellix::Wrap(st.error(), "update username in db err"));
  const std::string old_name = user.username;
  const Uuid id = user.id;
  // Puts the old name back without claiming it, unlike the forward write. The lambda holds copies
  // of the name, the id and the writer, since it may run after this method has returned.
  return UndoFn([this, write, old_name, id]() -> pellix::Status {
    if (auto st = write(old_name, id, false); !st) return pellix::Fail(pellix::Wrap(st.error(), "restore username in db err"));
    log_->Debug("rolled back username in db successfully");
    return pellix::Ok();
  });
}

pellix::Result<UndoFn> UserService::UpdateSambaUserOnOff(const User& user, std::string_view status) {
  // Only "deactivated" switches the Samba user off; "pending" and "active" both switch it on.
  const bool off = status == model::kUserStatusDeactivated;
  auto set = [this](const std::string& name, bool on) {
    const auto ctx = pellix::Context::Background();
    return on ? d_.tvdc->SambaUserOn(ctx, name) : d_.tvdc->SambaUserOff(ctx, name);
  };
  PX_TRY(set(user.username, !off));
  log_->Debug("update samba user on/off successfully");
  return UndoFn([this, set, name = user.username, off]() -> pellix::Status {
    // Passing off as the "on" argument gives the opposite switch: after a deactivation off is
    // true, so the undo turns the user on.
    if (auto st = set(name, off); !st) return pellix::Fail(pellix::Wrap(st.error(), "restore samba user on/off err"));
    log_->Debug("restore samba user on/off successfully");
    return pellix::Ok();
  });
}

// --- Local credentials ------------------------------------------------------------------

pellix::Status UserService::RenameUserFolderAndRow(Undo& undo, const User& user, bool has_drive,
                                                   const std::string& new_name) {
  // The folder moves before the row, and each undo is appended only once its step has succeeded.
  // If the row update fails, the caller's Undo moves the folder back as it goes out of scope.
  // has_drive may be true only with applied_policy loaded, because the pool is read through it.
  // user.username is not changed here, so callers can still read the old name.
  if (has_drive) {
    auto r = RenameUserDrive(user.applied_policy->storage_pool_id, user.username, new_name);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "rename user drive err"));
    undo.Append(std::move(*r));
  }
  auto r = UpdateUsername(new_name, user);
  if (!r) return pellix::Fail(pellix::Wrap(r.error(), "update username err"));
  undo.Append(std::move(*r));
  return pellix::Ok();
}

pellix::Status UserService::AddLocalCred(User& user, const std::string& new_username, const std::string& password) {
  return AddLocalCredStep(user, new_username, password, false);
}

pellix::Status UserService::AddLocalCredStep(User& user, const std::string& new_username, const std::string& password,
                                             bool schedule_samba_config) {
  // From here each early return, including those inside the PX_ macros, destroys this object and
  // rolls back the steps appended so far.
  Undo undo(fmt::format("add user ({}) local credential", tvorm::ToString(user.id)), log_);
  // Nothing is touched for a name that another account holds in any case.
  PX_ASSIGN_OR_RETURN(auto held, NameHeld(new_username, user.id));
  if (held) {
    return pellix::Fail(pellix::Error(kNameHeld, fmt::format("name {} is held by {}", new_username, held->String())));
  }
  auto has_drive = user.HasPersonalDrive();
  if (!has_drive) return pellix::Fail(pellix::Wrap(has_drive.error(), "check user's drive err"));
  const std::string old_name = user.username;
  PX_TRY(RenameUserFolderAndRow(undo, user, *has_drive, new_username));
  const auto ctx = pellix::Context::Background();
  // Stays 0 when advanced ACLs are off and is passed on that way. Otherwise the id has to be
  // allocated first, because the account conversion below takes it as an argument.
  std::uint32_t rid = 0;
  if (AdvancedACLEnabled(ctx)) {
    auto r = AllocateUserRID(ctx, user.id);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "allocate user rid err"));
    rid = *r;
  }
  if (auto st = d_.tvdc->TransQXUserToLocalUser(ctx, old_name, new_username, password, *has_drive, rid,
                                                RootAndShadowOpts(RootPath(user), user.id));
      !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "tvdc transform qx user to local user err"));
  }
  if (user.IsManager()) {
    // The new name is passed explicitly because user.username still holds the old one until the
    // end of this method.
    auto r = CreateSambaAdmin(new_username);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "create samba admin err"));
    undo.Append(std::move(*r));
  }
  // The credential is in place from this point, so what follows no longer rolls it back; a failed
  // status write, for instance, is just logged.
  undo.Done();
  UpdateSambaConfigOfUserDrives(user.id, schedule_samba_config);
  // Taking up the credential ends the wait for a password change, so a pending user becomes
  // active. A deactivated user is left out, as it would otherwise be activated by gaining a
  // credential.
  if (user.must_change_password && user.status != model::kUserStatusDeactivated) {
    user.must_change_password = false;
    user.status = std::string(model::kUserStatusActive);
    auto conn = d_.db->Acquire(ctx);
    auto r = conn ? tvorm::Exec(*conn, "UPDATE users SET must_change_password = false, status = $1 WHERE id = $2",
                                user.status, user.id)
                  : pellix::Result<std::int64_t>(pellix::Fail(conn.error()));
    if (!r) log_->Warn("clear MustChangePassword for user {} after AddLocalCred err: {}", tvorm::ToString(user.id), r.error());
  }
  log_->Info("added user ({}, {}) local credential successfully", new_username, tvorm::ToString(user.id));
  // The copy must be made before user.username is overwritten below, since the hooks receive the
  // user under its old name together with the new name.
  Background("post username change hooks", [this, before = user, new_username] {
    if (auto st = RunEvery(hooks_.post_username_change, before, new_username); !st) {
      log_->Error("add user ({}) local cred: failed to run post username update functions: {}", tvorm::ToString(before.id),
                  st.error());
    }
  });
  user.username = new_username;
  return pellix::Ok();
}

pellix::Status UserService::RemoveLocalCred(User& user, bool schedule_samba_config) {
  const std::string old_name = user.username;
  const std::string sys_name = model::GenSysUsername(user.id);
  // Checked before anything is touched, because this name becomes both the folder name and the
  // username.
  if (sys_name.empty()) return pellix::Failf("generate system generated username err: empty name");
  Undo undo(fmt::format("remove user ({}) local credential", tvorm::ToString(user.id)), log_);
  auto has_drive = user.HasPersonalDrive();
  if (!has_drive) return pellix::Fail(pellix::Wrap(has_drive.error(), "check user drive err"));
  PX_TRY(RenameUserFolderAndRow(undo, user, *has_drive, sys_name));
  // A copy under the generated name lets the Samba access check answer for the state after the
  // removal, while user keeps the old name for the calls and hooks that need it.
  User after = user;
  after.username = sys_name;
  // The admin entry under the old name goes only if the manager has no Samba access under the
  // generated name. Its undo joins the renames, so a failed account rollback below restores all of
  // them.
  if (after.IsManager() && !after.HasSambaAccess()) {
    auto r = DeleteSambaAdmin(old_name);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "delete samba admin err"));
    undo.Append(std::move(*r));
  }
  const auto ctx = pellix::Context::Background();
  const std::string root = RootPath(user);
  if (auto st = d_.tvdc->RollbackQXUser(ctx, old_name, sys_name, RootAndShadowOpts(root, user.id)); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "rollback to qx user err"));
  }
  // The account has been turned back, so the steps after this log their failures and the method
  // still returns Ok.
  undo.Done();
  const std::string id = tvorm::ToString(user.id);
  if (AdvancedACLEnabled(ctx)) {
    if (auto rid = AllocateUserRID(ctx, user.id); !rid) {
      log_->Error("remove local cred for user {}: allocate rid: {}", id, rid.error());
    } else if (auto st = ProvisionPinnedAccount(ctx, after, *rid); !st) {
      log_->Error("remove local cred for user {}: re-ensure pinned account: {}", id, st.error());
    }
  }
  // A deactivated user is skipped, so removing its credential does not switch its Samba account
  // on.
  if (after.status != model::kUserStatusDeactivated && after.HasSambaAccess()) {
    if (auto st = d_.tvdc->SambaUserOn(ctx, sys_name); !st) {
      log_->Warn("remove local cred for user id {}: tvdc samba user on: {}", id, st.error());
    }
  }
  UpdateSambaConfigOfUserDrives(user.id, schedule_samba_config);
  log_->Info("removed user ({}, {}) local credential successfully", old_name, id);
  Background("post username change hooks", [this, before = user, sys_name] {
    if (auto st = RunEvery(hooks_.post_username_change, before, sys_name); !st) {
      log_->Error("remove user ({}) local cred: failed to run post username update functions: {}", tvorm::ToString(before.id),
                  st.error());
    }
  });
  user.username = sys_name;
  return pellix::Ok();
}

// --- Status -----------------------------------------------------------------------------

pellix::Status UserService::UpdateUserStatus(const User* actor, User user, std::string status, const StatusOptions& options) {
  Undo undo(fmt::format("update user ({}) status", tvorm::ToString(user.id)), log_);
  const std::string old_status = options.old_status.value_or(user.status);
  if (status == model::kUserStatusUnknown) return pellix::Failf("invalid user status");
  // Asking for "active" stores "pending" while the password must still change. This precedes the
  // Samba, identity and database steps, so they all work from the adjusted value.
  if (status == model::kUserStatusActive && user.must_change_password) status = std::string(model::kUserStatusPending);
  auto has_drive = user.HasPersonalDrive();
  if (!has_drive) return pellix::Fail(pellix::Wrap(has_drive.error(), "check user's drive err"));
  if (user.HasSambaAccess()) {
    auto r = UpdateSambaUserOnOff(user, status);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "update user samba user on off err"));
    undo.Append(std::move(*r));
  }
  if (options.update_tavos_user) {
    // The identity service is sent one of two values: "deactivated" as it is, and anything else as
    // "active". A user stored here as "pending" is therefore "active" there, the pair
    // StatusesEqual accepts as equal.
    const std::string_view remote =
        status == model::kUserStatusDeactivated ? model::kUserStatusDeactivated : model::kUserStatusActive;
    if (auto st = d_.identity->UpdateUserStatus(tvorm::ToString(user.id), remote); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "update user status to ({}) in zulm-go err", status));
    }
  }
  // The database write comes after this and is not undone with the rest: once the identity service
  // has accepted the status, switching Samba back would set the two apart.
  undo.Done();
  {
    auto conn = d_.db->Acquire(pellix::Context::Background());
    auto stored = conn ? tvorm::Pluck<std::string>(*conn, "UPDATE users SET status = $1, updated_at = now() WHERE id = $2 "
                                                          "RETURNING status",
                                                   status, user.id)
                       : pellix::Result<std::vector<std::string>>(pellix::Fail(conn.error()));
    // RETURNING makes a missing user visible as an empty answer, separate from a query error. In
    // both cases user.status keeps its earlier value for the events and hooks below.
    if (!stored || stored->empty()) {
      log_->Error("failed to update user {} status to {} in database: {}", tvorm::ToString(user.id), status,
                  stored ? pellix::Errorf("no such user") : stored.error());
    } else {
      user.status = stored->front();
    }
  }
  FollowStatusWithDrive(user, status);
  const bool is_manager = user.IsManager();
  if (d_.events) {
    if (auto ev = UserStatusEvents(actor, user, is_manager, old_status, *log_)) {
      Background("user status events", [this, ev = std::move(*ev)]() mutable {
        // With a first part the new event is processed and reported, otherwise the second part is
        // only reported. The lambda is mutable because both parts are moved out of its capture.
        if (ev.first) {
          d_.events->ProcessAndReportNewEvent(std::move(*ev.first), std::move(ev.second));
        } else {
          d_.events->ReportNewEventOnly(std::move(ev.second));
        }
      });
    }
  }
  log_->Info("updated user {} status to {} successfully", tvorm::ToString(user.id), status);
  Background("post user status update hooks", [this, user] {
    if (auto st = RunEvery(hooks_.post_user_status_update, user); !st) {
      log_->Error("failed to run post user status update functions: {}", st.error());
    }
  });
  return pellix::Ok();
}

}  // namespace tavix::userservice
