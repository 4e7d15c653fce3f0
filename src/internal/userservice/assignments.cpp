// Drive assignments reported to the identity service, and the names of personal
// storage profiles kept after their users.
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::userservice {

// Works out per user which kinds of access exist and passes them to the identity service.
// UserPermissions reads the direct flags with one query, then adds those reached through groups; a
// failed group lookup only costs the added flags, while a failed main query fails the call.
// ReportUserAssignments sends the whole result, whereas the two hooks send a single flag when a
// personal drive or username changes. UpdateStorageProfileName runs apart from this and copies
// display names from the identity service into the stored profiles.
pellix::Result<std::vector<zulmgo::helper::UserPermission>> UserService::UserPermissions(const std::vector<Uuid>& ids) const {
  // Per user: a local credential (no generated name), a personal drive (quota not 0),
  // shared and USB drives reached as a manager (when such drives exist) or by a role.
  std::string sql =
      "SELECT u.id, NOT (u.username ~ '^qxsys-.{26}$'), COALESCE(p.quota, 0) <> 0, "
      "(COALESCE(bool_or(gu.group_id = $1), false) AND EXISTS (SELECT 1 FROM shared_drives s WHERE s.type = 'shared' "
      "AND COALESCE(s.storage_pool_id, '') <> '')) OR COALESCE(bool_or(sd.type = 'shared'), false), "
      "(COALESCE(bool_or(gu.group_id = $1), false) AND EXISTS (SELECT 1 FROM shared_drives s WHERE s.type = 'usb')) "
      "OR COALESCE(bool_or(sd.type = 'usb'), false) "
      "FROM users u LEFT JOIN policies p ON p.id = u.applied_policy_id "
      "LEFT JOIN groups_users gu ON gu.user_id = u.id "
      "LEFT JOIN shared_drives_users_roles r ON r.user_id = u.id "
      "LEFT JOIN shared_drives sd ON sd.id = r.shared_drive_id ";
  // $1 is the manager group, which the query uses for both the shared and the USB flag.
  std::vector<pellix::database::Param> params{tvorm::Bind(model::kManagerGroupID)};
  // Empty ids means no filter, so all users are returned. The $2 text and its parameter are added
  // together to keep the placeholders and the bound values in step.
  if (!ids.empty()) {
    sql += "WHERE u.id = ANY($2::uuid[]) ";
    params.push_back(tvorm::Bind(ids));
  }
  // The joins multiply rows: a user with 2 groups and 3 roles yields 6, which the grouping and
  // bool_or fold into one. The quota must be listed because it is selected outside an aggregate.
  sql += "GROUP BY u.id, p.quota ORDER BY u.id";
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto rows = conn.Exec(sql, params);
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "scan user permissions err"));
  std::vector<zulmgo::helper::UserPermission> out;
  for (const auto& row : *rows) {
    zulmgo::helper::UserPermission p;
    // Decoding goes by position, so the order of the SELECT columns and these five lines must
    // change together.
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], p.user_id));
    PX_TRY(tvorm::Codec<bool>::Decode(row[1], p.has_local_access));
    PX_TRY(tvorm::Codec<bool>::Decode(row[2], p.has_personal_drive));
    PX_TRY(tvorm::Codec<bool>::Decode(row[3], p.has_shared_drives));
    PX_TRY(tvorm::Codec<bool>::Decode(row[4], p.has_usb_drives));
    out.push_back(p);
  }
  // Drives reached through a group add their flags: memberships from the group service
  // where it runs, else from the stored membership rows.
  if (d_.user_groups) {
    // Edits the list in place and logs its own failures, so the direct flags are returned whatever
    // happens there.
    AddGroupPermissions(out);
    return out;
  }
  std::vector<Uuid> partial;
  for (const auto& p : out) {
    if (!p.has_shared_drives || !p.has_usb_drives) partial.push_back(p.user_id);
  }
  auto groups = GroupDrivePermissions(partial);
  if (!groups) {
    log_->Warn("get group permissions failed: {}", groups.error());
    // Falls back to the direct flags alone; the caller sees success, and the warning is the only
    // trace.
    return out;
  }
  for (auto& p : out) {
    auto it = groups->find(p.user_id);
    if (it == groups->end()) continue;
    // Combined with OR, so a group can add a flag but never take away one the user holds directly.
    p.has_shared_drives = p.has_shared_drives || it->second.has_shared_drives;
    p.has_usb_drives = p.has_usb_drives || it->second.has_usb_drives;
  }
  return out;
}

// Changes perms only after the memberships, the id checks and the query have all succeeded. Any
// failure therefore leaves the whole list as it came in, and ends as one warning instead of an
// error to the caller.
void UserService::AddGroupPermissions(std::vector<zulmgo::helper::UserPermission>& perms) const {
  if (!d_.user_groups) return;
  // Only users that lack a flag can gain one through their groups.
  std::vector<std::string> ids;
  for (const auto& p : perms) {
    if (!p.has_shared_drives || !p.has_usb_drives) ids.push_back(tvorm::ToString(p.user_id));
  }
  if (ids.empty()) return;
  // The lambda gives the PX_ macros a Status to return from, which the void method itself could
  // not offer.
  auto st = [&]() -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto by_user, d_.user_groups(ids));
    if (by_user.empty()) return pellix::Ok();
    std::vector<Uuid> groups;
    for (const auto& [user, group_ids] : by_user) {
      // The parsed value is not kept; this is a format check, and one malformed id gives up the
      // group flags for all users in the call.
      if (!tvorm::ParseUuid(user)) return pellix::Failf("invalid user ID format: {}", user);
      for (const auto& g : group_ids) {
        auto id = tvorm::ParseUuid(g);
        if (!id) return pellix::Failf("invalid group ID format: {}", g);
        groups.push_back(*id);
      }
    }
    // Per group: whether it holds a role on a shared drive, on a USB drive.
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    // Users sharing a group put its id in the array more than once; ANY ignores repeats and GROUP
    // BY still gives one row per group.
    auto rows = conn.Exec(
        "SELECT g.group_id::text, COALESCE(bool_or(s.type = 'shared'), false), COALESCE(bool_or(s.type = 'usb'), false) "
        "FROM groups_drives_roles g LEFT JOIN shared_drives s ON s.id = g.drive_id "
        "WHERE g.group_id = ANY($1::uuid[]) GROUP BY g.group_id",
        std::vector<pellix::database::Param>{tvorm::Bind(groups)});
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "failed to query group permissions"));
    std::map<std::string, std::pair<bool, bool>> by_group;
    for (const auto& row : *rows) {
      bool shared = false, usb = false;
      PX_TRY(tvorm::Codec<bool>::Decode(row[1], shared));
      PX_TRY(tvorm::Codec<bool>::Decode(row[2], usb));
      by_group[std::string(row[0].Text())] = {shared, usb};
    }
    for (auto& p : perms) {
      auto it = by_user.find(tvorm::ToString(p.user_id));
      if (it == by_user.end()) continue;
      // Flags add up across groups: one group with only a shared drive and another with only a USB
      // drive give the user both. Ids are matched as text here, and a group without any drive role
      // has no row and is skipped.
      for (const auto& g : it->second) {
        auto flags = by_group.find(g);
        if (flags == by_group.end()) continue;
        p.has_shared_drives = p.has_shared_drives || flags->second.first;
        p.has_usb_drives = p.has_usb_drives || flags->second.second;
      }
    }
    return pellix::Ok();
  }();
  if (!st) log_->Warn("get group permissions failed: {}", st.error());
}

pellix::Status UserService::ReportUserAssignments(const std::vector<Uuid>& ids) const {
  auto perms = UserPermissions(ids);
  if (!perms) return pellix::Fail(pellix::Wrap(perms.error(), "get all user permissions failed"));
  // With no users found, the replace call is not made at all, so an empty list is never sent.
  if (perms->empty()) return pellix::Ok();
  if (auto st = d_.identity->ReplaceAllUsersAssignments(*perms); !st) {
    log_->Error("replace all user assignments failed: {}", st.error());
    return st;
  }
  return pellix::Ok();
}

PostPersonalDriveUpdateFn UserService::PostPersonalDriveUpdateAssignments() {
  return [this](const std::string& username, const std::string&, Policy profile) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    // The hook receives only a username, while assignments are keyed by id. An unknown name is
    // reported as kNotFound.
    auto ids = tvorm::Pluck<Uuid>(conn, "SELECT id FROM users WHERE username = $1 LIMIT 1", username);
    if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "get user id err"));
    if (ids->empty()) return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kNotFound), "get user id err"));
    zulmgo::helper::UserPermission p;
    p.user_id = ids->front();
    p.has_personal_drive = true;
    // Same rule as in the query: quota 0 means no personal drive and removes the assignment, any
    // other value adds it.
    auto st = profile.quota != 0 ? d_.identity->AddUserAssignments(p) : d_.identity->RemoveUserAssignments(p);
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "update user assignments err"));
    return pellix::Ok();
  };
}

PostUsernameChangeFn UserService::PostUsernameChangeAssignments() {
  return [this](User old_user, const std::string& new_username) -> pellix::Status {
    zulmgo::helper::UserPermission p;
    p.user_id = old_user.id;
    p.has_local_access = true;
    // The new name alone decides; the old user supplies just the id. A generated name means no
    // local credential, matching the username test in UserPermissions.
    if (model::IsSysGenUsername(new_username)) {
      if (auto st = d_.identity->RemoveUserAssignments(p); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "remove user assignments err"));
      }
      return pellix::Ok();
    }
    if (auto st = d_.identity->AddUserAssignments(p); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "add user assignments err"));
    }
    return pellix::Ok();
  };
}

// The inner lambda lets each early return pass through the single log line at the end, and the
// error is still handed to the caller.
pellix::Status UserService::UpdateStorageProfileName() const {
  auto run = [&]() -> pellix::Status {
    // Fetched before a connection is acquired, so none is held during the remote call.
    auto remote = zulmgo::helper::GetUserMap(*d_.identity);
    if (!remote) return pellix::Fail(pellix::Wrap(remote.error(), "get tavos user map err"));
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    auto rows = tvorm::PluckPairs<Uuid, std::optional<Uuid>>(conn, "SELECT id, applied_policy_id FROM users ORDER BY id");
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "query users in db err"));
    for (const auto& [id, policy] : *rows) {
      auto it = remote->find(id);
      // Users unknown to the identity service, or with no applied profile, are passed over and
      // keep the stored name.
      if (it == remote->end() || !policy) continue;
      // Only while the user still applies the profile: a user deleted meanwhile has had the
      // profile renamed after the drive's folder in the trash, and that name must stay.
      if (auto up = tvorm::Exec(conn,
                                "UPDATE policies SET name = $1 WHERE id = $2 AND EXISTS "
                                "(SELECT 1 FROM users WHERE id = $3 AND applied_policy_id = $2)",
                                ProfileDisplayName(it->second), *policy, id);
          !up) {
        // Only a database error ends the loop. An update that matches no row, as for a user
        // deleted meanwhile, is not an error.
        return pellix::Fail(pellix::Wrap(up.error(), "update storage profile in db err"));
      }
    }
    log_->Debug("updated storage profile name successfully");
    return pellix::Ok();
  };
  auto st = run();
  if (!st) log_->Error("update storage profile name err: {}", st.error());
  return st;
}

}  // namespace tavix::userservice
