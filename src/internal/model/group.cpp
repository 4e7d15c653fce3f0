/*
 * Maps groups, roles, policies and their link tables to database columns and renders groups and
 * policies as JSON. A group's members are not part of its row: AfterFindAll adds them with a
 * second query over the rows already loaded. Four roles also have fixed ids, which RoleID and
 * RoleName look up without a query. A policy has three JSON forms that start from BriefObject and
 * differ in the keys they add.
 */
#include "internal/model/group.h"

#include <map>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

using tvorm::Col;
using tvorm::kPrimaryKey;

const tvorm::Table<Group>& GroupTable() {
  static const tvorm::Table<Group> t(
      "groups", Concat(BasicColumns<Group>(), {Col<Group>("name", &Group::name), Col<Group>("type", &Group::type)}));
  return t;
}

// Loads the members of all given groups in one query instead of one per group. The map keeps a
// list of pointers per id, so if the same group appears twice in the span, both copies get the
// members. The pointers refer into the caller's span, which must stay in place during the call.
pellix::Status Group::AfterFindAll(db::Querier& q, std::span<Group> groups) {
  std::map<Uuid, std::vector<Group*>> by_id;
  for (auto& g : groups) {
    by_id[g.id].push_back(&g);
    // Creates an empty list, so a group without members differs from one whose members were not
    // loaded. It also discards an earlier list, so a repeated call does not add members twice. If
    // the query fails, the lists stay empty.
    g.user_ids.emplace();
  }
  std::vector<Uuid> ids;
  ids.reserve(by_id.size());
  // The map's keys are unique, so each id is sent once however often its group occurs.
  for (const auto& [id, _] : by_id) ids.push_back(id);
  auto members = tvorm::PluckPairs<Uuid, Uuid>(q, "SELECT group_id, user_id FROM groups_users WHERE group_id = ANY($1)", ids);
  if (!members) return pellix::Fail(std::move(members).error());
  for (const auto& [group_id, user_id] : *members) {
    auto it = by_id.find(group_id);
    if (it == by_id.end()) continue;
    for (Group* g : it->second) g->user_ids->push_back(user_id);
  }
  return pellix::Ok();
}

pellix::Result<boost::json::value> Group::ToBrief() const { return boost::json::object{{"id", IdValue(id)}, {"name", name}}; }

pellix::Result<boost::json::value> Group::ToDetail() const {
  return boost::json::object{{"id", IdValue(id)}, {"name", name}, {"type", type}, {"userIds", IdsOrNull(user_ids)}};
}

// The ids come from the listed users, but member_count is copied from the source and not counted
// here, so the two need not agree.
Group ToGroup(const TavosGroup& g) {
  Group out;
  out.id = g.id;
  out.name = g.name;
  out.type = std::string(kGroupTypeTavos);
  out.user_ids.emplace();
  for (const auto& u : g.users) out.user_ids->push_back(u.id);
  out.member_count = g.member_count;
  return out;
}

// The key is the pair of group and user, so a membership has one row.
const tvorm::Table<GroupsUsers>& GroupsUsersTable() {
  static const tvorm::Table<GroupsUsers> t("groups_users",
                                           Concat({Col<GroupsUsers>("group_id", kPrimaryKey, &GroupsUsers::group_id),
                                                   Col<GroupsUsers>("user_id", kPrimaryKey, &GroupsUsers::user_id)},
                                                  TimestampColumns<GroupsUsers>()));
  return t;
}

// Only group and drive form the key; the role is an ordinary column. A group therefore has one
// role per drive, and a new role replaces the old one in the same row.
const tvorm::Table<GroupsDrivesRoles>& GroupsDrivesRolesTable() {
  using R = GroupsDrivesRoles;
  static const tvorm::Table<R> t(
      "groups_drives_roles", Concat({Col<R>("group_id", kPrimaryKey, &R::group_id), Col<R>("drive_id", kPrimaryKey, &R::drive_id),
                                     Col<R>("drive_type", &R::drive_type), Col<R>("role_id", &R::role_id)},
                                    TimestampColumns<R>()));
  return t;
}

const tvorm::Table<GroupGid>& GroupGidTable() {
  static const tvorm::Table<GroupGid> t(
      "group_gids", {Col<GroupGid>("group_id", kPrimaryKey, &GroupGid::group_id), Col<GroupGid>("gid", &GroupGid::gid),
                     Col<GroupGid>("linux_name", &GroupGid::linux_name)});
  return t;
}

const tvorm::Table<GroupRid>& GroupRidTable() {
  static const tvorm::Table<GroupRid> t(
      "group_rids", {Col<GroupRid>("group_id", kPrimaryKey, &GroupRid::group_id), Col<GroupRid>("rid", &GroupRid::rid)});
  return t;
}

const tvorm::Table<Role>& RoleTable() {
  static const tvorm::Table<Role> t("roles", {Col<Role>("id", kPrimaryKey, &Role::id), Col<Role>("name", &Role::name)});
  return t;
}

namespace {
struct NamedRole {
  std::string_view name;
  Uuid id;
};
// The single list behind both lookups below, so a role added here is found by name and by id.
constexpr NamedRole kNamedRoles[] = {
    {"admin", kAdminRoleID}, {"owner", kOwnerRoleID}, {"editor", kEditorRoleID}, {"viewer", kViewerRoleID}};
}  // namespace

// The match is exact and case-sensitive: "admin" gives kAdminRoleID, while "Admin" gives the nil
// id. Callers have to check for nil, since an unknown name raises no error.
Uuid RoleID(std::string_view name) {
  for (const auto& r : kNamedRoles) {
    if (r.name == name) return r.id;
  }
  return tvorm::kNilUuid;
}

// The reverse lookup; an id outside the four gives "", even if the roles table has a row for it.
std::string RoleName(const Uuid& id) {
  for (const auto& r : kNamedRoles) {
    if (r.id == id) return std::string(r.name);
  }
  return {};
}

// A closed list: a new file permission counts as a file operation only once it is added here.
bool IsFileOpPermission(const Permission& p) {
  return p == kPermissionViewFiles || p == kPermissionEditFiles || p == kPermissionDeleteFiles || p == kPermissionUploadFiles ||
         p == kPermissionDownloadFiles;
}

// The user and group ids of a policy are not columns here; they are kept in policies_users and
// policies_groups.
const tvorm::Table<Policy>& PolicyTable() {
  static const tvorm::Table<Policy> t(
      "policies", Concat(BasicColumns<Policy>(),
                         {Col<Policy>("name", &Policy::name), Col<Policy>("quota", &Policy::quota),
                          Col<Policy>("storage_pool_id", &Policy::storage_pool_id), Col<Policy>("enable", &Policy::enable),
                          Col<Policy>("type", &Policy::type), Col<Policy>("disabled_at", &Policy::disabled_at)}));
  return t;
}

boost::json::object Policy::BriefObject() const {
  return {{"id", IdValue(id)}, {"name", name}, {"quota", quota}, {"storagePoolId", storage_pool_id}, {"enable", enable}};
}

pellix::Result<boost::json::value> Policy::ToBrief() const { return BriefObject(); }

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Policy& x) {
  // The assignment runs from right to left and o refers to the object inside v, so the keys added
  // below land in the result.
  boost::json::object& o = v.emplace_object() = x.BriefObject();
  Writer(o).Always("disabled_at", FormatRFC3339(x.disabled_at));
  // Here an unset list and an empty one look the same, as both leave the key out. ToDetail writes
  // both keys in either case.
  if (x.user_ids && !x.user_ids->empty()) o["userIds"] = IdsOrNull(x.user_ids);
  if (x.group_ids && !x.group_ids->empty()) o["groupIds"] = IdsOrNull(x.group_ids);
}

pellix::Result<boost::json::value> Policy::ToDetail() const {
  boost::json::object o = BriefObject();
  // The type itself is not shown; clients learn only whether this is the default policy.
  o["default"] = type == kPolicyTypeDefault;
  o["userIds"] = IdsOrNull(user_ids);
  o["groupIds"] = IdsOrNull(group_ids);
  return o;
}

// The limit counts characters while resize takes bytes, so the byte length of the allowed prefix
// is used. A plain cut at the limit could split a multi-byte character.
std::string FitPolicyName(std::string name) {
  name.resize(pellix::strconv::FirstChars(name, kPolicyNameMaxChars).size());
  return name;
}

// The id is drawn here and not at insertion, so the caller can link rows to the policy before it
// is stored.
Policy GenUserPolicy(std::string name, std::int64_t quota) {
  Policy p;
  p.id = tvorm::NewUuid();
  p.name = FitPolicyName(std::move(name));
  p.quota = quota;
  // A quota of 0 creates the policy disabled; any other value, negative ones included, enables it.
  p.enable = quota != 0;
  p.type = std::string(kPolicyTypePersonal);
  return p;
}

const tvorm::Table<PoliciesUsers>& PoliciesUsersTable() {
  using R = PoliciesUsers;
  static const tvorm::Table<R> t(
      "policies_users", Concat({Col<R>("policy_id", kPrimaryKey, &R::policy_id), Col<R>("user_id", kPrimaryKey, &R::user_id)},
                               TimestampColumns<R>()));
  return t;
}

const tvorm::Table<PoliciesGroups>& PoliciesGroupsTable() {
  using R = PoliciesGroups;
  static const tvorm::Table<R> t(
      "policies_groups", Concat({Col<R>("policy_id", kPrimaryKey, &R::policy_id), Col<R>("group_id", kPrimaryKey, &R::group_id)},
                                TimestampColumns<R>()));
  return t;
}

}  // namespace tavix::model
