// Users and shared drives: the users' shared-drive lists, and the drive assignments of the
// identity service kept in step with shared drives being created, deleted or changing
// members, and with users gaining or losing the manager role.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/userservice/userservice.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::userservice {

namespace {

// The assignment a drive type stands for; none for any other type.
zulmgo::helper::UserPermission FlagOfDriveType(const Uuid& user_id, std::string_view type) {
  zulmgo::helper::UserPermission p;
  p.user_id = user_id;
  if (type == model::kDriveTypeUSB) p.has_usb_drives = true;
  if (type == model::kDriveTypeShared) p.has_shared_drives = true;
  if (type == model::kPolicyTypePersonal) p.has_personal_drive = true;
  return p;
}

bool AnyFlag(const zulmgo::helper::UserPermission& p) {
  return p.has_local_access || p.has_personal_drive || p.has_shared_drives || p.has_usb_drives;
}

bool HasMember(const std::vector<model::Member>& members, const Uuid& id) {
  return std::any_of(members.begin(), members.end(), [&](const model::Member& m) { return m.user.id == id; });
}

}  // namespace

// Keeps handlers of shared-drive changes from running once the service stops.
struct UserService::DriveChanges {
  std::shared_mutex mu;  // shared while a handler runs; unique to close
  bool closed = false;
  pellix::observer::subject::Observable<shareddrive::event::Event>* source = nullptr;
  pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> subscriber;
};

void UserService::OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes) {
  auto gate = std::make_shared<DriveChanges>();
  gate->source = &changes;
  gate->subscriber = pellix::observer::subscriber::New<shareddrive::event::Event>(
      [this, weak = std::weak_ptr<DriveChanges>(gate)](const shareddrive::event::Event& e) {
        auto g = weak.lock();
        if (!g) return;
        std::shared_lock lock(g->mu);
        if (!g->closed) HandleSharedDriveChange(e);
      });
  changes.Register(gate->subscriber);
  std::lock_guard lock(drive_changes_mu_);
  drive_changes_.push_back(std::move(gate));
}

void UserService::StopSharedDriveChanges() {
  std::vector<std::shared_ptr<DriveChanges>> gates;
  {
    std::lock_guard lock(drive_changes_mu_);
    gates.swap(drive_changes_);
  }
  for (const auto& g : gates) {
    g->source->Unregister(g->subscriber);
    std::unique_lock lock(g->mu);  // waits for a handler that runs now
    g->closed = true;
  }
}

void UserService::HandleSharedDriveChange(const shareddrive::event::Event& e) {
  const std::string id = tvorm::ToString(e.shared_drive.id);
  if (e.action == shareddrive::event::kCreate) {
    if (auto st = OnSharedDriveCreate(e.shared_drive); !st) {
      log_->Error("update user assignments after shared drive ({}) create: {}", id, st.error());
    }
  } else if (e.action == shareddrive::event::kDelete) {
    if (auto st = OnSharedDriveDelete(e.shared_drive); !st) {
      log_->Error("remove user assignments after shared drive ({}) delete: {}", id, st.error());
    }
  } else if (e.action == shareddrive::event::kUpdate) {
    const auto* x = e.GetUpdateExtras();
    if (x == nullptr || !x->update_members) return;
    if (auto st = OnSharedDriveUpdateMembers(e.shared_drive, x->update_members->original_members); !st) {
      log_->Error("update user assignments after shared drive ({}) update members: {}", id, st.error());
    }
  }
}

pellix::Result<std::vector<model::Member>> UserService::MembersOf(const model::SharedDrive& drive) const {
  if (drive.members) return *drive.members;
  model::SharedDrive d = drive;
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  PX_TRY(d.FillMembers(conn));
  return d.members.value_or(std::vector<model::Member>{});
}

pellix::Status UserService::OnSharedDriveCreate(const model::SharedDrive& drive) {
  std::vector<pellix::Error> failures;
  if (auto st = SyncDriveAdminsAssignments(drive.type); !st) {
    failures.push_back(pellix::Wrap(st.error(), "sync admin assignments after drive create"));
  }
  auto members = MembersOf(drive);
  if (!members) {
    failures.push_back(pellix::Wrap(members.error(), "fill shared drive members"));
  } else {
    for (const auto& m : *members) {
      auto p = FlagOfDriveType(m.user.id, drive.type);
      if (!AnyFlag(p)) continue;
      if (auto st = d_.identity->AddUserAssignments(p); !st) {
        failures.push_back(pellix::Wrap(st.error(), "add member assignments err"));
      }
    }
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

pellix::Status UserService::OnSharedDriveDelete(const model::SharedDrive& drive) {
  std::vector<pellix::Error> failures;
  if (auto st = SyncDriveAdminsAssignments(drive.type); !st) {
    failures.push_back(pellix::Wrap(st.error(), "sync admin assignments after drive delete"));
  }
  // The event carries the members the drive had: its role rows are gone.
  std::vector<Uuid> ids;
  for (const auto& m : drive.members.value_or(std::vector<model::Member>{})) ids.push_back(m.user.id);
  if (auto st = RemoveMembersDriveAssignmentIfNoDrive(drive.type, ids); !st) {
    failures.push_back(pellix::Wrap(st.error(), "remove drive assignments after drive delete"));
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

pellix::Status UserService::OnSharedDriveUpdateMembers(const model::SharedDrive& drive,
                                                       const std::vector<model::Member>& previous) {
  auto members = MembersOf(drive);
  if (!members) return pellix::Fail(pellix::Wrap(members.error(), "fill shared drive members"));
  std::vector<pellix::Error> failures;
  for (const auto& m : previous) {
    if (HasMember(*members, m.user.id)) continue;
    if (auto st = RemoveMembersDriveAssignmentIfNoDrive(drive.type, {m.user.id}); !st) {
      failures.push_back(pellix::Wrapf(st.error(), "remove drive assignment for user {}", tvorm::ToString(m.user.id)));
    }
  }
  for (const auto& m : *members) {
    if (HasMember(previous, m.user.id)) continue;
    auto p = FlagOfDriveType(m.user.id, drive.type);
    if (!AnyFlag(p)) continue;
    if (auto st = d_.identity->AddUserAssignments(p); !st) {
      failures.push_back(pellix::Wrapf(st.error(), "add user assignments for new user {}", tvorm::ToString(m.user.id)));
    }
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

pellix::Status UserService::RemoveMembersDriveAssignmentIfNoDrive(std::string_view type, const std::vector<Uuid>& ids) {
  if (ids.empty()) return pellix::Ok();
  std::vector<Uuid> candidates;
  {
    // Users with no direct role on a drive of the type. A user whose only group is the
    // manager group reaches every drive and never qualifies.
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    auto rows = tvorm::Pluck<Uuid>(conn,
                                   "SELECT u.id FROM users u "
                                   "LEFT JOIN shared_drives_users_roles r ON r.user_id = u.id "
                                   "LEFT JOIN shared_drives sd ON sd.id = r.shared_drive_id AND sd.type = $1 "
                                   "LEFT JOIN groups_users gu ON gu.user_id = u.id "
                                   "WHERE u.id = ANY($2::uuid[]) AND gu.group_id IS DISTINCT FROM $3 "
                                   "GROUP BY u.id HAVING count(sd.id) = 0 ORDER BY u.id",
                                   std::string(type), ids, model::kManagerGroupID);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "query users with no drives failed"));
    candidates = std::move(*rows);
  }
  if (candidates.empty()) return pellix::Ok();
  const bool usb = type == model::kDriveTypeUSB;
  if (auto groups = GroupDrivePermissions(candidates); !groups) {
    log_->Warn("failed to get group permissions for drive assignment removal: {}", groups.error());
  } else {
    std::erase_if(candidates, [&](const Uuid& id) {
      auto it = groups->find(id);
      if (it == groups->end()) return false;
      return usb ? it->second.has_usb_drives : it->second.has_shared_drives;
    });
  }
  for (const auto& id : candidates) {
    auto p = FlagOfDriveType(id, type);
    if (!AnyFlag(p)) continue;
    (void)d_.identity->RemoveUserAssignments(p);  // failures here are not reported
  }
  return pellix::Ok();
}

pellix::Result<std::map<Uuid, zulmgo::helper::UserPermission>> UserService::GroupDrivePermissions(
    const std::vector<Uuid>& ids) const {
  std::map<Uuid, zulmgo::helper::UserPermission> out;
  if (ids.empty()) return out;
  // The stored memberships stand for the group service's map of users to groups.
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto rows = conn.Exec(
      "SELECT gu.user_id, COALESCE(bool_or(sd.type = 'shared'), false), COALESCE(bool_or(sd.type = 'usb'), false) "
      "FROM groups_users gu JOIN groups_drives_roles gdr ON gdr.group_id = gu.group_id "
      "LEFT JOIN shared_drives sd ON sd.id = gdr.drive_id "
      "WHERE gu.user_id = ANY($1::uuid[]) GROUP BY gu.user_id",
      std::vector<pellix::database::Param>{tvorm::Bind(ids)});
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "failed to query group permissions"));
  for (const auto& row : *rows) {
    zulmgo::helper::UserPermission p;
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], p.user_id));
    PX_TRY(tvorm::Codec<bool>::Decode(row[1], p.has_shared_drives));
    PX_TRY(tvorm::Codec<bool>::Decode(row[2], p.has_usb_drives));
    out.emplace(p.user_id, p);
  }
  return out;
}

pellix::Result<bool> UserService::HasDriveType(std::string_view type) const {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto rows = tvorm::Pluck<bool>(conn,
                                 "SELECT EXISTS (SELECT 1 FROM shared_drives WHERE type = $1 "
                                 "AND ($1 <> 'shared' OR COALESCE(storage_pool_id, '') <> ''))",
                                 std::string(type));
  if (!rows) return pellix::Fail(rows.error());
  return !rows->empty() && rows->front();
}

pellix::Status UserService::SyncDriveAdminsAssignments(std::string_view type) {
  std::lock_guard lock(admin_assignment_mu_);
  auto exists = HasDriveType(type);
  if (!exists) return pellix::Fail(pellix::Wrap(exists.error(), "query drive existence failed"));
  if (auto it = admin_assignment_cache_.find(std::string(type));
      it != admin_assignment_cache_.end() && it->second == *exists) {
    return pellix::Ok();
  }
  std::vector<Uuid> admins;
  {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
    auto rows = tvorm::Pluck<Uuid>(conn, "SELECT user_id FROM groups_users WHERE group_id = $1 ORDER BY user_id",
                                   model::kManagerGroupID);
    if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "get admin ids failed"));
    admins = std::move(*rows);
  }
  std::vector<pellix::Error> failures;
  for (const auto& id : admins) {
    auto p = FlagOfDriveType(id, type);
    if (!AnyFlag(p)) continue;
    if (*exists) {
      if (auto st = d_.identity->AddUserAssignments(p); !st) {
        failures.push_back(pellix::Wrapf(st.error(), "add admin assignment for {} failed", tvorm::ToString(id)));
      }
    } else if (auto st = d_.identity->RemoveUserAssignments(p); !st) {
      failures.push_back(pellix::Wrapf(st.error(), "remove admin assignment for {} failed", tvorm::ToString(id)));
    }
  }
  if (!failures.empty()) return pellix::Fail(pellix::Join(std::move(failures)));
  admin_assignment_cache_[std::string(type)] = *exists;
  return pellix::Ok();
}

void UserService::FillUserSharedDrives(User& user) const {
  if (!d_.user_shared_drives) return;
  const std::string id = tvorm::ToString(user.id);
  auto drives = d_.user_shared_drives(user.id);
  if (!drives) {
    log_->Error("fill user ({}) shared drives name: get user shared drives err: {}", id, drives.error());
    return;
  }
  if (drives->empty()) return;
  if (user.IsManager()) {
    std::vector<model::UserSharedDrive> list;
    for (const auto& d : *drives) list.push_back({.id = d.id, .name = d.name, .role = "admin", .type = ""});
    user.shared_drives = std::move(list);
    return;
  }
  if (user.shared_drives) {
    for (auto& entry : *user.shared_drives) {
      auto it = std::find_if(drives->begin(), drives->end(), [&](const model::SharedDrive& d) { return d.id == entry.id; });
      entry.name = it != drives->end() ? it->name : "";
    }
  }
  log_->Debug("filled user ({}) shared drives name successfully", id);
}

void UserService::AfterManagerRoleChange(User user, bool manager) {
  FillUserSharedDrives(user);
  const std::string id = tvorm::ToString(user.id);
  if (!manager) {
    if (auto st = ReportUserAssignments(); !st) log_->Error("failed to report user assignments to ZULM: {}", st.error());
    return;
  }
  bool usb = false;
  if (auto exists = HasDriveType(model::kDriveTypeUSB); exists) {
    usb = *exists;
  } else {
    log_->Error("failed to check USB drive existence for user {}: {}", id, exists.error());
  }
  zulmgo::helper::UserPermission p;
  p.user_id = user.id;
  p.has_shared_drives = user.HasSharedDrives();
  p.has_usb_drives = usb;
  if (!AnyFlag(p)) return;
  if (auto st = d_.identity->AddUserAssignments(p); !st) {
    log_->Error("failed to add drive assignments for admin user {}: {}", id, st.error());
  }
}

}  // namespace tavix::userservice
