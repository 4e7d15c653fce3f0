/*
 * Turns stored user rows into full drive users, picks the storage profile each should have and
 * renders users as JSON. AfterFindAll fills applied_policy and the id lists, and MergeTavosUser
 * lays the identity record over the row. CalcBestPolicy reads those lists and leaves its choice in
 * updated_policy, PolicyChanged compares that with applied_policy, and ApplyNewPolicy carries it
 * out, so loading must come before choosing and choosing before applying. In a Policy a negative
 * quota means unlimited and a nil id means no profile.
 */
#include "internal/model/user.h"

#include <boost/json/array.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

using tvorm::Col;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 give where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trimming comes after joining because the blank is added even next to an empty name: "" and "Lee"
// make " Lee", then "Lee". Two empty names leave only the blank, and the result is "".
std::string TrimmedName(std::string_view first, std::string_view last) {
  std::string name = std::string(first) + " " + std::string(last);
  auto b = name.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string::npos) return {};
  auto e = name.find_last_not_of(" \t\n\r\v\f");
  return name.substr(b, e - b + 1);
}

// Seconds since 1970 as a time; 0 and below, and anything after the year 9999 (a peer's
// number no calendar here shows), give the zero time.
Time FromUnix(std::int64_t seconds) {
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < 1 || seconds > kLast) return kZeroTime;
  return Time{std::chrono::seconds{seconds}};
}

// RFC 3339 without fraction in the console's local time zone; "" for the zero time.
std::string LocalRFC3339(Time t) {
  if (tvorm::IsZero(t)) return {};
  // floor rounds down before 1970 too, where a plain cast would round towards zero, to the later
  // second.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -12600 seconds
    // becomes 12600, then 3 hours and 210 % 60 = 30 minutes, "-03:30".
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, zone);
}

// A step that succeeded reads "<nil>", so the joined message of AfterFindAll keeps a place for
// each step.
template <typename T>
std::string ErrText(const pellix::Result<T>& r) {
  return r ? std::string("<nil>") : r.error().message();
}

}  // namespace

std::string ParseUserStatus(std::string_view text) {
  std::string s = Lower(text);
  if (s == kUserStatusActive || s == kUserStatusPending || s == kUserStatusDeactivated) return s;
  return std::string(kUserStatusUnknown);
}

std::string ParseEmailStatus(std::string_view text) {
  std::string s = Lower(text);
  if (s == kEmailStatusVerified || s == kEmailStatusUnverified) return s;
  return std::string(kUserStatusUnknown);
}

// A non-empty user_status decides alone. Otherwise an admin whose mail is unverified shows as
// pending unless deactivated, so even an unknown status becomes pending here, while MergeTavosUser
// turns only an active one into pending. The must-change-password flag plays no part, as it
// belongs to the drive user.
std::string DisplayStatus(const TavosUser& u) {
  if (!u.user_status.empty()) return ParseUserStatus(u.user_status);
  std::string status = ParseUserStatus(u.status);
  if (u.IsAdmin() && status != kUserStatusDeactivated && !u.email.empty() &&
      ParseEmailStatus(u.email_status) == kEmailStatusUnverified) {
    return std::string(kUserStatusPending);
  }
  return status;
}

// The type is left out here; the user's own JSON form writes it.
boost::json::object UserSharedDrive::ToObject() const { return {{"id", IdValue(id)}, {"name", name}, {"role", role}}; }

// Only the columns listed here are read and stored; a new stored field of User needs an entry. The
// table is built once, on the first call.
const tvorm::Table<User>& UserTable() {
  static const tvorm::Table<User> t(
      "users",
      Concat(BasicColumns<User>(),
             {Col<User>("username", &User::username), Col<User>("applied_policy_id", &User::applied_policy_id),
              Col<User>("must_change_password", &User::must_change_password), Col<User>("quick_start", &User::quick_start),
              Col<User>("status", &User::status), Col<User>("ad_logon_name", &User::ad_logon_name)}));
  return t;
}

// A failing query does not stop the later ones: what could be read is filled in, and the failures
// are reported together at the end. Callers that go on after an error may therefore hold partly
// loaded users.
pellix::Status User::AfterFindAll(db::Querier& q, std::span<User> users) {
  std::vector<Uuid> ids, applied_ids;
  ids.reserve(users.size());
  applied_ids.reserve(users.size());
  for (auto& u : users) {
    ids.push_back(u.id);
    applied_ids.push_back(u.applied_policy_id);
    // An empty profile, not an absent one, stands for "none found". HasPersonalDrive then answers
    // false for such a user instead of failing with "no applied policy".
    u.applied_policy = Policy{};
  }
  auto policy = tvorm::Find(q, PolicyTable(), "WHERE id = ANY($1)", applied_ids);
  if (policy) {
    // The pointers lead into `policy`, which must stay unchanged while the map is used. Users
    // sharing a profile each get their own copy.
    std::map<Uuid, const Policy*> by_id;
    for (const auto& p : *policy) by_id[p.id] = &p;
    for (auto& u : users) {
      if (auto it = by_id.find(u.applied_policy_id); it != by_id.end()) u.applied_policy = *it->second;
    }
  }
  // Adds each pair's value to the list of every user the pair's key names.
  auto distribute = [&](const std::vector<std::pair<Uuid, Uuid>>& pairs, std::optional<std::vector<Uuid>> User::*list) {
    std::map<Uuid, std::vector<User*>> by_id;
    // Each user's list is emptied first, so a user without rows ends with an empty list rather
    // than an absent one. The map keeps several pointers per id because the span may hold the same
    // user twice.
    for (auto& u : users) {
      (u.*list).emplace();
      by_id[u.id].push_back(&u);
    }
    for (const auto& [user_id, value] : pairs) {
      auto it = by_id.find(user_id);
      if (it == by_id.end()) continue;
      for (User* u : it->second) (u->*list)->push_back(value);
    }
  };
  auto groups = tvorm::PluckPairs<Uuid, Uuid>(q, "SELECT user_id, group_id FROM groups_users WHERE user_id = ANY($1)", ids);
  if (groups) distribute(*groups, &User::group_ids);
  auto policies = tvorm::PluckPairs<Uuid, Uuid>(q, "SELECT user_id, policy_id FROM policies_users WHERE user_id = ANY($1)", ids);
  if (policies) distribute(*policies, &User::policy_ids);
  // A group appears once per member here; ANY ignores the repeats. If the group query failed the
  // list is empty, and no group profiles are found.
  std::vector<Uuid> all_groups;
  if (groups) {
    for (const auto& [user_id, group_id] : *groups) all_groups.push_back(group_id);
  }
  auto group_policies =
      tvorm::PluckPairs<Uuid, Uuid>(q, "SELECT group_id, policy_id FROM policies_groups WHERE group_id = ANY($1)", all_groups);
  if (group_policies) {
    std::map<Uuid, std::vector<Uuid>> by_group;
    for (const auto& [group_id, policy_id] : *group_policies) by_group[group_id].push_back(policy_id);
    for (auto& u : users) {
      u.group_policy_ids.emplace();
      // Needs the group ids distributed above. A profile that two of the user's groups share is
      // listed twice.
      for (const Uuid& g : u.group_ids.value_or(std::vector<Uuid>{})) {
        if (auto it = by_group.find(g); it != by_group.end()) {
          u.group_policy_ids->insert(u.group_policy_ids->end(), it->second.begin(), it->second.end());
        }
      }
    }
  }
  if (policy && groups && policies && group_policies) return pellix::Ok();
  std::vector<pellix::Error> causes;
  for (const pellix::Error* e : {policy ? nullptr : &policy.error(), groups ? nullptr : &groups.error(),
                                 policies ? nullptr : &policies.error(), group_policies ? nullptr : &group_policies.error()}) {
    if (e != nullptr) causes.push_back(*e);
  }
  // One message naming every step, and every failure still recognisable.
  return pellix::Fail(pellix::Wrapf(pellix::Join(std::move(causes)),
                                    "policy err: {}, group err: {}, user policies err: {}, group policy err: {}", ErrText(policy),
                                    ErrText(groups), ErrText(policies), ErrText(group_policies)));
}

std::string User::Name() const { return TrimmedName(first_name, last_name); }

void User::SetName(std::string first, std::string last) {
  first_name = std::move(first);
  last_name = std::move(last);
}

// Answers false when the group ids have not been loaded.
bool User::IsManager() const {
  return group_ids && std::find(group_ids->begin(), group_ids->end(), kManagerGroupID) != group_ids->end();
}

bool User::HasSambaAccess() const { return !ad_logon_name.empty() || (!username.empty() && !IsSysGenUsername(username)); }

// Only the quota counts: -1 (unlimited) is a drive, 0 is none, and a disabled profile with a quota
// still counts. IsPersonalDriveActive looks at the switch.
pellix::Result<bool> User::HasPersonalDrive() const {
  if (!applied_policy) return pellix::Failf("no applied policy");
  return applied_policy->quota != 0;
}

pellix::Result<bool> User::IsPersonalDriveActive() const {
  if (!applied_policy) return pellix::Failf("no applied policy");
  return applied_policy->enable;
}

// Compares the first role of each user, where the smaller level ranks higher: 1 beats 2. The order
// of the checks matters: a user without roles is never higher, even if is_owner is set, and an
// owner with roles is higher than anyone, another owner included.
bool User::RoleHigherThan(const User& other) const {
  if (roles.empty()) return false;
  if (other.roles.empty() || is_owner) return true;
  return roles.front().level < other.roles.front().level;
}

boost::json::array User::RolesDTO() const {
  boost::json::array out;
  for (const auto& r : roles) out.push_back(boost::json::object{{"level", r.level}, {"systemKey", r.system_key}});
  return out;
}

// The identity login goes to tavos_username; the stored username, the drive login, stays as it is.
// must_change_password must already be loaded, since the status below depends on it.
void User::MergeTavosUser(const TavosUser& u) {
  email = u.email.empty() ? u.user_email : u.email;
  created_at = FromUnix(u.created_at);
  avatar = u.GetAvatarPath();
  first_name = u.first_name;
  last_name = u.last_name;
  full_name = u.full_name;
  employee_number = u.employee_number;
  onboard_time = u.onboard_time;
  email_status = ParseEmailStatus(u.email_status);
  last_login = FromUnix(u.last_login);
  if (!u.user_status.empty()) {
    status = ParseUserStatus(u.user_status);
  } else {
    // Only "active" can turn into "pending": for an admin when a non-empty mail address is
    // unverified, for others when the password must change. A deactivated user who must change the
    // password stays deactivated.
    std::string merged = ParseUserStatus(u.status);
    bool pending = u.IsAdmin() ? merged == kUserStatusActive && !u.email.empty() &&
                                     ParseEmailStatus(u.email_status) == kEmailStatusUnverified
                               : merged == kUserStatusActive && must_change_password;
    status = pending ? std::string(kUserStatusPending) : merged;
  }
  is_owner = u.IsOwner();
  sso_id = u.sso_id;
  qvid_sso_id = u.qvid_sso_id;
  tavos_username = u.username;
  scopes = u.scopes;
  roles = u.roles;
}

// Here the drive login becomes the record's username, and the address goes to user_email, the
// field MergeTavosUser falls back to.
TavosUser User::ToTavosUser() const {
  TavosUser u;
  u.id = id;
  u.first_name = first_name;
  u.last_name = last_name;
  u.username = username;
  u.user_email = email;
  u.employee_number = employee_number;
  u.onboard_time = onboard_time;
  u.extras = extras;
  u.scopes = scopes;
  // While a change of password is due, the record's password stays empty.
  if (!must_change_password) u.password = password;
  return u;
}

// updated_policy must hold a value before the call, as CalcBestPolicy ensures; dereferencing an
// empty optional is undefined. An unlimited choice is final, and the strict comparison keeps the
// first of equal quotas. A quota of 0 cannot replace the empty start.
void User::AddPolicy(const Policy& c) {
  if (!c.enable) return;
  Policy& current = *updated_policy;
  if (current.quota < 0) return;
  if (c.quota < 0 || c.quota > current.quota) current = c;
}

namespace {

// The user's own personal profile: the applied one when it is of type "personal".
const Policy* OwnPersonalPolicy(const User& u) {
  // The nil id check leaves out the empty profile that AfterFindAll sets when none is found. The
  // pointer returned leads into the user and lasts only as long as applied_policy is not replaced.
  if (!u.applied_policy || u.applied_policy->id.is_nil() || u.applied_policy->type != kPolicyTypePersonal) return nullptr;
  return &*u.applied_policy;
}

}  // namespace

void User::CalcBestPolicy(const pellix::logger::Logger& log, db::Querier& q) {
  updated_policy = Policy{};
  // The personal drive the user holds is her own profile, offered before every other, so
  // that a membership change never takes it away and group profiles win only when larger.
  const Policy* own = OwnPersonalPolicy(*this);
  if (own != nullptr) AddPolicy(*own);
  auto offer = [&](const std::optional<std::vector<Uuid>>& ids, std::string_view kind) {
    for (const auto& pid : ids.value_or(std::vector<Uuid>{})) {
      // Already offered above from the loaded copy, so no query is needed.
      if (own != nullptr && pid == own->id) continue;
      auto p = tvorm::First(q, PolicyTable(), "WHERE id = $1", pid);
      if (!p) {
        log.Error("find {} policy {} in db err: {}", kind, tvorm::ToString(pid), p.error().message());
        // A profile that cannot be read is logged and skipped; the choice is made among the rest
        // and the caller sees no error.
        continue;
      }
      AddPolicy(*p);
    }
  };
  // Order matters for equal quotas: the user's own profiles come before the groups', and the first
  // offered wins.
  offer(policy_ids, "user");
  offer(group_policy_ids, "group");
  // A personal drive a manager switched off (or one without quota) stays the user's
  // while no other profile gives her a drive.
  if (own != nullptr && updated_policy->id.is_nil()) updated_policy = *own;
}

// An absent profile counts as an empty one, so absent against empty is no change. Only id, quota
// and switch are compared.
bool User::PolicyChanged() const {
  const Policy empty;
  const Policy& a = applied_policy ? *applied_policy : empty;
  const Policy& b = updated_policy ? *updated_policy : empty;
  return a.id != b.id || a.quota != b.quota || a.enable != b.enable;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const User& u) {
  boost::json::object& o = v.emplace_object();
  // A list of ids, left out when absent or empty.
  auto ids = [&](std::string_view key, const std::optional<std::vector<Uuid>>& list) {
    if (list && !list->empty()) o[key] = IdsOrNull(list);
  };
  // Built apart so that "extras" is present even without a member type, then as an empty object.
  boost::json::value extras;
  Writer(extras).OmitEmpty("member_type", u.extras.member_type);
  Writer(o)
      .Id("id", u.id)
      .OmitEmpty("username", u.username)
      .Id("applied_storage_profile_id", u.applied_policy_id)
      .OmitEmpty("must_change_password", u.must_change_password)
      .Always("QuickStart", u.quick_start)
      .OmitEmpty("status", u.status)
      .Always("AdLogonName", u.ad_logon_name)
      .OmitEmpty("avatar", u.avatar)
      .OmitEmpty("first_name", u.first_name)
      .OmitEmpty("last_name", u.last_name)
      .OmitEmpty("full_name", u.full_name)
      .OmitEmpty("email", u.email)
      .OmitEmpty("employee_number", u.employee_number)
      .OmitEmpty("onboard_time", u.onboard_time)
      .OmitEmpty("email_status", u.email_status)
      .Always("last_login", FormatRFC3339(u.last_login));
  // Written between two Writer chains because the object keeps the order of insertion, which is
  // also the order of the serialized keys.
  ids("group_ids", u.group_ids);
  ids("storage_profile_ids", u.policy_ids);
  ids("group_storage_profile_ids", u.group_policy_ids);
  Writer(o)
      .OmitEmpty("usage", u.usage)
      .Always("IsOwner", u.is_owner)
      .Always("sso_id", u.sso_id)
      .Always("qvid_sso_id", u.qvid_sso_id)
      .Always("tavos_username", u.tavos_username)
      .Always("extras", extras)
      .OmitEmpty("scopes", u.scopes)
      .OmitEmpty("roles", u.roles)
      .NullIfAbsent("AppliedPolicy", u.applied_policy)
      .NullIfAbsent("UpdatedPolicy", u.updated_policy);
  // An absent list becomes null, an empty one [].
  if (u.shared_drives) {
    boost::json::array drives;
    for (const auto& d : *u.shared_drives) {
      boost::json::value e;
      Writer(e).Id("id", d.id).OmitEmpty("name", d.name).OmitEmpty("role", d.role).OmitEmpty("type", d.type);
      drives.push_back(std::move(e));
    }
    o["SharedDrives"] = std::move(drives);
  } else {
    o["SharedDrives"] = nullptr;
  }
}

boost::json::object User::BriefObject() const {
  return {{"id", IdValue(id)},     {"avatar", avatar}, {"firstName", first_name}, {"lastName", last_name},
          {"fullName", full_name}, {"email", email},   {"username", username}};
}

// Without a chosen profile the user gets quota "0", a nil stored id and no SMB access. The folder
// is asked for before the UPDATE, since it depends on the pool still stored. The method is const:
// applied_policy keeps its old value, so PolicyChanged stays true until the user is read again.
pellix::Status User::ApplyNewPolicy(db::Querier& q, const PolicyTargets& targets) const {
  const Policy chosen = updated_policy.value_or(Policy{});
  auto path = targets.personal_drive_path(username);
  if (!path) return pellix::Fail(pellix::Wrap(path.error(), "get personal drive path failed"));
  // Quotas count units of 10^9 bytes: 5 gives "5000000000", -1 gives "none".
  std::string limit = chosen.quota < 0 ? "none" : std::to_string(chosen.quota * 1'000'000'000);
  PX_TRY(targets.set_quota(*path, limit));
  // A personal profile a group profile displaces stays assigned to the user, so that it
  // comes back when the group's profile no longer applies.
  if (const Policy* own = OwnPersonalPolicy(*this); own != nullptr && own->id != chosen.id) {
    PX_TRY(tvorm::Exec(q,
                       "INSERT INTO policies_users (policy_id, user_id, created_at, updated_at) VALUES ($1, $2, now(), now()) "
                       "ON CONFLICT DO NOTHING",
                       own->id, id));
  }
  PX_TRY(tvorm::Exec(q, "UPDATE users SET applied_policy_id = $1 WHERE id = $2", chosen.id, id));
  // SMB access needs both a real profile and its switch on.
  return targets.samba_drive(username, chosen.id != tvorm::kNilUuid && chosen.enable, {GenShadowUsername(id)});
}

// Uses the applied profile, not the one just chosen: a service folder "/srv" and login "ann" give
// "/srv/homes/ann".
std::string User::PersonalDrivePath(const std::function<std::string(const std::string&)>& service_dir) const {
  if (!applied_policy) return {};
  return service_dir(applied_policy->storage_pool_id) + "/homes/" + username;
}

pellix::Result<boost::json::value> User::ToDetail() const {
  boost::json::object o;
  o["id"] = IdValue(id);
  o["avatar"] = avatar;
  // The console login, whereas BriefObject puts the drive login under the same key.
  o["username"] = tavos_username;
  o["firstName"] = first_name;
  o["lastName"] = last_name;
  o["fullName"] = full_name;
  o["email"] = email;
  o["employeeNumber"] = employee_number;
  o["onboardTime"] = onboard_time;
  o["quickStart"] = quick_start;
  o["emailStatus"] = email_status;
  o["status"] = status;
  o["groupIds"] = IdsOrNull(group_ids);
  // Without a profile an empty one is rendered, with the all-zero id, so clients find an object
  // and not null.
  o["appliedStorageProfile"] = (applied_policy ? *applied_policy : Policy{}).BriefObject();
  o["usage"] = usage;
  o["isOwner"] = is_owner;
  // Local time and "" when unset, unlike createdAt, which shows the zero time as
  // "0001-01-01T00:00:00Z".
  o["lastLogin"] = LocalRFC3339(last_login);
  o["createdAt"] = FormatRFC3339(created_at);
  o["hasTavixSsoId"] = !sso_id.empty();
  o["ssoId"] = sso_id;
  o["qvidSsoId"] = qvid_sso_id;
  o["isInSyncWithSambaAccount"] = tavos_username == username;
  if (shared_drives) {
    boost::json::array drives;
    for (const auto& d : *shared_drives) drives.push_back(d.ToObject());
    o["sharedDrives"] = std::move(drives);
  } else {
    o["sharedDrives"] = nullptr;
  }
  o["mustChangePassword"] = must_change_password;
  o["roles"] = RolesDTO();
  o["linkedToAD"] = !ad_logon_name.empty();
  return o;
}

}  // namespace tavix::model
