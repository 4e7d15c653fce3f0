#include "pkg/zulmgo/helper/helper.h"

#include <boost/json.hpp>

namespace tavix::zulmgo::helper {
namespace {

namespace json = boost::json;

pellix::Result<UserList> Fetch(const UsersGetter& getter, GetUsersOptions opts) {
  return opts.no_cache ? getter.GetUsers("") : getter.GetAllUsersWithCache();
}

model::UserFullName FullName(const model::TavosUser& u) {
  return model::UserFullName{.id = u.id, .first_name = u.first_name, .last_name = u.last_name, .full_name = u.full_name};
}

}  // namespace

std::vector<std::string> AssignmentNames(const UserPermission& p) {
  std::vector<std::string> names;
  if (p.has_local_access) names.emplace_back("drive:local-access");
  if (p.has_personal_drive) names.emplace_back("drive:personal-drive");
  if (p.has_shared_drives) names.emplace_back("drive:shared-drives");
  if (p.has_usb_drives) names.emplace_back("drive:usb-drives");
  return names;
}

UserAssignments ToUserAssignments(const UserPermission& p) {
  return UserAssignments{.user_id = p.user_id, .assignments = AssignmentNames(p)};
}

std::string ToUserAssignmentsString(const UserPermission& p) {
  std::string out;
  for (const auto& name : AssignmentNames(p)) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

void tag_invoke(const json::value_from_tag&, json::value& v, const UserPermission& p) {
  v = json::object{{"user_id", tvorm::ToString(p.user_id)},
                   {"has_local_access", p.has_local_access},
                   {"has_personal_drive", p.has_personal_drive},
                   {"has_shared_drives", p.has_shared_drives},
                   {"has_usb_drives", p.has_usb_drives}};
}

void tag_invoke(const json::value_from_tag&, json::value& v, const UserAssignments& a) {
  v = json::object{{"user_id", tvorm::ToString(a.user_id)}, {"assignments", json::value_from(a.assignments)}};
}

pellix::Result<std::map<Uuid, model::TavosUser>> GetUserMap(const UsersGetter& getter, GetUsersOptions opts) {
  PX_ASSIGN_OR_RETURN(const UserList users, Fetch(getter, opts));
  std::map<Uuid, model::TavosUser> out;
  for (const auto& u : *users) out.insert_or_assign(u.id, u);
  return out;
}

pellix::Result<std::map<std::string, model::UserFullName>> GetUserFullNameMap(const UsersGetter& getter,
                                                                             GetUsersOptions opts) {
  PX_ASSIGN_OR_RETURN(const UserList users, Fetch(getter, opts));
  std::map<std::string, model::UserFullName> out;
  for (const auto& u : *users) {
    const auto name = FullName(u);
    out.insert_or_assign(u.username.empty() ? model::GenPrefixedUsername("qxsys-", u.id) : u.username, name);
    out.insert_or_assign(model::GenPrefixedUsername("qxshd-", u.id), name);
  }
  return out;
}

pellix::Result<std::map<Uuid, model::UserFullName>> GetIDUserFullNameMap(const UsersGetter& getter,
                                                                       GetUsersOptions opts) {
  PX_ASSIGN_OR_RETURN(const UserList users, Fetch(getter, opts));
  std::map<Uuid, model::UserFullName> out;
  for (const auto& u : *users) out.insert_or_assign(u.id, FullName(u));
  return out;
}

bool EnsureOnlyErrSysUsername(const pellix::Error& err) {
  if (err.joined().empty()) return pellix::Is(err, kGenSysUsername);
  for (const auto& part : err.joined()) {
    if (!EnsureOnlyErrSysUsername(part)) return false;
  }
  return true;
}

}  // namespace tavix::zulmgo::helper
