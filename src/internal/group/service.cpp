/*
 * Joins the cached group list with the stored role grants and carries changes on to file shares,
 * assignment reports, change events and logs. An update holds role_mu_ while RoleStore commits
 * item by item; the ChangeRecord passed to the callback decides which drives are rewritten.
 * RewriteShare and Report run within the call, whereas events and logs are queued through Send.
 * SyncGroups instead compares effective roles from before and after a refresh. Queued tasks and
 * the drive-deletion handler use the service through a raw pointer, so Close has to finish them
 * before the members are destroyed.
 */
#include "internal/group/service.h"

#include <algorithm>

#include <fmt/format.h>
#include <functional>
#include <optional>

#include "internal/group/merged.h"
#include "internal/userservice/events.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::group {
namespace {

using model::Uuid;

// A std::set iterates in ascending order, so the result is sorted by id text and free of
// duplicates.
std::vector<std::string> SortedUnique(std::set<std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// The comma expression checks deps before moving it into deps_. The later members read deps_, not
// the emptied parameter, so deps_ has to stay declared before them in the class.
Service::Service(Deps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      cache_(deps_.source, deps_.log),
      roles_(deps_.db),
      life_(pellix::WithCancel(pellix::Context::Background())),
      role_changes_(pellix::observer::subject::New<DriveGroupRoleChangedEvent>({})),
      senders_(pellix::executor::Shared("groupEvents")),
      feeds_(std::make_shared<Feeds>()) {}

Service::~Service() { Close(); }

// Stops sources of work before waiting for work. The destructor calls this again after an explicit
// Close; by then the closed flag is set, the listener list is empty and drive_changes_ is null, so
// those steps do nothing the second time.
void Service::Close() {
  std::vector<std::jthread> listeners;
  {
    std::lock_guard lock(feeds_->mu);
    if (!feeds_->closed) {
      feeds_->closed = true;
      if (!feeds_->closers.empty()) deps_.log->Info("Stopping group event listening...");
      for (auto& close : feeds_->closers) close();
    }
    // Taken out under the lock but joined after it is released, because a listener that needed
    // feeds_->mu to finish would otherwise deadlock with the join.
    listeners.swap(feeds_->listeners);
  }
  // Cancelled before the waits below, so work running under life_.first is told to stop instead of
  // being waited out in full.
  life_.second();
  for (auto& t : listeners) {
    if (t.joinable()) t.join();
  }
  // Unregistering comes first, then the exclusive lock: handlers hold g->mu shared, so it is
  // granted once the running ones have left. A handler that starts later sees closed and returns
  // before it uses the service.
  if (auto g = std::exchange(drive_changes_, nullptr)) {
    g->source->Unregister(g->subscriber);
    std::unique_lock lock(g->mu);  // waits for a handler that runs now
    g->closed = true;
  }
  // Comes last among the waits because queued tasks hold a raw pointer to this service.
  senders_.Wait();
}

void Service::WaitForSenders() { senders_.Wait(); }

// The task runs later, on the executor, so fn must own what it uses; the callers here capture by
// value. A task that cannot be queued costs a warning and does not fail the role change, which is
// already committed.
void Service::Send(std::function<void()> fn) {
  if (auto st = senders_.Go([fn = std::move(fn)](const pellix::Context&) { fn(); }); !st) {
    deps_.log->Warn("group role change events not sent: {}", st.error());
  }
}

pellix::observer::subject::Observable<DriveGroupRoleChangedEvent>& Service::OnDriveGroupRolesChanged() {
  return *role_changes_;
}

// A failed lookup is not passed on: the caller gets a user with the id set and the names empty, so
// an action can still be attributed.
model::TavosUser Service::Actor(const pellix::Context& ctx, const Uuid& id) const {
  Merged m(ctx, life_.first);
  auto got = deps_.source->User(m.ctx(), id);
  if (!got) {
    deps_.log->Warn("get acting user {} failed: {}", tvorm::ToString(id), got.error().message());
    return model::TavosUser{.id = id};
  }
  return *got;
}

std::shared_ptr<const GroupList> Service::GetAllGroups() const { return cache_.GetAllGroups(); }

// Looks in the cache first and fetches the group when the answer is kGroupNotFound. Any other
// cache error is returned as it is, without a fetch.
pellix::Result<model::Group> Service::GetGroup(const pellix::Context& ctx, const Uuid& id) {
  Merged m(ctx, life_.first);
  auto got = cache_.GetGroup(id);
  if (got || !pellix::Is(got.error(), kGroupNotFound)) return got;
  deps_.log->Debug("GetGroup: {} not found in cache, try to fetch from zulm", tvorm::ToString(id));
  if (auto st = cache_.AddGroup(m.ctx(), id); !st) {
    deps_.log->Error("add group {} to cache failed: {}", tvorm::ToString(id), st.error().message());
    return pellix::Fail(std::move(st).error());
  }
  // Read again from the cache, which AddGroup has just updated, so both paths return the cached
  // form of the group.
  return cache_.GetGroup(id);
}

// Scans the cached groups for the user. A malformed id is an error here, while a user who is in no
// group gets an empty list. Groups without a member list are skipped.
pellix::Result<std::vector<std::string>> Service::GetGroupIDsByUserID(const pellix::Context&,
                                                                     std::string_view user_id) const {
  auto user = tvorm::ParseUuid(user_id);
  if (!user) return pellix::Fail(pellix::Wrap(std::move(user).error(), "parse user id to uuid failed"));
  std::set<std::string> out;
  for (const auto& g : *cache_.GetAllGroups()) {
    if (!g.user_ids) continue;
    if (std::find(g.user_ids->begin(), g.user_ids->end(), *user) != g.user_ids->end()) out.insert(tvorm::ToString(g.id));
  }
  return SortedUnique(std::move(out));
}

// Returns the union of the groups' members: a user who is in two of the groups appears once. Ids
// that do not parse and groups the cache does not hold contribute nothing, so the call has no
// error to return.
std::vector<std::string> Service::GetUserIDsByGroupIDs(const std::vector<std::string>& group_ids) const {
  std::set<Uuid> wanted;
  for (const auto& id : group_ids) {
    if (auto u = tvorm::ParseUuid(id)) wanted.insert(*u);
  }
  std::set<std::string> out;
  if (wanted.empty()) return {};
  for (const auto& g : *cache_.GetAllGroups()) {
    if (!wanted.contains(g.id) || !g.user_ids) continue;
    for (const auto& u : *g.user_ids) out.insert(tvorm::ToString(u));
  }
  return SortedUnique(std::move(out));
}

UserGroupMap Service::GetUserGroupMap(const std::vector<std::string>& user_ids) const {
  return cache_.GetUserGroupMap(user_ids);
}

pellix::Status Service::UpdateGroupUsers(const pellix::Context& ctx, const Uuid& id) {
  Merged m(ctx, life_.first);
  return cache_.UpdateGroupUsers(m.ctx(), id);
}

pellix::Result<std::shared_ptr<const GroupList>> Service::RefreshGroups(const pellix::Context& ctx) {
  Merged m(ctx, life_.first);
  return Refresh(m.ctx());
}

pellix::Result<std::shared_ptr<const GroupList>> Service::Refresh(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto list, RefreshAndClean(ctx));
  for (const auto& g : *list) {
    // A group whose gid cannot be provisioned is logged and passed over, so one bad group does not
    // undo the refresh for the others.
    if (auto st = ProvisionGroupGid(ctx, g); !st) {
      deps_.log->Warn("refreshGroups: provision gid for group {} failed: {}", tvorm::ToString(g.id), st.error().message());
    }
  }
  return list;
}

void Service::SetFollowers(Followers f) {
  std::lock_guard lock(followers_mu_);
  followers_ = std::move(f);
}

// Returns a copy, so the followers are called without followers_mu_ held and SetFollowers does not
// have to wait for a slow one. A call already under way keeps using the functions it copied.
Followers Service::Follow() const {
  std::lock_guard lock(followers_mu_);
  return followers_;
}

// Hands the users on as parsed ids. With no users or no follower installed there is nothing to do,
// which counts as success; text that does not parse is left out.
pellix::Status Service::Report(const std::vector<std::string>& users) const {
  if (users.empty()) return pellix::Ok();
  auto f = Follow();
  if (!f.report_assignments) return pellix::Ok();
  std::vector<Uuid> ids;
  for (const auto& u : users) {
    if (auto id = tvorm::ParseUuid(u)) ids.push_back(*id);
  }
  if (auto st = f.report_assignments(ids); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "report user assignments to zulm failed"));
  }
  return pellix::Ok();
}

// Without a follower this succeeds, so role updates also work before SetFollowers is called. A
// failure is logged here and returned, and each caller decides whether it ends the operation.
pellix::Status Service::RewriteShare(const pellix::Context& ctx, const Uuid& drive) const {
  auto f = Follow();
  if (!f.rewrite_share) return pellix::Ok();
  if (auto st = f.rewrite_share(ctx, drive); !st) {
    deps_.log->Error("update samba config for drive {} failed: {}", tvorm::ToString(drive), st.error());
    return st;
  }
  return pellix::Ok();
}

// An empty ids list means no filter. With a filter, a requested group without grants has no entry
// in the result, so callers should use find rather than at.
pellix::Result<RoleData> Service::GetGroupDriveRolesMap(const pellix::Context& ctx, const std::vector<Uuid>& ids) const {
  PX_ASSIGN_OR_RETURN(RoleData all, roles_.Load(ctx));
  if (ids.empty()) return all;
  RoleData out;
  for (const auto& id : ids) {
    if (auto it = all.find(id); it != all.end()) out.insert(*it);
  }
  return out;
}

// Turns the grants round, from group → drives to drive → groups. If A is editor on d1 and B is
// viewer on d1, the entry for d1 holds both. An empty ids list selects every drive that has
// grants.
pellix::Result<std::map<Uuid, std::vector<GroupRoleItem>>> Service::GetDriveGroupRolesMap(
    const pellix::Context& ctx, const std::vector<Uuid>& ids) const {
  PX_ASSIGN_OR_RETURN(RoleData all, roles_.Load(ctx));
  const std::set<Uuid> wanted(ids.begin(), ids.end());
  std::map<Uuid, std::vector<GroupRoleItem>> out;
  for (const auto& [group_id, items] : all) {
    // The grants carry only group ids; the name comes from the cache. A group the cache does not
    // know is logged and left out rather than failing the whole map.
    auto group = cache_.GetGroup(group_id);
    if (!group) {
      deps_.log->Warn("get group {} for drive group roles map failed: {}", tvorm::ToString(group_id), group.error());
      continue;
    }
    for (const auto& item : items) {
      if (!wanted.empty() && !wanted.contains(item.drive.id)) continue;
      out[item.drive.id].push_back(GroupRoleItem{.group = {.id = group->id, .name = group->name}, .role = item.role});
    }
  }
  return out;
}

pellix::Status Service::UpdateGroupDriveRoles(const pellix::Context& ctx, const model::TavosUser& actor, const Uuid& group,
                                              const std::vector<UpdateDriveRole>& updates,
                                              const std::vector<Uuid>& removed) {
  Merged m(ctx, life_.first);
  // The three methods that change grants hold role_mu_ from here to their return, so the commits,
  // share rewrites and reports of one update do not mix with those of another.
  std::lock_guard lock(role_mu_);
  const std::vector<std::string> group_ids{tvorm::ToString(group)};
  const std::vector<std::string> original = GetUserIDsByGroupIDs(group_ids);
  model::Group subject{};
  // A group missing from the cache does not stop the update; the logs then get a subject with just
  // the id.
  if (auto g = cache_.GetGroup(group)) subject = *g;
  subject.id = group;
  std::vector<pellix::Error> errors;
  auto st = roles_.UpdateGroupDriveRoles(m.ctx(), group, updates, removed, [&](const ChangeRecord& r) -> pellix::Status {
    // The shares of the shared drives this item changed (USB drives have none).
    std::set<Uuid> drives;
    for (const auto* rows : {&r.added, &r.removed}) {
      for (const auto& g : *rows) {
        if (g.drive_type == "shared") drives.insert(g.drive_id);
      }
    }
    for (const auto& d : drives) {
      // A failed rewrite ends the update: RoleStore stops at the first callback error. The item's
      // grant is already committed, but its events and logs are not queued because the return
      // comes before both Send calls.
      if (auto w = RewriteShare(m.ctx(), d); !w) {
        return pellix::Fail(pellix::Wrap(
            pellix::Wrapf(std::move(w).error(), "update samba config for drive {} failed", tvorm::ToString(d)),
            "update samba config for group drive roles failed"));
      }
    }
    // The change events name the members read before the change, so a group that lost
    // its grant has its members told as well.
    std::vector<Uuid> changed;
    for (const auto* rows : {&r.removed, &r.added}) {
      for (const auto& g : *rows) {
        if (std::find(changed.begin(), changed.end(), g.drive_id) == changed.end()) changed.push_back(g.drive_id);
      }
    }
    Send([this, changed, original] { SendChangeEvents(changed, original); });
    Send([this, subject, r, actor] { SendGroupSideLogs(subject, r, actor); });
    return pellix::Ok();
  });
  if (!st) {
    // Anything but a partial success returns here without a report, though items committed before
    // the failure stay. A partial success goes on, since its committed items still have to be
    // reported.
    if (!pellix::Is(st.error(), kPartiallySucceeded)) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "update group drive roles failed"));
    }
    errors.push_back(std::move(st).error());
  }
  // Reports the group's current members even when no row changed. A failure joins the partial one,
  // so the caller can see both.
  if (auto rep = Report(GetUserIDsByGroupIDs(group_ids)); !rep) {
    errors.push_back(pellix::Wrap(std::move(rep).error(), "update user assignments failed"));
  }
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

pellix::Status Service::UpdateDriveGroupRoles(const pellix::Context& ctx, const model::TavosUser& actor, const Uuid& drive,
                                              const std::vector<UpdateGroupRole>& updates,
                                              const std::vector<Uuid>& removed) {
  Merged m(ctx, life_.first);
  std::lock_guard lock(role_mu_);
  // Taken from the cache before the first item: known decides which groups RoleStore accepts, and
  // index gives the queued logs their own copies of the groups, independent of later refreshes.
  std::set<Uuid> known;
  std::map<Uuid, model::Group> index;
  for (const auto& g : *cache_.GetAllGroups()) {
    known.insert(g.id);
    index.emplace(g.id, g);
  }
  std::set<std::string> changed;
  std::vector<pellix::Error> errors;
  // The callback just collects the changed groups and queues the logs. One share serves the whole
  // drive, so a single rewrite after the last item replaces one per group.
  auto st = roles_.UpdateDriveGroupRoles(m.ctx(), drive, updates, removed, known, [&](const ChangeRecord& r) {
    for (const auto* rows : {&r.added, &r.removed}) {
      for (const auto& g : *rows) changed.insert(tvorm::ToString(g.group_id));
    }
    Send([this, index, r, actor, drive] { SendDriveSideLogs(index, r, actor, drive); });
    return pellix::Ok();
  });
  if (!st) {
    if (!pellix::Is(st.error(), kPartiallySucceeded)) {
      return pellix::Fail(pellix::Wrap(std::move(st).error(), "update drive group roles failed"));
    }
    errors.push_back(std::move(st).error());
  }
  // Empty when no row was added or removed, for example when the one item removes a grant that
  // does not exist. Rewrite, report and change event are then skipped.
  if (!changed.empty()) {
    if (auto w = RewriteShare(m.ctx(), drive); !w) {
      return pellix::Fail(pellix::Wrapf(std::move(w).error(), "update samba config for drive {} failed", tvorm::ToString(drive)));
    }
    std::vector<std::string> members = GetUserIDsByGroupIDs({changed.begin(), changed.end()});
    if (auto rep = Report(members); !rep) {
      errors.push_back(pellix::Wrap(std::move(rep).error(), "update user assignments failed"));
    }
    Send([this, drive, members] { SendChangeEvents({drive}, members); });
  }
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

// Makes the drive's grants match wanted by applying only the differences. With A editor and B
// viewer stored and A editor and C viewer wanted, A is left alone, C is added and B is removed.
// Unlike the two update methods it queues no change events or logs.
pellix::Status Service::ReplaceDriveGroupMembers(const pellix::Context& ctx, const Uuid& drive,
                                                 const std::map<Uuid, std::string>& wanted) {
  Merged m(ctx, life_.first);
  std::lock_guard lock(role_mu_);
  std::set<Uuid> known;
  for (const auto& g : *cache_.GetAllGroups()) known.insert(g.id);
  auto current_map = GetDriveGroupRolesMap(m.ctx(), {drive});
  if (!current_map) return pellix::Fail(pellix::Wrap(std::move(current_map).error(), "get drive group roles failed"));
  std::map<Uuid, std::string> current;
  if (auto it = current_map->find(drive); it != current_map->end()) {
    for (const auto& item : it->second) current[item.group.id] = item.role;
  }
  std::vector<UpdateGroupRole> updates;
  std::set<Uuid> kept;
  for (const auto& [group, role] : wanted) {
    if (!known.contains(group)) {
      deps_.log->Warn("acl→rbac: skip unknown group {} on drive {}", tvorm::ToString(group), tvorm::ToString(drive));
      continue;
    }
    // Marked as kept even when the role is unchanged, because whatever is in current but not in
    // kept is removed below.
    kept.insert(group);
    auto it = current.find(group);
    if (it == current.end() || it->second != role) updates.push_back({group, role});
  }
  std::vector<Uuid> removed;
  // current comes from GetDriveGroupRolesMap, which leaves out groups the cache does not know, so
  // grants of such groups are not removed here.
  for (const auto& [group, _] : current) {
    if (!kept.contains(group)) removed.push_back(group);
  }
  if (updates.empty() && removed.empty()) return pellix::Ok();
  std::set<std::string> changed;
  auto st = roles_.UpdateDriveGroupRoles(m.ctx(), drive, updates, removed, known, [&](const ChangeRecord& r) {
    for (const auto* rows : {&r.added, &r.removed}) {
      for (const auto& g : *rows) changed.insert(tvorm::ToString(g.group_id));
    }
    return pellix::Ok();
  });
  // Checked before st, so items that were committed reach the share even if others failed. A
  // rewrite error is then joined with the update's own.
  if (!changed.empty()) {
    if (auto w = RewriteShare(m.ctx(), drive); !w) {
      std::vector<pellix::Error> both;
      if (!st) both.push_back(std::move(st).error());
      both.push_back(std::move(w).error());
      return pellix::Fail(pellix::Join(std::move(both)));
    }
    const std::vector<std::string> groups(changed.begin(), changed.end());
    const std::vector<std::string> members = GetUserIDsByGroupIDs(groups);
    // A failed report is only logged, so the result tells about the grants and the share, not
    // about the assignments.
    if (auto rep = Report(members); !rep) {
      deps_.log->Warn("acl→rbac: update user assignments to zulm for users [{}] failed: {}", fmt::join(members, " "),
                      rep.error().message());
    }
  }
  return st;
}

// Deletes a drive's grants when its deletion is announced. The gate owns the subscriber, so the
// handler holds the gate weakly; a strong pointer would form a cycle and keep both alive.
void Service::OnSharedDriveChanged(pellix::observer::subject::Observable<shareddrive::event::Event>& changes) {
  auto gate = std::make_shared<DriveChanges>();
  gate->source = &changes;
  gate->subscriber = pellix::observer::subscriber::New<shareddrive::event::Event>(
      [this, weak = std::weak_ptr<DriveChanges>(gate)](const shareddrive::event::Event& e) {
        auto g = weak.lock();
        if (!g || e.action != shareddrive::event::kDelete) return;
        // Held until the deletion is done, so Close cannot get past its exclusive lock in between.
        // Being shared, it lets several handlers run at once.
        std::shared_lock lock(g->mu);
        if (g->closed) return;
        (void)roles_.DeleteByDrives(life_.first, {e.shared_drive.id});
      });
  changes.Register(gate->subscriber);
  drive_changes_ = std::move(gate);
}

// Refreshes the cache, then cleans up the grants of groups that are no longer listed. A failed
// refresh has to return before the comparison: a missing list must not be mistaken for one in
// which every group has vanished.
pellix::Result<std::shared_ptr<const GroupList>> Service::RefreshAndClean(const pellix::Context& ctx) {
  auto list = cache_.RefreshCache(ctx);
  if (!list) return pellix::Fail(pellix::Wrap(std::move(list).error(), "failed to refresh group cache"));
  auto with_roles = roles_.AllGroupIDs(ctx);
  if (!with_roles) return pellix::Fail(pellix::Wrap(std::move(with_roles).error(), "failed to get group ids from groups_drives_roles"));
  std::set<Uuid> listed;
  for (const auto& g : **list) listed.insert(g.id);
  std::vector<Uuid> orphans;
  // If grants exist for A and B and the new list holds A and C, B is the orphan; C has no grants
  // and needs nothing.
  for (const auto& id : *with_roles) {
    if (!listed.contains(id)) orphans.push_back(id);
  }
  if (auto st = CleanupOrphanedGroups(orphans); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "cleanup orphaned groups failed"));
  }
  return list;
}

// Refreshes the groups and passes on just what that changed for users: it computes effective roles
// on both sides of the refresh and acts on the difference. A new member, a lost member and a
// vanished group are therefore handled in the same way.
pellix::Status Service::SyncGroups(const pellix::Context& ctx) {
  Merged m(ctx, life_.first);
  // Both halves of the old state must be read before Refresh, which replaces the cached groups and
  // cleans up orphaned grants. Read later, before and after would be equal and no share would be
  // rewritten.
  auto before_groups = cache_.GetAllGroups();
  auto before_roles = roles_.Load(m.ctx());
  if (!before_roles) return pellix::Fail(pellix::Wrap(std::move(before_roles).error(), "SyncGroups: load group drive role data (before) failed"));
  const EffectiveRoles before = BuildEffectiveRoles(*before_groups, *before_roles);
  auto after_groups = Refresh(m.ctx());
  if (!after_groups) return pellix::Fail(pellix::Wrap(std::move(after_groups).error(), "SyncGroups: refresh groups failed"));
  // Failure here is logged and the sync goes on, so the changed roles still reach the shares.
  if (auto st = ReconcileGroupMaps(m.ctx()); !st) {
    deps_.log->Warn("SyncGroups: reconcile group maps failed: {}", st.error().message());
  }
  // Loaded again because the refresh may have deleted grants of vanished groups.
  auto after_roles = roles_.Load(m.ctx());
  if (!after_roles) return pellix::Fail(pellix::Wrap(std::move(after_roles).error(), "SyncGroups: load group drive role data (after) failed"));
  const EffectiveRoles after = BuildEffectiveRoles(**after_groups, *after_roles);
  auto [drives, users] = DiffEffectiveRoles(before, after);
  if (drives.empty() && users.empty()) return pellix::Ok();
  deps_.log->Info("SyncGroups: {} affected drives, {} affected users", drives.size(), users.size());
  std::vector<pellix::Error> errors;
  // One failing share does not hold up the others; its error is collected. Cancellation does end
  // the loop, and the method then returns without reporting users.
  for (const auto& d : drives) {
    if (m.ctx().Done()) {
      deps_.log->Warn("SyncGroups: context cancelled, stopping samba config updates");
      return pellix::Fail(m.ctx().Err());
    }
    if (auto st = RewriteShare(m.ctx(), d); !st) {
      errors.push_back(pellix::Wrapf(std::move(st).error(), "update samba config for drive {} failed", tvorm::ToString(d)));
    }
  }
  if (auto st = Report(users); !st) {
    errors.push_back(pellix::Wrapf(std::move(st).error(), "update user assignments to zulm for users [{}] failed",
                                   fmt::join(users, " ")));
  }
  if (errors.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errors)));
}

Helper::Helper(std::shared_ptr<Service> service, std::shared_ptr<pellix::database::Service> db,
               pellix::logger::LoggerPtr log)
    : service_(std::move(service)), db_(std::move(db)), log_(std::move(log)) {}

// A failed lookup is logged and turned into an empty list, so the caller treats the user as a
// member of no group and receives no error.
pellix::Result<std::vector<Uuid>> Helper::GetGroupIDsByUserID(const pellix::Context& ctx, const Uuid& user) const {
  const std::string text = tvorm::ToString(user);
  auto ids = service_->GetGroupIDsByUserID(ctx, text);
  if (!ids) {
    log_->Warn("get group ids by user id: {} failed: {}", text, ids.error().message());
    return std::vector<Uuid>{};
  }
  std::vector<Uuid> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    if (auto u = tvorm::ParseUuid(id)) out.push_back(*u);
  }
  return out;
}

// Adds the members of the groups that hold a grant on the drive to the given users. With "b", ""
// and "a" given and a group of "b" and "c", the result is "a", "b", "c": sorted, without
// duplicates or empty ids.
pellix::Result<std::vector<std::string>> Helper::ExpandDriveUserIDsWithGroup(const pellix::Context& ctx,
                                                                             std::string_view drive_id,
                                                                             std::vector<std::string> user_ids) const {
  std::set<std::string> all;
  // Copies the ids instead of moving them, because the failure paths below return user_ids
  // untouched, in the order given and with duplicates and empty entries.
  for (auto& id : user_ids) {
    if (!id.empty()) all.insert(id);
  }
  auto drive = tvorm::ParseUuid(drive_id);
  if (!drive) {
    log_->Warn("get group ids by drive id: {} failed: {}", drive_id, drive.error().message());
    return user_ids;
  }
  auto rows = db_->Query(ctx, "SELECT DISTINCT group_id::text FROM groups_drives_roles WHERE drive_id = $1::uuid",
                         tvorm::ToString(*drive));
  if (!rows) {
    log_->Warn("get group ids by drive id: {} failed: {}", drive_id, rows.error().message());
    return user_ids;
  }
  std::vector<std::string> groups;
  for (const auto& row : *rows) groups.push_back(std::string(row[0].Text()));
  // Members come from the cache, so a group that has a grant but is not cached adds nobody.
  for (auto& member : service_->GetUserIDsByGroupIDs(groups)) {
    if (!member.empty()) all.insert(std::move(member));
  }
  return std::vector<std::string>(all.begin(), all.end());
}

std::vector<std::string> Helper::GetUserIDsByGroupIDs(const std::vector<std::string>& group_ids) const {
  return service_->GetUserIDsByGroupIDs(group_ids);
}

UserGroupMap Helper::GetUserGroupMap(const std::vector<std::string>& user_ids) const {
  return service_->GetUserGroupMap(user_ids);
}

std::shared_ptr<const GroupList> Helper::GetAllGroups() const { return service_->GetAllGroups(); }

}  // namespace tavix::group
