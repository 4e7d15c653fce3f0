/*
 * Keeps the group list in memory as an immutable snapshot: the list, an index from id to position,
 * and the time it was installed. Readers take the current snapshot through Current and work on it
 * without a lock, so a writer never changes data under them. Writers that need the source ask it
 * first, then lock mu_, copy the list, change the copy and swap it in with Install. Checks made
 * before a fetch are repeated under the lock, because the list may have changed meanwhile.
 */
#include "internal/group/cache.h"

#include <algorithm>
#include <mutex>

#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::group {
namespace {

using model::Uuid;

class IdentityGroups final : public GroupSource {
 public:
  explicit IdentityGroups(std::shared_ptr<const zulmgo::Client> client) : client_(std::move(client)) {}
  pellix::Result<std::vector<model::TavosGroup>> AllGroups(const pellix::Context& ctx) const override {
    return client_->GetAllUserGroups(ctx, {"users", "user_count"});
  }
  pellix::Result<std::vector<Uuid>> GroupUserIDs(const pellix::Context& ctx, const Uuid& group) const override {
    return client_->GetGroupUserIDs(ctx, group);
  }
  pellix::Result<model::TavosUser> User(const pellix::Context&, const Uuid& id) const override {
    return client_->GetUser(tvorm::ToString(id));
  }

 private:
  std::shared_ptr<const zulmgo::Client> client_;
};

pellix::Error NotFound(const Uuid& id) {
  return pellix::Wrapf(pellix::Error(kGroupNotFound), "group {}", tvorm::ToString(id));
}

// The result points into the given list and is valid only as long as that list is; null when the
// id is absent.
const model::TavosGroup* Find(const std::vector<model::TavosGroup>& all, const Uuid& id) {
  auto it = std::find_if(all.begin(), all.end(), [&](const model::TavosGroup& g) { return g.id == id; });
  return it == all.end() ? nullptr : &*it;
}

}  // namespace

std::shared_ptr<const GroupSource> IdentitySource(std::shared_ptr<const zulmgo::Client> client) {
  return std::make_shared<IdentityGroups>(std::move(client));
}

Cache::Cache(std::shared_ptr<const GroupSource> source, pellix::logger::LoggerPtr log)
    : source_(std::move(source)), log_(std::move(log)) {
  std::unique_lock lock(mu_);
  // Installing an empty list means snapshot_ is never null, so the other methods use it unchecked.
  Install({});
}

std::shared_ptr<const Cache::Snapshot> Cache::Current() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

// The caller must hold mu_ exclusively. The index stores positions, so it is rebuilt for each new
// list, and it is filled before the list is moved away. If an id occurs twice, emplace keeps the
// first position.
void Cache::Install(GroupList groups) {
  auto snap = std::make_shared<Snapshot>();
  for (std::size_t i = 0; i < groups.size(); ++i) snap->index.emplace(groups[i].id, i);
  snap->groups = std::make_shared<const GroupList>(std::move(groups));
  snap->timestamp = std::chrono::system_clock::now();
  snapshot_ = std::move(snap);
}

std::shared_ptr<const GroupList> Cache::GetAllGroups() const { return Current()->groups; }

std::chrono::system_clock::time_point Cache::Timestamp() const { return Current()->timestamp; }

pellix::Result<model::Group> Cache::GetGroup(const Uuid& id) const {
  // One snapshot serves both lookups; a position from one snapshot could name a different group in
  // the list of another.
  auto snap = Current();
  auto it = snap->index.find(id);
  if (it == snap->index.end()) return pellix::Fail(NotFound(id));
  return (*snap->groups)[it->second];
}

UserGroupMap Cache::GetUserGroupMap(const std::vector<std::string>& users) const {
  std::set<std::string> wanted;
  for (const auto& u : users) {
    // Ids compare as canonical text, whatever case the caller used.
    auto id = tvorm::ParseUuid(u);
    // Text that is not a UUID is kept as given rather than dropped: an empty set means everyone,
    // so dropping the only entry would widen the answer to all users.
    wanted.insert(id ? tvorm::ToString(*id) : u);
  }
  UserGroupMap out;
  auto snap = Current();
  for (const auto& g : *snap->groups) {
    // Groups whose members are unknown add nothing, and a user found in no group has no entry in
    // the result.
    if (!g.user_ids) continue;
    const std::string gid = tvorm::ToString(g.id);
    for (const auto& member : *g.user_ids) {
      std::string m = tvorm::ToString(member);
      if (!wanted.empty() && !wanted.contains(m)) continue;
      out[std::move(m)].insert(gid);
    }
  }
  return out;
}

pellix::Result<std::vector<model::TavosGroup>> Cache::FetchAll(const pellix::Context& ctx) const {
  return source_->AllGroups(ctx);
}

pellix::Result<std::shared_ptr<const GroupList>> Cache::RefreshCache(const pellix::Context& ctx) {
  return reloads_.Do("refresh", [&]() -> pellix::Result<std::shared_ptr<const GroupList>> {
    auto all = FetchAll(ctx);
    if (!all) return pellix::Fail(pellix::Wrap(std::move(all).error(), "get groups failed"));
    GroupList groups;
    groups.reserve(all->size());
    for (const auto& g : *all) groups.push_back(model::ToGroup(g));
    // Locked only after the fetch, so readers are not held up while the source answers.
    std::unique_lock lock(mu_);
    log_->Info("refresh group cache with {} groups", groups.size());
    Install(std::move(groups));
    // Read directly because Current would lock mu_ again on this thread.
    return snapshot_->groups;
  });
}

pellix::Status Cache::AddGroup(const pellix::Context& ctx, const Uuid& id) {
  auto all = FetchAll(ctx);
  if (!all) return pellix::Fail(pellix::Wrap(std::move(all).error(), "get all user groups failed"));
  const model::TavosGroup* found = Find(*all, id);
  if (found == nullptr) return pellix::Fail(NotFound(id));
  model::Group g = model::ToGroup(*found);
  std::unique_lock lock(mu_);
  // Tested under the lock, so two concurrent adds of one group leave a single entry. An entry
  // already present is not updated.
  if (snapshot_->index.contains(id)) return pellix::Ok();
  GroupList next = *snapshot_->groups;
  next.push_back(std::move(g));
  Install(std::move(next));
  return pellix::Ok();
}

// Replaces an entry in place and keeps its position. A group missing from the source or from the
// cache counts as success and changes nothing: it is neither removed nor added here.
pellix::Status Cache::RefreshGroup(const pellix::Context& ctx, const Uuid& id) {
  auto all = FetchAll(ctx);
  if (!all) return pellix::Fail(pellix::Wrapf(std::move(all).error(), "refresh group {}", tvorm::ToString(id)));
  const model::TavosGroup* found = Find(*all, id);
  if (found == nullptr) return pellix::Ok();
  model::Group g = model::ToGroup(*found);
  std::unique_lock lock(mu_);
  auto it = snapshot_->index.find(id);
  if (it == snapshot_->index.end()) return pellix::Ok();
  GroupList next = *snapshot_->groups;
  next[it->second] = std::move(g);
  Install(std::move(next));
  return pellix::Ok();
}

pellix::Status Cache::UpdateGroupUsers(const pellix::Context& ctx, const Uuid& id) {
  // Spares the source a request for a group that is not cached.
  if (!Current()->index.contains(id)) return pellix::Ok();
  auto ids = source_->GroupUserIDs(ctx, id);
  if (!ids) return pellix::Fail(pellix::Wrap(std::move(ids).error(), "get group user ids failed"));
  std::unique_lock lock(mu_);
  // The group may have gone while the members were fetched; then there is nothing to update.
  auto it = snapshot_->index.find(id);
  if (it == snapshot_->index.end()) return pellix::Ok();
  GroupList next = *snapshot_->groups;
  model::Group& g = next[it->second];
  // The count is taken before the next line moves the ids away.
  g.member_count = static_cast<std::int64_t>(ids->size());
  g.user_ids = std::move(*ids);
  Install(std::move(next));
  return pellix::Ok();
}

void Cache::RemoveGroup(const Uuid& id) {
  std::unique_lock lock(mu_);
  auto it = snapshot_->index.find(id);
  if (it == snapshot_->index.end()) return;
  GroupList next = *snapshot_->groups;
  // Later groups move up by one: removing the first of A, B, C turns positions 1 and 2 into 0 and
  // 1, which Install then indexes anew.
  next.erase(next.begin() + static_cast<std::ptrdiff_t>(it->second));
  Install(std::move(next));
}

// Treats wanted as the user's complete set of groups and returns the ones held before, in list
// order. For a user in A and B with B and C wanted, A loses the user, C gains it, B stays as it
// is, and the result is A, B. Wanted ids that are not cached are ignored.
std::vector<Uuid> Cache::SetUserGroups(const Uuid& user, const std::vector<Uuid>& wanted) {
  const std::set<Uuid> want(wanted.begin(), wanted.end());
  std::vector<Uuid> before;
  std::unique_lock lock(mu_);
  GroupList next = *snapshot_->groups;
  bool changed = false;
  for (auto& g : next) {
    std::vector<Uuid> members = g.user_ids.value_or(std::vector<Uuid>{});
    auto at = std::find(members.begin(), members.end(), user);
    const bool holds = at != members.end();
    if (holds) before.push_back(g.id);
    const bool wants = want.contains(g.id);
    // Skipping here also leaves unknown members unknown, instead of turning them into an empty
    // list.
    if (holds == wants) continue;
    if (wants) {
      members.push_back(user);
    } else {
      // Removes every occurrence of the user, should the list hold duplicates.
      members.erase(std::remove(members.begin(), members.end(), user), members.end());
    }
    g.member_count = static_cast<std::int64_t>(members.size());
    g.user_ids = std::move(members);
    changed = true;
  }
  // Without a change the old snapshot stays, and so does its timestamp.
  if (changed) Install(std::move(next));
  return before;
}

}  // namespace tavix::group
