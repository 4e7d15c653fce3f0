// Personal drives switched on and off: activation and deactivation (each one transaction
// with the profile row locked, SMB access of the drive following), deletion of a
// deactivated or a removed user's drive, the SMB switches by login and the batch of
// these operations the storage pages send.
#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/driveopts.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;
using namespace std::chrono_literals;

namespace {

// The stored profile, locked until the transaction ends.
pellix::Result<Policy> LockProfile(pellix::database::Tx& tx, const Uuid& id) {
  // FOR UPDATE makes a second switch or deletion of the same profile wait here until the first one
  // commits or rolls back, so the checks on quota and enable that follow are made on values nobody
  // else can change meanwhile.
  auto rows = tvorm::Find(tx, model::PolicyTable(), "WHERE id = $1 LIMIT 1 FOR UPDATE", id);
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "get original storage profile"));
  if (rows->empty()) {
    // front() on an empty vector is undefined, so a missing row has to leave here as an error.
    return pellix::Fail(pellix::Wrap(pellix::Error(tvorm::kRecordNotFound, "record not found"), "get original storage profile"));
  }
  return std::move(rows->front());
}

// Goes from the profile to the user that points at it. The user row is read without a lock; only
// the profile row is guarded.
pellix::Result<User> OwnerOf(pellix::database::Tx& tx, const Uuid& profile_id) {
  auto owner = tvorm::First(tx, model::UserTable(), "WHERE applied_policy_id = $1", profile_id);
  if (!owner) return pellix::Fail(pellix::Wrap(owner.error(), "failed to get username by policy id"));
  return owner;
}

}  // namespace

// Reads only the username and id of the user, which is why SwitchBackUndo can pass a User with
// just those two filled in. The background context keeps the call independent of any request.
pellix::Status UserService::SwitchSambaDrive(const User& user, bool on) const {
  const auto ctx = pellix::Context::Background();
  return on ? d_.tvdc->SambaDriveOn(ctx, user.username, ShadowKillOpts(user.id))
            : d_.tvdc->SambaDriveOff(ctx, user.username, ShadowKillOpts(user.id));
}

// Builds the reverse of a finished switch; nothing runs until the returned function is called.
// `enable` is the state to go back to: after a deactivation it is true, so the undo turns SMB on,
// sets the row to enabled and tells the hooks. The function holds `this` and must not be called
// once the service is gone.
UndoFn UserService::SwitchBackUndo(std::string username, Uuid owner_id, bool samba, Policy stored, bool enable) {
  return [this, username = std::move(username), owner_id, samba, stored = std::move(stored), enable]() mutable -> pellix::Status {
    if (samba) {
      User u;
      u.id = owner_id;
      u.username = username;
      // SMB goes first: if it fails, the row is not touched and still shows the state the switch
      // left.
      if (auto st = SwitchSambaDrive(u, enable); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), enable ? "tvdc samba drive on err" : "tvdc samba drive off err"));
      }
    }
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    // Only enable and updated_at change, so undoing a deactivation keeps the disabled_at it wrote.
    if (auto up = tvorm::Exec(conn, "UPDATE policies SET enable = $1, updated_at = now() WHERE id = $2", enable, stored.id); !up) {
      return pellix::Fail(pellix::Wrap(up.error(), "update user storage profile enable err"));
    }
    // `enable` names the restored state, hence true means that a deactivation was undone.
    log_->Info("rolled back personal drive {} successfully", enable ? "deactivation" : "activation");
    stored.enable = enable;
    // By now the row is already switched back; a hook failure is reported to the caller but
    // reverts nothing.
    if (auto hooks = RunEvery(hooks_.post_personal_drive_update, username, stored.storage_pool_id, stored); !hooks) {
      return pellix::Fail(pellix::Wrap(hooks.error(), "failed to roll back post personal drive update functions"));
    }
    return pellix::Ok();
  };
}

// Switches the drive in one transaction and, after the commit, runs the update hooks and returns
// the undo for a caller whose later steps may fail. The locals are declared outside the
// transaction because the hooks and the undo need them afterwards.
pellix::Result<UndoFn> UserService::SwitchPersonalDriveStep(const Policy& profile, bool on) {
  std::string username;
  Policy stored;
  bool samba = false;
  Uuid owner_id{};
  auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(User owner, OwnerOf(tx, profile.id));
    // Only a deactivation asks the identity service, and the merged user then decides about SMB
    // access below. The call comes before LockProfile, so the profile row is not held locked while
    // waiting for the answer. If it fails, the drive stays on.
    if (!on && d_.identity) {
      auto remote = d_.identity->GetUser(tvorm::ToString(owner.id));
      if (!remote) return pellix::Fail(pellix::Wrap(remote.error(), "failed to get tavos user"));
      owner.MergeTavosUser(*remote);
    }
    PX_ASSIGN_OR_RETURN(stored, LockProfile(tx, profile.id));
    // A quota of 0 marks a profile without a drive, whatever its enable flag says, so this is
    // checked first.
    if (stored.quota == 0) return pellix::Fail(kNoPersonalDrive);
    // Asking for the state the drive already has is refused: activating an enabled drive gives
    // kPersonalDriveNotDeactivated, deactivating a disabled one kPersonalDriveNotActive.
    // FollowStatusWithDrive relies on exactly these two.
    if (stored.enable == on) return pellix::Fail(on ? kPersonalDriveNotDeactivated : kPersonalDriveNotActive);
    // The time of a deactivation is kept; an activation leaves it as it is.
    if (auto up = tvorm::Exec(tx,
                              "UPDATE policies SET enable = $1, disabled_at = CASE WHEN $1 THEN disabled_at ELSE now() END, "
                              "updated_at = now() WHERE id = $2",
                              on, profile.id);
        !up) {
      return pellix::Fail(pellix::Wrap(up.error(), "update user storage profile enable"));
    }
    username = owner.username;
    owner_id = owner.id;
    samba = owner.HasSambaAccess();
    if (samba) {
      // Done after the UPDATE and inside the transaction, so that a refused SMB switch rolls the
      // enable flag back too.
      if (auto sw = SwitchSambaDrive(owner, on); !sw) {
        return pellix::Fail(pellix::Wrap(sw.error(), on ? "tvdc samba drive on" : "tvdc samba drive off"));
      }
    }
    return pellix::Ok();
  });
  const std::string_view what = on ? "activate" : "deactivate";
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "{} personal drive [{}]", what, profile.name));
  // `stored` was read before the UPDATE and still has the old flag; the hooks and the undo must
  // see the new one.
  stored.enable = on;
  RunPostPersonalDriveUpdate(username, stored, false);
  log_->Debug("{}d personal drive successfully", what);
  return SwitchBackUndo(username, owner_id, samba, stored, !on);
}

pellix::Status UserService::ActivatePersonalDrive(const Policy& profile) {
  // The undo is dropped: a single switch has no later step that could require it.
  auto undo = SwitchPersonalDriveStep(profile, true);
  return undo ? pellix::Ok() : pellix::Status(pellix::Fail(undo.error()));
}

pellix::Status UserService::DeactivatePersonalDrive(const Policy& profile) {
  auto undo = SwitchPersonalDriveStep(profile, false);
  return undo ? pellix::Ok() : pellix::Status(pellix::Fail(undo.error()));
}

pellix::Status UserService::DeletePersonalDrive(const Policy& profile, bool removed_user) {
  return DeletePersonalDriveStep(profile, removed_user, false);
}

// Deletes in one of two ways. For a removed user the profile row goes and the trashed folder is
// emptied; otherwise the row stays with quota 0 and no pool, and the drive's directory is deleted.
// `pool_removed` lets an enabled drive through the first check and skips the calls that work on
// the pool's files.
pellix::Status UserService::DeletePersonalDriveStep(const Policy& profile, bool removed_user, bool pool_removed) {
  const auto ctx = pellix::Context::Background();
  std::string username;
  Policy stored;
  bool reached_hooks = false;
  bool trash_hooks = false;
  auto st = d_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(stored, LockProfile(tx, profile.id));
    if (stored.quota == 0) return pellix::Fail(kNoPersonalDrive);
    if (stored.enable && !pool_removed) return pellix::Fail(kPersonalDriveNotDeactivated);
    if (removed_user) {
      // The condition on enable applies with `pool_removed` as well, so a profile that is still
      // enabled matches no row and is refused just below.
      auto n = tvorm::Exec(tx, "DELETE FROM policies WHERE id = $1 AND enable = $2", profile.id, false);
      if (!n) return pellix::Fail(pellix::Wrap(n.error(), "delete storage profile"));
      if (*n == 0) return pellix::Fail(kPersonalDriveNotDeactivated);
      if (!pool_removed) {
        // The trash folder carries the profile's name, while a live drive's path is built from the
        // username: login "jill" with profile "Jill" is trashed under "Jill".
        const std::string trashed = tvpath::NewTrashedPersonalDrivePath(stored.storage_pool_id, stored.name);
        // A failure here rolls the row's deletion back, so the profile remains and the deletion
        // can be tried again.
        if (auto e = d_.tvdc->DriveEmptyTrash(ctx, trashed, {cl::WithDeferredDeletion()}); !e) {
          return pellix::Fail(pellix::Wrap(e.error(), "tvdc drive empty trash"));
        }
      }
      trash_hooks = true;  // once the deletion is committed
      return pellix::Ok();
    }
    auto owner = OwnerOf(tx, profile.id);
    if (!owner) {
      log_->Error("failed to get username by policy id: {}", owner.error());
      return pellix::Fail(owner.error());
    }
    username = owner->username;
    // Set before the pre-delete hooks run, so the post-delete hooks follow even if one of those
    // fails.
    reached_hooks = true;
    // The profile row is locked during these hooks: one that updates the row over another
    // connection and waits for it would block this transaction. Every hook runs, and any failure
    // stops the deletion.
    PX_TRY(RunEvery(hooks_.pre_personal_drive_delete, username, stored, removed_user));
    (void)TaskContext().SleepFor(100ms);
    // With the pool removed the drive may still be on, so it is disabled and disabled_at set here.
    // Otherwise the drive must already be off, and the time of its deactivation is kept.
    auto n = pool_removed ? tvorm::Exec(tx,
                                        "UPDATE policies SET quota = 0, storage_pool_id = '', enable = false, "
                                        "disabled_at = now(), updated_at = now() WHERE id = $1",
                                        profile.id)
                          : tvorm::Exec(tx,
                                        "UPDATE policies SET quota = 0, storage_pool_id = '', updated_at = now() "
                                        "WHERE id = $1 AND enable = $2",
                                        profile.id, false);
    if (!n) return pellix::Fail(pellix::Wrap(n.error(), "update user storage profile for deletion"));
    if (*n == 0) return pellix::Fail(kPersonalDriveNotDeactivated);
    if (auto del = tvorm::Exec(tx, "DELETE FROM personal_drive_encryptions WHERE policy_id = $1", tvorm::ToString(profile.id));
        !del) {
      return pellix::Fail(pellix::Wrap(del.error(), "delete personal drive encryption"));
    }
    if (pool_removed) return pellix::Ok();
    const std::string path = tvpath::NewPersonalDrivePath(stored.storage_pool_id, username)->String();
    // Last step before the commit, so a refusal restores the quota, the pool and the encryption
    // row.
    if (auto del = d_.tvdc->DriveDelete(ctx, path, {cl::WithDeferredDeletion()}); !del) {
      return pellix::Fail(pellix::Wrap(del.error(), "tvdc drive delete"));
    }
    return pellix::Ok();
  });
  if (!st) log_->Error("delete personal drive [{}]: {}", profile.name, st.error());
  // The flag is set before the commit, so the result of the transaction has to be checked as well.
  if (st && trash_hooks) {
    Background("post system trash delete hooks", [this, stored] {
      if (auto h = RunEvery(hooks_.post_system_trash_delete, stored); !h) {
        log_->Error("failed to run post system trash delete functions: {}", h.error());
      }
    });
  }
  if (st && !removed_user) {
    // The hooks see a profile without quota or pool, and get the former pool as a separate
    // argument. `stored` stays unchanged for the post-delete hooks below.
    Policy after = stored;
    after.quota = 0;
    after.storage_pool_id.clear();
    Background("post personal drive update hooks", [this, username, pool = stored.storage_pool_id, after] {
      if (auto h = RunEvery(hooks_.post_personal_drive_update, username, pool, after); !h) {
        log_->Error("failed to run post personal drive update hooks: {}", h.error());
      }
    });
    log_->Debug("deleted personal drive successfully");
  }
  // Runs after failures too; the hooks tell the outcomes apart by the error pointer, null on
  // success. It points into the task's own copy and is valid only during the call.
  if (reached_hooks) {
    std::optional<pellix::Error> failure;
    if (!st) failure = st.error();
    Background("post personal drive delete hooks", [this, username, stored, removed_user, failure] {
      if (auto h = RunEvery(hooks_.post_personal_drive_delete, username, stored, removed_user,
                            failure ? &*failure : static_cast<const pellix::Error*>(nullptr));
          !h) {
        log_->Error("failed to run post personal drive update hooks: {}", h.error());
      }
    });
  }
  return st;
}

pellix::Status UserService::EnableSambaConnection(const std::string& username) { return SambaConnection(username, true); }
pellix::Status UserService::DisableSambaConnection(const std::string& username) { return SambaConnection(username, false); }

// Touches SMB alone: the profile's enable flag is neither read nor written. A user without SMB
// access counts as success.
pellix::Status UserService::SambaConnection(const std::string& username, bool on) {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto user = tvorm::First(conn, model::UserTable(), "WHERE username = $1", username);
  if (!user) return pellix::Fail(pellix::Wrap(user.error(), "failed to get user by username"));
  if (!user->HasSambaAccess()) return pellix::Ok();
  return SwitchSambaDrive(*user, on);
}

// Handles the drives one by one, each in its own transaction, so a failure neither stops nor
// undoes the others.
UserService::BatchResult UserService::OperatePersonalDrives(std::string_view op,
                                                            const std::vector<model::PersonalDrive>& drives) {
  BatchResult out;
  std::vector<pellix::Error> failures;
  for (const auto& drive : drives) {
    const Policy& profile = drive.storage_profile;
    pellix::Status st = pellix::Ok();
    if (op == kBatchDelete) {
      // A nil user id means the profile has no user any more, which selects the removed-user way
      // of deleting.
      st = DeletePersonalDriveStep(profile, drive.user.id.is_nil(), false);
    } else if (op == kBatchActivate) {
      // Judged by the status in the entry passed in, not by a fresh read.
      if (drive.user.status == model::kUserStatusDeactivated) {
        st = pellix::Fail(kUserIsDeactivated);
      } else {
        st = ActivatePersonalDrive(profile);
      }
    } else if (op == kBatchDeactivate) {
      st = DeactivatePersonalDrive(profile);
    } else {
      // The operation is the same for all entries, so this returns at the first one with nothing
      // done. With an empty list it is never reached and the status is ok.
      return BatchResult{.status = pellix::Fail(kInvalidBatchOperation)};
    }
    if (st) {
      out.done.push_back(drive);
    } else {
      out.failed.push_back(profile.id);
      failures.push_back(st.error());
    }
  }
  if (!failures.empty()) out.status = pellix::Fail(pellix::Join(std::move(failures)));
  return out;
}

// Returns nothing: a drive that cannot follow is logged and does not fail the status change.
void UserService::FollowStatusWithDrive(const User& user, std::string_view status) {
  auto has = user.HasPersonalDrive();
  if (!has || !*has || !user.applied_policy) return;
  // Every status other than deactivated switches the drive on.
  const bool off = status == model::kUserStatusDeactivated;
  auto st = off ? DeactivatePersonalDrive(*user.applied_policy) : ActivatePersonalDrive(*user.applied_policy);
  // A drive already in the wanted state is no error here.
  if (!st && !pellix::Is(st.error(), kPersonalDriveNotDeactivated) && !pellix::Is(st.error(), kPersonalDriveNotActive)) {
    log_->Error("failed to update user {} drive status: {}", tvorm::ToString(user.id), st.error());
  }
}

}  // namespace tavix::userservice
