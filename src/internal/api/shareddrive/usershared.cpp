// The user side of shared-drive roles: a manager lists the shared drives of a user who
// is no manager, adds the user to drives, or replaces the user's roles. Each drive is
// written in a transaction of its own with its SMB share description; a drive that fails
// leaves the others written, and the answer names the failure.
//
// A drive under advanced ACLs gets its user entries rebuilt from the new roles after its
// transaction.
#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/acl/errors.h"
#include "internal/acl/service.h"
#include "internal/api/bodydecode.h"
#include "internal/api/shareddrive/answers.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/api/acl/acl.h"
#include "internal/api/shareddrive/common.h"
#include "internal/api/shareddrive/events.h"
#include "internal/model/user.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/mux.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::shareddrive::internal {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace sd = tavix::shareddrive;
using model::Uuid;

namespace {

// One role of the user on a shared drive.
struct UserSharedDrive {
  Uuid id{};
  std::string name;
  std::string role;
  std::string type;
};

json::value DetailOf(const UserSharedDrive& u) {
  return pellix::http::router::ToAnswer(UserSharedDriveAnswer{tvorm::ToString(u.id), u.name, u.role});
}

pellix::Result<std::vector<UserSharedDrive>> Decode(const pellix::database::Rows& rows) {
  std::vector<UserSharedDrive> out;
  for (const auto& row : rows) {
    UserSharedDrive u;
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], u.id));
    u.name = std::string(row[1].Text());
    u.role = std::string(row[2].Text());
    u.type = std::string(row[3].Text());
    out.push_back(std::move(u));
  }
  return out;
}

// The user's roles on active shared drives.
pellix::Result<std::vector<UserSharedDrive>> UserSharedDrivesFromDB(pellix::database::Querier& q, const Uuid& user) {
  PX_ASSIGN_OR_RETURN(auto rows, q.Query("SELECT sd.id, sd.name, r.name AS role, sd.type "
                                         "FROM shared_drives_users_roles AS sur "
                                         "JOIN shared_drives AS sd ON sur.user_id = $1 AND sur.shared_drive_id = sd.id "
                                         "JOIN roles AS r ON r.id = sur.role_id WHERE sd.status = $2 ORDER BY sd.name",
                                         tvorm::ToString(user), std::string(model::kSharedDriveActive)));
  return Decode(rows);
}

// The target user from the path ("userId", a canonical lower-case UUID by the route).
std::optional<Uuid> Target(Context& c) {
  auto id = tvorm::ParseUuid(c.Req.vars["userId"]);
  if (!id) {
    c.NotFound();
    return std::nullopt;
  }
  return *id;
}

void Respond(Context& c, const std::vector<UserSharedDrive>& list) {
  json::array data;
  for (const auto& u : list) data.push_back(DetailOf(u));
  resp::Collection r;
  r.type = resp::kCollection;
  r.total = static_cast<std::uint32_t>(data.size());
  r.data = std::move(data);
  c.JSON(200, std::move(r));
}

void GetUserSharedDrives(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  auto target = Target(c);
  if (!target) return;
  d.log->Info("get user shared drives: {}", tvorm::ToString(*caller));
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*caller));
  if (!manager) {
    d.log->Error("check manager in db err: {}", manager.error());
    return c.InternalError(manager.error());
  }
  if (!*manager) return c.Forbidden();
  auto target_manager = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*target));
  if (!target_manager) {
    d.log->Error("check user is manager in db err: {}", target_manager.error());
    return c.InternalError(target_manager.error());
  }
  auto conn = d.db->Acquire(c.Req.ctx);
  if (!conn) return c.InternalError(conn.error());
  if (*target_manager) {
    // A manager reaches every active drive as its administrator.
    auto rows = conn->Query("SELECT id, name, 'admin' AS role, type FROM shared_drives WHERE status = $1 ORDER BY name",
                            std::string(model::kSharedDriveActive));
    auto list = rows ? Decode(*rows) : pellix::Result<std::vector<UserSharedDrive>>(pellix::Fail(rows.error()));
    if (!list) {
      d.log->Error("find shared drives err: {}", list.error());
      return c.InternalError(list.error());
    }
    return Respond(c, *list);
  }
  auto list = UserSharedDrivesFromDB(*conn, *target);
  if (!list) {
    d.log->Error("query err: {}", list.error());
    return c.InternalError(list.error());
  }
  Respond(c, *list);
}

struct Element {
  Uuid id{};
  std::string role;
};

// A JSON array of {"ID", "Role"}, keys without regard to case.
pellix::Result<std::vector<Element>> BindElements(Context& c) {
  auto bad = [](std::string_view why) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, fmt::format("invalid request body: {}", why)));
  };
  auto body = c.ReadJSON();
  if (!body || !body->is_array()) return bad("not a list");
  std::vector<Element> out;
  for (const auto& v : body->as_array()) {
    if (!v.is_object()) return bad("an element is not an object");
    // Of keys equal but for letter case the last one counts; null is of the wrong kind.
    const json::object o = bodies::LastKeysWin(v.as_object());
    const json::value* id_value = pellix::http::router::detail::FindFold(o, "ID");
    const json::value* role_value = pellix::http::router::detail::FindFold(o, "Role");
    if (id_value != nullptr && !id_value->is_string()) return bad("ID must be a UUID");
    if (role_value != nullptr && !role_value->is_string()) return bad("Role must be a string");
    UserSharedDriveRoleReq r;
    if (!bodies::Decode(json::value(o), r)) return bad("an element is not an object");
    Element e;
    bool has_id = false, has_role = false;
    if (id_value != nullptr) {
      auto id = tvorm::ParseUuid(r.ID);
      if (!id) return bad("ID must be a UUID");
      e.id = *id;
      has_id = !e.id.is_nil();
    }
    e.role = r.Role;
    has_role = !IsBlank(e.role);
    if (!has_id) return bad("ID is required");
    if (!has_role) return bad("Role is required");
    out.push_back(std::move(e));
  }
  return out;
}

// What add and update share: the caller and the target as the identity service knows
// them, the target's manager role brought in line first, the permission (a manager
// changing a user who is no manager), the target's status and the body.
struct Prepared {
  model::TavosUser admin;
  model::TavosUser user;
  Uuid target{};
  std::vector<Element> elements;
};

std::optional<Prepared> Prepare(Context& c, const Deps& d, bool add) {
  auto caller = Caller(c);
  if (!caller) return std::nullopt;
  auto target = Target(c);
  if (!target) return std::nullopt;
  d.log->Info("{} user shared drives: {}", add ? "add" : "update", tvorm::ToString(*caller));
  auto admin = IdentityUser(d, *caller);
  if (!admin) {
    d.log->Error("get admin from zulm-go err: {}", admin.error());
    c.InternalError(admin.error());
    return std::nullopt;
  }
  auto user = IdentityUser(d, *target);
  if (!user) {
    d.log->Error("get user from zulm-go err: {}", user.error());
    c.InternalError(user.error());
    return std::nullopt;
  }
  if (d.reconcile_manager &&
      std::find(user->scopes.begin(), user->scopes.end(), model::kScopeManageDrive) == user->scopes.end()) {
    auto changed = d.reconcile_manager(*user);
    if (!changed) {
      d.log->Warn("failed to reconcile manager role of user {}: {}, continuing", tvorm::ToString(*target),
                  changed.error());
    } else if (*changed) {
      d.log->Info("user {} is no longer an admin in ZULM, removed stale manager permission", tvorm::ToString(*target));
    }
  }
  auto caller_manager = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*caller));
  auto target_manager = caller_manager ? utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*target))
                                       : pellix::Result<bool>(pellix::Fail(caller_manager.error()));
  if (!target_manager) {
    d.log->Error("failed to check permission: {}", target_manager.error());
    c.InternalError(target_manager.error());
    return std::nullopt;
  }
  if (!*caller_manager || *target_manager) {
    d.log->Info("not allowed to add user shared drives");
    c.Forbidden();
    return std::nullopt;
  }
  model::User merged;
  merged.MergeTavosUser(*user);
  if (merged.status == model::kUserStatusDeactivated) {
    d.log->Warn("can't update user who is deactivated");
    c.BadRequest(pellix::Error("can't update user who is deactivated"));
    return std::nullopt;
  }
  auto elements = BindElements(c);
  if (!elements) {
    d.log->Warn("bind request body err: {}", elements.error());
    c.BadRequest(elements.error());
    return std::nullopt;
  }
  std::string refused;
  for (const auto& e : *elements) {
    if (e.role == "admin") {
      refused = "can't assign user as shared drive admin";
    } else if (model::RoleID(e.role).is_nil()) {
      refused = "invalid role";
    }
    if (!refused.empty()) break;
  }
  if (refused.empty() && add && elements->empty()) refused = "missing shared drives";
  if (!refused.empty()) {
    d.log->Warn("invalid request: {}", refused);
    c.BadRequest(pellix::Error(refused));
    return std::nullopt;
  }
  return Prepared{std::move(*admin), std::move(*user), *target, std::move(*elements)};
}

// The permission events of one user on one drive, role before and after ("" for none).
void ReportUserRole(const Deps& d, const Prepared& p, const model::SharedDrive& drive, const std::string& before,
                    const std::string& after) {
  if (!d.events) return;
  std::vector<UserNameRole> olds, news;
  if (!before.empty()) olds.push_back({p.target, p.user.Name(), before});
  if (!after.empty()) news.push_back({p.target, p.user.Name(), after});
  ReportSharedDrivePermissionEvents(*d.events, olds, news, p.admin, drive);
}

// The drive row, locked for the transaction.
pellix::Result<model::SharedDrive> LockDrive(pellix::database::Tx& tx, const Uuid& id) {
  return tvorm::First(tx, model::SharedDriveTable(), "WHERE id = $1 FOR UPDATE", tvorm::ToString(id));
}

pellix::Status InsertRole(pellix::database::Tx& tx, const Uuid& drive, const Uuid& user, const std::string& role) {
  auto r = tx.Query("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, updated_at) "
                    "VALUES ($1, $2, $3, now(), now())",
                    tvorm::ToString(drive), tvorm::ToString(user), tvorm::ToString(model::RoleID(role)));
  if (r) return pellix::Ok();
  if (tvorm::IsUniqueViolation(r.error())) return pellix::Failf("user has already been assigned to some of shared drives");
  if (tvorm::IsForeignKeyViolation(r.error())) return pellix::Failf("shared drive ID/role does not exist");
  return pellix::Fail(r.error());
}

// Whether advanced ACLs hold the drive's permissions or work on it now (role-based
// without an ACL service).
pellix::Result<api::acl::DrivePermMode> ACLMode(const pellix::Context& ctx, const Deps& d, const Uuid& drive) {
  std::shared_ptr<tavix::acl::CoreService> svc = d.acl ? d.acl() : nullptr;
  if (!svc) return api::acl::DrivePermMode::kRBAC;
  return api::acl::DrivePermissionMode(ctx, *svc, drive);
}

// After a committed role change on an ACL-managed drive: its user entries follow its roles.
pellix::Status FollowRoles(const pellix::Context& ctx, const Deps& d, api::acl::DrivePermMode mode, const Uuid& drive,
                           const Uuid& actor) {
  std::shared_ptr<tavix::acl::CoreService> svc = d.acl ? d.acl() : nullptr;
  if (!svc || mode != api::acl::DrivePermMode::kACL) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto job, svc->ReplaceUserDriveACLFromRBAC(ctx, drive, actor));
  (void)job;
  return pellix::Ok();
}

// A drive whose ACLs a job is changing takes no role change: roles and entries would part.
pellix::Result<api::acl::DrivePermMode> WritableMode(const pellix::Context& ctx, const Deps& d, const Uuid& drive) {
  PX_ASSIGN_OR_RETURN(auto mode, ACLMode(ctx, d, drive));
  if (mode == api::acl::DrivePermMode::kBusy) {
    return pellix::Fail(tavix::acl::NewError(tavix::acl::kBusy, "an ACL write is already in progress for this drive"));
  }
  return mode;
}

pellix::Status SambaIn(const pellix::Context& ctx, const Deps& d, pellix::database::Tx& tx,
                       const model::SharedDrive& drive) {
  if (auto st = d.drives->UpdateSharedDriveSambaConfig(ctx, &tx, drive); !st) {
    return pellix::Failf("failed to update shared drive samba config: {}", st.error().message());
  }
  return pellix::Ok();
}

void AddUserSharedDrives(Context& c, const Deps& d) {
  auto p = Prepare(c, d, true);
  if (!p) return;
  const pellix::Context& ctx = c.Req.ctx;
  std::vector<pellix::Error> failures;
  std::vector<std::pair<model::SharedDrive, std::string>> added;
  for (const auto& e : p->elements) {
    model::SharedDrive drive;
    auto mode = WritableMode(ctx, d, e.id);
    if (!mode) {
      failures.push_back(pellix::Errorf("assign shared drive [{}]: {}", tvorm::ToString(e.id), mode.error().message()));
      continue;
    }
    auto st = d.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(drive, LockDrive(tx, e.id));
      PX_TRY(InsertRole(tx, e.id, p->target, e.role));
      return SambaIn(ctx, d, tx, drive);
    });
    if (!st) {
      failures.push_back(pellix::Errorf("assign shared drive [{}]: {}", drive.name, st.error().message()));
      continue;
    }
    if (auto acl = FollowRoles(ctx, d, *mode, e.id, p->admin.id); !acl) {
      failures.push_back(pellix::Errorf("assign shared drive [{}]: {}", drive.name, acl.error().message()));
    }
    added.emplace_back(std::move(drive), e.role);
  }
  if (!failures.empty()) {
    pellix::Error joined = pellix::Join(std::move(failures));
    d.log->Error("add user [{}] shared drives err: {}", tvorm::ToString(p->target), joined);
    c.InternalError(pellix::Error("internal error"));
  } else {
    c.Ok();
  }
  for (const auto& [drive, role] : added) {
    ReportUserRole(d, *p, drive, "", role);
    PublishMembersChange(ctx, d, drive.name, p->target, "");
  }
}

void UpdateUserSharedDrives(Context& c, const Deps& d) {
  auto p = Prepare(c, d, false);
  if (!p) return;
  const pellix::Context& ctx = c.Req.ctx;
  std::map<Uuid, std::string> current;
  {
    auto conn = d.db->Acquire(ctx);
    auto list = conn ? UserSharedDrivesFromDB(*conn, p->target)
                     : pellix::Result<std::vector<UserSharedDrive>>(pellix::Fail(conn.error()));
    if (!list) {
      d.log->Error("query user shared drives err: {}", list.error());
      return c.InternalError(list.error());
    }
    for (const auto& u : *list) current[u.id] = u.role;
  }
  std::map<Uuid, std::string> wanted;
  for (const auto& [id, role] : current) wanted[id] = "";
  for (const auto& e : p->elements) wanted[e.id] = e.role;
  std::vector<pellix::Error> failures;
  for (const auto& [id, role] : wanted) {
    auto it = current.find(id);
    const std::string before = it == current.end() ? std::string() : it->second;
    if (before == role) continue;
    model::SharedDrive drive;
    auto mode = WritableMode(ctx, d, id);
    if (!mode) {
      failures.push_back(pellix::Errorf("shared drive [{}]: {}", tvorm::ToString(id), mode.error().message()));
      continue;
    }
    std::string had;  // the role the row held, read under its lock
    auto st = d.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto rows, tx.Query("SELECT r.name FROM shared_drives_users_roles AS sur "
                                              "JOIN roles AS r ON r.id = sur.role_id "
                                              "WHERE sur.user_id = $1 AND sur.shared_drive_id = $2 FOR UPDATE OF sur",
                                              tvorm::ToString(p->target), tvorm::ToString(id)));
      if (!rows.empty()) had = std::string(rows[0][0].Text());
      PX_ASSIGN_OR_RETURN(drive, LockDrive(tx, id));
      if (auto r = tx.Query("DELETE FROM shared_drives_users_roles WHERE user_id = $1 AND shared_drive_id = $2",
                            tvorm::ToString(p->target), tvorm::ToString(id));
          !r) {
        d.log->Error("failed to delete user shared drive: {}", r.error());
        return pellix::Fail(r.error());
      }
      if (!role.empty()) PX_TRY(InsertRole(tx, id, p->target, role));
      return SambaIn(ctx, d, tx, drive);
    });
    if (!st) {
      failures.push_back(pellix::Errorf("shared drive [{}]: {}", drive.name, st.error().message()));
      continue;
    }
    if (auto acl = FollowRoles(ctx, d, *mode, id, p->admin.id); !acl) {
      failures.push_back(pellix::Errorf("shared drive [{}]: {}", drive.name, acl.error().message()));
    }
    ReportUserRole(d, *p, drive, had, role);
    PublishMembersChange(ctx, d, drive.name, p->target, had);
  }
  if (!failures.empty()) {
    pellix::Error joined = pellix::Join(std::move(failures));
    d.log->Error("update user [{}] shared drives err: {}", tvorm::ToString(p->target), joined);
    return c.InternalError(pellix::Error("internal error"));
  }
  c.Ok();
}

}  // namespace

void PublishMembersChange(const pellix::Context& ctx, const Deps& d, const std::string& drive_name, const Uuid& user,
                          const std::string& role_before) {
  auto drive = d.drives->GetSharedDrive(ctx, drive_name, {.with_members = true});
  if (!drive) {
    d.log->Error("failed to get shared drive {}: {}", drive_name, drive.error());
    return;
  }
  std::vector<model::Member> before = drive->members.value_or(std::vector<model::Member>{});
  auto it = std::find_if(before.begin(), before.end(), [&](const model::Member& m) { return m.user.id == user; });
  if (it == before.end()) {
    auto conn = d.db->Acquire(ctx);
    auto row = conn ? tvorm::First(*conn, model::UserTable(), "WHERE id = $1", tvorm::ToString(user))
                    : pellix::Result<model::User>(pellix::Fail(conn.error()));
    if (!row) {
      d.log->Error("failed to get user by id {}: {}", tvorm::ToString(user), row.error());
      return;
    }
    before.push_back(model::Member{std::move(*row), role_before});
  } else if (!role_before.empty()) {
    it->role = role_before;
  } else {
    before.erase(it);
  }
  sd::event::UpdateExtras x;
  x.update_members = sd::event::UpdateMembers{std::move(before)};
  d.drives->TriggerUpdateEvent(
      sd::event::Event{.action = std::string(sd::event::kUpdate), .shared_drive = *drive, .extras = std::move(x)});
}

std::vector<NamedRoute> UserSharedDriveRoutes(std::shared_ptr<const Deps> deps) {
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  const std::string path = "/v1/users/{userId:" + std::string(pellix::http::router::kUUIDPattern) + "}/shared-drives";
  return {
      {"getUserSharedDrives", {"GET", path, bind(GetUserSharedDrives), false}},
      {"addUserSharedDrives", {"POST", path, bind(AddUserSharedDrives), false}},
      {"updateUserSharedDrives", {"PUT", path, bind(UpdateUserSharedDrives), false}},
  };
}

}  // namespace tavix::api::shareddrive::internal
