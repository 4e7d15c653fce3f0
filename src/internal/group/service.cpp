#include "internal/group/service.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using model::Uuid;

// A child of the caller's context that also ends when the service's context ends. The
// hook on the service's context goes first when it is released, then the child ends.
class Merged {
 public:
  Merged(const pellix::Context& caller, const pellix::Context& life) : child_(pellix::WithCancel(caller)) {
    hook_.emplace(life.token(), std::function<void()>([cancel = child_.second] { cancel(); }));
  }
  Merged(const Merged&) = delete;
  Merged& operator=(const Merged&) = delete;
  ~Merged() {
    hook_.reset();
    child_.second();
  }
  const pellix::Context& ctx() const { return child_.first; }

 private:
  std::pair<pellix::Context, pellix::CancelFunc> child_;
  std::optional<std::stop_callback<std::function<void()>>> hook_;
};

std::vector<std::string> SortedUnique(std::set<std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

Service::Service(Deps deps)
    : deps_(std::move(deps)), cache_(deps_.source, deps_.log), life_(pellix::WithCancel(pellix::Context::Background())) {}

Service::~Service() { Close(); }

void Service::Close() { life_.second(); }

std::shared_ptr<const GroupList> Service::GetAllGroups() const { return cache_.GetAllGroups(); }

pellix::Result<model::Group> Service::GetGroup(const pellix::Context& ctx, const Uuid& id) {
  Merged m(ctx, life_.first);
  auto got = cache_.GetGroup(id);
  if (got || !pellix::Is(got.error(), kGroupNotFound)) return got;
  deps_.log->Debug("GetGroup: {} not found in cache, try to fetch from zulm", tvorm::ToString(id));
  if (auto st = cache_.AddGroup(m.ctx(), id); !st) {
    deps_.log->Error("add group {} to cache failed: {}", tvorm::ToString(id), st.error().message());
    return pellix::Fail(std::move(st).error());
  }
  return cache_.GetGroup(id);
}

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
  auto got = cache_.RefreshCache(m.ctx());
  if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "failed to refresh group cache"));
  return got;
}

Helper::Helper(std::shared_ptr<Service> service, std::shared_ptr<pellix::database::Service> db,
               pellix::logger::LoggerPtr log)
    : service_(std::move(service)), db_(std::move(db)), log_(std::move(log)) {}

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

pellix::Result<std::vector<std::string>> Helper::ExpandDriveUserIDsWithGroup(const pellix::Context& ctx,
                                                                             std::string_view drive_id,
                                                                             std::vector<std::string> user_ids) const {
  std::set<std::string> all;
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
