// Users whose directory logon name was set, changed or cleared by a directory
// synchronisation: their SMB login and SMB administrator membership follow whether they
// still have SMB access, and the shared drives' SMB configuration is written again, since
// their valid users depend on these logins.
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

// Applies a finished logon-name synchronisation to the SMB side, one user at a time. The hook from
// PostSyncADLogonNames loads the stored user, merges the identity service's record into it, and
// only then lets UpdateADUserSambaPermission choose between switching the login off or on. A user
// that fails is logged and skipped, so the rest still get their turn. The active shared drives are
// scheduled once, after the loop.
pellix::Status UserService::UpdateADUserSambaPermission(const User& user) {
  const auto ctx = pellix::Context::Background();
  // Deactivation outweighs access: a deactivated non-manager who gains a logon name still gets
  // only SambaUserOff.
  if (user.status == model::kUserStatusDeactivated || !user.HasSambaAccess()) {
    if (user.IsManager()) {
      if (auto st = d_.tvdc->SambaAdminDel(ctx, user.username); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba admin del"));
      }
    }
    if (auto st = d_.tvdc->SambaUserOff(ctx, user.username); !st) return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba user off"));
    return pellix::Ok();
  }
  if (auto st = d_.tvdc->SambaUserOn(ctx, user.username); !st) return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba user on"));
  // The login is switched on before the administrator right is added, the reverse of the order
  // used for removal above.
  if (user.IsManager()) {
    if (auto st = d_.tvdc->SambaAdminAdd(ctx, user.username); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "tvdc samba admin add"));
    }
  }
  return pellix::Ok();
}

ADLogonNamesHook UserService::PostSyncADLogonNames() {
  return [this](std::map<Uuid, std::string> names, std::set<Uuid> affected) {
    // Only the keys matter here. With names {A, B} and affected {B, C} the set becomes {A, B, C},
    // so B is handled once.
    for (const auto& [id, name] : names) affected.insert(id);
    for (const Uuid& id : affected) {
      const std::string text = tvorm::ToString(id);
      auto user = FindUser(id);
      if (!user) {
        log_->Error("post sync ad logon names: failed to get user from db by id {}: {}", text, user.error());
        continue;
      }
      auto remote = d_.identity->GetUser(text);
      if (!remote) {
        log_->Error("post sync ad logon names: failed to get user from zulm by id {}: {}", text, remote.error());
        continue;
      }
      user->MergeTavosUser(*remote);
      if (auto st = UpdateADUserSambaPermission(*user); !st) {
        log_->Error("post sync ad logon names: failed to update samba user permission for id {}: {}", text, st.error());
      }
    }
    // The test is on ids, not on successes: drives are scheduled even when each user failed, and
    // an empty synchronisation schedules nothing.
    if (!affected.empty()) UpdateActiveSharedDrivesSambaConfig();
  };
}

void UserService::UpdateActiveSharedDrivesSambaConfig() {
  if (!d_.schedule_samba_config) return;
  auto conn = d_.db->Acquire(pellix::Context::Background());
  // A failed Acquire is folded into the same Result as a failed query, so both reach the one log
  // line below.
  auto ids = conn ? tvorm::Pluck<Uuid>(*conn, "SELECT id FROM shared_drives WHERE type = $1 AND status = $2 ORDER BY id",
                                       std::string("shared"), std::string("active"))
                  : pellix::Result<std::vector<Uuid>>(pellix::Fail(conn.error()));
  if (!ids) {
    log_->Error("update shared drives samba config err: {}", ids.error());
    return;
  }
  for (const Uuid& id : *ids) d_.schedule_samba_config(id);
}

}  // namespace tavix::userservice
