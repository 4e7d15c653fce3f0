// How the group service follows the console: the message box's group feeds, user
// changes, the post-restore step, and the change events and system events it sends
// after a change of grants.
#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/group/merged.h"
#include "internal/group/service.h"
#include "internal/systemevent/builders.h"
#include "internal/userservice/events.h"
#include "pellix/thread/name.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using model::Uuid;
namespace json = boost::json;

constexpr std::size_t kFeedQueue = 100;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

std::string Texts(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

// The ids in exactly one of the two lists, each once.
std::vector<std::string> Affected(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const std::set<std::string> a(before.begin(), before.end()), b(after.begin(), after.end());
  std::vector<std::string> out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// "Admins", "Owners", "Editors" or "Viewers" for a role id; "" for another id.
std::string RoleLabel(const Uuid& role) {
  for (std::string_view name : {"admin", "owner", "editor", "viewer"}) {
    if (model::RoleID(name) == role) {
      std::string label(name);
      label[0] = static_cast<char>(label[0] - 'a' + 'A');
      return label + "s";
    }
  }
  return "";
}

}  // namespace

// ---- The message box's group feeds ----

void Service::StartEventListening(brevane::messagebox::Manager& box) {
  deps_.log->Info("Starting group event listening...");
  auto add = box.SubscribeUserGroupAdd(kFeedQueue);
  auto update = box.SubscribeUserGroupUpdate(kFeedQueue);
  auto remove = box.SubscribeUserGroupDelete(kFeedQueue);
  std::lock_guard lock(feeds_->mu);
  feeds_->closers.push_back([add] { (void)add->Close(); });
  feeds_->closers.push_back([update] { (void)update->Close(); });
  feeds_->closers.push_back([remove] { (void)remove->Close(); });
  if (feeds_->closed) {
    for (auto& close : feeds_->closers) close();
    return;
  }
  feeds_->listeners.emplace_back([this, add] {
    Listen("UserGroupAdd", [add](const pellix::Context& ctx) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto e, add->Recv(ctx));
      return e.UniqueID;
    }, &Service::OnGroupAdded);
  });
  pellix::thread::SetName(feeds_->listeners.back(), "group-events");
  feeds_->listeners.emplace_back([this, update] {
    Listen("UserGroupUpdate", [update](const pellix::Context& ctx) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto e, update->Recv(ctx));
      return e.UniqueID;
    }, &Service::OnGroupUpdated);
  });
  pellix::thread::SetName(feeds_->listeners.back(), "group-events");
  feeds_->listeners.emplace_back([this, remove] {
    Listen("UserGroupDelete", [remove](const pellix::Context& ctx) -> pellix::Result<std::string> {
      PX_ASSIGN_OR_RETURN(auto e, remove->Recv(ctx));
      return e.UniqueID;
    }, &Service::OnGroupDeleted);
  });
  pellix::thread::SetName(feeds_->listeners.back(), "group-events");
}

void Service::Listen(std::string_view feed, std::function<pellix::Result<std::string>(const pellix::Context&)> next,
                     void (Service::*handle)(const Uuid&)) {
  for (;;) {
    auto text = next(life_.first);
    if (!text) return;  // the feed is closed or the service ends
    auto id = tvorm::ParseUuid(*text);
    if (!id) {
      deps_.log->Error("parse {} event unique_id to uuid failed: {}", feed, id.error().message());
      continue;
    }
    (this->*handle)(*id);
  }
}

void Service::OnGroupAdded(const Uuid& id) {
  const pellix::Context& ctx = life_.first;
  deps_.log->Info("onGroupAdded: {} start", S(id));
  if (cache_.GetGroup(id)) {
    deps_.log->Info("onGroupAdded: {} already in cache, provisioning it anyway", S(id));
  } else if (auto st = cache_.AddGroup(ctx, id); !st) {
    deps_.log->Error("add group {} to cache failed: {}", S(id), st.error().message());
    return;
  }
  if (auto g = cache_.GetGroup(id); !g) {
    deps_.log->Error("onGroupAdded: get group {} failed: {}", S(id), g.error().message());
  } else if (auto st = ProvisionGroupGid(ctx, *g); !st) {
    deps_.log->Error("onGroupAdded: provision gid for group {} failed: {}", S(id), st.error().message());
  }
  deps_.log->Info("onGroupAdded: {} done", S(id));
}

void Service::OnGroupUpdated(const Uuid& id) {
  const pellix::Context& ctx = life_.first;
  deps_.log->Info("onGroupUpdated: {} start", S(id));
  auto drives = roles_.DriveIDsByGroupIDs(ctx, {id});
  if (!drives) {
    deps_.log->Warn("get drive ids for group {} failed: {}", S(id), drives.error().message());
    drives = std::vector<Uuid>{};
  }
  const std::vector<std::string> before = GetUserIDsByGroupIDs({S(id)});
  if (auto st = cache_.RefreshGroup(ctx, id); !st) {
    deps_.log->Error("refresh group {} in cache failed: {}", S(id), st.error().message());
    return;
  }
  if (auto g = cache_.GetGroup(id); !g) {
    deps_.log->Error("onGroupUpdated: get group {} failed: {}", S(id), g.error().message());
  } else if (auto st = ProvisionGroupGid(ctx, *g); !st) {
    deps_.log->Error("onGroupUpdated: re-provision gid for group {} failed: {}", S(id), st.error().message());
  }
  for (const auto& d : *drives) {
    if (auto st = RewriteShare(ctx, d); !st) {
      deps_.log->Warn("update samba config for drive {} failed: {}", S(d), st.error().message());
    }
  }
  const std::vector<std::string> affected = Affected(before, GetUserIDsByGroupIDs({S(id)}));
  if (auto st = Report(affected); !st) {
    deps_.log->Warn("update user assignments to zulm for affected users {} failed: {}", Texts(affected),
                    st.error().message());
  }
  deps_.log->Info("onGroupUpdated: {} done", S(id));
}

void Service::OnGroupDeleted(const Uuid& id) {
  const pellix::Context& ctx = life_.first;
  deps_.log->Info("onGroupDeleted: {} start", S(id));
  // The drives are read before the grants go.
  auto drives = roles_.DriveIDsByGroupIDs(ctx, {id});
  if (!drives) {
    deps_.log->Warn("onGroupDeleted: get drive ids for group {} failed: {}", S(id), drives.error().message());
    drives = std::vector<Uuid>{};
  }
  const std::vector<std::string> members = GetUserIDsByGroupIDs({S(id)});
  cache_.RemoveGroup(id);
  if (auto st = CleanupOrphanedGroups({id}); !st) deps_.log->Warn("onGroupDeleted: {}", st.error().message());
  for (const auto& d : *drives) {
    if (auto st = RewriteShare(ctx, d); !st) {
      deps_.log->Warn("onGroupDeleted: update samba config for drive {} failed: {}", S(d), st.error().message());
    }
  }
  if (auto st = Report(members); !st) {
    deps_.log->Warn("onGroupDeleted: update user assignments to zulm for users {} failed: {}", Texts(members),
                    st.error().message());
  }
  deps_.log->Info("onGroupDeleted: {} done", S(id));
}

// ---- User changes ----

void Service::OnUserChanged(const userevent::UserChangedEventBody& event) {
  if (event.user_id.is_nil()) {
    deps_.log->Warn("user ID is nil in event, will refresh all cache");
    return;
  }
  Merged m(pellix::Context::Background(), life_.first);
  const pellix::Context& ctx = m.ctx();
  const Uuid user = event.user_id;
  std::vector<Uuid> wanted;
  if (event.action != userevent::kActionDelete) {
    auto got = deps_.source->User(ctx, user);
    if (got) {
      for (const auto& g : got->groups) wanted.push_back(g.id);
    } else if (pellix::KindOf(got.error()) != pellix::Kind::kNotFound) {
      deps_.log->Warn("get user {} from zulm after user change failed: {}", S(user), got.error().message());
      return;
    }
  }
  const std::vector<Uuid> before = cache_.SetUserGroups(user, wanted);
  std::vector<Uuid> changed;
  for (const auto& g : wanted) {
    if (std::find(before.begin(), before.end(), g) == before.end()) changed.push_back(g);
  }
  for (const auto& g : before) {
    if (std::find(wanted.begin(), wanted.end(), g) == wanted.end()) changed.push_back(g);
  }
  std::set<Uuid> touched(before.begin(), before.end());
  touched.insert(wanted.begin(), wanted.end());
  for (const auto& id : touched) {
    auto g = cache_.GetGroup(id);
    if (!g) {
      if (!pellix::Is(g.error(), kGroupNotFound)) deps_.log->Warn("get group {} failed: {}", S(id), g.error().message());
      continue;
    }
    if (auto st = ProvisionGroupGid(ctx, *g); !st) {
      deps_.log->Warn("provision gid for group {} after user change failed: {}", S(id), st.error().message());
    }
  }
  if (!changed.empty()) {
    auto drives = roles_.DriveIDsByGroupIDs(ctx, changed);
    if (!drives) {
      std::vector<std::string> texts;
      for (const auto& g : changed) texts.push_back(S(g));
      deps_.log->Warn("get drive ids for changed group ids {} failed: {}", Texts(texts), drives.error().message());
      drives = std::vector<Uuid>{};
    }
    const auto f = Follow();
    for (const auto& d : *drives) {
      if (f.schedule_share) {
        f.schedule_share(d);
      } else if (auto st = RewriteShare(ctx, d); !st) {
        deps_.log->Warn("update samba config for drive {} failed: {}", S(d), st.error().message());
      }
    }
  }
  // A removed user has no assignments left to report: the identity service no longer
  // knows her, and would refuse the whole report.
  if (event.action == userevent::kActionDelete) return;
  if (auto st = Report({S(user)}); !st) {
    deps_.log->Warn("update user assignments to zulm for user {} failed: {}", S(user), st.error().message());
  }
}

// ---- After a configuration restore ----

void Service::PostRestore() {
  const pellix::Context& ctx = life_.first;
  if (auto got = Refresh(ctx); !got) deps_.log->Error("failed to refresh groups after restore: {}", got.error().message());
  auto groups = cache_.GetAllGroups();
  int failed = 0;
  for (const auto& g : *groups) {
    if (auto st = ProvisionGroupGid(ctx, g); !st) {
      deps_.log->Warn("PostRestore: reprovision group {} failed: {}, continuing", S(g.id), st.error().message());
      ++failed;
    }
  }
  deps_.log->Info("PostRestore: reprovisioned {} groups ({} failed)", static_cast<int>(groups->size()) - failed, failed);
  if (auto st = ReconcileGroupMaps(ctx); !st) {
    deps_.log->Warn("PostRestore: reconcile group maps failed: {}", st.error().message());
  }
}

// ---- Change events and system events of grant changes ----

void Service::SendChangeEvents(const std::vector<Uuid>& drives, const std::vector<std::string>& users) {
  if (drives.empty()) return;
  const pellix::Context& ctx = life_.first;
  std::vector<std::string> ids;
  for (const auto& d : drives) ids.push_back(S(d));
  auto rows = deps_.db->Query(ctx, "SELECT id::text, name, storage_pool_id, type FROM shared_drives WHERE id::text = ANY($1)",
                              ids);
  if (!rows) {
    deps_.log->Warn("get storage pool IDs for group drive role change events failed: {}", rows.error().message());
    return;
  }
  for (const auto& row : *rows) {
    auto id = tvorm::ParseUuid(row[0].Text());
    if (!id) continue;
    auto roles = GetDriveGroupRolesMap(ctx, {*id});
    if (!roles) {
      deps_.log->Warn("get drive group roles for event failed: {}", roles.error().message());
      continue;
    }
    DriveGroupRoleChangedEvent e{.storage_pool_id = std::string(row[2].Text()),
                                 .drive_id = *id,
                                 .drive_name = std::string(row[1].Text()),
                                 .drive_type = std::string(row[3].Text()),
                                 .group_roles = {},
                                 .original_user_ids = users};
    if (auto it = roles->find(*id); it != roles->end()) e.group_roles = it->second;
    role_changes_->Update(e);
    deps_.log->Debug("sent drive group role change event for drive {} ({}) in storage pool {}", e.drive_name, S(*id),
                     e.storage_pool_id);
  }
}

void Service::SendGroupSideLogs(const model::Group& group, const ChangeRecord& record, const model::TavosUser& actor) {
  const GroupInfo info{.id = group.id, .name = group.name};
  for (bool added : {false, true}) {
    const auto& rows = added ? record.added : record.removed;
    if (rows.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& g : rows) ids.push_back(S(g.drive_id));
    auto drives = deps_.db->Query(life_.first, "SELECT id::text, name, type FROM shared_drives WHERE id::text = ANY($1)", ids);
    if (!drives) {
      deps_.log->Warn("get {} shared drives for group drive role change events failed: {}", added ? "added" : "removed",
                      drives.error().message());
      continue;
    }
    for (const auto& d : *drives) {
      auto id = tvorm::ParseUuid(d[0].Text());
      if (!id) continue;
      auto grant = std::find_if(rows.begin(), rows.end(), [&](const Grant& g) { return g.drive_id == *id; });
      if (grant == rows.end()) {
        deps_.log->Warn("drive role not found for {} drive {}", added ? "added" : "removed", S(*id));
        continue;
      }
      ReportPair(added, RoleLabel(grant->role_id), actor,
                 DriveInfo{.id = *id, .name = std::string(d[1].Text()), .type = std::string(d[2].Text())}, info);
    }
  }
}

void Service::SendDriveSideLogs(const std::map<Uuid, model::Group>& groups, const ChangeRecord& record,
                                const model::TavosUser& actor, const Uuid& drive) {
  auto row = deps_.db->QueryRow(life_.first, "SELECT id::text, name, type FROM shared_drives WHERE id = $1::uuid LIMIT 1",
                                S(drive));
  if (!row || !*row) {
    deps_.log->Error("get shareddrive {} failed: {}", S(drive), row ? "record not found" : row.error().message());
    return;
  }
  const DriveInfo info{.id = drive, .name = std::string((**row)[1].Text()), .type = std::string((**row)[2].Text())};
  for (bool added : {false, true}) {
    for (const auto& g : added ? record.added : record.removed) {
      auto it = groups.find(g.group_id);
      if (it == groups.end()) {
        deps_.log->Warn("group: {} not found", S(g.group_id));
        continue;
      }
      ReportPair(added, RoleLabel(g.role_id), actor, info, GroupInfo{.id = it->second.id, .name = it->second.name});
    }
  }
}

void Service::ReportPair(bool added, std::string_view role_label, const model::TavosUser& actor, const DriveInfo& drive,
                         const GroupInfo& group) {
  const auto events = Follow().events;
  if (!events) return;
  model::SharedDrive legacy_drive;
  legacy_drive.id = drive.id;
  legacy_drive.name = drive.name;
  model::Group legacy_group;
  legacy_group.id = group.id;
  legacy_group.name = group.name;
  userservice::LegacyEvent legacy = userservice::FromSysEvent(systemevent::GenSharedDriveUserGroupPermissionSysEvent(
      added ? "sharedDriveUserGroupPermissionAdded" : "sharedDriveUserGroupPermissionDeleted", std::string(role_label),
      actor, legacy_drive, legacy_group));
  userservice::CatalogueEvent catalogue{
      .message = added ? "SharedDriveAddedToUserGroupV1" : "SharedDriveRemovedFromUserGroupV1",
      .data = json::object{{"admin", actor.Name()}, {"userGroup", group.name}, {"sharedDrive", drive.name}},
      .panel_data = {}};
  if (added) catalogue.data["role"] = role_label;
  events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
}

}  // namespace tavix::group
