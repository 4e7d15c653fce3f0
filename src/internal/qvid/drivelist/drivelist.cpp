/*
 * Builds the drive list of one user per request from the injected drive source, the role rows in
 * the database and the state of each drive's folder. A request reads the current drives and roles,
 * merges them into the user's cached entries, checks the folders, sorts, and last derives the
 * names of the unlocked shares. The folder check works on a copy of the cached entries, so a lock
 * state is read anew for each request and does not enter the cache. One mutex guards the map of
 * users and another guards the entries of each user.
 */
#include "internal/qvid/drivelist/drivelist.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/orm.h"

namespace tavix::drivelist {

namespace json = boost::json;

namespace {

constexpr std::string_view kPersonalShareName = "Personal-Drive";

// Drops the fraction of a second, so 1000.9 s after the epoch gives 1000.
std::int64_t UnixSeconds(const model::Time& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

json::value ToJSON(const DriveList& list) {
  json::array shared;
  for (const auto& s : list.shared) shared.emplace_back(s);
  json::array detail;
  for (const auto& d : list.shared_drive_detail) {
    detail.push_back(json::object{{"id", tvorm::ToString(d.id)},
                                  {"share_name", d.share_name},
                                  {"role", d.role},
                                  {"locked", d.locked},
                                  {"updated_at", d.updated_at}});
  }
  return json::object{{"personal",
                       json::object{{"enabled", list.personal.enabled},
                                    {"locked", list.personal.locked},
                                    {"share_name", list.personal.share_name}}},
                      {"shared", std::move(shared)},
                      {"shared_drive_detail", std::move(detail)}};
}

Manager::Manager(Deps deps) : d_(std::move(deps)) {
  pellix::MustHave(d_.Check());
  if (!d_.log) d_.log = pellix::logger::Discard();
}

// Starts from the drives the injected source returns and looks up the user's role on each. Any
// failure ends the whole call, so Merge does not see a partial map and drop cached entries because
// of it.
pellix::Result<std::map<Uuid, SharedDrive>> Manager::LatestSharedDrives(const model::User& user,
                                                                      std::map<Uuid, std::string>& paths) const {
  auto drives = d_.shared_drives(user);
  if (!drives) {
    d_.log->Error("failed to get shared drives of user {}: {}", tvorm::ToString(user.id), drives.error());
    return pellix::Fail(drives.error());
  }
  struct Role {
    std::string name;
    std::int64_t updated_at = 0;
  };
  std::map<Uuid, Role> roles;
  {
    // The lambda gives the early returns of the macros one place to land, so each database failure
    // is logged once below.
    auto rows = [&]() -> pellix::Result<void> {
      PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
      const std::vector<pellix::database::Param> params{tvorm::Bind(user.id)};
      // A role row without a change time counts as 0, which loses against the drive's own time in
      // the maximum taken later.
      PX_ASSIGN_OR_RETURN(auto result,
                          conn.Exec("SELECT r.shared_drive_id::text, ro.name, "
                                    "COALESCE(EXTRACT(EPOCH FROM r.updated_at)::bigint, 0) "
                                    "FROM shared_drives_users_roles r JOIN roles ro ON ro.id = r.role_id WHERE r.user_id = $1",
                                    params));
      for (const auto& row : result) {
        PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(row[0].Text()));
        PX_ASSIGN_OR_RETURN(std::int64_t at, row[2].Int());
        roles[id] = Role{std::string(row[1].Text()), at};
      }
      return pellix::Ok();
    }();
    if (!rows) {
      d_.log->Error("failed to get user shared drive roles: {}", rows.error());
      return pellix::Fail(rows.error());
    }
  }
  const bool manager = user.IsManager();
  std::map<Uuid, SharedDrive> out;
  for (const auto& d : *drives) {
    // A drive the user reaches without a role row of its own, such as through a group, stays at
    // viewer with the drive's time.
    SharedDrive e{.id = d.id, .share_name = d.name, .role = "viewer", .locked = false, .updated_at = UnixSeconds(d.updated_at)};
    if (manager) {
      e.role = "owner";
    } else if (auto it = roles.find(d.id); it != roles.end()) {
      e.role = it->second.name;
      // The later time wins, so either change shows: a drive changed at 1000 with a role given at
      // 2000 reports 2000.
      e.updated_at = std::max(e.updated_at, it->second.updated_at);
    }
    out[d.id] = std::move(e);
    paths[d.id] = tvpath::NewSharedDrivePath(d.storage_pool_id, d.DirName())->String();
  }
  return out;
}

// Brings the user's cached entries in line with the latest ones and returns a copy, which the
// caller may change without touching the cache.
std::vector<SharedDrive> Manager::Merge(const Uuid& user_id, const std::map<Uuid, SharedDrive>& latest) {
  std::shared_ptr<UserEntry> entry;
  {
    // The map lock is held only to find or create the user's entry; the merge itself blocks only
    // requests for the same user. The shared pointer keeps the entry alive if the user is erased
    // from the map meanwhile.
    std::lock_guard lock(mu_);
    auto& slot = cache_[user_id];
    if (!slot) slot = std::make_shared<UserEntry>();
    entry = slot;
  }
  std::lock_guard lock(entry->mu);
  for (auto it = entry->drives.begin(); it != entry->drives.end();) {
    auto now = latest.find(it->first);
    if (now == latest.end()) {
      // erase returns the next element, so this branch must skip the increment at the end of the
      // loop.
      it = entry->drives.erase(it);
      continue;
    }
    const SharedDrive& cached = it->second;
    // The change time is left out of the comparison on purpose of the cache: a cached 1000 stays
    // when the latest entry says 5000 with the same name and role. When either differs, the whole
    // entry is replaced, time included.
    if (cached.id != now->second.id || cached.share_name != now->second.share_name || cached.role != now->second.role) {
      it->second = now->second;
    }
    ++it;
  }
  // Adds only drives not cached yet; try_emplace leaves existing entries as they are.
  for (const auto& [id, e] : latest) entry->drives.try_emplace(id, e);
  std::vector<SharedDrive> out;
  out.reserve(entry->drives.size());
  for (const auto& [id, e] : entry->drives) out.push_back(e);
  return out;
}

pellix::Status Manager::CheckAvailability(const model::User& user, DriveList& list,
                                          const std::map<Uuid, std::string>& paths) const {
  // A personal drive switched off by policy is not checked at all. A missing folder and a locked
  // one both end as not enabled, and only the locked flag tells them apart.
  if (list.personal.enabled) {
    const std::string path =
        tvpath::NewPersonalDrivePath(user.applied_policy->storage_pool_id, user.username)->String();
    auto a = d_.availability(path);
    if (!a) return pellix::Fail(pellix::Wrapf(a.error(), "check user {} personal drive locked", tvorm::ToString(user.id)));
    if (!a->exists) {
      list.personal.enabled = false;
      list.personal.locked = false;
    } else if (a->locked) {
      list.personal.enabled = false;
      list.personal.locked = true;
    }
  }
  std::vector<SharedDrive> kept;
  for (auto& d : list.shared_drive_detail) {
    auto it = paths.find(d.id);
    if (it == paths.end()) continue;
    auto a = d_.availability(it->second);
    if (!a) return pellix::Fail(pellix::Wrapf(a.error(), "check shared drive {} locked", d.share_name));
    if (!a->exists) continue;
    // A locked drive stays in the detail list with its flag set, while one whose folder is gone
    // was skipped above.
    d.locked = a->locked;
    kept.push_back(std::move(d));
  }
  list.shared_drive_detail = std::move(kept);
  return pellix::Ok();
}

pellix::Result<DriveList> Manager::GetUserDriveList(const model::User& user) {
  // The policy is dereferenced here and in CheckAvailability, so its absence must end the request
  // first.
  if (!user.applied_policy) {
    d_.log->Error("failed to get personal drive status of user {}: {}", tvorm::ToString(user.id), "no applied policy");
    return pellix::Failf("no applied policy");
  }
  std::map<Uuid, std::string> paths;
  auto latest = LatestSharedDrives(user, paths);
  if (!latest) {
    d_.log->Error("failed to get shared drives of user {}: {}", tvorm::ToString(user.id), latest.error());
    return pellix::Fail(latest.error());
  }
  DriveList list;
  list.shared_drive_detail = Merge(user.id, *latest);
  const model::Policy& p = *user.applied_policy;
  // A quota of 0 switches the drive off even when the policy is enabled; a negative quota such as
  // -1 counts as on.
  list.personal.enabled = p.enable && p.quota != 0;
  if (list.personal.enabled) list.personal.share_name = std::string(kPersonalShareName);
  if (auto st = CheckAvailability(user, list, paths); !st) {
    d_.log->Error("failed to check locked drive: {}", st.error());
    return pellix::Fail(st.error());
  }
  // Sorting comes before the loop below because the plain share names take their order from this
  // list.
  std::sort(list.shared_drive_detail.begin(), list.shared_drive_detail.end(),
            [](const SharedDrive& a, const SharedDrive& b) { return a.share_name < b.share_name; });
  for (const auto& d : list.shared_drive_detail) {
    if (!d.locked) list.shared.push_back(d.share_name);
  }
  return list;
}

std::function<pellix::Status(model::User)> Manager::PostUserDelete() {
  // The function holds a plain pointer to the manager, which must outlive it.
  return [this](model::User user) -> pellix::Status {
    std::lock_guard lock(mu_);
    cache_.erase(user.id);
    return pellix::Ok();
  };
}

}  // namespace tavix::drivelist
